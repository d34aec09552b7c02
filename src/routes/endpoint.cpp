#include "base/format.h"
#include "base/unicode.h"
#include "pipeline/masters.h"
#include "pipeline/sync.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr {
namespace {

// The outcome with what the request became, for the request log.
Outcome Noted(Outcome outcome, RequestNote::Kind kind, const VoucherSyncRequest* req = nullptr) {
  RequestNote& note = NoteOf(outcome.Note);
  note.kind = kind;
  if (req != nullptr) {
    note.uuid = TrimView(req->UUID);
    note.voucherNumber = TrimView(req->VoucherNumber);
    note.voucherType = TrimView(req->VoucherType);
    note.company = TrimView(req->CompanyName);
  }
  return outcome;
}

// s trimmed where it stands: a push_xml of megabytes is not copied for it.
void TrimInPlace(std::string& s) {
  const std::string_view t = TrimView(s);
  if (t.size() == s.size()) return;
  const size_t begin = static_cast<size_t>(t.data() - s.data());
  s.resize(begin + t.size());
  s.erase(0, begin);
}

// An outcome whose reply is made now, with its verdict noted.
template <class MakeReply>
Outcome Answered(MakeReply make) {
  Outcome outcome;
  outcome.reply = make(NoteOf(outcome.Note));
  return outcome;
}

// Every call to Tally goes through here, counted in the request's note.
TallyStreamCaller CountedCall(RequestNote& note, const ReplyLimits& limits) {
  return [&note, limits](std::string_view xml, ReplySink& sink) {
    ++note.tallyCalls;
    return TallyStreamCall(xml, sink, limits);
  };
}

}  // namespace

std::string VoucherTurnKey(std::string_view company, std::string_view number) {
  // Both trimmed and by simple case folding: the company as Tally finds it
  // by its name in any case, the number as Tally's duplicate check finds
  // vouchers ("inv-1" is a duplicate of "INV-1"). The company's length in
  // front keeps the two apart.
  const auto folded = [](std::string_view text) {
    std::string out;
    const std::string_view trimmed = TrimView(text);
    for (size_t i = 0; i < trimmed.size();) {
      const DecodedRune r = DecodeRune(trimmed, i);
      AppendUtf8(out, SimpleFold(r.cp));
      i += r.len;
    }
    return out;
  };
  const std::string name = folded(company);
  return std::to_string(name.size()) + ":" + name + folded(number);
}

Outcome VoucherSync(const HttpRequestHead&, RequestBody body, const PipelineOptions& pipeline) {
  using Kind = RequestNote::Kind;
  if (!body.ok) {
    return Noted(
        Answered([](RequestNote& r) { return TextReply(400, texts::kUnableToReadBody, r); }),
        Kind::kIntakeError);
  }

  VoucherSyncRequest req;
  if (auto fault = DecodeSyncRequest(body.bytes, req)) {
    std::string error = Format(texts::kInvalidJson, {*fault});
    const std::string_view trimmed = TrimView(body.bytes);
    if (!trimmed.empty() && trimmed.front() == '<') error = std::string(texts::kGotXml);
    return Noted(
        Answered([&](RequestNote& r) { return JsonReply(simpleOutput(0, std::move(error)), r); }),
        Kind::kIntakeError);
  }

  // A masters request: nothing else of the request is looked at (the log
  // shows whatever voucher fields came with it).
  TrimInPlace(req.PushMastersXML);
  if (!req.PushMastersXML.empty()) {
    Outcome masters = Noted(Outcome(), Kind::kMastersImport, &req);
    masters.work = [xml = std::move(req.PushMastersXML), pipeline](AppNote& slot) {
      RequestNote& r = NoteOf(slot);
      return JsonReply(ImportMasters(xml, CountedCall(r, pipeline.Limits), pipeline), r);
    };
    return masters;
  }

  struct Required {
    std::string VoucherSyncRequest::*field;
    std::string_view error;
  };
  static constexpr Required kRequired[] = {
      {&VoucherSyncRequest::VoucherNumber, texts::kVoucherNumberRequired},
      {&VoucherSyncRequest::UUID, texts::kUuidRequired},
      {&VoucherSyncRequest::Date, texts::kDateRequired},
      {&VoucherSyncRequest::VoucherType, texts::kVoucherTypeRequired},
      {&VoucherSyncRequest::CompanyName, texts::kCompanyNameRequired},
      {&VoucherSyncRequest::PushXML, texts::kPushXmlRequired},
  };
  for (const auto& r : kRequired) {
    TrimInPlace(req.*r.field);
  }
  for (const auto& r : kRequired) {
    if ((req.*r.field).empty()) {
      return Noted(Answered([&](RequestNote& rec) {
                     return JsonReply(simpleOutput(0, std::string(r.error)), rec);
                   }),
                   Kind::kIntakeError, &req);
    }
  }
  Outcome sync = Noted(Outcome(), Kind::kVoucherSync, &req);
  // Two syncs of one voucher must not both pass the duplicate check before
  // either pushes: they take turns.
  sync.turnKey = VoucherTurnKey(req.CompanyName, req.VoucherNumber);
  sync.work = [req = std::move(req), pipeline](AppNote& slot) {
    RequestNote& r = NoteOf(slot);
    return JsonReply(SyncVoucher(req, CountedCall(r, pipeline.Limits), pipeline), r);
  };
  return sync;
}

}  // namespace lr
