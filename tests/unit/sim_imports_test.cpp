// The simulator's imports: vouchers and masters, with Tally's checks.
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace lr::sim::test {
namespace {

// Sends vouchers and masters into a small in-memory engine as import requests and checks both the
// counters in the reply and what later exports show. Each test builds its own engine with
// SmallEngine, whose company already holds one receipt voucher and a few ledgers. Import wraps the
// given XML in a request and reads the outcome; Register reads vouchers back for a range of dates.
// Several tests run a table of cases against one engine, where a case relies on what the earlier
// ones left behind, so their order matters.
TEST(SimVoucherImportTest, CreatesWithTheGivenRemoteId) {
  auto engine = SmallEngine();
  const ImportOutcome out = Import(*engine, VoucherXml(Sale("uuid-1", "INV-1")));
  EXPECT_EQ(out.status, "1");
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.Count("CREATED"), 1);
  EXPECT_EQ(out.Count("ALTERED"), 0);
  for (const char* zero :
       {"DELETED", "LASTMID", "COMBINED", "IGNORED", "ERRORS", "CANCELLED", "EXCEPTIONS"})
    EXPECT_EQ(out.Count(zero), 0) << zero;
  const auto vouchers = Register(*engine, "20250415", "20250415");
  // The seed voucher lies on another day, so this day's register holds the new one alone.
  ASSERT_EQ(vouchers.size(), 1u);
  EXPECT_EQ(vouchers[0].Attr("REMOTEID"), "uuid-1");
  // LASTVCHID in the reply is the master id of the voucher just made. stoll skips a leading blank
  // in the exported number.
  EXPECT_EQ(std::stoll(vouchers[0].ChildText("MASTERID")), out.Count("LASTVCHID"));
}

TEST(SimVoucherImportTest, WithoutRemoteIdTheGuidStandsInAndNumbersAreGiven) {
  auto engine = SmallEngine();
  // The same XML is sent twice in one import. With no REMOTEID to match on, the second copy
  // becomes a new voucher and does not alter the first.
  VoucherSpec v = Sale("", "");
  ASSERT_EQ(Import(*engine, VoucherXml(v) + VoucherXml(v)).Count("CREATED"), 2);
  const auto vouchers = Register(*engine, "20250415", "20250415");
  ASSERT_EQ(vouchers.size(), 2u);
  // The voucher's own GUID fills the empty REMOTEID, so the voucher can still be told apart by it.
  EXPECT_EQ(vouchers[0].Attr("REMOTEID"), vouchers[0].ChildText("GUID"));
  EXPECT_NE(vouchers[0].ChildText("GUID"), vouchers[1].ChildText("GUID"));
  EXPECT_EQ(vouchers[0].ChildText("VOUCHERNUMBER"), "1");
  EXPECT_EQ(vouchers[1].ChildText("VOUCHERNUMBER"), "2");
}

TEST(SimVoucherImportTest, TheRemoteIdAltersAndKeepsIdentity) {
  auto engine = SmallEngine();
  ASSERT_EQ(Import(*engine, VoucherXml(Sale("uuid-1", "INV-1"))).Count("CREATED"), 1);
  // A copy of the voucher is taken before the edit, to compare its ids afterwards.
  const XmlNode before = Register(*engine, "20250415", "20250415").at(0);

  VoucherSpec edit = Sale("uuid-1", "INV-1A");
  edit.date = "16-Apr-2025";
  edit.action = "Create";  // the REMOTEID decides, not the action
  // Half the amounts of the first version, still balanced: 500.00 + 90.00 = 590.00.
  edit.entries = {
      {"Acme Traders", "-590.00"}, {"Sales Account", "500.00"}, {"Output GST", "90.00"}};
  const ImportOutcome out = Import(*engine, VoucherXml(edit));
  EXPECT_EQ(out.Count("CREATED"), 0);
  EXPECT_EQ(out.Count("ALTERED"), 1);

  // The new date moved the voucher, so its old day is empty; a second voucher would have left the
  // first one here.
  EXPECT_TRUE(Register(*engine, "20250415", "20250415").empty());
  const auto after = Register(*engine, "20250416", "20250416");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Attr("REMOTEID"), "uuid-1");
  EXPECT_EQ(after[0].ChildText("GUID"), before.ChildText("GUID"));
  EXPECT_EQ(after[0].ChildText("MASTERID"), before.ChildText("MASTERID"));
  // The ids are compared as numbers, since as text "10" would sort before "9".
  EXPECT_GT(std::stoll(after[0].ChildText("ALTERID")), std::stoll(before.ChildText("ALTERID")));
  EXPECT_EQ(after[0].ChildText("VOUCHERNUMBER"), "INV-1A");
  // LASTVCHID names an altered voucher too. CleanValue takes off the leading blank that an
  // exported number may carry, which a comparison of text would trip over.
  EXPECT_EQ(std::to_string(out.Count("LASTVCHID")), CleanValue(before.ChildText("MASTERID")));
}

