// The voucher sync's course with scripted Tally replies: which requests go
// out in which order, where a failure stops the sync, what it answers and the
// exact trace lines of each path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/requests.h"
#include "gateway/result.h"
#include "gateway/transport.h"
#include "pipeline/sync.h"
#include "pipeline_fixtures.h"
#include "support/whole_reply.h"

namespace lr {
namespace {

using pipeline_test::CallError;
using pipeline_test::ClassicImportReply;
using pipeline_test::CollectionReply;
using pipeline_test::ImportErrorsReply;
using pipeline_test::ImportOkReply;
using pipeline_test::LineErrorReply;
using pipeline_test::RegisterReply;
using pipeline_test::Reply;
using pipeline_test::VoucherTypeReply;
using Strings = std::vector<std::string>;

// Answers the calls with the scripted replies in order and records every
// request. A call beyond the script is recorded and answered with an error.
class ScriptedTally {
 public:
  explicit ScriptedTally(std::vector<TallyCallResult> replies) : replies_(std::move(replies)) {}
  // The returned caller holds this object's address, so the object must stay in place and outlive
  // it. The tests keep it as a named local and hand Caller() straight to the call under test.
  TallyCaller Caller() {
    return [this](std::string_view xml) {
      // Recorded before the reply is picked, so the list's size is this call's number counted from
      // one: the first call sees 1 and takes replies_[0]. The copy is needed because the tests
      // read the requests after the sync has returned.
      requests.emplace_back(xml);
      // With two scripted replies a third call sees size 3 and gets an error instead of an index
      // past the end. Its request stays in the list, so the comparison of requests shows the
      // surplus call too.
      if (requests.size() > replies_.size()) return CallError("unscripted call");
      return replies_[requests.size() - 1];
    };
  }
  Strings requests;

