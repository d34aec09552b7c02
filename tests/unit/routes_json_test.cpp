/*
 * Checks the JSON and path helpers behind the routes, without a server or a network. Request
 * bodies go through DecodeSyncRequest, which fills a VoucherSyncRequest and returns either nothing
 * or the text of the first fault that counts. In the other direction, simpleOutput builds a result
 * and EncodeResultJSON turns it into the reply's exact bytes, key order included. CleanPath is
 * checked on its own as a plain mapping from text to text. Most tests walk a table of cases, and
 * the expected texts are compared whole, so a change of wording in a message fails here.
 */
#include <gtest/gtest.h>

#include "routes/routes.h"

namespace lr {
namespace {

// Syntax faults are reported ahead of type faults: {"uuid":1, has a number where text belongs, yet
// the answer is the unexpected end. Among type faults the first in the body wins. The message
// names the field in its own spelling, so a key sent as DATE is reported as date.
TEST(DecodeSyncRequestTest, FaultTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n\t ", "unexpected end of JSON input"},
      {"cut off in object", "{\"uuid\":\"a\"", "unexpected end of JSON input"},
      {"cut off in string", "{\"uuid\":\"a", "unexpected end of JSON input"},
      {"letters", "abc", "invalid character 'a' looking for beginning of value"},
      {"xml", "<ENVELOPE/>", "invalid character '<' looking for beginning of value"},
      {"trailing data", "{} x", "invalid character 'x' after top-level value"},
      {"two values", "null null", "invalid character 'n' after top-level value"},
      {"missing colon", "{\"uuid\" \"a\"}", "invalid character '\"' after object key"},
      {"missing comma", "{\"uuid\":\"a\" \"b\":1}",
       "invalid character '\"' after object key:value pair"},
      {"bad key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"trailing comma", "{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string"},
      {"array junk", "[1 2]", "invalid character '2' after array element"},
      {"bad value", "{\"uuid\":}", "invalid character '}' looking for beginning of value"},
      {"bad literal", "{\"uuid\":nul!}", "invalid character '!' in literal null (expecting 'l')"},
      {"control char in string", "{\"uuid\":\"a\x01\"}",
       "invalid character '\\x01' in string literal"},
      {"number field", "{\"uuid\":5}",
       "json: cannot unmarshal number into field VoucherSyncRequest.uuid of type string"},
      {"bool field", "{\"DATE\":true}",
       "json: cannot unmarshal bool into field VoucherSyncRequest.date of type string"},
      {"object field", "{\"push_xml\":{\"a\":1}}",
       "json: cannot unmarshal object into field VoucherSyncRequest.push_xml of type string"},
      {"array field", "{\"uuid\":[\"a\"]}",
       "json: cannot unmarshal array into field VoucherSyncRequest.uuid of type string"},
      {"first type fault wins", "{\"uuid\":1,\"date\":[]}",
       "json: cannot unmarshal number into field VoucherSyncRequest.uuid of type string"},
      {"syntax beats type", "{\"uuid\":1,", "unexpected end of JSON input"},
      {"top-level array", "[]",
       "json: cannot unmarshal array into value of type VoucherSyncRequest"},
      {"top-level string", "\"x\"",
       "json: cannot unmarshal string into value of type VoucherSyncRequest"},
      {"top-level number", "12",
       "json: cannot unmarshal number into value of type VoucherSyncRequest"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so nothing a partly decoded body left behind reaches the next
    // one.
    VoucherSyncRequest req;
    const auto fault = DecodeSyncRequest(c.body, req);
    // Must stop the test on a body that decodes, because the next line dereferences the fault.
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(*fault, c.want) << c.name;
  }
}

// Keys match in any letter case, so Uuid and uuid are the same field given twice. Unknown keys are
// skipped whatever their type: neither the number in narration nor the uuid nested inside extra
// causes a type fault or touches the record. Blanks around the object are allowed.
TEST(DecodeSyncRequestTest, FillsFields) {
  VoucherSyncRequest req;
  const std::string body =
      "  {\"VOUCHER_NUMBER\":\"INV-1\",\"Uuid\":\"u-1\",\"date\":\"20250401\","
      "\"voucher_type\":\"Sales\",\"company_name\":\"Acme\",\"push_xml\":\"<E/>\","
      "\"push_masters_xml\":null,\"extra\":{\"nested\":[1,true,{\"uuid\":2}]},"
      "\"uuid\":\"u-2\",\"narration\":5}\n";
  ASSERT_EQ(DecodeSyncRequest(body, req), std::nullopt);
  EXPECT_EQ(req.VoucherNumber, "INV-1");
  EXPECT_EQ(req.UUID, "u-2");  // the last of a repeated key wins
  EXPECT_EQ(req.Date, "20250401");
  EXPECT_EQ(req.VoucherType, "Sales");
  EXPECT_EQ(req.CompanyName, "Acme");
  EXPECT_EQ(req.PushXML, "<E/>");
  EXPECT_EQ(req.PushMastersXML, "");
}

TEST(DecodeSyncRequestTest, EscapesUnicodeAndInvalidBytes) {
  VoucherSyncRequest req;
  ASSERT_EQ(DecodeSyncRequest("{\"uuid\":\"a\\u00e9\\n\\\"\xff\",\"\\u0044ATE\":\"d\"}", req),
            std::nullopt);
  EXPECT_EQ(req.UUID, "a\u00e9\n\"\xef\xbf\xbd");
  EXPECT_EQ(req.Date, "d");  // escapes in keys are decoded before matching
  // Keys match by simple case folding: LONG S stands for s; null clears.
  ASSERT_EQ(DecodeSyncRequest("{\"pu\u017fh_xml\":\"p\",\"push_masters_xml\":\"m\","
                              "\"PUSH_MASTERS_XML\":null}",
                              req),
            std::nullopt);
  EXPECT_EQ(req.PushXML, "p");
  // The field was first given "m" under its lower-case key. A null that was merely ignored would
  // leave "m" here.
  EXPECT_EQ(req.PushMastersXML, "");
}

// A field's text is made whole (escapes decoded) before its bytes are
// checked, so a stray byte beside an escape is replaced, and an escape's own
// character never is.
TEST(DecodeSyncRequestTest, InvalidBytesBesideEscapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"lead byte before an escape", "{\"uuid\":\"\xc3\\u00e9\"}", "\xef\xbf\xbd\u00e9"},
      {"continuation byte after an escape", "{\"uuid\":\"\\u00e9\xa9\"}", "\u00e9\xef\xbf\xbd"},
      {"whole character between escapes", "{\"uuid\":\"\\t\u00e9\\/\"}", "\t\u00e9/"},
      {"replacement character as sent", "{\"uuid\":\"\xef\xbf\xbd\\\\\"}", "\xef\xbf\xbd\\"},
  };
  for (const auto& c : cases) {
    VoucherSyncRequest req;
    ASSERT_EQ(DecodeSyncRequest(c.body, req), std::nullopt) << c.name;
    EXPECT_EQ(req.UUID, c.want) << c.name;
  }
}

// Null is the one top-level value besides an object that is accepted; arrays, strings and numbers
// are type faults. The stale UUID shows that the record is cleared, not left as it was.
TEST(DecodeSyncRequestTest, TopLevelNullIsAnEmptyRecord) {
  VoucherSyncRequest req;
  req.UUID = "stale";
  ASSERT_EQ(DecodeSyncRequest("null", req), std::nullopt);
  EXPECT_EQ(req.UUID, "");
}

TEST(EncodeResultJSONTest, EscapesAndKeyOrder) {
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {"", R"({"error":"","status":0})"},
      {"a<b>&c", R"({"error":"a\u003cb\u003e\u0026c","status":0})"},
      {"q\"b\\s/%", R"({"error":"q\"b\\s/%","status":0})"},
      {"\b\f\n\r\t\x01\x1f", R"({"error":"\b\f\n\r\t\u0001\u001f","status":0})"},
      {"\u2028\u2029\u00e9", "{\"error\":\"\\u2028\\u2029\u00e9\",\"status\":0}"},
      {"bad\xff\xc3", R"({"error":"bad\ufffd\ufffd","status":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResultJSON(simpleOutput(0, c.error)), c.want);
  EXPECT_EQ(EncodeResultJSON(simpleOutput(1, "")), R"({"error":"","status":1})");
}

// The result starts with a slash even for empty or relative input, and .. stops at the root. A
// trailing slash is kept, so /a//b/ becomes /a/b/, but a final dot segment leaves none: /a/./b/.
// becomes /a/b. Three dots are an ordinary name.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},       {"/", "/"},           {"//", "/"},
      {"/./", "/"},    {"a", "/a"},          {"/a/b/../c", "/a/c"},
      {"/../..", "/"}, {"/a/", "/a/"},       {"/a//b/", "/a/b/"},
      {"/a/..", "/"},  {"/a/./b/.", "/a/b"}, {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lr