TEST(SimVoucherImportTest, DeleteRemovesTheVoucherFound) {
  auto engine = SmallEngine();
  ASSERT_EQ(
      Import(*engine, VoucherXml(Sale("uuid-1", "INV-1")) + VoucherXml(Sale("uuid-2", "INV-2")))
          .Count("CREATED"),
      2);
  // The cases run in order on one engine. The first takes uuid-1 away, so the second finds
  // nothing. INV-2 must survive the try with the wrong date for the next case to delete it by tag,
  // and the last case removes the seed receipt.
  struct Case {
    const char* name;
    std::string xml;
    int64_t deleted;
    std::vector<std::string> errors;
  } cases[] = {
      {"by remote id", "<VOUCHER REMOTEID=\"uuid-1\" ACTION=\"Delete\"/>", 1, {}},
      {"again: gone",
       "<VOUCHER REMOTEID=\"uuid-1\" ACTION=\"Delete\"/>",
       0,
       {"Voucher does not exist!"}},
      {"other date",
       "<VOUCHER DATE=\"14-Apr-2025\" TAGNAME=\"Voucher Number\" TAGVALUE=\"INV-2\" "
       "VCHTYPE=\"Sales\" ACTION=\"Delete\"/>",
       0,
       {"Voucher does not exist!"}},
      {"by tag",
       "<VOUCHER DATE=\"15-Apr-2025\" TAGNAME=\"Voucher Number\" TAGVALUE=\"INV-2\" "
       "VCHTYPE=\"Sales\" ACTION=\"Delete\"/>",
       1,
       {}},
      {"seed by number and type",
       "<VOUCHER ACTION=\"Delete\"><VOUCHERNUMBER>R-1</VOUCHERNUMBER>"
       "<VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME></VOUCHER>",
       1,
       {}},
  };
  for (const auto& c : cases) {
    const ImportOutcome out = Import(*engine, c.xml);
    EXPECT_EQ(out.Count("DELETED"), c.deleted) << c.name;
    EXPECT_EQ(out.errors, c.errors) << c.name;
    // Each message in the reply adds one to ERRORS.
    EXPECT_EQ(out.Count("ERRORS"), static_cast<int64_t>(c.errors.size())) << c.name;
  }
  // Empty over the whole range: two sales and the seed receipt are gone, which needs all three
  // successful deletes.
  EXPECT_TRUE(Register(*engine).empty());
}