 private:
  std::vector<TallyCallResult> replies_;
};

std::string Lines(const Strings& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const std::string kCompany = "Acme & Sons";
const std::string kPush = "<ENVELOPE><BODY><IMPORTDATA>push</IMPORTDATA></BODY></ENVELOPE>";

// The values the paths turn on: u1 is the REMOTEID that makes a found voucher the client's own,
// and 20240115 is the day the confirmation reads and the fallback for a hit without a date.
VoucherSyncRequest Request() {
  VoucherSyncRequest r;
  r.VoucherNumber = "INV-1";
  r.UUID = "u1";
  r.Date = "20240115";
  r.VoucherType = "Sales";
  r.CompanyName = kCompany;
  r.PushXML = kPush;
  return r;
}

const std::string kTypeReq = BuildVoucherTypeCheckXML("Sales");
// These constants are built at start-up in the order they stand in the file. This one must come
// after kCompany, or it would read a string that has not been constructed yet.
const std::string kDupReq = BuildDuplicateCheckXML(kCompany, "INV-1", "Sales");
std::string DayReq(const std::string& date) {
  return BuildVoucherRegisterXML(kCompany, date, date);
}
// The confirmation looks on the request's own date, not on the day of a hit. An edit of a voucher
// found on 20240110 reads that day's register before the push and the one of 20240115 after it.
const std::string kConfirmReq = DayReq("20240115");

// A short name for each request the tests expect, so that a failure reads as
// a list of calls; anything else stays as it is.
std::string Label(const std::string& request) {
  // A label stands for an exact match of the full request text, so comparing labels is as strict
  // as comparing the requests themselves.
  if (request == kTypeReq) return "voucher type";
  if (request == kDupReq) return "DuplicateCheck";
  if (request == kPush) return "push";
  // The confirmation is the register of 20240115 and gets the same label as a day register for
  // that day. Where a path reads the day twice, before and after the push, the position in the
  // list tells the two apart.
  for (const char* date : {"20240110", "20240112", "20240115"}) {
    if (request == DayReq(date)) return std::string("register ") + date;
  }
  return request;
}

Strings Labels(const Strings& requests) {
  Strings out;
  for (const auto& r : requests) out.push_back(Label(r));
  return out;
}

// The trace lines every path shares.
const std::string kT0 = "[debug] 0.voucher_type remote_ids=[] outcome=voucher type found";
const std::string kT1 =
    "[debug] 1.request_uuid remote_ids=[\"u1\"] outcome=client uuid for edit matching";
// Says that a reply came, not that it was good. A reply carrying an error text gives this same
// line, and the error shows in step 3, where the reply is read.
const std::string kT2Empty =
    "[debug] 2.filter_collection remote_ids=[] outcome=filtered DuplicateCheck response received";
const std::string kT3New =
    "[debug] 3.filter_hits remote_ids=[] outcome=no matching voucher \u2014 treat as new";
// A null list means that no register was asked for; an empty list means that the step made its
// call and has no IDs to show. Step 4 prints null here but [] when its call failed.
const std::string kT4Skipped =
    "[debug] 4.day_register remote_ids=null outcome=skipped \u2014 no filter hit to resolve";
const std::string kT5OK = "[debug] 5.push_result remote_ids=[] outcome=push/import OK";
const std::string kT6OK =
    "[debug] 6.confirm_register remote_ids=[\"u1\"] outcome=confirm OK \u2014 voucher present "
    "with matching REMOTEID";
const std::string kOneHit = "outcome=exactly 1 hit \u2014 resolve REMOTEID via day register";

// The runs here write the step trace, as the console's do.
class SyncTest : public testing::Test {
 protected:
  static PipelineOptions Traced() {
    PipelineOptions options;
    options.Trace = true;
    return options;
  }
  const PipelineOptions traced_ = Traced();
};

// Each case is one script played to the point where the sync stops. It holds as many replies as
// requests are expected, so a sync that went on after a failure would record one more request and
// get the unscripted-call error. The expected trace ends at the failing step; a full run writes
// seven lines, steps 0 to 6.
TEST_F(SyncTest, Paths) {
  const auto registerWithOwn = Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}}));
  struct Case {
    std::string name;
    VoucherSyncRequest req;
    // Replies in call order: voucher type, duplicate check, day register if there is exactly one
    // hit, push, confirmation. No hit skips the register, which leaves four calls of the five; two
    // hits end the sync after two.
    std::vector<TallyCallResult> replies;
    Strings wantRequests;
    // Success is status 1 with an empty error, failure is 0 with its text. The duplicate message
    // quotes the register's voucher, not the request: the type appears as SALES although the
    // request says Sales, and the day 20240110 is written 2024-01-10.
    ResultMap want;
    // A call has failed if there is an error, whatever its text. A blank one still ends the sync
    // and is answered untrimmed, while the trace line loses the blanks and ends at the colon. At
    // the confirmation the wording differs too: "confirm call failed:" for a blank text, "confirm
    // failed:" followed by any other.
    Strings wantTrace;
  } cases[] = {
      {"new_voucher_four_calls",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})), Reply(ImportOkReply()),
        registerWithOwn},
       {kTypeReq, kDupReq, kPush, kConfirmReq},
       simpleOutput(1, ""),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped, kT5OK, kT6OK}},
      {"edit_of_own_voucher_five_calls",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})),
        Reply(CollectionReply({{"INV-1", "Sales", "20240110", "u1"}})),
        Reply(RegisterReply(
            {{"INV-1", "Sales", "20240110", "u1"}, {"INV-2", "Sales", "20240110", "u9"}})),
        Reply(ImportOkReply()), registerWithOwn},
       {kTypeReq, kDupReq, DayReq("20240110"), kPush, kConfirmReq},
       simpleOutput(1, ""),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[\"u1\"] outcome=filtered DuplicateCheck "
        "response received",
        "[debug] 3.filter_hits remote_ids=[\"u1\"] " + kOneHit,
        "[debug] 4.day_register remote_ids=[\"u1\",\"u9\"] outcome=day register: edit OK (same "
        "REMOTEID) or no conflicting voucher",
        kT5OK, kT6OK}},
      {"hit_without_date_reads_request_day",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({{"INV-1", "Sales", "", "u1"}})),
        registerWithOwn, Reply(ImportOkReply()), registerWithOwn},
       {kTypeReq, kDupReq, DayReq("20240115"), kPush, kConfirmReq},
       simpleOutput(1, ""),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[\"u1\"] outcome=filtered DuplicateCheck "
        "response received",
        "[debug] 3.filter_hits remote_ids=[\"u1\"] " + kOneHit,
        "[debug] 4.day_register remote_ids=[\"u1\"] outcome=day register: edit OK (same "
        "REMOTEID) or no conflicting voucher",
        kT5OK, kT6OK}},
      {"duplicate_under_other_remoteid",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})),
        Reply(CollectionReply({{"INV-1", "Sales", "20240110", "u7"}})),
        Reply(RegisterReply({{"INV-1", "SALES", "20240110", "u7"}}))},
       {kTypeReq, kDupReq, DayReq("20240110")},
       simpleOutput(0, "duplicate voucher number INV-1 in voucher type 'SALES' on 2024-01-10"),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[\"u7\"] outcome=filtered DuplicateCheck "
        "response received",
        "[debug] 3.filter_hits remote_ids=[\"u7\"] " + kOneHit,
        "[debug] 4.day_register remote_ids=[\"u7\"] outcome=day register: duplicate voucher "
        "number INV-1 in voucher type 'SALES' on 2024-01-10"}},
      {"two_hits",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})),
        Reply(CollectionReply(
            {{"INV-1", "Sales", "20240110", "u7"}, {"INV-1", "Sales", "20240111", "u8"}}))},
       {kTypeReq, kDupReq},
       simpleOutput(0, "Duplicate: 2 vouchers with same number"),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[\"u7\",\"u8\"] outcome=filtered DuplicateCheck "
        "response received",
        "[debug] 3.filter_hits remote_ids=[\"u7\",\"u8\"] outcome=Duplicate: 2 vouchers with "
        "same number"}},
      {"unknown_voucher_type",
       Request(),
       {Reply(VoucherTypeReply({}))},
       {kTypeReq},
       simpleOutput(0, "voucher type 'Sales' not found"),
       {"[debug] 0.voucher_type remote_ids=[] outcome=voucher type check failed: voucher type "
        "'Sales' not found"}},
      {"tally_unreachable_at_type_check",
       Request(),
       {CallError("dial tcp 127.0.0.1:2000: connect: connection refused")},
       {kTypeReq},
       simpleOutput(0, "dial tcp 127.0.0.1:2000: connect: connection refused"),
       {"[debug] 0.voucher_type remote_ids=[] outcome=voucher type check failed: dial tcp "
        "127.0.0.1:2000: connect: connection refused"}},
      {"blank_type_check_error_still_ends_sync",
       Request(),
       {CallError(" ")},
       {kTypeReq},
       simpleOutput(0, " "),
       {"[debug] 0.voucher_type remote_ids=[] outcome=voucher type check failed:"}},
      {"filter_call_failed",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), CallError("connection reset")},
       {kTypeReq, kDupReq},
       simpleOutput(0, "connection reset"),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[] outcome=filter call failed: connection "
        "reset"}},
      {"filter_reply_is_an_error",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply("<RESPONSE>Unknown Request</RESPONSE>")},
       {kTypeReq, kDupReq},
       simpleOutput(0, "Unknown Request"),
       {kT0, kT1, kT2Empty,
        "[debug] 3.filter_hits remote_ids=[] outcome=filter parse/error: Unknown Request"}},
      {"day_register_call_failed",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})),
        Reply(CollectionReply({{"INV-1", "Sales", "20240110", "u7"}})), CallError("broken pipe")},
       {kTypeReq, kDupReq, DayReq("20240110")},
       simpleOutput(0, "broken pipe"),
       {kT0, kT1,
        "[debug] 2.filter_collection remote_ids=[\"u7\"] outcome=filtered DuplicateCheck "
        "response received",
        "[debug] 3.filter_hits remote_ids=[\"u7\"] " + kOneHit,
        "[debug] 4.day_register remote_ids=[] outcome=day register: broken pipe"}},
      {"import_rejected",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
        Reply(ImportErrorsReply(1))},
       {kTypeReq, kDupReq, kPush},
       simpleOutput(0, "tally reported 1 error(s)"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped,
        "[debug] 5.push_result remote_ids=[] outcome=push failed: tally reported 1 error(s)"}},
      {"import_line_error",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
        Reply(LineErrorReply("Voucher totals do not match!"))},
       {kTypeReq, kDupReq, kPush},
       simpleOutput(0, "Voucher totals do not match!"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped,
        "[debug] 5.push_result remote_ids=[] outcome=push failed: Voucher totals do not match!"}},
      // The classic envelope's push: Tally answers with the bare counters.
      {"classic_import_created",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
        Reply(ClassicImportReply({.created = 1})), registerWithOwn},
       {kTypeReq, kDupReq, kPush, kConfirmReq},
       simpleOutput(1, ""),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped, kT5OK, kT6OK}},
      {"classic_import_refused",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
        Reply(ClassicImportReply({.errors = 1}, "Ledger 'Cash & Bank' does not exist!"))},
       {kTypeReq, kDupReq, kPush},
       simpleOutput(0, "Ledger 'Cash & Bank' does not exist!"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped,
        "[debug] 5.push_result remote_ids=[] outcome=push failed: Ledger 'Cash & Bank' does not "
        "exist!"}},
      {"classic_import_exception",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
        Reply(ClassicImportReply({.exceptions = 1}, ""))},
       {kTypeReq, kDupReq, kPush},
       simpleOutput(0, "tally reported 1 exception(s)"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped,
        "[debug] 5.push_result remote_ids=[] outcome=push failed: tally reported 1 exception(s)"}},
      {"confirmation_finds_other_remoteid",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})), Reply(ImportOkReply()),
        Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u-other"}}))},
       {kTypeReq, kDupReq, kPush, kConfirmReq},
       simpleOutput(0, "voucher INV-1 with given uuid not found in voucher type 'Sales'"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped, kT5OK,
        "[debug] 6.confirm_register remote_ids=[\"u-other\"] outcome=confirm failed: voucher "
        "INV-1 with given uuid not found in voucher type 'Sales'"}},
      {"confirm_call_failed",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})), Reply(ImportOkReply()),
        CallError("connection refused")},
       {kTypeReq, kDupReq, kPush, kConfirmReq},
       simpleOutput(0, "connection refused"),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped, kT5OK,
        "[debug] 6.confirm_register remote_ids=[] outcome=confirm failed: connection refused"}},
      {"confirm_call_failed_with_blank_text",
       Request(),
       {Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})), Reply(ImportOkReply()),
        CallError("  ")},
       {kTypeReq, kDupReq, kPush, kConfirmReq},
       simpleOutput(0, "  "),
       {kT0, kT1, kT2Empty, kT3New, kT4Skipped, kT5OK,
        "[debug] 6.confirm_register remote_ids=[] outcome=confirm call failed:"}},
  };
  for (const auto& c : cases) {
    ScriptedTally tally(c.replies);
    // The capture spans the sync alone. gtest prints failures to standard output, so the capture
    // has to end before the expectations run, or their messages would not be seen.
    testing::internal::CaptureStdout();
    const ResultMap got = SyncVoucher(c.req, tally.Caller(), traced_);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.name << ": got status " << got.Status << " error '" << got.Error
                           << "'";
    EXPECT_EQ(Labels(tally.requests), Labels(c.wantRequests)) << c.name;
    EXPECT_EQ(trace, Lines(c.wantTrace)) << c.name;
  }
}

