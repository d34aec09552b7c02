// tally-sim's fault switches, each reached through the control interface
// (and some from the command line), seen from a client of Tally's port.
#include <gtest/gtest.h>

#include "e2e/sim_support.h"

namespace lr::test {
namespace {

using namespace std::chrono_literals;
using sim::test::DuplicateCheckXml;
using sim::test::ImportXml;
using sim::test::VoucherRegisterXml;
using sim::test::VoucherSpec;
using sim::test::VoucherTypeCheckXml;
using sim::test::VoucherXml;

// Long enough to tell "no reply yet" from a prompt one on any machine; the
// faults that withhold a reply withhold it for minutes.
constexpr auto kNoReplyWindow = 300ms;

// Builds an import of one voucher whose remote id is the uuid and whose number is derived from it,
// so "u-done" becomes number "F-u-done". The two entries, -100.00 and 100.00, cancel out. The date
// has to stay the one InRegister asks for, or its lookups would miss the voucher.
std::string DemoImport(std::string uuid) {
  VoucherSpec v;
  v.remote_id = uuid;
  v.number = "F-" + uuid;
  v.date = "20250415";
  v.entries = {{"Cash", "-100.00"}, {"Sales Account", "100.00"}};
  return ImportXml(kDemoCompany, VoucherXml(v));
}

// Looks the voucher up through Tally's own port, so the lookup is itself a request that faults can
// hit: the rules in force must not match the register kind when this is called. The closing quote
// in the search text keeps "u-1" from matching "u-10".
bool InRegister(std::string_view uuid) {
  return Tally(VoucherRegisterXml(kDemoCompany, "20250415", "20250415"))
             .body.find("REMOTEID=\"" + std::string(uuid) + "\"") != std::string::npos;
}

// PUT replaces the whole set of faults, and tests that call this more than once rely on it: a
// setting left out of the later call is off again. PATCH is used where a single switch is to
// change.
void SetFaults(std::string_view json) { Control("PUT", "/faults", json); }

TEST(SimFaultTest, FixedAndRandomLatencyHoldTheReply) {
  Child sim = StartSim();
  // Both settings hold a reply for at least 600000 ms, ten minutes. The lower bound of the random
  // range is that high so that any delay drawn from it outlasts the 300 ms window.
  for (std::string_view setting :
       {R"({"latency_ms": 600000})", R"({"latency_min_ms": 600000, "latency_max_ms": 700000})"}) {
    SetFaults(setting);
    EXPECT_EQ(TallyRaw(VoucherTypeCheckXml("Sales"), kNoReplyWindow), "") << setting;
  }
  SetFaults(R"({"latency_min_ms": 0, "latency_max_ms": 5})");
  EXPECT_EQ(Control("GET", "/faults").at("latency_max_ms"), 5);
  EXPECT_EQ(Tally(VoucherTypeCheckXml("Sales")).status, 200);
}

TEST(SimFaultTest, ADelayRuleHoldsOnlyItsKind) {
  Child sim = StartSim();
  // The kind "import" covers the voucher import sent next, while the type check after it has
  // another kind and must come back undelayed.
  SetFaults(R"({"rules": [{"action": "delay", "kind": "import", "delay_ms": 600000}]})");
  EXPECT_EQ(TallyRaw(DemoImport("u-slow"), kNoReplyWindow), "");
  EXPECT_NE(Tally(VoucherTypeCheckXml("Sales")).body.find("NAME=\"Sales\""), std::string::npos);
}

TEST(SimFaultTest, SerialisingMakesRequestsWaitTheirTurn) {
  Child sim = StartSim();
  // The first request stalls; with serialising on, the second waits for it.
  SetFaults(R"({"serialize": true, "rules": [{"action": "stall", "nth": 1}]})");
  Connection first, second;
  first.Send(PostBytes(VoucherTypeCheckXml("Sales")));
  // Besides showing the stall, this wait gives the first request time to arrive, so that "nth": 1
  // falls on it and not on the second.
  ASSERT_EQ(first.ReadReply(kNoReplyWindow), "");
  second.Send(PostBytes(VoucherTypeCheckXml("Receipt")));
  EXPECT_EQ(second.ReadReply(kNoReplyWindow), "");
  // The count is 1 because the second request is only queued behind the first, not stalled.
  // Releasing closes the first connection without a reply, which frees the turn for the second.
  EXPECT_EQ(Control("POST", "/stalled/release").at("released"), 1);
  EXPECT_TRUE(first.ClosedByPeer());
  EXPECT_NE(ParseReply(second.ReadReply()).body.find("NAME=\"Receipt\""), std::string::npos);

  // Without it, the second is answered while the first still stalls.
  SetFaults(R"({"rules": [{"action": "stall", "nth": 1}]})");
  // The new rule set counts from zero, so the third request is its first match although two came
  // before it.
  Connection third, fourth;
  third.Send(PostBytes(VoucherTypeCheckXml("Sales")));
  ASSERT_EQ(third.ReadReply(kNoReplyWindow), "");
  fourth.Send(PostBytes(VoucherTypeCheckXml("Journal")));
  EXPECT_NE(ParseReply(fourth.ReadReply()).body.find("NAME=\"Journal\""), std::string::npos);
}

TEST(SimFaultTest, RefusingStopsListeningAndDropsConnections) {
  Child sim = StartSim();
  Connection idle;
  // The connection must stay open after this reply, otherwise finding it closed further down would
  // say nothing about the refuse switch.
  idle.Send(PostBytes(VoucherTypeCheckXml("Sales"), "application/xml", "HTTP/1.1", false));
  ASSERT_FALSE(idle.ReadReply().empty());
  Control("PATCH", "/faults", R"({"refuse": true})");
  EXPECT_FALSE(CanConnect(kTallyPort));
  EXPECT_TRUE(idle.ClosedByPeer());
  // The control port has to stay reachable while Tally's port refuses, since it is the only way
  // used here to switch refusing off again.
  EXPECT_TRUE(CanConnect(kControlPort));
  Control("PATCH", "/faults", R"({"refuse": false})");
  EXPECT_EQ(Tally(VoucherTypeCheckXml("Sales")).status, 200);
}

TEST(SimFaultTest, RefusingFromTheStart) {
  Child sim = StartSim({"--refuse"}, false);
  EXPECT_FALSE(CanConnect(kTallyPort));
  EXPECT_EQ(Control("GET", "/faults").at("refuse"), true);
  Control("PATCH", "/faults", R"({"refuse": false})");
  EXPECT_EQ(Tally(VoucherTypeCheckXml("Sales")).status, 200);
}

TEST(SimFaultTest, CloseWithoutReplyWithAndWithoutTheImport) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "close", "kind": "import_vouchers"}]})");
  EXPECT_EQ(TallyRaw(DemoImport("u-done")), "");
  EXPECT_TRUE(InRegister("u-done"));  // Tally took the voucher, the reply was lost
  // With "process" false the import is skipped before the connection closes. The client sees the
  // same empty reply in both cases, so only the register tells them apart.
  SetFaults(R"({"rules": [{"action": "close", "kind": "import_vouchers", "process": false}]})");
  EXPECT_EQ(TallyRaw(DemoImport("u-lost")), "");
  EXPECT_FALSE(InRegister("u-lost"));
}

