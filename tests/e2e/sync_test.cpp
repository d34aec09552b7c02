// The voucher sync end to end: ERP -> relay (console mode, with its trace) ->
// the Tally simulator and its books -> verdict. The simulator's request log
// shows which calls the relay made, in which order.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/sync_expect.h"

namespace lr::test {
namespace {

constexpr uint16_t kSimTally = 2000;
constexpr uint16_t kSimControl = 2001;
const std::string kCompany = "Demo Trading Co";

// ---- The simulator ----------------------------------------------------------

// tally-sim on the demo books, with extra options (faults, latency).
Child StartSim(std::vector<std::string> extra = {}, bool tallyListens = true) {
  std::vector<std::string> argv = {BuildPath("tally-sim"), "--seed", "1", "--data",
                                   std::string(LR_SOURCE_DIR) + "/data/demo-company.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child sim = Child::Start(argv);
  EXPECT_TRUE(WaitForPort(kSimControl)) << sim.Stderr();
  if (tallyListens) {
    EXPECT_TRUE(WaitForPort(kSimTally)) << sim.Stderr();
  }
  return sim;
}

boost::json::value SimControl(const std::string& method, const std::string& path,
                              const std::string& body = "") {
  const std::string req = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const HttpReply r = ParseReply(RawExchange(kSimControl, req));
  EXPECT_TRUE(r.ok && r.status == 200) << method << " " << path << ": " << r.head << r.body;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

// The kinds of the requests Tally's port received, oldest first.
Strings SimRequestKinds() {
  Strings kinds;
  const boost::json::value log = SimControl("GET", "/requests");
  if (!log.is_array()) return kinds;
  for (const auto& r : log.as_array()) {
    if (r.is_object() && r.as_object().contains("kind")) {
      kinds.emplace_back(r.as_object().at("kind").as_string());
    }
  }
  return kinds;
}

// Posts an import straight to the simulator's Tally port (to set up books the
// relay itself would refuse to create).
void SimImport(const std::string& xml) {
  const std::string req =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:2000\r\nConnection: close\r\n"
      "Content-Type: application/xml\r\nContent-Length: " +
      std::to_string(xml.size()) + "\r\n\r\n" + xml;
  const HttpReply r = ParseReply(RawExchange(kSimTally, req));
  ASSERT_TRUE(r.ok);
  ASSERT_NE(r.body.find("<CREATED>1</CREATED>"), std::string::npos) << r.body;
}

// ---- Requests ------------------------------------------------------------------

std::string Esc(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Sale {
  std::string number;
  std::string remoteID;
  std::string date = "20250415";
  std::string ledger = "Sales Account";
};

// An ERP's import of one balanced sales invoice to Acme.
std::string SaleImport(const Sale& s) {
  auto entry = [](const std::string& ledger, const std::string& amount) {
    return "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + Esc(ledger) + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
           (amount[0] == '-' ? "Yes" : "No") + "</ISDEEMEDPOSITIVE><AMOUNT>" + amount +
           "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  };
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
         "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>" +
         Esc(kCompany) +
         "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
         "<TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><VOUCHER REMOTEID=\"" +
         Esc(s.remoteID) +
         "\" VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\"><DATE>" + s.date +
         "</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" + Esc(s.number) +
         "</VOUCHERNUMBER><PARTYLEDGERNAME>Acme Retail Pvt Ltd</PARTYLEDGERNAME>"
         "<NARRATION>ERP invoice</NARRATION>" +
         entry("Acme Retail Pvt Ltd", "-1180.00") + entry(s.ledger, "1000.00") +
         entry("Output CGST", "90.00") + entry("Output SGST", "90.00") +
         "</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

struct SyncFields {
  std::string number;
  std::string uuid;
  std::string date = "20250415";
  std::string type = "Sales";
  std::string pushXML;  // SaleImport of number and uuid when empty
};

std::string SyncBody(const SyncFields& f) {
  boost::json::object o;
  o["voucher_number"] = f.number;
  o["uuid"] = f.uuid;
  o["date"] = f.date;
  o["voucher_type"] = f.type;
  o["company_name"] = kCompany;
  o["push_xml"] = f.pushXML.empty() ? SaleImport({f.number, f.uuid, f.date}) : f.pushXML;
  return boost::json::serialize(o);
}

Verdict Sync(const SyncFields& f) { return PostVerdict(SyncBody(f)); }

const Strings kNewVoucherCalls = {"voucher_type_check", "duplicate_check", "import_vouchers",
                                  "voucher_register"};

// ---- Flows ---------------------------------------------------------------------

TEST(SyncE2ETest, NewVoucherFourCalls) {
  Child sim = StartSim();
  Child relay = StartRelay();
  EXPECT_EQ(Sync({"SI-2001", "erp-2001"}), (Verdict{1, ""}));
  EXPECT_EQ(SimRequestKinds(), kNewVoucherCalls);
  EXPECT_EQ(Lines(relay.Stdout()), (Strings{kT0, T1("erp-2001"), T2("[]"), kT3New, kT4Skipped,
                                            kT5OK, T6OK("[\"erp-2001\"]")}));
}

TEST(SyncE2ETest, EditOfOwnVoucherFiveCallsAndPasses) {
  Child sim = StartSim();
  Child relay = StartRelay();
  // The demo books hold SI-1000 of 10 April under this REMOTEID.
  EXPECT_EQ(Sync({"SI-1000", "erp-seed-si-1000", "20250410"}), (Verdict{1, ""}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check", "voucher_register",
                                        "import_vouchers", "voucher_register"}));
  const std::string own = "[\"erp-seed-si-1000\"]";
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-seed-si-1000"), T2(own), T3OneHit(own),
                     "[debug] 4.day_register remote_ids=" + own +
                         " outcome=day register: edit OK (same REMOTEID) or no conflicting voucher",
                     kT5OK, T6OK(own)}));
}

TEST(SyncE2ETest, NumberHeldUnderAnotherRemoteID) {
  Child sim = StartSim();
  Child relay = StartRelay();
  const std::string want = "duplicate voucher number SI-1000 in voucher type 'Sales' on 2025-04-10";
  // The request's own date differs from the held voucher's: its day is read.
  EXPECT_EQ(Sync({"SI-1000", "erp-other", "20250415"}), (Verdict{0, want}));
  EXPECT_EQ(SimRequestKinds(),
            (Strings{"voucher_type_check", "duplicate_check", "voucher_register"}));
  const std::string held = "[\"erp-seed-si-1000\"]";
  EXPECT_EQ(Lines(relay.Stdout()), (Strings{kT0, T1("erp-other"), T2(held), T3OneHit(held),
                                            "[debug] 4.day_register remote_ids=" + held +
                                                " outcome=day register: " + want}));
}

TEST(SyncE2ETest, TwoHitsRefusedWithoutDayRegister) {
  Child sim = StartSim();
  SimImport(SaleImport({"SI-3000", "x-1", "20250411"}));
  SimImport(SaleImport({"SI-3000", "x-2", "20250412"}));
  SimControl("DELETE", "/requests");
  Child relay = StartRelay();
  EXPECT_EQ(Sync({"SI-3000", "erp-3000"}), (Verdict{0, "Duplicate: 2 vouchers with same number"}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check"}));
  const std::string hits = "[\"x-1\",\"x-2\"]";
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-3000"), T2(hits),
                     "[debug] 3.filter_hits remote_ids=" + hits +
                         " outcome=Duplicate: 2 vouchers with same number"}));
}

TEST(SyncE2ETest, UnknownVoucherTypeStopsAtOnce) {
  Child sim = StartSim();
  Child relay = StartRelay();
  SyncFields f{"SI-2002", "erp-2002"};
  f.type = "Export Sales";
  EXPECT_EQ(Sync(f), (Verdict{0, "voucher type 'Export Sales' not found"}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check"}));
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{"[debug] 0.voucher_type remote_ids=[] outcome=voucher type check failed: "
                     "voucher type 'Export Sales' not found"}));
}

TEST(SyncE2ETest, ImportRejectedNoConfirmation) {
  Child sim = StartSim();
  Child relay = StartRelay();
  SyncFields f{"SI-2003", "erp-2003"};
  f.pushXML = SaleImport({"SI-2003", "erp-2003", "20250415", "No Such Ledger"});
  const Verdict v = Sync(f);
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.error.find("No Such Ledger"), std::string::npos) << v;
  EXPECT_EQ(SimRequestKinds(),
            (Strings{"voucher_type_check", "duplicate_check", "import_vouchers"}));
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-2003"), T2("[]"), kT3New, kT4Skipped,
                     "[debug] 5.push_result remote_ids=[] outcome=push failed: " + v.error}));
  EXPECT_NE(relay.Stderr().find("push/import failed: " + v.error), std::string::npos);
}

