// Request bodies that fuzzing of the sync endpoint's intake showed were
// decoded or worded wrongly, kept as regression cases.
#include <gtest/gtest.h>

#include "routes/json_fault.h"
#include "routes/routes.h"

namespace lr {
namespace {

// Valid JSON that must decode: a lone surrogate escape decodes to U+FFFD, a
// pair to its character; a number with a huge exponent is still a number.
TEST(JsonIntakeFindingsTest, ValidBodiesDecode) {
  // The bodies are raw string literals, so the decoder receives the backslash escapes as written
  // and has to decode them itself. The expected values are UTF-8 bytes: EF BF BD is U+FFFD and F0
  // 9F 98 80 is U+1F600, the character of the pair d83d de00. The literal before "A" is split
  // because A is a hex digit and would otherwise be read as part of \xBD.
  struct Case {
    const char* name;
    std::string body;
    std::string uuid;
    // Empty where the body has no voucher_number: the field must then stay empty.
    std::string voucher_number;
  } cases[] = {
      {"lone high and lone low surrogate", R"({"uuid":"\ud800","voucher_number":"\udc00x"})",
       "\xEF\xBF\xBD", "\xEF\xBF\xBDx"},
      {"high surrogate before a plain escape", R"({"uuid":"\ud83d\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       ""},
      {"two highs then a low", R"({"uuid":"\uD800\uD83D\uDE00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80",
       ""},
      {"surrogate pair", R"({"uuid":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},
      {"lone surrogate at the end of a string", R"({"uuid":"a\udfff"})", "a\xEF\xBF\xBD", ""},
      {"escaped backslash before u is no escape", R"({"uuid":"\\ud800"})", "\\ud800", ""},
      {"huge exponent in an ignored member", R"({"x":1e99999999999,"uuid":"u"})", "u", ""},
      {"huge negative exponent in an array", R"({"x":[-0.5E-2147483649],"uuid":"u"})", "u", ""},
      {"surrogate-like text in a key", R"({"\ud800":"x","uuid":"u"})", "u", ""},
  };
  for (const auto& c : cases) {
    VoucherSyncRequest req;
    const auto fault = DecodeSyncRequest(c.body, req);
    EXPECT_FALSE(fault.has_value()) << c.name << ": " << fault.value_or("");
    EXPECT_EQ(req.UUID, c.uuid) << c.name;
    EXPECT_EQ(req.VoucherNumber, c.voucher_number) << c.name;
  }
}

// The fault names the first byte that cannot continue the document, and the
// place where it stands.
TEST(JsonIntakeFindingsTest, FaultNamesTheFirstBadByte) {
  // A number ends as soon as its grammar allows no further byte, and the next byte is then judged
  // by what may follow a value. In {"x":01} the 0 is already complete, so the 1 is reported after
  // the key:value pair and not as part of a number; 1e5e fails the same way at its second e. Input
  // that just stops has no bad byte to name and gets the end-of-input text.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"letter where a key belongs", R"({n ","voucher_number":"1"})",
       "invalid character 'n' looking for beginning of object key string"},
      {"bad first hex digit", R"({"uuid":"\u.800"})",
       "invalid character '.' in \\u hexadecimal character escape"},
      {"bad last hex digit", R"({"uuid":"\ud80")",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"bad middle hex digit", R"({"uuid":"\ud8r"})",
       "invalid character 'r' in \\u hexadecimal character escape"},
      {"unknown escape letter", R"({"uuid":"\x"})", "invalid character 'x' in string escape code"},
      {"letter after minus", "-np", "invalid character 'n' in numeric literal"},
      {"letter after decimal point", "11115.nl",
       "invalid character 'n' after decimal point in numeric literal"},
      {"letter in exponent", "1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"second exponent", "1e5e", "invalid character 'e' after top-level value"},
      {"leading zero", R"({"x":01})", "invalid character '1' after object key:value pair"},
      {"literal broken at its second letter", "ffz",
       "invalid character 'f' in literal false (expecting 'a')"},
      {"literal broken later", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"two literals in a row", "[truefalse]", "invalid character 'f' after array element"},
      {"value after a complete literal", "null nul", "invalid character 'n' after top-level value"},
      {"control byte after the value", "{}\x01", "invalid character '\\x01' after top-level value"},
      {"byte above ASCII", "\xC3\xA9", "invalid character '\\xc3' looking for beginning of value"},
      {"cut off after a surrogate escape", R"({"uuid":"\ud800)", "unexpected end of JSON input"},
      {"cut off in an exponent", "[1e", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    VoucherSyncRequest req;
    const auto fault = DecodeSyncRequest(c.body, req);
    // Must be an ASSERT: the next check dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(*fault, c.want) << c.name;
  }
}

TEST(JsonIntakeFindingsTest, NestingLimit) {
  // The enclosing object is one level, so depth - 1 arrays are put inside it: nested(10000) is
  // 9999 arrays in one object. depth must be at least 1, because 0 - 1 wraps around in size_t.
  auto nested = [](size_t depth) {
    return "{\"uuid\":\"u\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  VoucherSyncRequest req;
  EXPECT_EQ(DecodeSyncRequest(nested(10000), req), std::nullopt);
  EXPECT_EQ(req.UUID, "u");
  // One level more and the 10000th '[' opens level 10001. That bracket is the byte named, although
  // the document is well-formed JSON.
  EXPECT_EQ(DecodeSyncRequest(nested(10001), req),
            std::optional<std::string>("invalid character '[' exceeded max depth"));
}

// Calls the scan directly instead of through DecodeSyncRequest. It must find nothing in bodies
// with outer blanks, a trailing CR LF, a signed exponent or a top-level value that is no object.
TEST(JsonIntakeFindingsTest, SyntaxFaultScanAgreesOnSoundBodies) {
  for (const std::string body :
       {"null", " {} ", "[1,-0.5e+3,true,false,null,\"\\u00e9\"]", "{\"a\":{\"b\":[]}}\r\n"}) {
    EXPECT_EQ(JsonSyntaxFault(body), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace lr
