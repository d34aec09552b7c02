// Tally reply bytes to the voucher sync's verdicts: the voucher type check,
// the DuplicateCheck filter, the day register's duplicate check and the
// confirmation.
//
// The input's first line holds the request's voucher number, type and uuid,
// separated by '|'; the rest is the reply. Only the confirmation may give
// "status" 1, and then only with an empty error and a voucher in the decoded
// reply that carries the number, the type (ignoring case) and the uuid as its
// REMOTEID.
// A pass of the duplicate check is held to the decoded reply the same way:
// no voucher there may carry the number and type under another REMOTEID.
#include <string>

#include "base/unicode.h"
#include "fuzz_checks.h"
#include "gateway/envelope.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/verdict.h"
#include "pipeline/stages.h"
#include "reply_model.h"
#include "support/whole_reply.h"

namespace lr::fuzz {
namespace {

bool SameVoucher(const TallyVoucher& v, std::string_view number, std::string_view type) {
  return (number.empty() || TrimView(v.VoucherNumber) == number) &&
         (type.empty() || EqualFold(TrimView(v.VoucherType), type));
}

void CheckReaders(std::string_view number, std::string_view type, std::string_view uuid,
                  std::string_view body) {
  TallyCallResult call;
  call.Body.assign(body);
  // The readers see a UTF-16 reply as its UTF-8 transcoding; so does the
  // model they are held to.
  const std::string text = ReplyToUtf8(body);
  Envelope env;
  (void)DecodeReplyText(body, text, env);
  const std::vector<TallyVoucher> vouchers = RegisterVouchers(env);
  const std::string n = Trim(number), t = Trim(type), id = Trim(uuid);
  const std::string reply_error = TallyResponseError(call);

  const ResultMap vt = ProcessVoucherTypeCheck(call, type);
  Check(vt.Status == 0, "the voucher type check never gives status 1");
  if (vt.Error.empty()) {
    Check(PlainResponseText(text).has_value() || reply_error.empty(),
          "the voucher type check passes only a reply without error");
  }

  const FilterHits hits = FilteredCollectionHits(call, number, type);
  Check(hits.Error == reply_error, "the filter reports the reply's error", hits.Error);
  if (!hits.Error.empty()) Check(hits.Hits.empty(), "no hits from a failed reply");

  const ResultMap dup = ProcessVoucherDup(call, number, type, uuid);
  Check(dup.Status == 0, "the duplicate check never gives status 1");
  if (dup.Error.empty()) {
    Check(reply_error.empty(), "the duplicate check passes only a reply without error");
    for (const TallyVoucher& v : vouchers) {
      const std::string_view vid = TrimView(v.RemoteID);
      if (vid.empty() || vid == id) continue;
      Check(!SameVoucher(v, n, t), "a pass with another voucher of the number and type",
            std::string(vid));
    }
  }

  const ResultMap confirm = ProcessVoucherConfirm(call, number, type, uuid);
  const int64_t status = confirm.Status;
  Check(status == 0 || status == 1, "the confirmation's status is 0 or 1");
  Check((status == 1) == confirm.Error.empty(), "status 1 exactly when no error", confirm.Error);
  if (status == 1) {
    Check(reply_error.empty(), "a confirmation from a reply without error");
    bool found = false;
    for (const TallyVoucher& v : vouchers) {
      found = found || (!id.empty() && TrimView(v.RemoteID) == id && SameVoucher(v, n, t));
    }
    Check(found, "a confirmation names a voucher with the number, type and uuid");
  }
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lr::InitResponseStatusTable();
  lr::InitGatewayPatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view head = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  std::string_view parts[3];
  std::string_view rest = head;
  for (int i = 0; i < 3; ++i) {
    const size_t bar = rest.find('|');
    parts[i] = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  lr::fuzz::CheckReaders(parts[0], parts[1], parts[2], body);
  return 0;
}