TEST(SimVoucherImportTest, RefusesAsTallyDoes) {
  struct Case {
    const char* name;
    std::string company;
    VoucherSpec voucher;
    std::string error;
    // The two counters are kept apart: an unknown ledger counts as an exception, the other
    // refusals here as errors.
    int64_t errors, exceptions;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, std::string error, int64_t errors,
                 int64_t exceptions, std::string company = "Test Co") {
    // Each case starts from a sale that would be accepted and spoils one thing, so the message can
    // come from that change alone.
    VoucherSpec v = Sale("uuid-x", "INV-X");
    change(v);
    cases.push_back({name, company, v, std::move(error), errors, exceptions});
  };
  add(
      "unknown voucher type", [](VoucherSpec& v) { v.type = "Sales Return"; },
      "Voucher Type 'Sales Return' does not exist!", 1, 0);
  add(
      "unknown ledger in an entry", [](VoucherSpec& v) { v.entries[1].ledger = "Salez"; },
      "Ledger 'Salez' does not exist!", 0, 1);
  add(
      "unknown party ledger", [](VoucherSpec& v) { v.party = "Nobody"; },
      "Ledger 'Nobody' does not exist!", 0, 1);
  // A negative amount is a debit. The debit stays 1180.00 while the credits fall to 1000.00 +
  // 100.00 = 1100.00, which leaves a difference of 80.00.
  add(
      "totals differ", [](VoucherSpec& v) { v.entries[2].amount = "100.00"; },
      "Voucher totals do not match! Dr: 1180.00 Cr: 1100.00 Diff: 80.00", 1, 0);
  // Here the credits are larger: 1180.00 - 1000.50 = 179.50. The difference is written without a
  // sign, and -1000.5 comes out with two decimals.
  add(
      "totals differ the other way", [](VoucherSpec& v) { v.entries[0].amount = "-1000.5"; },
      "Voucher totals do not match! Dr: 1000.50 Cr: 1180.00 Diff: 179.50", 1, 0);
  add(
      "missing date", [](VoucherSpec& v) { v.date = ""; }, "Voucher Date is missing!", 1, 0);
  // The text has the right form but names a day the calendar lacks, so checking the pattern alone
  // would let it through.
  add(
      "no such date", [](VoucherSpec& v) { v.date = "31-Feb-2025"; }, "Invalid Date '31-Feb-2025'!",
      1, 0);
  // An unknown or unloaded company: SimCompanyNotLoadedTest.

  for (const auto& c : cases) {
    // A new engine for each case keeps one refusal from touching the next.
    auto engine = SmallEngine();
    const ImportOutcome out = Import(*engine, VoucherXml(c.voucher), c.company);
    EXPECT_EQ(out.errors, std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(out.Count("ERRORS"), c.errors) << c.name;
    EXPECT_EQ(out.Count("EXCEPTIONS"), c.exceptions) << c.name;
    EXPECT_EQ(out.Count("CREATED"), 0) << c.name;
    EXPECT_EQ(Register(*engine).size(), 1u) << c.name;  // the seed voucher alone
  }
}

TEST(SimVoucherImportTest, CountsEachVoucherOfOneImport) {
  auto engine = SmallEngine();
  VoucherSpec bad = Sale("u-bad", "INV-2");
  bad.type = "Nope";
  VoucherSpec odd = Sale("u-odd", "INV-3");
  odd.action = "Cancel";
  const ImportOutcome out =
      Import(*engine, VoucherXml(Sale("u-good", "INV-1")) + VoucherXml(bad) + VoucherXml(odd));
  // The vouchers of one import stand on their own: the bad one neither undoes the good one before
  // it nor stops the one after it from being counted.
  EXPECT_EQ(out.Count("CREATED"), 1);
  EXPECT_EQ(out.Count("ERRORS"), 1);
  // An action that is not supported for vouchers is counted as ignored and leaves no message.
  EXPECT_EQ(out.Count("IGNORED"), 1);
  EXPECT_EQ(out.errors, std::vector<std::string>{"Voucher Type 'Nope' does not exist!"});
}

TEST(SimVoucherImportTest, OlderEnvelopeAndActiveCompany) {
  auto engine = SmallEngine();
  const std::string older =
      "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
      "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>Test Co"
      "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE>" +
      VoucherXml(Sale("u-old", "INV-1")) +
      "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
  // This text is already a whole request, so it goes through Ask and ReadImport; Import would wrap
  // it a second time.
  const ImportOutcome out = ReadImport(Ask(*engine, older));
  EXPECT_TRUE(out.classic);
  EXPECT_EQ(out.Count("CREATED"), 1);
  // No SVCURRENTCOMPANY: the active company takes it.
  EXPECT_EQ(Import(*engine, VoucherXml(Sale("u-new", "INV-2")), "").Count("CREATED"), 1);
  // Both sales landed in the same company, the one named outright and the one left to the active
  // company.
  EXPECT_EQ(Register(*engine, "20250415", "20250415").size(), 2u);
}

TEST(SimVoucherImportTest, InventoryLinesCountAndKeepTheirShape) {
  auto engine = SmallEngine();
  VoucherSpec v = Sale("u-inv", "INV-9");
  // On their own these entries are 1000.00 short on the credit side: 1180.00 against 180.00. The
  // inventory line below has to make up the rest.
  v.entries = {{"Acme Traders", "-1180.00"}, {"Output GST", "180.00"}};
  // The 1000.00 stands both on the stock line and in its accounting allocation but must count
  // once: 180.00 + 1000.00 = 1180.00 balances, while counting both would give 2180.00.
  v.extra =
      "<ISINVOICE>Yes</ISINVOICE><ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Widget</STOCKITEMNAME>"
      "<AMOUNT>1000.00</AMOUNT><ACTUALQTY> 10 Nos</ACTUALQTY><ACCOUNTINGALLOCATIONS.LIST>"
      "<LEDGERNAME>Sales Account</LEDGERNAME><AMOUNT>1000.00</AMOUNT>"
      "</ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>";
  ASSERT_EQ(Import(*engine, VoucherXml(v)).Count("CREATED"), 1);
  const std::string reply = Ask(*engine, VoucherRegisterXml("Test Co", "20250415", "20250415"));
  // The quantity comes back with its leading blank, as it was sent.
  EXPECT_NE(reply.find("<ACTUALQTY> 10 Nos</ACTUALQTY>"), std::string::npos);
  const auto vouchers = RegisterVouchers(reply);
  ASSERT_EQ(vouchers.size(), 1u);
  // ISINVOICE set to Yes gives the voucher the invoice view, although the import sent no OBJVIEW
  // of its own here.
  EXPECT_EQ(vouchers[0].Attr("OBJVIEW"), "Invoice Voucher View");
  EXPECT_NE(vouchers[0].Child("LEDGERENTRIES.LIST"), nullptr);  // an invoice's list name

  VoucherSpec unknown = v;
  unknown.remote_id = "u-inv-2";
  // 13 is the length of "Sales Account". The ledger inside the allocation is checked like one in a
  // plain entry. The new remote id above keeps this from being an edit of the first voucher.
  unknown.extra.replace(unknown.extra.find("Sales Account"), 13, "Sales Acc");
  EXPECT_EQ(Import(*engine, VoucherXml(unknown)).errors,
            std::vector<std::string>{"Ledger 'Sales Acc' does not exist!"});
}

TEST(SimMastersImportTest, CreatedMastersServeLaterImportsAndExports) {
  auto engine = SmallEngine();
  // Later masters lean on earlier ones in the same import: the ledger's parent is the group
  // created just before it.
  const ImportOutcome out = Import(
      *engine,
      "<GROUP NAME=\"Retail Debtors\" ACTION=\"Create\"><PARENT>Sundry Debtors</PARENT></GROUP>"
      "<LEDGER NAME=\"Kiran Stores\" ACTION=\"Create\"><PARENT>Retail Debtors</PARENT>"
      "<OPENINGBALANCE>-250.00</OPENINGBALANCE></LEDGER>"
      "<VOUCHERTYPE NAME=\"Counter Sale\" ACTION=\"Create\"><PARENT>Sales</PARENT></VOUCHERTYPE>"
      "<STOCKITEM NAME=\"Widget\"/>");
  EXPECT_EQ(out.status, "1");
  EXPECT_TRUE(out.errors.empty());
  // Four masters are sent and three are counted: the stock item is not created, yet it raises no
  // error either.
  EXPECT_EQ(out.Count("CREATED"), 3);
  EXPECT_GT(out.Count("LASTMID"), 0);
  // An import of masters makes no voucher, so there is no last voucher id to report.
  EXPECT_EQ(out.Count("LASTVCHID"), 0);

  // The new type is found although the request spells it in lower case.
  EXPECT_EQ(CollectionItems(Ask(*engine, VoucherTypeCheckXml("counter sale"))).size(), 1u);
  VoucherSpec v = Sale("u-k", "CS-1");
  v.type = "Counter Sale";
  v.party = "Kiran Stores";
  v.entries[0].ledger = "kiran stores";  // names are matched ignoring case...
  ASSERT_EQ(Import(*engine, VoucherXml(v)).Count("CREATED"), 1);
  const auto vouchers = Register(*engine, "20250415", "20250415");
  ASSERT_EQ(vouchers.size(), 1u);
  EXPECT_EQ(vouchers[0].Attr("VCHTYPE"), "Counter Sale");
  // ...and stored in the master's own spelling.
  EXPECT_EQ(vouchers[0].Child("ALLLEDGERENTRIES.LIST")->ChildText("LEDGERNAME"), "Kiran Stores");
}

TEST(SimMastersImportTest, AltersRenamesAndDeletes) {
  auto engine = SmallEngine();
  // This sale puts Acme Traders and Output GST to use, which the rename and the refused delete
  // below depend on.
  ASSERT_EQ(Import(*engine, VoucherXml(Sale("u-1", "INV-1"))).Count("CREATED"), 1);
  // The cases share one engine and build on each other. Branch A is created, then holds the ledger
  // Branch Cash, which blocks its deletion until that ledger is deleted. After that it can go,
  // this time under its lower-case name.
  struct Case {
    const char* name;
    std::string xml;
    // Just the counters that matter for a case are listed; the others are not compared.
    std::vector<std::pair<std::string, int64_t>> counts;
    std::vector<std::string> errors;
  } cases[] = {
      {"create of an existing name alters",
       "<LEDGER NAME=\"CASH\"><PARENT>Sundry Debtors</PARENT></LEDGER>",
       {{"ALTERED", 1}, {"CREATED", 0}},
       {}},
      {"rename by name list",
       "<LEDGER NAME=\"Acme Traders\" ACTION=\"Alter\"><NAME.LIST><NAME>Acme Traders Ltd</NAME>"
       "</NAME.LIST></LEDGER>",
       {{"ALTERED", 1}},
       {}},
      {"rename onto a taken name",
       "<LEDGER NAME=\"Cash\" ACTION=\"Alter\"><NAME.LIST><NAME>Output "
       "GST</NAME></NAME.LIST></LEDGER>",
       {{"ERRORS", 1}},
       {"'Output GST' already exists!"}},
      {"alter of an unknown name",
       "<LEDGER NAME=\"Ghost\" ACTION=\"Alter\"/>",
       {{"ERRORS", 1}},
       {"Ledger 'Ghost' does not exist!"}},
      {"ledger under an unknown group",
       "<LEDGER NAME=\"New\"><PARENT>Debtorz</PARENT></LEDGER>",
       {{"ERRORS", 1}},
       {"Group 'Debtorz' does not exist!"}},
      {"ledger without a group",
       "<LEDGER NAME=\"New\"/>",
       {{"ERRORS", 1}},
       {"Group '' does not exist!"}},
      {"voucher type on an unknown base",
       "<VOUCHERTYPE NAME=\"X\"><PARENT>Nope</PARENT></VOUCHERTYPE>",
       {{"ERRORS", 1}},
       {"Voucher Type 'Nope' does not exist!"}},
      {"no name", "<GROUP><PARENT>Primary</PARENT></GROUP>", {{"ERRORS", 1}}, {"Name is missing!"}},
      {"name from the language list",
       "<GROUP><LANGUAGENAME.LIST><NAME.LIST><NAME>Branch A</NAME></NAME.LIST></LANGUAGENAME.LIST>"
       "<PARENT>&#4; Primary</PARENT></GROUP>",
       {{"CREATED", 1}},
       {}},
      {"group under itself",
       "<GROUP NAME=\"Branch A\" ACTION=\"Alter\"><PARENT>Branch A</PARENT></GROUP>",
       {{"ERRORS", 1}},
       {"Group 'Branch A' cannot be placed under 'Branch A'!"}},
      {"delete a ledger in use",
       "<LEDGER NAME=\"Output GST\" ACTION=\"Delete\"/>",
       {{"ERRORS", 1}},
       {"Cannot delete 'Output GST' as it is in use!"}},
      {"delete a reserved group",
       "<GROUP NAME=\"Sundry Debtors\" ACTION=\"Delete\"/>",
       {{"ERRORS", 1}},
       {"Cannot alter or delete reserved 'Sundry Debtors'!"}},
      {"a ledger in the new group",
       "<LEDGER NAME=\"Branch Cash\"><PARENT>Branch A</PARENT></LEDGER>",
       {{"CREATED", 1}},
       {}},
      {"delete a group in use",
       "<GROUP NAME=\"Branch A\" ACTION=\"Delete\"/>",
       {{"ERRORS", 1}},
       {"Cannot delete 'Branch A' as it is in use!"}},
      {"delete the unused ledger",
       "<LEDGER NAME=\"Branch Cash\" ACTION=\"Delete\"/>",
       {{"DELETED", 1}},
       {}},
      {"delete a reserved voucher type",
       "<VOUCHERTYPE NAME=\"Journal\" ACTION=\"Delete\"/>",
       {{"ERRORS", 1}},
       {"Cannot alter or delete reserved 'Journal'!"}},
      {"delete an unused group",
       "<GROUP NAME=\"branch a\" ACTION=\"Delete\"/>",
       {{"DELETED", 1}},
       {}},
      {"delete an unknown ledger",
       "<LEDGER NAME=\"Ghost\" ACTION=\"Delete\"/>",
       {{"ERRORS", 1}},
       {"Ledger 'Ghost' does not exist!"}},
      {"a reserved group keeps its place",
       "<GROUP NAME=\"Sundry Debtors\"><PARENT>Primary</PARENT></GROUP>",
       {{"ALTERED", 1}},
       {}},
      {"unknown action", "<GROUP NAME=\"Any\" ACTION=\"Merge\"/>", {{"IGNORED", 1}}, {}},
  };
  for (const auto& c : cases) {
    const ImportOutcome out = Import(*engine, c.xml);
    for (const auto& [name, want] : c.counts)
      EXPECT_EQ(out.Count(name), want) << c.name << " " << name;
    EXPECT_EQ(out.errors, c.errors) << c.name;
  }

  // The rename reached the voucher, the alteration the ledger's group.
  const auto vouchers = Register(*engine, "20250415", "20250415");
  ASSERT_EQ(vouchers.size(), 1u);
  // The sale was imported under the old name, so the rename has to show in vouchers that already
  // exist.
  EXPECT_EQ(vouchers[0].ChildText("PARTYLEDGERNAME"), "Acme Traders Ltd");
  // The register shows no ledger's group, so a collection of ledgers is asked for with PARENT
  // fetched.
  const std::string ledgers =
      Ask(*engine,
          "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>L</ID>"
          "</HEADER><BODY><DESC><TDL><TDLMESSAGE><COLLECTION NAME=\"L\"><TYPE>Ledger</TYPE>"
          "<FETCH>PARENT</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
  std::map<std::string, std::string> parents;
  for (const auto& l : CollectionItems(ledgers)) parents[l.Attr("NAME")] = l.ChildText("PARENT");
  // The first case moved this ledger while calling it CASH, and the stored spelling stayed. The
  // refused rename onto Output GST left the name alone as well.
  EXPECT_EQ(parents["Cash"], "Sundry Debtors");
  // Looking the old name up with square brackets would add an empty entry to the map; count does
  // not.
  EXPECT_EQ(parents.count("Acme Traders"), 0u);
  // The rename gave no PARENT, and the ledger kept its group.
  EXPECT_EQ(parents["Acme Traders Ltd"], "Sundry Debtors");
}

TEST(SimMastersImportTest, DeletingAnUnusedLedgerAndVoucherType) {
  auto engine = SmallEngine();
  // No voucher or other master refers to these two, so nothing stands in the way of deleting them.
  ASSERT_EQ(Import(*engine,
                   "<LEDGER NAME=\"Temp\"><PARENT>Sundry Debtors</PARENT></LEDGER>"
                   "<VOUCHERTYPE NAME=\"Temp Sale\"><PARENT>Sales</PARENT></VOUCHERTYPE>")
                .Count("CREATED"),
            2);
  // The ledger is deleted under another case than it was created with, and both kinds of master go
  // in one import.
  const ImportOutcome out = Import(*engine,
                                   "<LEDGER NAME=\"temp\" ACTION=\"Delete\"/>"
                                   "<VOUCHERTYPE NAME=\"Temp Sale\" ACTION=\"Delete\"/>");
  EXPECT_EQ(out.Count("DELETED"), 2);
  EXPECT_TRUE(CollectionItems(Ask(*engine, VoucherTypeCheckXml("Temp Sale"))).empty());
  VoucherSpec v = Sale("u-t", "T-1");
  // The party alone names the deleted ledger; the entries still use existing ones. The refusal
  // therefore shows that the name is really gone.
  v.party = "Temp";
  EXPECT_EQ(Import(*engine, VoucherXml(v)).errors,
            std::vector<std::string>{"Ledger 'Temp' does not exist!"});
}

}  // namespace
}  // namespace lr::sim::test