// Every value is trimmed before it reaches a request; the push text is sent
// otherwise untouched, and push_masters_xml is never read.
TEST_F(SyncTest, TrimsRequestValues) {
  VoucherSyncRequest req;
  req.VoucherNumber = " INV-1\t";
  req.UUID = "\nu1 ";
  req.Date = " 20240115 ";
  // The blank in front is a no-break space, two bytes in UTF-8. Trimming ASCII blanks alone would
  // leave it in place, and the request would no longer equal kTypeReq.
  req.VoucherType = "\u00a0Sales ";
  req.CompanyName = "  " + kCompany + "\r\n";
  req.PushXML = "\n  " + kPush + "  \n";
  req.PushMastersXML = "<ENVELOPE>masters</ENVELOPE>";
  ScriptedTally tally({Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
                       Reply(ImportOkReply()),
                       Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}}))});
  testing::internal::CaptureStdout();
  const ResultMap got = SyncVoucher(req, tally.Caller(), traced_);
  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, simpleOutput(1, ""));
  EXPECT_EQ(Labels(tally.requests), Labels({kTypeReq, kDupReq, kPush, kConfirmReq}));
  // The expected requests are not built from the uuid, so its trimming is checked here, in the
  // step 1 line. The newline belongs to the search: nothing may follow the outcome.
  EXPECT_NE(trace.find(kT1 + "\n"), std::string::npos) << trace;
}

