// Shapes that Tally's own files and replies show in the field, in fixtures
// of our own: UTF-16 day books with CR LF line ends, raw control bytes in
// text, line breaks as references inside addresses, numbers with a leading
// blank, and registers of several years where a voucher number recurs.
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace lr::sim::test {
namespace {

// A day book as Tally exports it: the older envelope, CR LF line ends,
// numbers with Tally's leading blank, reserved markers, a user-defined
// field and a key whose parts are separated by raw 0x05 bytes.
std::string DayBook(std::string_view company) {
  const std::string lines[] = {
      "<ENVELOPE>",
      " <HEADER>",
      "  <TALLYREQUEST>Import Data</TALLYREQUEST>",
      " </HEADER>",
      " <BODY>",
      "  <IMPORTDATA>",
      "   <REQUESTDESC>",
      "    <REPORTNAME>Vouchers</REPORTNAME>",
      "    <STATICVARIABLES>",
      "     <SVCURRENTCOMPANY>" + std::string(company) + "</SVCURRENTCOMPANY>",
      "    </STATICVARIABLES>",
      "   </REQUESTDESC>",
      "   <REQUESTDATA>",
      "    <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">",
      "     <VOUCHER REMOTEID=\"db-7\" VCHTYPE=\"Sales\" ACTION=\"Create\" "
      "OBJVIEW=\"Invoice Voucher View\">",
      "      <ADDRESS.LIST TYPE=\"String\">",
      "       <ADDRESS>12 Mill Road&#13;&#10;Pune</ADDRESS>",
      "      </ADDRESS.LIST>",
      "      <DATE>20240402</DATE>",
      "      <GUID>db-guid-7</GUID>",
      "      <NARRATION>Two lines&#13;&#10;of narration</NARRATION>",
      "      <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>",
      "      <VOUCHERNUMBER>7</VOUCHERNUMBER>",
      "      <PARTYLEDGERNAME>Acme Traders</PARTYLEDGERNAME>",
      "      <CSTFORMISSUETYPE>&#4; Not Applicable</CSTFORMISSUETYPE>",
      "      <STATKEY>2024\x05"
      "7\x05Sales\x05"
      "7</STATKEY>",
      "      <ALTERID> 4</ALTERID>",
      "      <MASTERID> 12</MASTERID>",
      "      <UDF:PCS.LIST DESC=\"`PCS`\" ISLIST=\"YES\" TYPE=\"Number\" INDEX=\"1\">",
      "       <UDF:PCS DESC=\"`PCS`\"> 670</UDF:PCS>",
      "      </UDF:PCS.LIST>",
      "      <LEDGERENTRIES.LIST>",
      "       <LEDGERNAME>Acme Traders</LEDGERNAME>",
      "       <ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>",
      "       <AMOUNT> -1180.00</AMOUNT>",
      "      </LEDGERENTRIES.LIST>",
      "      <LEDGERENTRIES.LIST>",
      "       <LEDGERNAME>Sales Account</LEDGERNAME>",
      "       <ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>",
      "       <AMOUNT> 1000.00</AMOUNT>",
      "      </LEDGERENTRIES.LIST>",
      "      <LEDGERENTRIES.LIST>",
      "       <LEDGERNAME>Output GST</LEDGERNAME>",
      "       <ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>",
      "       <AMOUNT>180</AMOUNT>",
      "      </LEDGERENTRIES.LIST>",
      "     </VOUCHER>",
      "    </TALLYMESSAGE>",
      "   </REQUESTDATA>",
      "  </IMPORTDATA>",
      " </BODY>",
      "</ENVELOPE>",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

TEST(SimFieldShapesTest, AUtf16DayBookReadsAsAnImportOfTheOlderEnvelope) {
  const std::string utf16 = ToUtf16WithBom(DayBook("Test Co"));
  const TallyRequest req = ParseRequest(utf16);
  ASSERT_EQ(req.kind, RequestKind::kImportVouchers) << req.error;
  EXPECT_TRUE(req.classic);
  EXPECT_EQ(req.Static("SVCurrentCompany"), "Test Co");
  ASSERT_EQ(req.objects.size(), 1u);
  const XmlNode& v = *req.objects[0];
  // CR LF line ends read as line feeds; references to CR and LF stay.
  EXPECT_EQ(v.ChildText("NARRATION"), "Two lines\r\nof narration");
  EXPECT_EQ(At(v, {"ADDRESS.LIST", "ADDRESS"})->text, "12 Mill Road\r\nPune");
  EXPECT_EQ(v.ChildText("ALTERID"), " 4");
  EXPECT_EQ(CleanValue(v.ChildText("CSTFORMISSUETYPE")), "Not Applicable");
  // The raw 0x05 bytes are kept as markers: dropped from the compared value,
  // written back as references.
  EXPECT_TRUE(HasReservedMarker(v.ChildText("STATKEY")));
  EXPECT_EQ(CleanValue(v.ChildText("STATKEY")), "20247Sales7");
  EXPECT_EQ(EscapeXml(v.ChildText("STATKEY")), "2024&#5;7&#5;Sales&#5;7");
  EXPECT_EQ(At(v, {"UDF:PCS.LIST", "UDF:PCS"})->text, " 670");

  // The same bytes in UTF-8 read the same.
  const TallyRequest utf8 = ParseRequest(DayBook("Test Co"));
  ASSERT_EQ(utf8.kind, RequestKind::kImportVouchers) << utf8.error;
  EXPECT_EQ(utf8.objects[0]->ChildText("STATKEY"), v.ChildText("STATKEY"));
}

TEST(SimFieldShapesTest, ADayBookImportsAndItsValuesComeBackAsTallyWritesThem) {
  auto engine = SmallEngine();
  const ImportOutcome out = ReadImport(Ask(*engine, ToUtf16WithBom(DayBook("Test Co"))));
  EXPECT_TRUE(out.classic);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.Count("CREATED"), 1);  // leading blanks in the amounts: still balanced

  const std::string reply = Ask(*engine, VoucherRegisterXml("Test Co", "20240402", "20240402"));
  EXPECT_NE(reply.find("<ADDRESS>12 Mill Road&#13;&#10;Pune</ADDRESS>"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("<NARRATION>Two lines&#13;&#10;of narration</NARRATION>"),
            std::string::npos);
  EXPECT_NE(reply.find("<STATKEY>2024&#5;7&#5;Sales&#5;7</STATKEY>"), std::string::npos);
  EXPECT_NE(reply.find("<UDF:PCS DESC=\"`PCS`\"> 670</UDF:PCS>"), std::string::npos);
  // No raw control byte and no bare carriage return goes out.
  for (char c : reply) {
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(b >= 0x20 || b == '\n' || b == '\r' || b == '\t') << int(b);
  }
  EXPECT_EQ(reply.find("\r\r"), std::string::npos);
  const auto vouchers = RegisterVouchers(reply);
  ASSERT_EQ(vouchers.size(), 1u);
  EXPECT_EQ(vouchers[0].ChildText("NARRATION"), "Two lines\r\nof narration");
}

TEST(SimFieldShapesTest, AVoucherNumberRecurringEachYear) {
  auto engine = SmallEngine();
  // Numbering restarts every financial year: Sales 1 three times.
  for (const char* date : {"20230401", "20240401", "20250401"}) {
    VoucherSpec v = Sale(std::string("fy-") + date, "1");
    v.date = date;
    ASSERT_EQ(ClassicImport(*engine, VoucherXml(v)).Count("CREATED"), 1) << date;
  }
  std::vector<std::string> ids;
  for (const auto& v : CollectionItems(Ask(*engine, DuplicateCheckXml("Test Co", "1", "Sales"))))
    ids.push_back(v.Attr("REMOTEID"));
  EXPECT_EQ(ids, (std::vector<std::string>{"fy-20230401", "fy-20240401", "fy-20250401"}));

  // One day's register holds that year's voucher only; the whole range
  // holds all three, by date.
  auto remote_ids = [&](std::string_view from, std::string_view to) {
    std::vector<std::string> out;
    for (const auto& v : Register(*engine, from, to))
      if (v.ChildText("VOUCHERNUMBER") == "1") out.push_back(v.Attr("REMOTEID"));
    return out;
  };
  EXPECT_EQ(remote_ids("20240401", "20240401"), std::vector<std::string>{"fy-20240401"});
  EXPECT_EQ(remote_ids("1-Apr-2023", "31-Mar-2026"),
            (std::vector<std::string>{"fy-20230401", "fy-20240401", "fy-20250401"}));
}

}  // namespace
}  // namespace lr::sim::test
