// The simulator's answers to the older envelopes ("Import Data", "Export
// Data"), which Tally answers with a flat RESPONSE instead of an ENVELOPE,
// and to requests that name a company that is not loaded.
#include <gtest/gtest.h>

#include <functional>

#include "sim_test_util.h"

namespace lr::sim::test {
namespace {

// Tally's flat import reply: the line errors, then the ten counters in
// Tally's order, one element a line after one blank, CR LF everywhere.
std::string FlatReply(const std::vector<std::string>& line_errors,
                      const std::vector<std::pair<std::string, std::string>>& nonzero) {
  // For {{"CREATED", "1"}} and no line errors this gives the opening tag, " <CREATED>1</CREATED>",
  // nine more counters at 0 and the closing tag. Line errors are inserted as they are, so callers
  // must pass them already escaped.
  std::string out = "<RESPONSE>\r\n";
  for (const auto& e : line_errors) out += " <LINEERROR>" + e + "</LINEERROR>\r\n";
  for (const char* name : {"CREATED", "ALTERED", "DELETED", "LASTVCHID", "LASTMID", "COMBINED",
                           "IGNORED", "ERRORS", "CANCELLED", "EXCEPTIONS"}) {
    // A counter that is not listed in `nonzero` is still written, as 0. A name in `nonzero` that
    // is none of the ten is dropped without notice, and of two pairs with the same name the later
    // one wins.
    std::string value = "0";
    for (const auto& [k, v] : nonzero)
      if (k == name) value = v;
    out += std::string(" <") + name + ">" + value + "</" + name + ">\r\n";
  }
  return out + "</RESPONSE>\r\n";
}

// The master id of the only voucher of that day, as Tally counts it.
std::string MasterIdOn(Engine& engine, std::string_view date) {
  // ASSERT macros work only in functions that return void, so a wrong count is recorded with
  // EXPECT and an empty string comes back. The caller has to stop on that empty id itself.
  // CleanValue is needed because the id is later compared with a counter that has no blank before
  // its digits.
  const auto vouchers = Register(engine, date, date);
  EXPECT_EQ(vouchers.size(), 1u);
  return vouchers.empty() ? std::string() : CleanValue(vouchers[0].ChildText("MASTERID"));
}

// The ids cannot be written into the test as constants, so the expected reply is built from the id
// that a register export gives for the stored voucher. This also ties LASTVCHID to that voucher's
// MASTERID.
TEST(SimClassicImportTest, AnswersTheFlatResponseByteForByte) {
  auto engine = SmallEngine();
  const std::string created =
      Ask(*engine, ClassicImportXml("Test Co", VoucherXml(Sale("u-1", "INV-1"))));
  // The day is the sale's own date. The seed voucher is dated 20250401, so the new voucher is the
  // only one found here.
  const std::string id = MasterIdOn(*engine, "20250415");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(created, FlatReply({}, {{"CREATED", "1"}, {"LASTVCHID", id}}));

  // The same REMOTEID again alters the voucher.
  VoucherSpec edit = Sale("u-1", "INV-1");
  // Only the narration differs. Expecting the same LASTVCHID as before shows that the voucher was
  // changed in place and not stored a second time under a new id.
  edit.narration = "corrected";
  EXPECT_EQ(Ask(*engine, ClassicImportXml("Test Co", VoucherXml(edit))),
            FlatReply({}, {{"ALTERED", "1"}, {"LASTVCHID", id}}));

  // Masters answer in the same shape, with LASTMID.
  const std::string masters = Ask(
      *engine, ClassicImportXml("Test Co",
                                "<LEDGER NAME=\"Kiran Stores\" ACTION=\"Create\"><PARENT>Sundry "
                                "Debtors</PARENT></LEDGER>",
                                "All Masters"));
  // The ledger's id is taken from the reply itself, checked to be above zero and put back into the
  // expected text. The comparison below therefore proves nothing about the id's value, but it does
  // fix every other byte: order, blanks, line ends and the nine other counters.
  const ImportOutcome out = ReadImport(masters);
  ASSERT_TRUE(out.classic) << masters;
  ASSERT_GT(out.Count("LASTMID"), 0);
  EXPECT_EQ(masters,
            FlatReply({}, {{"CREATED", "1"}, {"LASTMID", std::to_string(out.Count("LASTMID"))}}));
}

// Each case breaks one thing in a sale that would otherwise be accepted, so the single line error
// can have only one cause.
TEST(SimClassicImportTest, RefusalsCarryTheLineErrorAndCountAsErrors) {
  struct Case {
    const char* name;
    VoucherSpec voucher;
    std::string line_error;  // as written, apostrophes escaped
  };
  std::vector<Case> cases;
  // `change` is `auto` because every lambda passed in has a type of its own. It works on a fresh
  // copy of the sale, so no change leaks into the next case.
  auto add = [&](const char* name, auto change, std::string line_error) {
    VoucherSpec v = Sale("u-x", "INV-X");
    change(v);
    cases.push_back({name, v, std::move(line_error)});
  };
  // The newer envelope counts an unknown ledger under EXCEPTIONS; the older
  // one's reply counts it under ERRORS, beside its line error.
  add(
      "unknown ledger in an entry", [](VoucherSpec& v) { v.entries[1].ledger = "Salez"; },
      "Ledger &apos;Salez&apos; does not exist!");
  add(
      "unknown party ledger", [](VoucherSpec& v) { v.party = "Nobody"; },
      "Ledger &apos;Nobody&apos; does not exist!");
  // The sale debits the party 1180.00 and credits 1000.00 and 180.00. With the third entry at
  // 100.00 the credits come to 1100.00, which leaves a difference of 80.00.
  add(
      "totals differ", [](VoucherSpec& v) { v.entries[2].amount = "100.00"; },
      "Voucher totals do not match! Dr: 1180.00 Cr: 1100.00 Diff: 80.00");
  add(
      "unknown voucher type", [](VoucherSpec& v) { v.type = "Sales Return"; },
      "Voucher Type &apos;Sales Return&apos; does not exist!");
  for (const auto& c : cases) {
    // A new engine for each case keeps the count below meaningful: one voucher means that this
    // refusal stored nothing.
    auto engine = SmallEngine();
    EXPECT_EQ(Ask(*engine, ClassicImportXml("Test Co", VoucherXml(c.voucher))),
              FlatReply({c.line_error}, {{"ERRORS", "1"}}))
        << c.name;
    EXPECT_EQ(Register(*engine).size(), 1u) << c.name;  // the seed voucher alone
  }
}

// One bad object does not stop the others. The four objects end as 1 created, 2 errors and 1
// ignored, and the ignored one adds no line error, as only two are listed.
TEST(SimClassicImportTest, SeveralObjectsAreCountedTogether) {
  auto engine = SmallEngine();
  VoucherSpec bad = Sale("u-bad", "INV-2");
  // The books have "Acme Traders". The first word alone is not accepted, so a ledger has to be
  // given by its whole name.
  bad.entries[0].ledger = "Acme";
  VoucherSpec odd = Sale("u-odd", "INV-3");
  odd.action = "Cancel";
  const ImportOutcome out = ClassicImport(
      *engine, VoucherXml(Sale("u-good", "INV-1")) + VoucherXml(bad) + VoucherXml(odd) +
                   "<VOUCHER REMOTEID=\"nowhere\" ACTION=\"Delete\"/>");
  EXPECT_TRUE(out.classic);
  // The line errors keep the order of the objects in the message. Their apostrophes are plain here
  // because ReadImport hands back parsed text.
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Ledger 'Acme' does not exist!", "Voucher does not exist!"}));
  EXPECT_EQ(out.Count("CREATED"), 1);
  EXPECT_EQ(out.Count("ERRORS"), 2);
  EXPECT_EQ(out.Count("IGNORED"), 1);
  EXPECT_EQ(out.Count("EXCEPTIONS"), 0);
}

TEST(SimClassicImportTest, TheNewerEnvelopeKeepsItsEnvelope) {
  auto engine = SmallEngine();
  VoucherSpec bad = Sale("u-1", "INV-1");
  // This is the same unknown ledger as in the refusal cases of the older envelope, so the two
  // replies can be compared directly.
  bad.entries[1].ledger = "Salez";
  const std::string reply = Ask(*engine, ImportXml("Test Co", VoucherXml(bad)));
  // Calling rfind with position 0 can match only at the start, which makes this a test for the
  // prefix.
  EXPECT_EQ(reply.rfind("<ENVELOPE>\r\n <HEADER>\r\n", 0), 0u) << reply;
  const ImportOutcome out = ReadImport(reply);
  EXPECT_FALSE(out.classic);
  // STATUS is 1 although the voucher was refused. A caller must look at the counters and line
  // errors to learn whether anything was stored.
  EXPECT_EQ(out.status, "1");
  EXPECT_EQ(out.errors, std::vector<std::string>{"Ledger 'Salez' does not exist!"});
  EXPECT_EQ(out.Count("ERRORS"), 0);
  EXPECT_EQ(out.Count("EXCEPTIONS"), 1);
}

// Two companies times eight requests make sixteen runs. They cover exports and imports in both
// envelopes, and `classic` picks the reply shape to expect.
TEST(SimCompanyNotLoadedTest, EveryRequestNamingItIsStopped) {
  const std::string voucher = VoucherXml(Sale("u-1", "INV-1"));
  const std::string ledger = "<LEDGER NAME=\"L\"><PARENT>Sundry Debtors</PARENT></LEDGER>";
  // Besides being one of the cases, this serves after each run to count the ledgers of the loaded
  // company.
  auto ledgers = [](std::string_view company) {
    return "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
           "<ID>L</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" +
           Esc(company) +
           "</SVCURRENTCOMPANY></STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"L\">"
           "<TYPE>Ledger</TYPE><FETCH>NAME</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY>"
           "</ENVELOPE>";
  };
  struct Case {
    const char* name;
    // The company is a parameter so that the same request can be built for both names. The import
    // lambdas capture `voucher` and `ledger` by reference, so those strings must outlive the
    // table.
    std::function<std::string(std::string_view company)> request;
    bool classic;
  } cases[] = {
      {"duplicate check", [](auto c) { return DuplicateCheckXml(c, "R-1", "Receipt"); }, false},
      {"ledger collection", ledgers, false},
      {"voucher register", [](auto c) { return VoucherRegisterXml(c, "20250401", "20250401"); },
       false},
      {"voucher import", [&](auto c) { return ImportXml(c, voucher); }, false},
      {"masters import", [&](auto c) { return ImportXml(c, ledger); }, false},
      {"older voucher import", [&](auto c) { return ClassicImportXml(c, voucher); }, true},
      {"older masters import", [&](auto c) { return ClassicImportXml(c, ledger, "All Masters"); },
       true},
      {"older voucher register",
       [](auto c) { return ClassicRegisterXml(c, "20250401", "20250401"); }, true},
  };
  // The first name is in no books and the second belongs to a company that is not loaded. Both
  // have to give the same refusal.
  for (const char* company : {"Nope Co", "Closed Co"}) {
    const std::string line_error =
        "<LINEERROR>Could not set &apos;SVCurrentCompany&apos; to &apos;" + std::string(company) +
        "&apos;</LINEERROR>";
    // Both shapes carry the same line error, but they end differently: the newer envelope stops
    // right after its closing tag, while the older RESPONSE ends with CR LF.
    const std::string want =
        "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>0</STATUS>\r\n "
        "</HEADER>\r\n"
        " <BODY>\r\n  <DATA>\r\n   " +
        line_error + "\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>";
    const std::string want_classic = "<RESPONSE>\r\n " + line_error + "\r\n</RESPONSE>\r\n";
    for (const auto& c : cases) {
      auto engine = SmallEngine();
      EXPECT_EQ(Ask(*engine, c.request(company)), c.classic ? want_classic : want)
          << c.name << ", " << company;
      // Nothing was imported.
      EXPECT_EQ(Register(*engine).size(), 1u) << c.name;
      // The small books hold four ledgers. A masters import that got through despite the refusal
      // would have added "L" as a fifth.
      EXPECT_EQ(CollectionItems(Ask(*engine, ledgers("Test Co"))).size(), 4u) << c.name;
    }
  }
}

TEST(SimCompanyNotLoadedTest, ARequestNamingNoCompanyUsesTheActiveOne) {
  auto engine = SmallEngine();
  // This request has no field for a company at all, while the import below is given an empty name.
  // Both have to fall back to the active company.
  EXPECT_EQ(CollectionItems(Ask(*engine, VoucherTypeCheckXml("Sales"))).size(), 1u);
  EXPECT_EQ(ClassicImport(*engine, VoucherXml(Sale("u-1", "INV-1")), "").Count("CREATED"), 1);
  // The company's name in any letter case is the company.
  EXPECT_EQ(CollectionItems(Ask(*engine, DuplicateCheckXml("TEST CO", "INV-1", "Sales"))).size(),
            1u);
}

}  // namespace
}  // namespace lr::sim::test
