// The simulator's answers to the relay's export requests.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "tally-sim/texts.h"

namespace lr::sim::test {
namespace {

// Names are compared whole and without regard to letter case: "sALES" finds "Sales", but "Sale"
// finds nothing.
TEST(SimVoucherTypeCheckTest, ListsTheTypesOfThatNameIgnoringCase) {
  auto engine = SmallEngine();
  // Types whose names need escaping on their way in and out.
  ASSERT_EQ(Import(*engine,
                   "<VOUCHERTYPE NAME=\"Cash &amp; Carry &lt;1&gt;\"><PARENT>Sales</PARENT>"
                   "</VOUCHERTYPE><VOUCHERTYPE NAME=\"Say &quot;Hi&quot;\"><PARENT>Sales"
                   "</PARENT></VOUCHERTYPE>")
                .Count("CREATED"),
            2);
  struct Case {
    const char* name;
    // This is the plain name. The case with "&" and "<" finds its type only if the name is escaped
    // in the request and unescaped again by the simulator.
    std::string requested;
    std::vector<std::string> want;  // NAME attributes listed
  } cases[] = {
      {"exact", "Sales", {"Sales"}},
      {"other case", "sALES", {"Sales"}},
      {"unknown", "Purchase", {}},
      {"prefix only", "Sale", {}},
      {"escaped characters", "cash & carry <1>", {"Cash & Carry <1>"}},
      // The formula holds the name between double quotes: one inside ends it.
      {"a double quote breaks the formula", "Say \"Hi\"", {}},
  };
  for (const auto& c : cases) {
    const std::string reply = Ask(*engine, VoucherTypeCheckXml(c.requested));
    const XmlNode root = Parse(reply);
    // The ASSERT is needed because the next line dereferences the node, and a reply without a
    // header would otherwise crash the test.
    ASSERT_NE(At(root, {"HEADER", "STATUS"}), nullptr) << c.name;
    // An unknown type is no error: STATUS stays 1 and the list is just empty. A caller has to
    // count the items to tell whether the type exists.
    EXPECT_EQ(At(root, {"HEADER", "STATUS"})->text, "1") << c.name;
    std::vector<std::string> got;
    for (const auto& item : CollectionItems(reply)) {
      EXPECT_EQ(item.name, "VOUCHERTYPE") << c.name;
      got.push_back(item.Attr("NAME"));
      // FETCH NAME brings the name list, as Tally writes it.
      const XmlNode* name = At(item, {"LANGUAGENAME.LIST", "NAME.LIST", "NAME"});
      ASSERT_NE(name, nullptr) << c.name;
      EXPECT_EQ(name->text, item.Attr("NAME")) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A type that belongs to Tally carries its own name in RESERVEDNAME, and one that was imported
// carries none, even when its parent is "Sales".
TEST(SimVoucherTypeCheckTest, MarksReservedTypesAndAnswersForTheActiveCompany) {
  auto engine = SmallEngine();
  ASSERT_EQ(
      Import(*engine, "<VOUCHERTYPE NAME=\"Export Sales\"><PARENT>Sales</PARENT></VOUCHERTYPE>")
          .Count("CREATED"),
      1);
  // "Export Sales" contains this name and has it as its parent, yet only one item may come back.
  // Neither a partial match nor the parent counts.
  auto items = CollectionItems(Ask(*engine, VoucherTypeCheckXml("Sales")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attr("RESERVEDNAME"), "Sales");
  items = CollectionItems(Ask(*engine, VoucherTypeCheckXml("Export Sales")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attr("RESERVEDNAME"), "");

  // The request names no company: the active one answers. With an unloaded
  // company active, Tally lists nothing.
  std::string books(kSmallBooks);
  // The 9 is the length of "Test Co" with its two quotes, and it must change together with the
  // name. Only the first occurrence is replaced. If the name were not found, replace would throw,
  // so the test cannot carry on with unchanged books.
  books.replace(books.find("\"Test Co\""), 9, "\"Closed Co\"");
  std::string error;
  ASSERT_TRUE(engine->LoadJson(books, &error)) << error;
  EXPECT_TRUE(CollectionItems(Ask(*engine, VoucherTypeCheckXml("Sales"))).empty());
}

// Number and type have to match together. "INV-2" exists as a sale, so asking for it as a receipt
// finds nothing.
TEST(SimDuplicateCheckTest, ListsVouchersOfThatNumberAndType) {
  auto engine = SmallEngine();
  ASSERT_EQ(Import(*engine, VoucherXml(Sale("u-1", "INV-1"))).Count("CREATED"), 1);
  // This has the number of the voucher before it but another REMOTEID, and it still counts as
  // created. The REMOTEID identifies a voucher and the number does not, so a number can occur
  // twice, as the "two hits" case expects.
  ASSERT_EQ(Import(*engine, VoucherXml(Sale("u-2", "INV-1"))).Count("CREATED"), 1);
  ASSERT_EQ(Import(*engine, VoucherXml(Sale("u-3", "INV-2"))).Count("CREATED"), 1);
  struct Case {
    const char* name;
    std::string company, number, type;
    std::vector<std::string> want;  // REMOTEIDs listed
  } cases[] = {
      {"one hit", "Test Co", "R-1", "Receipt", {"seed-1"}},
      {"two hits", "Test Co", "INV-1", "Sales", {"u-1", "u-2"}},
      {"letter case ignored as in Tally", "test co", "inv-2", "SALES", {"u-3"}},
      {"other type", "Test Co", "INV-2", "Receipt", {}},
      {"no such number", "Test Co", "INV-9", "Sales", {}},
      // An unknown or unloaded company is refused: SimCompanyNotLoadedTest.
  };
  for (const auto& c : cases) {
    const std::string reply = Ask(*engine, DuplicateCheckXml(c.company, c.number, c.type));
    std::vector<std::string> got;
    for (const auto& v : CollectionItems(reply)) got.push_back(v.Attr("REMOTEID"));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SimDuplicateCheckTest, WritesTheFetchedFieldsInTallysForm) {
  auto engine = SmallEngine();
  const auto items = CollectionItems(Ask(*engine, DuplicateCheckXml("Test Co", "R-1", "Receipt")));
  // Stops the test if the seed voucher is not found, since items[0] below would be out of range.
  ASSERT_EQ(items.size(), 1u);
  const XmlNode& v = items[0];
  EXPECT_EQ(v.name, "VOUCHER");
  EXPECT_EQ(v.Attr("VCHTYPE"), "Receipt");
  EXPECT_EQ(v.Attr("ACTION"), "Create");
  // The key, like the GUID below, is only checked for being present, because its value is not
  // known to the test.
  EXPECT_FALSE(v.Attr("VCHKEY").empty());
  EXPECT_EQ(v.ChildText("VOUCHERNUMBER"), "R-1");
  EXPECT_EQ(v.ChildText("VOUCHERTYPENAME"), "Receipt");
  EXPECT_EQ(v.ChildText("DATE"), "20250401");
  EXPECT_EQ(v.Child("DATE")->Attr("TYPE"), "Date");
  EXPECT_FALSE(v.ChildText("GUID").empty());
  // Numbers come with Tally's leading blank.
  EXPECT_EQ(v.ChildText("MASTERID").substr(0, 1), " ");
  EXPECT_EQ(v.ChildText("ALTERID").substr(0, 1), " ");
  EXPECT_EQ(v.Child("REMOTEID"), nullptr);  // Tally writes it as the attribute
}

TEST(SimVoucherRegisterTest, ListsTheVouchersOfThoseDaysInDateOrder) {
  auto engine = SmallEngine();
  // The later voucher is imported first, so the expected order can only come from sorting by date.
  // The three dates are also spelled differently, and the ranges below find them only if the
  // import reads all three forms.
  VoucherSpec late = Sale("u-late", "INV-3");
  late.date = "20-Apr-2025";
  VoucherSpec early = Sale("u-early", "INV-2");
  early.date = "2025-04-15";
  VoucherSpec other = Sale("u-other", "INV-4");
  other.date = "20250501";
  for (const auto& v : {late, early, other})
    ASSERT_EQ(Import(*engine, VoucherXml(v)).Count("CREATED"), 1);

  struct Case {
    const char* name;
    // Both ends are included: the seed voucher of 1 April is in the range that starts on that day,
    // and the one of 20 April is in the range that ends on it. An empty string leaves that end
    // open. A range that runs backwards gives an empty list and no error.
    std::string from, to;
    std::vector<std::string> want;
  } cases[] = {
      {"one day", "20250415", "20250415", {"u-early"}},
      {"a range in date order", "20250401", "20250430", {"seed-1", "u-early", "u-late"}},
      {"other date forms", "15-Apr-2025", "20/04/2025", {"u-early", "u-late"}},
      {"empty day", "20250416", "20250419", {}},
      {"from after to", "20250430", "20250401", {}},
      {"open ends", "", "", {"seed-1", "u-early", "u-late", "u-other"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& v : Register(*engine, c.from, c.to)) got.push_back(v.Attr("REMOTEID"));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SimVoucherRegisterTest, WritesVouchersAsTallyDoes) {
  auto engine = SmallEngine();
  VoucherSpec sale = Sale("u-1", "INV-1");
  // The ampersand is there to be followed through the round trip: it is escaped in the raw reply
  // and plain again once the reply is parsed. Both are checked below.
  sale.narration = "Goods & services";
  // A user-defined field travels as a list element with the value inside it. It has to come back
  // with the same prefix, DESC and value.
  sale.extra =
      "<UDF:TORVERPKEY.LIST DESC=\"`TorvErpKey`\" ISLIST=\"YES\" TYPE=\"String\">"
      "<UDF:TORVERPKEY DESC=\"`TorvErpKey`\">SO-7</UDF:TORVERPKEY></UDF:TORVERPKEY.LIST>";
  ASSERT_EQ(Import(*engine, VoucherXml(sale)).Count("CREATED"), 1);
  // The raw text is kept beside the parsed tree because parsing resolves escapes such as "&amp;",
  // so only the raw reply can show how they were written.
  const std::string reply = Ask(*engine, VoucherRegisterXml("Test Co", "20250415", "20250415"));

  // Raw text: Tally's markers, its UDF namespace and its envelope.
  EXPECT_NE(reply.find("<CSTFORMISSUETYPE>&#4; Not Applicable</CSTFORMISSUETYPE>"),
            std::string::npos);
  EXPECT_NE(reply.find("<TALLYMESSAGE xmlns:UDF=\"TallyUDF\">"), std::string::npos);
  EXPECT_NE(reply.find("<UDF:TORVERPKEY DESC=\"`TorvErpKey`\">SO-7</UDF:TORVERPKEY>"),
            std::string::npos);
  EXPECT_NE(reply.find("<NARRATION>Goods &amp; services</NARRATION>"), std::string::npos);

  const XmlNode root = Parse(reply);
  // The answer to this export has the shape of an import message, with "Import Data" in its header
  // and the company under IMPORTDATA. A reader that expects BODY and DATA, as in the refusals,
  // would not find the vouchers.
  EXPECT_EQ(At(root, {"HEADER", "TALLYREQUEST"})->text, "Import Data");
  EXPECT_EQ(
      At(root, {"BODY", "IMPORTDATA", "REQUESTDESC", "STATICVARIABLES", "SVCURRENTCOMPANY"})->text,
      "Test Co");
  const auto vouchers = RegisterVouchers(reply);
  ASSERT_EQ(vouchers.size(), 1u);
  const XmlNode& v = vouchers[0];
  EXPECT_EQ(v.Attr("REMOTEID"), "u-1");
  EXPECT_EQ(v.Attr("VCHTYPE"), "Sales");
  EXPECT_EQ(v.Attr("ACTION"), "Create");
  EXPECT_EQ(v.Attr("OBJVIEW"), "Accounting Voucher View");
  EXPECT_FALSE(v.Attr("VCHKEY").empty());
  EXPECT_EQ(v.ChildText("DATE"), "20250415");
  EXPECT_EQ(v.ChildText("VOUCHERTYPENAME"), "Sales");
  EXPECT_EQ(v.ChildText("VOUCHERNUMBER"), "INV-1");
  EXPECT_EQ(v.ChildText("PARTYLEDGERNAME"), "Acme Traders");
  EXPECT_EQ(v.ChildText("NARRATION"), "Goods & services");
  EXPECT_FALSE(v.ChildText("GUID").empty());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : v.children) {
    // Ledger entries are repeated children among the voucher's other fields, so everything with
    // another name is skipped. The order found is kept and compared as well.
    if (e.name != "ALLLEDGERENTRIES.LIST") continue;
    entries.emplace_back(e.ChildText("LEDGERNAME"), e.ChildText("AMOUNT"));
    // The sign and the flag have to agree: the debit of -1180.00 goes with "Yes", the credits of
    // 1000.00 and 180.00 with "No".
    EXPECT_EQ(e.ChildText("ISDEEMEDPOSITIVE"), e.ChildText("AMOUNT")[0] == '-' ? "Yes" : "No");
  }
  // The amounts add up to zero, -1180.00 + 1000.00 + 180.00, which is the rule an import has to
  // meet to be accepted.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Acme Traders", "-1180.00"}, {"Sales Account", "1000.00"}, {"Output GST", "180.00"}};
  EXPECT_EQ(entries, want);
}

// A date that cannot be read is refused, unlike a backwards range, which only lists nothing.
// "31-Feb-2025" has the right shape but names no real day, so it is refused like "someday".
TEST(SimVoucherRegisterTest, RefusesAnUnknownCompanyOrDate) {
  auto engine = SmallEngine();
  struct Case {
    const char* name;
    // `want` holds the error as it reads after parsing, with plain apostrophes. It names the
    // variable that could not be set and repeats the value as it was sent.
    std::string company, from, to, want;
  } cases[] = {
      {"unknown company", "Nope Co", "20250401", "20250401",
       "Could not set 'SVCurrentCompany' to 'Nope Co'"},
      {"unloaded company", "Closed Co", "20250401", "20250401",
       "Could not set 'SVCurrentCompany' to 'Closed Co'"},
      {"bad from date", "Test Co", "someday", "20250401",
       "Could not set 'SVFromDate' to 'someday'"},
      {"bad to date", "Test Co", "20250401", "31-Feb-2025",
       "Could not set 'SVToDate' to '31-Feb-2025'"},
  };
  for (const auto& c : cases) {
    const std::string reply = Ask(*engine, VoucherRegisterXml(c.company, c.from, c.to));
    const XmlNode root = Parse(reply);
    ASSERT_NE(At(root, {"BODY", "DATA", "LINEERROR"}), nullptr) << c.name << reply;
    EXPECT_EQ(At(root, {"BODY", "DATA", "LINEERROR"})->text, c.want) << c.name;
    // The header says 0 here, while an empty result is answered with 1. That is how a caller tells
    // a refusal from a search without hits.
    EXPECT_EQ(At(root, {"HEADER", "STATUS"})->text, "0") << c.name;
    // Apostrophes travel escaped, as Tally writes them.
    EXPECT_NE(reply.find("&apos;"), std::string::npos) << c.name;
  }
}

TEST(SimCollectionTest, OtherCollectionsAndFilters) {
  auto engine = SmallEngine();
  // Builds a collection request around one optional formula. FILTER only names the formula "F" and
  // the SYSTEM element defines it, so the two are added or left out together. The formula is
  // escaped because it may hold quotes and "<>".
  auto collection = [&](std::string_view type, std::string_view fetch, std::string_view filter) {
    std::string tdl = "<COLLECTION NAME=\"C\"><TYPE>" + std::string(type) + "</TYPE><FETCH>" +
                      std::string(fetch) + "</FETCH>";
    if (!filter.empty()) tdl += "<FILTER>F</FILTER>";
    tdl += "</COLLECTION>";
    if (!filter.empty()) tdl += "<SYSTEM TYPE=\"Formulae\" NAME=\"F\">" + Esc(filter) + "</SYSTEM>";
    return CollectionItems(Ask(
        *engine,
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection"
        "</TYPE><ID>C</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Test Co"
        "</SVCURRENTCOMPANY></STATICVARIABLES><TDL><TDLMESSAGE>" +
            tdl + "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>"));
  };
  auto names = [](const std::vector<XmlNode>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Attr("NAME"));
    return out;
  };
  // The books spell the group "Sundry Debtors". The lower case in the formula shows that text is
  // compared without regard to case.
  EXPECT_EQ(names(collection("Ledger", "NAME, PARENT", "$Parent = \"sundry debtors\"")),
            std::vector<std::string>{"Acme Traders"});
  // Acme Traders passes through the first term and Cash through the bracket, as its name is Cash
  // and not x. The words without quotes count as text. Only PARENT is fetched, but the formula can
  // still use the name and the items still carry it as an attribute.
  EXPECT_EQ(names(collection("Ledger", "PARENT",
                             "$Parent = \"Sundry Debtors\" OR ($Name = Cash AND NOT $Name = x)")),
            (std::vector<std::string>{"Cash", "Acme Traders"}));
  // Of the four ledgers Cash falls to the first term and Sales Account to the second. The two
  // signs for "not equal" have to mean the same.
  EXPECT_EQ(
      names(collection("Ledger", "NAME", "$Name != \"Cash\" AND $Parent <> \"Sales Accounts\"")),
      (std::vector<std::string>{"Acme Traders", "Output GST"}));
  // The company that is not loaded is missing from this list.
  EXPECT_EQ(names(collection("Company", "NAME", "")), std::vector<std::string>{"Test Co"});
  EXPECT_TRUE(collection("StockItem", "NAME", "").empty());
  // A formula the simulator cannot read selects nothing, as does a FILTER
  // that names no formula.
  EXPECT_TRUE(collection("Ledger", "NAME", "$$IsEqual:$Name:Cash:Extra").empty());
  EXPECT_TRUE(collection("Ledger", "NAME", "$Name = \"unterminated").empty());

  const auto groups = collection("Group", "PARENT, MASTERID", "$Name = \"Current Assets\"");
  ASSERT_EQ(groups.size(), 1u);
  // The parent of a top group is not a real group but a reserved word. It is written with Tally's
  // marker, so a plain comparison with "Primary" works only after CleanValue.
  EXPECT_TRUE(HasReservedMarker(groups[0].ChildText("PARENT")));
  EXPECT_EQ(CleanValue(groups[0].ChildText("PARENT")), "Primary");
  EXPECT_EQ(groups[0].Child("MASTERID")->Attr("TYPE"), "Number");
  EXPECT_EQ(groups[0].Child("LANGUAGENAME.LIST"), nullptr);  // NAME was not fetched
}

// All of these get the same fixed text, whether the body is no XML at all or well-formed XML that
// asks for something the simulator does not know.
TEST(SimUnknownRequestTest, AnswersTallysPlainError) {
  auto engine = SmallEngine();
  const std::string want(text::kUnknownRequest);
  // Two bodies are built with care. "cut short" keeps only the first 200 characters, so its
  // elements are never closed. "binary" gives its length of 5 because it starts with a zero byte,
  // at which a plain C string would already end.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not xml", "hello"},
      {"json", "{\"voucher_number\":\"1\"}"},
      {"cut short", VoucherTypeCheckXml("Sales").substr(0, 200)},
      {"other document element", "<RESPONSE>x</RESPONSE>"},
      {"no header", "<ENVELOPE><BODY/></ENVELOPE>"},
      {"other report",
       "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
       "<ID>Trial Balance</ID></HEADER><BODY><DESC/></BODY></ENVELOPE>"},
      {"collection not defined",
       "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
       "<ID>Ledgers</ID></HEADER><BODY><DESC/></BODY></ENVELOPE>"},
      {"execute",
       "<ENVELOPE><HEADER><TALLYREQUEST>Execute</TALLYREQUEST></HEADER><BODY/></ENVELOPE>"},
      {"binary", std::string("\x00\xff\xfe<\x01", 5)},
      // Tally's Import screen as XML: an ENVELOPE of prompts, no HEADER or BODY.
      {"a form",
       "\xEF\xBB\xBF<ENVELOPE>\n <LONGPROMPT>File Format:</LONGPROMPT>\n <IMPORTFORMAT>"
       "</IMPORTFORMAT>\n <IMPORTBACKUPPATH>&#4; Root</IMPORTBACKUPPATH>\n</ENVELOPE>\n"},
      {"the older import without IMPORTDATA",
       "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY/></ENVELOPE>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(*engine, c.body), want) << c.name;
}

// Only ParseRequest runs here, without an engine. Company "A" and the dates "1" and "2" would not
// stand up to an engine but do not matter for the kind, so a known kind does not mean that the
// request will be accepted.
TEST(SimRequestTest, ClassifiesByStructure) {
  struct Case {
    const char* name;
    std::string body;
    // The report or the objects sent decide the kind, and element names and values may be in any
    // letter case. Both import envelopes lead to the same kinds, and XML that does not parse gives
    // kUnknown.
    RequestKind want;
  } cases[] = {
      {"voucher type check", VoucherTypeCheckXml("Sales"), RequestKind::kVoucherTypeCheck},
      {"duplicate check", DuplicateCheckXml("A", "1", "Sales"), RequestKind::kDuplicateCheck},
      {"voucher register", VoucherRegisterXml("A", "1", "2"), RequestKind::kVoucherRegister},
      {"day book, other letter case",
       "<envelope><header><tallyrequest>EXPORT</tallyrequest><type>data</type><id>day book</id>"
       "</header><body/></envelope>",
       RequestKind::kVoucherRegister},
      {"voucher import", ImportXml("A", VoucherXml(Sale("u", "1"))), RequestKind::kImportVouchers},
      {"masters import", ImportXml("A", "<LEDGER NAME=\"x\"/>"), RequestKind::kImportMasters},
      {"older import form",
       "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
       "<REQUESTDESC><REPORTNAME>All Masters</REPORTNAME></REQUESTDESC><REQUESTDATA><TALLYMESSAGE>"
       "<GROUP NAME=\"g\"/></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>",
       RequestKind::kImportMasters},
      {"malformed", "<ENVELOPE>", RequestKind::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRequest(c.body).kind, c.want) << c.name;
}

}  // namespace
}  // namespace lr::sim::test
