// The shipped sample requests, taken through tally-sim the way the relay
// takes them: the masters import, then the voucher's stages, then the
// duplicate that the relay must refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/sim_support.h"

namespace lr::test {
namespace {

using sim::test::DuplicateCheckXml;
using sim::test::VoucherRegisterXml;
using sim::test::VoucherTypeCheckXml;

// These tests read the JSON samples from the source tree and send the XML inside them, as it
// stands, to a freshly started tally-sim, then look for fixed pieces of text in the replies.
// Sample parses a file and Field takes single strings out of it. Both soften failures: an
// unreadable or malformed file records a failure and becomes an empty object, whose fields are
// then empty strings. The tests therefore stop early on an empty uuid. Each test starts its own
// simulator and imports the masters before it pushes a voucher.
boost::json::object Sample(std::string_view name) {
  std::ifstream in(std::string(LR_SOURCE_DIR) + "/samples/" + std::string(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  EXPECT_FALSE(ec) << name;
  EXPECT_TRUE(v.is_object()) << name;
  return v.is_object() ? v.as_object() : boost::json::object();
}

// A missing key and a value that is not a string both come back as an empty string, so a caller
// cannot tell them apart from an empty field.
std::string Field(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(SimSamplesTest, TheShippedSamplesRunAsTheRelayRunsThem) {
  Child sim = StartSim();
  const auto masters = Sample("masters-import.json");
  HttpReply r = Tally(Field(masters, "push_masters_xml"));
  EXPECT_NE(r.body.find("<CREATED>3</CREATED>"), std::string::npos) << r.body;
  // The count alone would still pass if a further master had been refused, so the reply must also
  // be free of line errors.
  EXPECT_EQ(r.body.find("LINEERROR"), std::string::npos) << r.body;

  const auto sale = Sample("sales-invoice.json");
  const std::string number = Field(sale, "voucher_number"), uuid = Field(sale, "uuid");
  const std::string type = Field(sale, "voucher_type"), date = Field(sale, "date");
  const std::string company = Field(sale, "company_name"), push = Field(sale, "push_xml");
  // With an empty uuid the searches below would look for an empty REMOTEID and prove nothing.
  ASSERT_FALSE(uuid.empty());
  // The sample holds the uuid twice, as a JSON field and inside the XML. The register is later
  // searched by the JSON one, so the two must agree.
  EXPECT_NE(push.find("REMOTEID=\"" + uuid + "\""), std::string::npos);

  EXPECT_NE(Tally(VoucherTypeCheckXml(type)).body.find("<VOUCHERTYPE NAME=\"Sales\""),
            std::string::npos);
  // The space after VOUCHER keeps VOUCHERTYPE and VOUCHERNUMBER elements from matching. Nothing
  // has been pushed yet, so no voucher may be found.
  EXPECT_EQ(Tally(DuplicateCheckXml(company, number, type)).body.find("<VOUCHER "),
            std::string::npos);
  r = Tally(push);
  EXPECT_NE(r.body.find("<CREATED>1</CREATED>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("LINEERROR"), std::string::npos) << r.body;
  r = Tally(VoucherRegisterXml(company, date, date));
  EXPECT_NE(r.body.find("REMOTEID=\"" + uuid + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<VOUCHERNUMBER>" + number + "</VOUCHERNUMBER>"), std::string::npos);

  // The duplicate: the same invoice under another uuid. The filter finds the
  // first one, and that day's register shows it under the other REMOTEID.
  const auto dup = Sample("sales-invoice-duplicate.json");
  const std::string dup_uuid = Field(dup, "uuid");
  ASSERT_FALSE(dup_uuid.empty());
  EXPECT_NE(dup_uuid, uuid);
  EXPECT_EQ(Field(dup, "voucher_number"), number);
  std::string same = Field(dup, "push_xml");
  ASSERT_NE(same.find(dup_uuid), std::string::npos);
  // Only the first occurrence is replaced. If the duplicate held its uuid a second time, or
  // differed in anything else, the comparison with the first push would fail.
  same.replace(same.find(dup_uuid), dup_uuid.size(), uuid);
  EXPECT_EQ(same, push);
  r = Tally(DuplicateCheckXml(Field(dup, "company_name"), number, Field(dup, "voucher_type")));
  ASSERT_NE(r.body.find("<VOUCHER "), std::string::npos);
  EXPECT_NE(r.body.find("REMOTEID=\"" + uuid + "\""), std::string::npos);
  // The duplicate check writes its date with a TYPE attribute, unlike the plain DATE element of
  // the register.
  EXPECT_NE(r.body.find("<DATE TYPE=\"Date\">20250415</DATE>"), std::string::npos);
}

TEST(SimSamplesTest, TheClassicSampleIsAnsweredWithTallysFlatResponse) {
  Child sim = StartSim();
  // This simulator has not seen the other test's import, so the masters go in again. An assertion
  // is used because the voucher steps build on them.
  ASSERT_NE(Tally(Field(Sample("masters-import.json"), "push_masters_xml"))
                .body.find("<CREATED>3</CREATED>"),
            std::string::npos);
  const auto sale = Sample("sales-invoice-classic.json");
  const std::string number = Field(sale, "voucher_number"), uuid = Field(sale, "uuid");
  const std::string type = Field(sale, "voucher_type"), date = Field(sale, "date");
  const std::string company = Field(sale, "company_name"), push = Field(sale, "push_xml");
  ASSERT_FALSE(uuid.empty());
  EXPECT_NE(push.find("<TALLYREQUEST>Import Data</TALLYREQUEST>"), std::string::npos);
  EXPECT_NE(push.find("REMOTEID=\"" + uuid + "\""), std::string::npos);
  // A number of its own: the demo posts it after the other samples.
  EXPECT_NE(number, Field(Sample("sales-invoice.json"), "voucher_number"));

  EXPECT_EQ(Tally(DuplicateCheckXml(company, number, type)).body.find("<VOUCHER "),
            std::string::npos);
  HttpReply r = Tally(push);
  // A reverse search limited to position 0 matches only at the very start, so the reply must open
  // with RESPONSE and have no envelope around it.
  EXPECT_EQ(r.body.rfind("<RESPONSE>\r\n <CREATED>1</CREATED>\r\n <ALTERED>0</ALTERED>\r\n", 0), 0u)
      << r.body;
  // This pins the tail of the reply. Whatever stands between ALTERED and ERRORS is left open.
  EXPECT_NE(r.body.find(" <ERRORS>0</ERRORS>\r\n <CANCELLED>0</CANCELLED>\r\n "
                        "<EXCEPTIONS>0</EXCEPTIONS>\r\n</RESPONSE>\r\n"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("LINEERROR"), std::string::npos) << r.body;
  r = Tally(VoucherRegisterXml(company, date, date));
  EXPECT_NE(r.body.find("REMOTEID=\"" + uuid + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<VOUCHERNUMBER>" + number + "</VOUCHERNUMBER>"), std::string::npos);
}

}  // namespace
}  // namespace lr::test
