// A misbehaving Tally, played by tally-sim with a fault switched on, at each
// stage where it can strike: the verdict is exactly what the fault means
// there, nothing is imported when the fault comes before the push, the relay
// lives on, and the same request succeeds once Tally is well again. Each
// fault is a test of its own (so that they run side by side), and so are
// Tally not listening, replies of 100 MB and stalls past the relay's reply
// limit. scripts/soak runs every fault many times.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"
#include "gateway/texts.h"

namespace lr::test {
namespace {

namespace gt = gateway_texts;

// The books: one company with its masters and one sale already in it.
constexpr std::string_view kBooks = R"({
  "active_company": "Test Co",
  "companies": [
    {"name": "Test Co",
     "groups": [
       {"name": "Current Assets", "parent": "Primary", "reserved": true},
       {"name": "Current Liabilities", "parent": "Primary", "reserved": true},
       {"name": "Sundry Debtors", "parent": "Current Assets", "reserved": true},
       {"name": "Duties & Taxes", "parent": "Current Liabilities", "reserved": true},
       {"name": "Sales Accounts", "parent": "Primary", "reserved": true}],
     "voucher_types": [{"name": "Sales", "parent": "Sales", "reserved": true}],
     "ledgers": [
       {"name": "Acme Traders", "parent": "Sundry Debtors"},
       {"name": "Sales Account", "parent": "Sales Accounts"},
       {"name": "Output GST", "parent": "Duties & Taxes"}],
     "vouchers": [
       {"remote_id": "u-8", "date": "20250415", "voucher_type": "Sales", "number": "INV-8",
        "party_ledger": "Acme Traders",
        "entries": [{"ledger": "Acme Traders", "amount": "-1180.00"},
                    {"ledger": "Sales Account", "amount": "1000.00"},
                    {"ledger": "Output GST", "amount": "180.00"}]}]}]
})";

std::string SaleRequest(std::string_view uuid, std::string_view number) {
  const std::string voucher =
      "<VOUCHER REMOTEID=\\\"" + std::string(uuid) +
      "\\\" VCHTYPE=\\\"Sales\\\" ACTION=\\\"Create\\\"><DATE>20250415</DATE>"
      "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" +
      std::string(number) +
      "</VOUCHERNUMBER><PARTYLEDGERNAME>Acme Traders</PARTYLEDGERNAME>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme Traders</LEDGERNAME><ISDEEMEDPOSITIVE>Yes"
      "</ISDEEMEDPOSITIVE><AMOUNT>-1180.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales Account</LEDGERNAME><ISDEEMEDPOSITIVE>No"
      "</ISDEEMEDPOSITIVE><AMOUNT>1000.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Output GST</LEDGERNAME><ISDEEMEDPOSITIVE>No"
      "</ISDEEMEDPOSITIVE><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
  const std::string push =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data"
      "</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Test Co"
      "</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE>" +
      voucher + "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  return R"({"voucher_number":")" + std::string(number) + R"(","uuid":")" + std::string(uuid) +
         R"(","date":"20250415","voucher_type":"Sales","company_name":"Test Co","push_xml":")" +
         push + "\"}";
}

std::string MastersRequest() {
  return R"({"push_masters_xml":"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data</TYPE><ID>All Masters</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Test Co</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE><LEDGER NAME=\"Cash\" ACTION=\"Create\"><NAME>Cash</NAME><PARENT>Sundry Debtors</PARENT></LEDGER></TALLYMESSAGE></DATA></BODY></ENVELOPE>"})";
}

// s as the content of a JSON string.
std::string JsonEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The relay's verdict for an error text, as it writes it.
std::string Verdict(std::string_view error, int status = 0) {
  return R"({"error":")" + JsonEscaped(error) + R"(","status":)" + std::to_string(status) + "}";
}

const std::string kConfirmed = R"({"error":"","status":1})";
const std::string kMastersImported = R"({"error":"","status":0})";

// A call to tally-sim's control interface; the reply's body.
std::string SimControl(std::string_view method, std::string_view path, std::string_view body = "",
                       std::chrono::milliseconds timeout = 15s) {
  const std::string req = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  const HttpReply r = ParseReply(RawExchange(2001, req, timeout));
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  return r.body;
}

// The kinds of request tally-sim received, from its control interface.
std::string ReceivedKinds() {
  const std::string body = SimControl("GET", "/requests");
  std::string kinds;
  for (size_t p = body.find("\"kind\":"); p != std::string::npos;
       p = body.find("\"kind\":", p + 1)) {
    const size_t open = body.find('"', p + 7);
    const size_t close = body.find('"', open + 1);
    kinds += body.substr(open + 1, close - open - 1) + " ";
  }
  return kinds;
}

