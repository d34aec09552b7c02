// The sync endpoint's intake: request body bytes to the reply.
//
// Each input is a body handed to VoucherSync as a read body. The reply must be
// one the endpoint can give: a JSON result map with "status" 0 for a body it
// refuses, or blocking work for a body it accepts (never run here: that is a
// call to Tally). The decoding is compared with an independent reading of the
// JSON grammar: the same bodies accepted, the same first bad byte named, the
// same field values.
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "fuzz_checks.h"
#include "json_model.h"
#include "routes/json_fault.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr::fuzz {
namespace {

struct Field {
  std::string_view json;
  std::string VoucherSyncRequest::*member;
};

constexpr Field kFields[] = {
    {"voucher_number", &VoucherSyncRequest::VoucherNumber},
    {"uuid", &VoucherSyncRequest::UUID},
    {"date", &VoucherSyncRequest::Date},
    {"voucher_type", &VoucherSyncRequest::VoucherType},
    {"company_name", &VoucherSyncRequest::CompanyName},
    {"push_xml", &VoucherSyncRequest::PushXML},
    {"push_masters_xml", &VoucherSyncRequest::PushMastersXML},
};

const Field* FieldOf(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.json == key) return &f;
  }
  for (const auto& f : kFields) {
    if (EqualFold(f.json, key)) return &f;
  }
  return nullptr;
}

// The record the model expects, or false when the model expects a type fault.
bool ExpectedRecord(const JsonModel& m, VoucherSyncRequest& out) {
  if (m.top == Kind::kNull) return true;
  if (m.top != Kind::kObject) return false;
  for (const Member& mem : m.members) {
    const Field* f = FieldOf(mem.key);
    if (f == nullptr) continue;
    if (mem.kind == Kind::kString) {
      out.*(f->member) = mem.text;
    } else if (mem.kind == Kind::kNull) {
      (out.*(f->member)).clear();
    } else {
      return false;
    }
  }
  return true;
}

void CheckDecoding(std::string_view body) {
  VoucherSyncRequest got;
  const auto fault = DecodeSyncRequest(body, got);
  const JsonModel m = JsonModelReader(body).Read();
  switch (m.result) {
    case JsonModel::kTooDeep:
      return;  // the decoder's own depth limit decides
    case JsonModel::kIncomplete:
      Check(fault && *fault == texts::kUnexpectedEnd, "a cut-off body is unexpected end",
            fault.value_or("(accepted)"));
      return;
    case JsonModel::kBad: {
      Check(fault.has_value(), "a body outside the grammar is refused");
      const std::string prefix =
          "invalid character " + QuoteJsonChar(static_cast<unsigned char>(body[m.bad_pos])) + " ";
      Check(fault->rfind(prefix, 0) == 0, "the first bad byte is named", *fault);
      return;
    }
    case JsonModel::kValid:
      break;
  }
  VoucherSyncRequest want;
  if (!ExpectedRecord(m, want)) {
    Check(fault && fault->rfind("json: cannot unmarshal ", 0) == 0,
          "a value of the wrong kind is a type fault", fault.value_or("(accepted)"));
    return;
  }
  Check(!fault.has_value(), "a body of the right shape is accepted", fault.value_or(""));
  for (const auto& f : kFields) {
    Check(got.*(f.member) == want.*(f.member), "field value", f.json);
  }
}

void CheckEndpoint(std::string_view body) {
  HttpRequestHead head;
  head.method(boost::beast::http::verb::post);
  head.target("/");
  RequestBody rb;
  rb.ok = true;
  rb.bytes.assign(body);
  const Outcome out = VoucherSync(head, std::move(rb));
  VoucherSyncRequest req;
  const auto fault = DecodeSyncRequest(body, req);
  if (out.work) {
    // Accepted for Tally: a masters request, or all six voucher fields.
    Check(!out.reply.has_value(), "one reply");
    Check(!fault.has_value(), "work only for a decoded body");
    if (TrimView(req.PushMastersXML).empty()) {
      for (const auto& f : kFields) {
        if (f.member == &VoucherSyncRequest::PushMastersXML) continue;
        Check(!TrimView(req.*(f.member)).empty(), "work only with every field", f.json);
      }
    }
    return;
  }
  Check(out.reply.has_value(), "a reply or work");
  const HttpResponse& res = *out.reply;
  Check(res.result_int() == 200, "intake replies are 200");
  Check(res[boost::beast::http::field::content_type] == texts::kContentTypeText, "content type");
  long long status = -1;
  const std::string error = CheckResultJson(res.body(), &status);
  Check(status == 0, "intake refusals carry status 0", res.body());
  Check(!error.empty(), "a refusal names its reason", res.body());
  if (fault) {
    const std::string_view trimmed = TrimView(body);
    if (!trimmed.empty() && trimmed.front() == '<') {
      Check(error == texts::kGotXml, "XML body message", error);
    } else {
      Check(error == Format(texts::kInvalidJson, {ToValidUtf8(*fault)}), "invalid json message",
            error);
    }
  } else {
    Check(TrimView(req.PushMastersXML).empty(), "a masters request is never refused here");
    Check(error.size() > 12 && error.substr(error.size() - 12) == " is required",
          "a decoded body is refused only for a missing field", error);
  }
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lr::InitResponseStatusTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  lr::fuzz::CheckDecoding(body);
  lr::fuzz::CheckEndpoint(body);
  return 0;
}