// The push text goes out byte for byte, whatever it holds.
TEST_F(SyncTest, PushTextUntouched) {
  VoucherSyncRequest req = Request();
  // Holds what parsing, cleaning or re-encoding would change: a reference to a control character
  // that XML 1.0 forbids, a two-byte letter, the byte 0xff, which valid UTF-8 does not contain,
  // and an entity. It begins and ends with markup, so trimming the ends takes nothing away.
  req.PushXML = "<ENVELOPE>&#4; caf\u00e9 \xff <X>&amp;</X></ENVELOPE>";
  ScriptedTally tally({Reply(VoucherTypeReply({"Sales"})), Reply(CollectionReply({})),
                       Reply(ImportOkReply()),
                       Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}}))});
  testing::internal::CaptureStdout();
  (void)SyncVoucher(req, tally.Caller(), traced_);
  (void)testing::internal::GetCapturedStdout();
  // Has to stop the test on a wrong count, because the next line indexes the list. With no hit
  // there is no day register, so the push comes third, after the type check and the duplicate
  // check.
  ASSERT_EQ(tally.requests.size(), 4u);
  EXPECT_EQ(tally.requests[2], req.PushXML);
}

// Plays the longest path, an edit of the client's own voucher, so steps 0 to 6 all run and would
// write their lines if the trace were on.
TEST_F(SyncTest, NoTraceWhenDebugOff) {
  ScriptedTally tally({Reply(VoucherTypeReply({"Sales"})),
                       Reply(CollectionReply({{"INV-1", "Sales", "20240110", "u1"}})),
                       Reply(RegisterReply({{"INV-1", "Sales", "20240110", "u1"}})),
                       Reply(ImportOkReply()),
                       Reply(RegisterReply({{"INV-1", "Sales", "20240115", "u1"}}))});
  testing::internal::CaptureStdout();
  // No options are passed, which also pins the default: a caller that does not ask for the trace
  // gets none.
  const ResultMap got = SyncVoucher(Request(), tally.Caller());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The trace being off changes nothing else.
  EXPECT_EQ(got, simpleOutput(1, ""));
  EXPECT_EQ(tally.requests.size(), 5u);
}

