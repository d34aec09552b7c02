// A misbehaving Tally, played by tally-sim with a fault switched on, at each
// stage where it can strike: the verdict is exactly what the fault means
// there, nothing is imported when the fault comes before the push, and the
// relay lives on. A representative set; scripts/soak runs every fault many
// times.
#include <gtest/gtest.h>

#include <fstream>

#include "config/gateway/texts.h"
#include "e2e/client.h"
#include "e2e/harness.h"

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

// The kinds of request tally-sim received, from its control interface.
std::string ReceivedKinds() {
  const HttpReply r = ParseReply(RawExchange(2001, "GET /requests HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string kinds;
  for (size_t p = r.body.find("\"kind\":"); p != std::string::npos;
       p = r.body.find("\"kind\":", p + 1)) {
    const size_t open = r.body.find('"', p + 7);
    const size_t close = r.body.find('"', open + 1);
    kinds += r.body.substr(open + 1, close - open - 1) + " ";
  }
  return kinds;
}

class FaultedTallyTest : public testing::Test {
 protected:
  void SetUp() override {
    books_ = "/tmp/lr-faulted-books-" + std::to_string(::getpid()) + ".json";
    std::ofstream(books_) << kBooks;
  }
  void TearDown() override { std::remove(books_.c_str()); }

  Child StartSim(const std::string& fault) {
    std::vector<std::string> argv = {BuildPath("tally-sim"), "--data", books_, "--quiet"};
    if (!fault.empty()) argv.insert(argv.end(), {"--fault", fault});
    Child sim = Child::Start(argv);
    if (!WaitForPort(2000) || !WaitForPort(2001)) ADD_FAILURE() << "tally-sim: " << sim.Stderr();
    return sim;
  }

  std::string books_;
};

TEST_F(FaultedTallyTest, EachFaultAtEachStageGivesItsVerdict) {
  Child relay = StartRelay("secret");
  const std::string closed = std::string(gt::kPostPrefix) + std::string(gt::kEOF);
  const std::string confirmed = R"({"error":"","status":1})";
  struct Stage {
    const char* name;
    std::string kind;      // the request kind and which of them the fault hits
    std::string body;      // the request to the relay
    bool imported_before;  // whether the push comes before this stage
    std::string success;   // the verdict when the fault changes nothing
  } stages[] = {
      {"voucher type", "kind=voucher_type_check", SaleRequest("u-9", "INV-9"), false, confirmed},
      {"filter", "kind=duplicate_check", SaleRequest("u-9", "INV-9"), false, confirmed},
      // An edit of the sale in the books: its one hit is resolved in the
      // day's register, the first Voucher Register call.
      {"day register", "kind=voucher_register,nth=1", SaleRequest("u-8", "INV-8"), false,
       confirmed},
      {"push", "kind=import_vouchers", SaleRequest("u-9", "INV-9"), false, confirmed},
      {"confirmation", "kind=voucher_register", SaleRequest("u-9", "INV-9"), true, confirmed},
      {"masters import", "kind=import_masters", MastersRequest(), false,
       R"({"error":"","status":0})"},
  };
  struct Fault {
    const char* name;
    std::string spec;   // tally-sim's ACTION, with options
    std::string error;  // the verdict's error; empty: the stage succeeds
  } faults[] = {
      {"closed without a reply", "close", closed},
      {"empty body", "empty", std::string(gt::kEOF)},
      // Tally's HTTP status is never looked at: the real reply still counts.
      {"500 with the real reply", "http_error", ""},
  };
  for (const auto& st : stages) {
    for (const auto& f : faults) {
      const std::string name = std::string(st.name) + " / " + f.name;
      Child sim = StartSim(f.spec + ":" + st.kind);
      const HttpReply r = PostRelay(st.body);
      ASSERT_TRUE(r.ok) << name;
      if (f.error.empty()) {
        EXPECT_EQ(r.body, st.success) << name;
      } else {
        std::string quoted;  // the error as a JSON string's content
        for (const char c : f.error) {
          if (c == '"') quoted.push_back('\\');
          quoted.push_back(c);
        }
        EXPECT_EQ(r.body, R"({"error":")" + quoted + R"(","status":0})") << name;
      }
      // A fault before the push leaves the books alone.
      const std::string kinds = ReceivedKinds();
      const bool pushed = kinds.find("import_vouchers") != std::string::npos;
      if (!f.error.empty() && !st.imported_before && std::string(st.name) != "push") {
        EXPECT_FALSE(pushed) << name << ": " << kinds;
      }
      sim.Signal(SIGTERM);
      sim.Wait();
      ASSERT_EQ(relay.Wait(0ms), std::nullopt) << name << " ended the relay";
    }
  }
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