TEST(SimFaultTest, ShortBodyAnnouncesMoreThanItSends) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "short_body"}]})");
  const std::string raw = TallyRaw(VoucherTypeCheckXml("Sales"));
  const size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw;
  const HttpReply head = ParseReply(raw);
  ASSERT_TRUE(head.headers.count("content-length"));
  const size_t announced = std::stoull(head.headers.at("content-length"));
  // Subtracting the header length and the 4 bytes of the blank line leaves the body bytes that
  // arrived: with the headers ending at 100 and 300 bytes in all, 196.
  EXPECT_LT(raw.size() - end - 4, announced);
  EXPECT_NE(raw.find("NAME=\"Sales\""), std::string::npos);  // what came is the real reply
}

TEST(SimFaultTest, GarbageEmptyAndRawGarbage) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "garbage"}]})");
  HttpReply r = Tally(VoucherTypeCheckXml("Sales"));
  EXPECT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  // The byte 0xff never occurs in valid UTF-8, so the body fails as text as well as lacking any
  // markup.
  EXPECT_NE(r.body.find('\xff'), std::string::npos);

  SetFaults(R"({"rules": [{"action": "empty"}]})");
  r = Tally(VoucherTypeCheckXml("Sales"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-length"), "0");
  EXPECT_TRUE(r.body.empty());

  SetFaults(R"({"rules": [{"action": "raw_garbage"}]})");
  const std::string raw = TallyRaw(VoucherTypeCheckXml("Sales"));
  ASSERT_FALSE(raw.empty());
  // Searching backwards from position 0 tests the prefix alone: the bytes don't even begin with a
  // status line, unlike the "garbage" action, which keeps a valid HTTP reply around its body.
  EXPECT_NE(raw.rfind("HTTP/", 0), 0u);
  EXPECT_FALSE(ParseReply(raw).ok);
}

TEST(SimFaultTest, HttpErrorAndChosenReplies) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "http_error"}]})");
  HttpReply r = Tally(VoucherTypeCheckXml("Sales"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("NAME=\"Sales\""), std::string::npos);  // with Tally's real reply

  // A given status and body replace the defaults seen above, which are 500 and the real reply.
  SetFaults(R"({"rules": [{"action": "http_error", "status": 503, "body": "busy"}]})");
  r = Tally(VoucherTypeCheckXml("Sales"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");

  SetFaults(R"({"rules": [{"action": "reply", "kind": "voucher_register",
                          "body": "<RESPONSE>Out of memory</RESPONSE>"}]})");
  r = Tally(VoucherRegisterXml(kDemoCompany, "20250401", "20250401"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<RESPONSE>Out of memory</RESPONSE>");
}

TEST(SimFaultTest, StallUntilReleased) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "stall", "kind": "import"}]})");
  Connection conn;
  conn.Send(PostBytes(DemoImport("u-stall")));
  EXPECT_EQ(conn.ReadReply(kNoReplyWindow), "");
  // An empty read alone could also mean a closed connection, so this second wait shows that it is
  // still open and merely silent.
  EXPECT_FALSE(conn.ClosedByPeer(kNoReplyWindow));
  EXPECT_TRUE(InRegister("u-stall"));  // carried out, never answered
  EXPECT_EQ(Control("POST", "/stalled/release").at("released"), 1);
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST(SimFaultTest, Utf16WithByteOrderMark) {
  Child sim = StartSim();
  SetFaults(R"({"rules": [{"action": "utf16"}]})");
  const HttpReply r = Tally(VoucherTypeCheckXml("Sales"));
  // Two bytes of byte order mark and at least one two-byte character.
  ASSERT_GE(r.body.size(), 4u);
  EXPECT_EQ(r.body.substr(0, 2), "\xff\xfe");
  std::string ascii;  // the reply is ASCII here: every second byte is zero
  // The mark FF FE means little-endian, so the character's byte comes first and the zero second:
  // '<' arrives as 3C 00. The loop starts past the mark.
  for (size_t i = 2; i + 1 < r.body.size(); i += 2) {
    EXPECT_EQ(r.body[i + 1], '\0');
    ascii.push_back(r.body[i]);
  }
  EXPECT_EQ(ascii.rfind("<ENVELOPE>", 0), 0u);
  EXPECT_NE(ascii.find("NAME=\"Sales\""), std::string::npos);
}