// The duplicate detection on its own: paths the whole sync cannot reach with
// the endpoint's non-empty values.
TEST_F(SyncTest, HybridDupEdges) {
  // ProcessHybridDup covers the steps from the duplicate check to the day register. The scripts
  // therefore begin with the collection reply, and no case expects more than two calls.
  struct Case {
    std::string name;
    // The day to read when the hit has no date of its own. If this is blank too, no register can
    // be asked for: the count stays at one call and the list prints as null.
    std::string fallbackDate;
    std::vector<TallyCallResult> replies;
    size_t wantCalls;
    // Passing is status 0 with an empty error here, not the 1 of a finished sync, so the error
    // alone tells a pass from a refusal. A register voucher without a REMOTEID passes, and so does
    // inv-1: numbers are compared with their case, while the type SALES matched Sales in the paths
    // above.
    ResultMap want;
    std::string wantLastLine;
  } cases[] = {
      {"no_date_anywhere",
       "  ",
       {Reply(CollectionReply({{"INV-1", "Sales", "", "u7"}}))},
       1,
       simpleOutput(0, "duplicate voucher date could not be determined"),
       "[debug] 4.day_register remote_ids=null outcome=duplicate voucher date could not be "
       "determined"},
      {"day_register_blank_call_error",
       "20240115",
       {Reply(CollectionReply({{"INV-1", "Sales", "", "u7"}})), CallError(" ")},
       2,
       simpleOutput(0, " "),
       "[debug] 4.day_register remote_ids=[] outcome=day register call failed:"},
      {"conflict_without_remoteid_passes",
       "20240115",
       {Reply(CollectionReply({{"INV-1", "Sales", "20240110", ""}})),
        Reply(RegisterReply({{"INV-1", "Sales", "20240110", ""}}))},
       2,
       simpleOutput(0, ""),
       "[debug] 4.day_register remote_ids=[] outcome=day register: edit OK (same REMOTEID) or no "
       "conflicting voucher"},
      // The local filter keeps nothing; the one listed voucher is still a hit.
      {"unfiltered_single_hit_resolved",
       "20240115",
       {Reply(CollectionReply({{"inv-1", "Sales", "20240112", "u7"}})),
        Reply(RegisterReply({{"inv-1", "Sales", "20240112", "u7"}}))},
       2,
       simpleOutput(0, ""),
       "[debug] 4.day_register remote_ids=[\"u7\"] outcome=day register: edit OK (same REMOTEID) "
       "or no conflicting voucher"},
  };
  for (const auto& c : cases) {
    ScriptedTally tally(c.replies);
    testing::internal::CaptureStdout();
    const ResultMap got = ProcessHybridDup(kCompany, "INV-1", "Sales", " u1 ", c.fallbackDate,
                                           tally.Caller(), traced_);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.name << ": got error '" << got.Error << "'";
    EXPECT_EQ(tally.requests.size(), c.wantCalls) << c.name;
    ASSERT_GE(trace.size(), 1u) << c.name;
    // Finds the newline that ends the line before the last, starting two from the end to step over
    // the final one. For the lines a and b, four characters with their newlines, the search starts
    // at index 2, finds index 1, and the last line begins at 2. With a single line nothing is
    // found and the text is taken from 0.
    const size_t start = trace.rfind('\n', trace.size() - 2);
    EXPECT_EQ(trace.substr(start == std::string::npos ? 0 : start + 1), c.wantLastLine + "\n")
        << c.name;
  }
  // The day register is asked for the unfiltered hit's own day.
  ScriptedTally tally(
      {Reply(CollectionReply({{"inv-1", "Sales", "20240112", "u7"}})), Reply(RegisterReply({}))});
  testing::internal::CaptureStdout();
  (void)ProcessHybridDup(kCompany, "INV-1", "Sales", "u1", "20240115", tally.Caller(), traced_);
  (void)testing::internal::GetCapturedStdout();
  // The hit is dated 20240112 and the fallback passed in is 20240115, so the request shows that
  // the hit's own date wins.
  EXPECT_EQ(Labels(tally.requests), Labels({kDupReq, DayReq("20240112")}));
}

}  // namespace
}  // namespace lr
