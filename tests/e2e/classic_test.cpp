// The older "Import Data" envelope end to end, the one most ERPs post:
// ERP -> relay (console mode, with its trace) -> tally-sim, which answers it
// as Tally does, with a flat RESPONSE of counters -> verdict. And a sync
// naming a company that Tally has not loaded.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/sim_support.h"
#include "e2e/sync_expect.h"

namespace lr::test {
namespace {

using sim::test::ClassicImportXml;
using sim::test::VoucherSpec;
using sim::test::VoucherXml;

Verdict Post(const boost::json::object& request) {
  return PostVerdict(boost::json::serialize(request));
}

// The kinds of the requests Tally's port received, oldest first.
Strings SimRequestKinds() {
  Strings kinds;
  const boost::json::value log = Control("GET", "/requests");
  if (!log.is_array()) return kinds;
  for (const auto& r : log.as_array()) kinds.emplace_back(r.at("kind").as_string());
  return kinds;
}

boost::json::object SyncRequest(const VoucherSpec& v, std::string_view company = kDemoCompany) {
  boost::json::object o;
  o["voucher_number"] = v.number;
  o["uuid"] = v.remote_id;
  o["date"] = v.date;
  o["voucher_type"] = v.type;
  o["company_name"] = company;
  o["push_xml"] = ClassicImportXml(company, VoucherXml(v));
  return o;
}

// ---- Flows ---------------------------------------------------------------------

TEST(ClassicEnvelopeTest, MastersImportSucceeds) {
  Child sim = StartSim();
  Child relay = StartRelay();
  boost::json::object o;
  o["push_masters_xml"] = ClassicImportXml(
      kDemoCompany,
      "<GROUP NAME=\"Retail Customers\" ACTION=\"Create\"><PARENT>Sundry Debtors</PARENT></GROUP>"
      "<LEDGER NAME=\"Kiran Stores\" ACTION=\"Create\"><PARENT>Retail Customers</PARENT></LEDGER>",
      "All Masters");
  EXPECT_EQ(Post(o), (Verdict{0, ""}));
  EXPECT_EQ(SimRequestKinds(), Strings{"import_masters"});
  EXPECT_EQ(relay.Stderr().find("push/import failed"), std::string::npos) << relay.Stderr();
  // Tally made them: a second import of the same names alters them.
  const HttpReply r = Tally(ClassicImportXml(
      kDemoCompany, "<LEDGER NAME=\"Kiran Stores\"><PARENT>Retail Customers</PARENT></LEDGER>"));
  EXPECT_NE(r.body.find("<ALTERED>1</ALTERED>"), std::string::npos) << r.body;
}

TEST(ClassicEnvelopeTest, VoucherSyncIsConfirmedAndSoIsItsRetry) {
  Child sim = StartSim();
  Child relay = StartRelay();
  const VoucherSpec sale = DemoSale("erp-c-1", "SI-4001");
  EXPECT_EQ(Post(SyncRequest(sale)), (Verdict{1, ""}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check", "import_vouchers",
                                        "voucher_register"}));
  const std::string own = "[\"erp-c-1\"]";
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-c-1"), T2("[]"), kT3New, kT4Skipped, kT5OK, T6OK(own)}));
  EXPECT_EQ(relay.Stderr().find("push/import failed"), std::string::npos) << relay.Stderr();

  // The ERP sends it again: an edit of its own voucher, confirmed as well.
  EXPECT_EQ(Post(SyncRequest(sale)), (Verdict{1, ""}));
  const HttpReply r = Tally(sim::test::VoucherRegisterXml(kDemoCompany, "20250415", "20250415"));
  size_t held = 0;
  for (size_t p = r.body.find("REMOTEID=\"erp-c-1\""); p != std::string::npos;
       p = r.body.find("REMOTEID=\"erp-c-1\"", p + 1))
    ++held;
  EXPECT_EQ(held, 1u) << r.body;
}

TEST(ClassicEnvelopeTest, UnknownLedgerFailsWithTallysLineError) {
  Child sim = StartSim();
  Child relay = StartRelay();
  VoucherSpec sale = DemoSale("erp-c-2", "SI-4002");
  sale.entries[1].ledger = "Sales Acount";
  const std::string want = "Ledger 'Sales Acount' does not exist!";
  EXPECT_EQ(Post(SyncRequest(sale)), (Verdict{0, want}));
  EXPECT_EQ(SimRequestKinds(),
            (Strings{"voucher_type_check", "duplicate_check", "import_vouchers"}));
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-c-2"), T2("[]"), kT3New, kT4Skipped,
                     "[debug] 5.push_result remote_ids=[] outcome=push failed: " + want}));
  EXPECT_NE(relay.Stderr().find("push/import failed: " + want + "\n"), std::string::npos)
      << relay.Stderr();
}

// The voucher type request names no company, so Tally answers it from the
// company it has open; the DuplicateCheck names the request's company, and
// there Tally stops.
TEST(ClassicEnvelopeTest, CompanyNotLoadedStopsAtTheDuplicateCheck) {
  Child sim = StartSim();
  Child relay = StartRelay();
  const std::string want = "Could not set 'SVCurrentCompany' to 'Demo Trading'";
  EXPECT_EQ(Post(SyncRequest(DemoSale("erp-c-3", "SI-4003"), "Demo Trading")), (Verdict{0, want}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check"}));
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-c-3"), T2("[]"),
                     "[debug] 3.filter_hits remote_ids=[] outcome=filter parse/error: " + want}));
}

}  // namespace
}  // namespace lr::test
