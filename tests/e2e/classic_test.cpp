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

namespace lr::test {
namespace {

using sim::test::ClassicImportXml;
using sim::test::VoucherSpec;
using sim::test::VoucherXml;
using Strings = std::vector<std::string>;

struct Verdict {
  int64_t status = -1;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "{status " << v.status << ", error \"" << v.error << "\"}";
}

// The relay's reply, which must be exactly {"error":...,"status":...}.
Verdict Post(const boost::json::object& request) {
  const HttpReply r = PostRelay(boost::json::serialize(request));
  EXPECT_TRUE(r.ok && r.status == 200) << r.head << r.body;
  boost::system::error_code ec;
  const boost::json::value j = boost::json::parse(r.body, ec);
  if (ec || !j.is_object() || j.as_object().size() != 2 || !j.as_object().contains("status") ||
      !j.as_object().contains("error")) {
    ADD_FAILURE() << "not a result map: " << r.body;
    return {};
  }
  const auto& o = j.as_object();
  return {o.at("status").as_int64(), std::string(o.at("error").as_string())};
}

Strings Lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The kinds of the requests Tally's port received, oldest first.
Strings SimRequestKinds() {
  Strings kinds;
  const boost::json::value log = Control("GET", "/requests");
  if (!log.is_array()) return kinds;
  for (const auto& r : log.as_array()) kinds.emplace_back(r.at("kind").as_string());
  return kinds;
}

// A balanced sales invoice to Acme in the demo books.
VoucherSpec Sale(const std::string& uuid, const std::string& number) {
  VoucherSpec v;
  v.remote_id = uuid;
  v.number = number;
  v.date = "20250415";
  v.party = "Acme Retail Pvt Ltd";
  v.entries = {{"Acme Retail Pvt Ltd", "-1180.00"},
               {"Sales Account", "1000.00"},
               {"Output CGST", "90.00"},
               {"Output SGST", "90.00"}};
  return v;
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

// ---- Trace lines ---------------------------------------------------------------

const std::string kT0 = "[debug] 0.voucher_type remote_ids=[] outcome=voucher type found";
std::string T1(const std::string& uuid) {
  return "[debug] 1.request_uuid remote_ids=[\"" + uuid +
         "\"] outcome=client uuid for edit matching";
}
std::string T2(const std::string& ids) {
  return "[debug] 2.filter_collection remote_ids=" + ids +
         " outcome=filtered DuplicateCheck response received";
}
const std::string kT3New =
    "[debug] 3.filter_hits remote_ids=[] outcome=no matching voucher \u2014 treat as new";
const std::string kT4Skipped =
    "[debug] 4.day_register remote_ids=null outcome=skipped \u2014 no filter hit to resolve";
const std::string kT5OK = "[debug] 5.push_result remote_ids=[] outcome=push/import OK";
std::string T6OK(const std::string& ids) {
  return "[debug] 6.confirm_register remote_ids=" + ids +
         " outcome=confirm OK \u2014 voucher present with matching REMOTEID";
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
  const VoucherSpec sale = Sale("erp-c-1", "SI-4001");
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
  VoucherSpec sale = Sale("erp-c-2", "SI-4002");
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
  EXPECT_EQ(Post(SyncRequest(Sale("erp-c-3", "SI-4003"), "Demo Trading")), (Verdict{0, want}));
  EXPECT_EQ(SimRequestKinds(), (Strings{"voucher_type_check", "duplicate_check"}));
  EXPECT_EQ(Lines(relay.Stdout()),
            (Strings{kT0, T1("erp-c-3"), T2("[]"),
                     "[debug] 3.filter_hits remote_ids=[] outcome=filter parse/error: " + want}));
}

}  // namespace
}  // namespace lr::test