// The import carries another REMOTEID than the request's uuid: Tally takes it,
// and the confirmation cannot find the voucher. The import stays.
TEST(SyncE2ETest, ConfirmationMissesVoucherUnderOtherRemoteID) {
  Child sim = StartSim();
  Child relay = StartRelay();
  SyncFields f{"SI-2004", "erp-2004"};
  f.pushXML = SaleImport({"SI-2004", "erp-typo"});
  const std::string want = "voucher SI-2004 with given uuid not found in voucher type 'Sales'";
  EXPECT_EQ(Sync(f), (Verdict{0, want}));
  EXPECT_EQ(SimRequestKinds(), kNewVoucherCalls);
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-2004"), T2("[]"), kT3New, kT4Skipped, kT5OK,
                     "[debug] 6.confirm_register remote_ids=[\"erp-typo\"] outcome=confirm "
                     "failed: " +
                         want}));
  // A second sync of the same number now meets the voucher the first one left.
  EXPECT_EQ(Sync(f), (Verdict{0,
                              "duplicate voucher number SI-2004 in voucher type 'Sales' on "
                              "2025-04-15"}));
}

// Tally goes away at each stage in turn: the reply carries the HTTP client's
// error text alone, only the trace names the stage, and nothing later runs.
struct UnreachableCase {
  std::string name;
  std::vector<std::string> simArgs;
  SyncFields fields;
  Strings wantCalls;       // as the simulator logged them
  size_t traceLines;       // lines written, the last naming the failure
  std::string lastPrefix;  // the last trace line up to the error text
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class SyncUnreachableTest : public testing::TestWithParam<UnreachableCase> {};

TEST_P(SyncUnreachableTest, StopsWithTheCallError) {
  const UnreachableCase& c = GetParam();
  Child sim = StartSim(c.simArgs, /*tallyListens=*/c.simArgs[0] != "--refuse");
  Child relay = StartRelay();
  const Verdict v = Sync(c.fields);
  EXPECT_EQ(v.status, 0);
  EXPECT_FALSE(v.error.empty());
  EXPECT_EQ(SimRequestKinds(), c.wantCalls);
  const Strings trace = Lines(relay.Stdout());
  ASSERT_EQ(trace.size(), c.traceLines) << relay.Stdout();
  EXPECT_EQ(trace.back(), c.lastPrefix + v.error);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SyncUnreachableTest,
    testing::Values(
        UnreachableCase{"voucher_type",
                        {"--refuse"},
                        {"SI-2010", "erp-2010"},
                        {},
                        1,
                        "[debug] 0.voucher_type remote_ids=[] outcome=voucher type check failed: "},
        UnreachableCase{"filter",
                        {"--fault", "close:kind=duplicate_check"},
                        {"SI-2011", "erp-2011"},
                        {"voucher_type_check", "duplicate_check"},
                        3,
                        "[debug] 2.filter_collection remote_ids=[] outcome=filter call failed: "},
        UnreachableCase{"day_register",
                        {"--fault", "close:kind=voucher_register"},
                        {"SI-1000", "erp-seed-si-1000", "20250410"},
                        {"voucher_type_check", "duplicate_check", "voucher_register"},
                        5,
                        "[debug] 4.day_register remote_ids=[] outcome=day register: "},
        UnreachableCase{"push",
                        {"--fault", "close:kind=import_vouchers"},
                        {"SI-2013", "erp-2013"},
                        {"voucher_type_check", "duplicate_check", "import_vouchers"},
                        6,
                        "[debug] 5.push_result remote_ids=[] outcome=push failed: "},
        UnreachableCase{"confirmation",
                        {"--fault", "close:kind=voucher_register"},
                        {"SI-2014", "erp-2014"},
                        kNewVoucherCalls,
                        7,
                        "[debug] 6.confirm_register remote_ids=[] outcome=confirm failed: "}),
    [](const testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

// Several syncs in flight at once, Tally answering slowly: every one passes,
// every trace line comes out whole, and each sync writes its seven lines.
TEST(SyncE2ETest, SeveralSyncsAtOnce) {
  Child sim = StartSim({"--latency", "100-300"});
  Child relay = StartRelay();
  constexpr int kSyncs = 6;
  std::vector<Verdict> verdicts(kSyncs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSyncs; ++i) {
    threads.emplace_back([i, &verdicts] {
      // A day of its own, so that its confirmation register holds it alone.
      const std::string n = std::to_string(2100 + i);
      verdicts[i] = Sync({"SI-" + n, "erp-" + n, "2025050" + std::to_string(1 + i)});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSyncs; ++i) EXPECT_EQ(verdicts[i], (Verdict{1, ""})) << "sync " << i;
  const Strings kinds = SimRequestKinds();
  EXPECT_EQ(kinds.size(), 4u * kSyncs);
  std::map<std::string, int> perKind;
  for (const auto& k : kinds) ++perKind[k];
  for (const auto& k : kNewVoucherCalls) EXPECT_EQ(perKind[k], kSyncs) << k;

  const Strings trace = Lines(relay.Stdout());
  EXPECT_EQ(trace.size(), 7u * kSyncs);
  std::multiset<std::string> got(trace.begin(), trace.end());
  for (int i = 0; i < kSyncs; ++i) {
    const std::string id = "erp-" + std::to_string(2100 + i);
    EXPECT_EQ(got.count(T1(id)), 1u) << id;
    EXPECT_EQ(got.count(T6OK("[\"" + id + "\"]")), 1u) << id;
  }
  for (const auto& line : {kT0, T2("[]"), kT3New, kT4Skipped, kT5OK}) {
    EXPECT_EQ(got.count(line), static_cast<size_t>(kSyncs)) << line;
  }
}

// Nothing serialises two syncs of the same voucher: both may pass the checks
// before either pushes. Either way, both end confirmed (the second import
// alters the first by its REMOTEID) and Tally holds one voucher.
TEST(SyncE2ETest, SameVoucherTwiceAtOnce) {
  Child sim = StartSim({"--latency", "200"});
  Child relay = StartRelay();
  Verdict a, b;
  std::thread ta([&] { a = Sync({"SI-2200", "erp-2200"}); });
  std::thread tb([&] { b = Sync({"SI-2200", "erp-2200"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, (Verdict{1, ""}));
  EXPECT_EQ(b, (Verdict{1, ""}));
  SimControl("DELETE", "/requests");
  // One voucher with the number: a further sync is an edit with one hit.
  EXPECT_EQ(Sync({"SI-2200", "erp-2200"}), (Verdict{1, ""}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check", "voucher_register",
                                        "import_vouchers", "voucher_register"}));
}

}  // namespace
}  // namespace lr::test