TEST(SimFaultTest, OnlyTheNthRequestOfAKind) {
  Child sim = StartSim();
  // The rule counts only requests of its kind. The register is asked for in the third, fifth and
  // sixth requests below, so its second match is the fifth, the confirmation after the push.
  SetFaults(R"({"rules": [{"action": "close", "kind": "voucher_register", "nth": 2}]})");
  // The relay's order: type check, duplicate check, (day register), push, confirmation.
  EXPECT_EQ(Tally(VoucherTypeCheckXml("Sales")).status, 200);
  EXPECT_EQ(Tally(DuplicateCheckXml(kDemoCompany, "SI-1000", "Sales")).status, 200);
  EXPECT_EQ(Tally(VoucherRegisterXml(kDemoCompany, "20250410", "20250410")).status, 200);
  EXPECT_EQ(Tally(DemoImport("u-nth")).status, 200);
  EXPECT_EQ(TallyRaw(VoucherRegisterXml(kDemoCompany, "20250415", "20250415")), "");
  EXPECT_EQ(Tally(VoucherRegisterXml(kDemoCompany, "20250415", "20250415")).status, 200);
  const auto rule = Control("GET", "/faults").at("rules").at(0);
  // Matching goes on after the rule has fired: three register requests matched and one was closed.
  EXPECT_EQ(rule.at("matched"), 3);
  EXPECT_EQ(rule.at("applied"), 1);
  const auto log = Control("GET", "/requests").as_array();
  ASSERT_EQ(log.size(), 6u);  // the control calls are not among them
  // The log counts from zero, so index 4 is the fifth request. A request that met no fault is
  // logged with an empty string.
  EXPECT_EQ(log[4].at("fault"), "close");
  EXPECT_EQ(log[5].at("fault"), "");
}

TEST(SimFaultTest, FaultsFromTheCommandLine) {
  // A rule on the command line is the action, a colon, then its settings separated by commas. The
  // latency "0-1" is a range, which is why the maximum reads back as 1.
  Child sim = StartSim({"--fault", "garbage:kind=duplicate_check", "--fault",
                        "http_error:kind=import,status=502", "--serialize", "--latency", "0-1"});
  const auto faults = Control("GET", "/faults");
  EXPECT_EQ(faults.at("serialize"), true);
  EXPECT_EQ(faults.at("latency_max_ms"), 1);
  ASSERT_EQ(faults.at("rules").as_array().size(), 2u);
  EXPECT_EQ(Tally(DuplicateCheckXml(kDemoCompany, "1", "Receipt")).body.find('<'),
            std::string::npos);
  EXPECT_EQ(Tally(DemoImport("u-cli")).status, 502);
  EXPECT_NE(Tally(VoucherTypeCheckXml("Sales")).body.find("NAME=\"Sales\""), std::string::npos);
  // Deleting the faults also clears those given on the command line: the duplicate check, garbage
  // a moment ago, gets its real reply.
  Control("DELETE", "/faults");
  EXPECT_NE(Tally(DuplicateCheckXml(kDemoCompany, "1", "Receipt")).body.find("<COLLECTION>"),
            std::string::npos);
}

TEST(SimFaultTest, BadSettingsAreRefused) {
  Child sim = StartSim();
  // The last argument is the HTTP status expected of the control interface. The error text has to
  // name the unknown action.
  const auto v = Control("PUT", "/faults", R"({"rules": [{"action": "explode"}]})", 400);
  EXPECT_NE(std::string(v.at("error").as_string()).find("explode"), std::string::npos);
  Control("GET", "/nowhere", "", 404);
  // The refused settings leave nothing in force, and ordinary requests are still answered.
  EXPECT_EQ(Tally(VoucherTypeCheckXml("Sales")).status, 200);
}

}  // namespace
}  // namespace lr::test
