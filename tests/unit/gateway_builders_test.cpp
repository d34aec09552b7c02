/*
 * Checks the gateway's request builders and the escaping they apply to their arguments. Whole
 * requests are compared byte for byte with stored files, and separate tests pin the fixed length
 * of each template, the element each argument lands in and how single characters are escaped.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gateway/requests.h"
#include "gateway/transport.h"

namespace lr {
namespace {

// Golden requests, written by hand from the request tables.
std::string Golden(const std::string& name) {
  // Opened as binary so that line ends reach the comparison unchanged. A file that can't be opened
  // records a failure and yields an empty string, so the caller's comparison fails as well.
  std::ifstream in(std::string(LR_TESTDATA_DIR) + "/gateway/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RequestBuildersTest, MatchGoldenRequests) {
  struct Case {
    const char* name;
    std::string built;
    std::string golden;
    // The size follows from the template: "Sales" gives 544 + 5 = 549. The special name grows to
    // 49 bytes once escaped, giving 544 + 49 = 593.
    size_t wantSize;
  } cases[] = {
      {"voucher type, plain name", BuildVoucherTypeCheckXML("Sales"),
       "voucher_type_check_sales.xml", 549},
      {"voucher type, special characters", BuildVoucherTypeCheckXML("A&B <\"Tax\"> O'Brien &amp;"),
       "voucher_type_check_special.xml", 593},
      {"voucher register", BuildVoucherRegisterXML("Acme & Sons", "20240401", "20240402"),
       "voucher_register.xml", 449},
      {"duplicate check, empty company, blanks kept",
       BuildDuplicateCheckXML("", " INV/42 ", "Sales"), "duplicate_check.xml", 1266},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, Golden(c.golden)) << c.name;
    EXPECT_EQ(c.built.size(), c.wantSize) << c.name;
    EXPECT_EQ(c.built.find('\r'), std::string::npos) << c.name;
    EXPECT_TRUE(c.built.ends_with("</ENVELOPE>")) << c.name;
  }
}

TEST(RequestBuildersTest, TemplateLengthsWithEmptyArguments) {
  // Each placeholder takes two bytes of the template's length.
  EXPECT_EQ(BuildVoucherTypeCheckXML("").size(), 546u - 2);
  // Three placeholders of two bytes each vanish, leaving 418; "Acme &amp; Sons" (15) and two dates
  // (16) bring the golden request to 449.
  EXPECT_EQ(BuildVoucherRegisterXML("", "", "").size(), 424u - 6);
  EXPECT_EQ(BuildDuplicateCheckXML("", "", "").size(), 1259u - 6);
}

TEST(RequestBuildersTest, ArgumentsGoToTheirLines) {
  const std::string reg = BuildVoucherRegisterXML("C", "F", "T");
  EXPECT_NE(reg.find("\n        <SVCURRENTCOMPANY>C</SVCURRENTCOMPANY>\n"
                     "        <SVFROMDATE>F</SVFROMDATE>\n"
                     "        <SVTODATE>T</SVTODATE>\n"),
            std::string::npos);
  const std::string dup = BuildDuplicateCheckXML("C", "N", "T");
  EXPECT_NE(dup.find("<SVCURRENTCOMPANY>C</SVCURRENTCOMPANY>"), std::string::npos);
  EXPECT_NE(dup.find("<RTS_KEY>N</RTS_KEY>"), std::string::npos);
  EXPECT_NE(dup.find("<RTS_VOUCHERTYPENAME>T</RTS_VOUCHERTYPENAME>"), std::string::npos);
  EXPECT_NE(dup.find("$$String:##RTS_KEY\nAND\n$VoucherTypeName"), std::string::npos);
  // A "%s" inside an argument is data, not a placeholder.
  EXPECT_NE(BuildVoucherRegisterXML("%s", "a", "b").find("<SVFROMDATE>a</SVFROMDATE>"),
            std::string::npos);
}

// Escaping is not idempotent: "&amp;" comes out as "&amp;amp;". Callers must therefore pass raw
// text, once, and never text that is already escaped.
TEST(XmlTextEscapeTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "Sales 2024", "Sales 2024"},
      {"the four characters", "&<>\"", "&amp;&lt;&gt;&quot;"},
      {"apostrophe unchanged", "O'Brien", "O'Brien"},
      {"existing reference escaped again", "&amp;", "&amp;amp;"},
      {"references made here not escaped twice", "<", "&lt;"},
      {"non-ASCII unchanged", "Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlTextEscape(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace lr