// Books as they were, request log and fault rules cleared, then one rule
// (a JSON object) set, if any.
void ResetSim(const std::string& rule = "", std::chrono::milliseconds timeout = 15s) {
  SimControl("POST", "/state/reset");
  SimControl("DELETE", "/requests");
  SimControl("PUT", "/faults", rule.empty() ? "{}" : R"({"rules":[)" + rule + "]}", timeout);
}

// Polls the child's standard output and error for the text.
bool WaitLog(const Child& child, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((child.Stdout() + child.Stderr()).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The peak resident memory of a process (kB), from /proc.
long PeakResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The vouchers in tally-sim's books, as its data file writes them.
std::string SimBooks() { return SimControl("GET", "/state"); }

// POST / to the relay with the key "secret", waiting as long as given.
HttpReply PostRelayWaiting(std::string_view body, std::chrono::milliseconds timeout) {
  std::string req =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: secret\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return ParseReply(RawExchange(14999, req, timeout));
}

// A stage of a sync (or the masters import) where Tally can fail.
struct Stage {
  const char* name;
  std::string rule;      // tally-sim's rule members that pick the stage's request
  std::string body;      // the request to the relay
  bool after_push;       // whether the push comes before this stage
  std::string success;   // the verdict when the fault changes nothing
  std::string imported;  // what the books hold once the request's import landed
};

std::vector<Stage> Stages() {
  return {
      {"voucher type", R"("kind":"voucher_type_check")", SaleRequest("u-9", "INV-9"), false,
       kConfirmed, "\"u-9\""},
      {"filter", R"("kind":"duplicate_check")", SaleRequest("u-9", "INV-9"), false, kConfirmed,
       "\"u-9\""},
      // An edit of the sale in the books: its one hit is resolved in the
      // day's register, the first Voucher Register call.
      {"day register", R"("kind":"voucher_register","nth":1)", SaleRequest("u-8", "INV-8"), false,
       kConfirmed, "\"u-8\""},
      {"push", R"("kind":"import_vouchers")", SaleRequest("u-9", "INV-9"), false, kConfirmed,
       "\"u-9\""},
      {"confirmation", R"("kind":"voucher_register")", SaleRequest("u-9", "INV-9"), true,
       kConfirmed, "\"u-9\""},
      {"masters import", R"("kind":"import_masters")", MastersRequest(), false, kMastersImported,
       "\"Cash\""},
  };
}

class FaultedTallyTest : public testing::Test {
 protected:
  void SetUp() override {
    books_ = "/tmp/lr-faulted-books-" + std::to_string(::getpid()) + ".json";
    std::ofstream(books_) << kBooks;
  }
  void TearDown() override { std::remove(books_.c_str()); }

  Child StartSim(std::vector<std::string> extra = {}, bool tally_listens = true) {
    std::vector<std::string> argv = {
        BuildPath("tally-sim"), "--data", books_, "--quiet", "--seed", "7"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child sim = Child::Start(argv);
    if ((tally_listens && !WaitForPort(2000)) || !WaitForPort(2001)) {
      ADD_FAILURE() << "tally-sim: " << sim.Stderr();
    }
    return sim;
  }

  // After a fault the relay still serves: with Tally well again, the same
  // request gets the verdict it gets when nothing went wrong. A voucher the
  // faulted sync imported is found again under its uuid, an edit and no
  // duplicate.
  void ExpectRetrySucceeds(const Stage& st, const std::string& name) {
    SimControl("DELETE", "/faults");
    EXPECT_EQ(PostRelay(st.body).body, st.success) << name << ": the retry";
  }

  std::string books_;
};

// One fault at every stage: a test per fault, one relay and one tally-sim
// for all its stages.
struct FaultCase {
  const char* name;
  std::string action;  // tally-sim's action, with members of its own
  std::string error;   // the verdict's error; empty: the stage succeeds
  // Stages whose verdict differs, with theirs.
  std::vector<std::pair<std::string, std::string>> at_stage;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class EachStage : public FaultedTallyTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(EachStage, GivesTheFaultsVerdict) {
  const FaultCase& f = GetParam();
  Child sim = StartSim();
  Child relay = StartRelay("secret");
  for (const Stage& st : Stages()) {
    const std::string name = std::string(st.name) + " / " + f.name;
    ResetSim(R"({"action":")" + f.action + "\"," + st.rule + "}");
    std::string want = f.error.empty() ? st.success : Verdict(f.error);
    for (const auto& [stage, error] : f.at_stage) {
      if (stage == st.name) want = error.empty() ? st.success : Verdict(error);
    }
    const HttpReply r = PostRelay(st.body);
    ASSERT_TRUE(r.ok) << name;
    EXPECT_EQ(r.body, want) << name;
    // A failure before the push leaves the books alone.
    const std::string kinds = ReceivedKinds();
    if (want != st.success && !st.after_push && std::string(st.name) != "push" &&
        std::string(st.name) != "masters import") {
      EXPECT_EQ(kinds.find("import_vouchers"), std::string::npos) << name << ": " << kinds;
    }
    ASSERT_EQ(relay.Wait(0ms), std::nullopt) << name << " ended the relay";
    ExpectRetrySucceeds(st, name);
    // Whatever the verdict, after the retry the voucher (or ledger) is in the books.
    const std::string books = SimBooks();
    EXPECT_NE(books.find(st.imported), std::string::npos) << name;
  }
  ExpectNoSanitizerReport(relay);
  ExpectNoSanitizerReport(sim);
}

const std::string kClosed = Format(gt::kRequestFailed, {gt::kEOF});

INSTANTIATE_TEST_SUITE_P(
    Faults, EachStage,
    testing::Values(FaultCase{"close", "close", kClosed, {}},
                    // Nothing to decode: the reader meets the end before any element.
                    FaultCase{"empty", "empty", std::string(gt::kEOF), {}},
                    // Tally's HTTP status is never looked at: the real reply still counts.
                    FaultCase{"http_error", "http_error", "", {}},
                    // The head came, the body was cut short: the body read's own error,
                    // without the request's prefix.
                    FaultCase{"short_body", "short_body", std::string(gt::kUnexpectedEOF), {}},
                    // Bytes without a single '<': as empty as an empty body to the reader.
                    FaultCase{"garbage", "garbage", std::string(gt::kEOF), {}},
                    // Not an HTTP reply at all.
                    FaultCase{
                        "raw_garbage",
                        "raw_garbage",
                        Format(gt::kRequestFailed, {Format(gt::kMalformedReply, {"bad version"})}),
                        {}},
                    // A reply in UTF-16 (little-endian, with a byte-order mark) reads as
                    // its UTF-8 would: every stage succeeds, the registers too.
                    FaultCase{"utf16", "utf16", "", {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// tally-sim answering everything in UTF-16LE with a byte-order mark, as
// Tally's exported files are: the flows of the demo read as in UTF-8. A new
// sale is confirmed (status 1), an edit of it passes its day's register, a
// second voucher with its number is refused as a duplicate, and the masters
// import is accepted.
TEST_F(FaultedTallyTest, EveryReplyInUtf16) {
  Child sim = StartSim({"--utf16"});
  Child relay = StartRelay("secret");
  EXPECT_EQ(PostRelay(SaleRequest("u-20", "INV-20")).body, kConfirmed) << "new sale";
  EXPECT_EQ(PostRelay(SaleRequest("u-20", "INV-20")).body, kConfirmed) << "its edit";
  EXPECT_EQ(PostRelay(SaleRequest("u-21", "INV-20")).body,
            Verdict("duplicate voucher number INV-20 in voucher type 'Sales' on 2025-04-15"))
      << "a second voucher with the number";
  EXPECT_EQ(PostRelay(MastersRequest()).body, kMastersImported) << "masters";
  const std::string books = SimBooks();
  EXPECT_NE(books.find("\"u-20\""), std::string::npos);
  EXPECT_EQ(books.find("\"u-21\""), std::string::npos);
  EXPECT_NE(books.find("\"Cash\""), std::string::npos);
  ASSERT_EQ(relay.Wait(0ms), std::nullopt) << "the relay ended";
  ExpectNoSanitizerReport(relay);
  ExpectNoSanitizerReport(sim);
}

// Nothing listens on Tally's port. Only a request's first call can meet a
// closed port (a port that closes later drops the call already open on it,
// which is the "close" fault): the voucher type check and the masters import.
TEST_F(FaultedTallyTest, TallyNotListening) {
  const std::string refused =
      Format(gt::kRequestFailed, {Format(gt::kDialFailed, {"connection refused"})});
  Child relay = StartRelay("secret");
  const std::vector<Stage> stages = Stages();
  for (const bool sim_runs : {false, true}) {
    for (const Stage& st : {stages[0], stages[5]}) {
      const std::string name = std::string(st.name) + (sim_runs ? " / --refuse" : " / no Tally");
      std::optional<Child> sim;
      if (sim_runs) sim.emplace(StartSim({"--refuse"}, false));
      EXPECT_EQ(PostRelay(st.body).body, Verdict(refused)) << name;
      if (sim_runs) {
        EXPECT_EQ(ReceivedKinds(), "") << name;
        EXPECT_EQ(SimBooks().find(st.imported), std::string::npos) << name;
      }
      ASSERT_EQ(relay.Wait(0ms), std::nullopt) << name << " ended the relay";
    }
  }
  ExpectNoSanitizerReport(relay);
}

// A reply of 100 MB, as a big Voucher Register can be: read whole and judged
// on what comes last, the relay alive afterwards. Two stages only: the
// masters import, with bytes that are no XML, and the confirmation, with a
// well-formed register. The replies come from the in-process fake Tally:
// handing tally-sim a 100 MB rule through its JSON control interface costs
// more than the relay's whole work.
TEST_F(FaultedTallyTest, HundredMegabyteReplies) {
  constexpr size_t kSize = size_t{100} << 20;
  // A sync's register reply is read, decoded and, in the debug mode the tests
  // run the relay in, traced; a Debug build under the sanitizers gets through
  // some 15 MB a second of it, and the 10 s reply limit is the relay's own:
  // there the register is smaller, lest the verdict be lost to the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kRegisterSize = size_t{30} << 20;
#else
  constexpr size_t kRegisterSize = kSize;
#endif
  const std::string types =
      "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHERTYPE NAME=\"Sales\"><NAME>Sales</NAME>"
      "</VOUCHERTYPE></COLLECTION></DATA></BODY></ENVELOPE>";
  const std::string no_hit =
      "<ENVELOPE><BODY><DATA><COLLECTION></COLLECTION></DATA></BODY></ENVELOPE>";
  // The masters import's reply: bytes that are no XML and hold no '<'.
  std::string junk;
  junk.reserve(kSize);
  while (junk.size() < kSize) junk += "\x01\x1b not xml at all & no tags \x02\r\n";
  // The confirmation: a well-formed register, Tally's indentation blown up,
  // with the voucher as the very last thing in it.
  std::string reg =
      "<ENVELOPE>\r\n <HEADER>\r\n  <TALLYREQUEST>Import Data</TALLYREQUEST>\r\n </HEADER>\r\n"
      " <BODY>\r\n  <IMPORTDATA>\r\n   <REQUESTDESC>\r\n    <REPORTNAME>Vouchers</REPORTNAME>\r\n"
      "   </REQUESTDESC>\r\n   <REQUESTDATA>\r\n";
  reg.reserve(kRegisterSize + 1024);
  while (reg.size() < kRegisterSize)
    reg += "                                                    \r\n";
  reg +=
      "    <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n     <VOUCHER REMOTEID=\"u-9\" "
      "VCHTYPE=\"Sales\" ACTION=\"Create\">\r\n      <DATE>20250415</DATE>\r\n"
      "      <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>\r\n"
      "      <VOUCHERNUMBER>INV-9</VOUCHERNUMBER>\r\n     </VOUCHER>\r\n    </TALLYMESSAGE>\r\n"
      "   </REQUESTDATA>\r\n  </IMPORTDATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  struct Case {
    const char* name;
    std::string body;                  // the request to the relay
    std::vector<std::string> replies;  // Tally's, in order; the last is the big one
    std::string want;
  } cases[] = {
      {"masters import", MastersRequest(), {std::move(junk)}, Verdict(gt::kEOF)},
      {"confirmation",
       SaleRequest("u-9", "INV-9"),
       {types, no_hit, AcceptedImportBody(), std::move(reg)},
       kConfirmed},
  };
  Child relay = StartRelay("secret");
  for (auto& c : cases) {
    const std::string name = std::string(c.name) + " / big reply";
    {
      FakeTally tally;
      for (auto& reply : c.replies) tally.Push(FakeTallyReply::Http(200, std::move(reply)));
      EXPECT_EQ(PostRelayWaiting(c.body, 60s).body, c.want) << name;
      EXPECT_EQ(tally.Requests().size(), c.replies.size()) << name;
    }
    ASSERT_EQ(relay.Wait(0ms), std::nullopt) << name << " ended the relay";
  }
  // What the relay held at its peak, for the record.
  RecordProperty("relay_peak_rss_kb", std::to_string(PeakResidentKb(relay.pid())));
  ExpectNoSanitizerReport(relay);
}

// A plain reply is Tally's error text, given to the client whole up to
// 1 MiB of the reply; beyond, its first 1 MiB and how many bytes were left
// out, so that the verdict of a huge plain reply is still written in time.
TEST_F(FaultedTallyTest, PlainRepliesAroundOneMebibyte) {
  constexpr size_t kLimit = size_t{1} << 20;
  const std::string open = "<RESPONSE>";
  std::string words;
  while (words.size() < 3 * kLimit) words += "Voucher 'INV-9' is locked by another user. ";
  const std::string under = open + words.substr(0, kLimit - 64) + "</RESPONSE>";
  const std::string over = open + words;
  // The text of a plain reply: without its tags, trimmed.
  const std::string underText = words.substr(0, kLimit - 64 - 1);  // its last blank trimmed
  std::string overText = over.substr(open.size(), kLimit - open.size());
  while (!overText.empty() && overText.back() == ' ') overText.pop_back();
  overText += " [... " + std::to_string(over.size() - kLimit) + " more bytes left out]";
  ASSERT_EQ(words[kLimit - 64 - 1], ' ');
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"under 1 MiB", under, Verdict(underText)},
      {"over 1 MiB", over, Verdict(overText)},
  };
  Child relay = StartRelay("secret");
  for (auto& c : cases) {
    FakeTally tally;
    tally.Push(FakeTallyReply::Http(200, c.reply));
    const std::string got = PostRelayWaiting(MastersRequest(), 30s).body;
    EXPECT_TRUE(got == c.want) << c.name << ": " << got.size() << " bytes against " << c.want.size()
                               << ", ends " << got.substr(got.size() - 80);
  }
  ExpectNoSanitizerReport(relay);
}

// Tally stalls past the relay's 10 s write limit: the client's connection is
// closed at the deadline without a reply, while the sync goes on with Tally
// and ends on its own. Each case costs the full 10 s, so only where it means
// something different: a delay at the filter (the push and the confirmation
// still come, after the client is gone), and a stall at each call that
// imports or follows an import (the import lands although nobody hears of
// it). A stall before the push ends like the close fault once released.
struct StallCase {
  const char* name;
  size_t stage;       // in Stages()
  std::string rule;   // the fault's members besides the stage's
  bool released;      // a stall, released once the client is gone
  std::string trace;  // what the relay's log shows once the sync has ended
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalled : public FaultedTallyTest, public testing::WithParamInterface<StallCase> {};

TEST_P(Stalled, ClientLosesTheReplyWhileTheSyncRunsOn) {
  const StallCase& c = GetParam();
  const Stage st = Stages()[c.stage];
  Child sim = StartSim();
  Child relay = StartRelay("secret");
  ResetSim("{" + c.rule + "," + st.rule + "}");

  Conn client(14999);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(
      client.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: secret\r\nContent-Type: "
                  "application/json\r\nContent-Length: " +
                  std::to_string(st.body.size()) + "\r\n\r\n" + st.body));
  // Tally never answers by itself (or only after the limit): nobody but the
  // relay's write deadline closes the connection.
  const HttpReply r = client.ReadReply(30s);
  EXPECT_FALSE(r.ok) << r.head << r.body;
  EXPECT_TRUE(client.WaitClosed(1s)) << "the relay kept the connection open";

  if (c.released) {
    EXPECT_EQ(SimControl("POST", "/stalled/release"), "{\"released\":1}\n");
  }
  EXPECT_TRUE(WaitLog(relay, c.trace, 20s)) << c.name << ": " << relay.Stdout() << relay.Stderr();
  EXPECT_NE(SimBooks().find(st.imported), std::string::npos) << c.name << ": not imported";
  ASSERT_EQ(relay.Wait(0ms), std::nullopt) << c.name << " ended the relay";
  ExpectRetrySucceeds(st, c.name);
  ExpectNoSanitizerReport(relay);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Stalled,
    testing::Values(StallCase{"filter_delayed", 1, R"("action":"delay","delay_ms":12000)", false,
                              "outcome=confirm OK"},
                    StallCase{"push", 3, R"("action":"stall")", true,
                              "push/import failed: " + kClosed},
                    StallCase{"confirmation", 4, R"("action":"stall")", true,
                              "outcome=confirm failed: " + kClosed},
                    StallCase{"masters_import", 5, R"("action":"stall")", true,
                              "push/import failed: " + kClosed}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lr::test
