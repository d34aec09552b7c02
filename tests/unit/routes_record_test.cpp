// What the router and the endpoint note in a request's record: the kind, the
// voucher's fields and the reply's status and error, as requests.log shows
// them.
#include <gtest/gtest.h>

#include <string>

#include "routes/routes.h"

namespace lr {
namespace {

// Builds an HTTP/1.1 head without a body. An empty key leaves the Authorization header out
// altogether instead of sending it empty, which is what the "no key" case needs.
HttpRequestHead Head(std::string target, std::string method = "POST", std::string key = "") {
  HttpRequestHead head;
  head.method_string(method);
  head.target(target);
  head.version(11);
  if (!key.empty()) head.set(boost::beast::http::field::authorization, key);
  return head;
}

// These requests are all answered from the header alone, before a body is read. The status is the
// verdict inside a JSON reply, not the HTTP code: a refusal at the gate notes 0, while the other
// replies note none.
TEST(RoutesRecordTest, RepliesMadeOnTheHeader) {
  const HeadHandler router = RegisterRoutes("k3y");
  using Kind = RequestNote::Kind;
  struct Case {
    const char* name;
    // The key k3y! begins with the right key, so a comparison that stopped at the expected length
    // would let it pass. In /%zz the percent sign is not followed by two hex digits.
    HttpRequestHead head;
    Kind kind;
    std::optional<int64_t> status;
    std::string error;
  } cases[] = {
      {"another path", Head("/x"), Kind::kRefusedRoute, std::nullopt, "404 page not found"},
      {"a target that is no URL", Head("/%zz"), Kind::kRefusedRoute, std::nullopt,
       "400 Bad Request"},
      {"not in clean form", Head("//"), Kind::kRefusedRoute, std::nullopt, ""},
      {"another method", Head("/", "GET"), Kind::kRefusedMethod, std::nullopt, ""},
      {"OPTIONS", Head("/", "OPTIONS"), Kind::kOptions, std::nullopt, ""},
      {"no key", Head("/"), Kind::kRefusedGate, 0, "unauthorized"},
      {"another key", Head("/", "POST", "k3y!"), Kind::kRefusedGate, 0, "unauthorized"},
  };
  for (const auto& c : cases) {
    const HeadStep step = router(c.head);
    ASSERT_TRUE(step.reply) << c.name;
    const RequestNote& note = NoteOf(step.Note);
    EXPECT_EQ(note.kind, c.kind) << c.name;
    EXPECT_EQ(note.status, c.status) << c.name;
    EXPECT_EQ(note.error, c.error) << c.name;
  }
  // The counterpart to the table: with the right key there is no reply yet, and withBody asks for
  // the body to be read.
  const HeadStep passed = router(Head("/", "POST", "k3y"));
  EXPECT_FALSE(passed.reply);
  EXPECT_TRUE(passed.withBody);
}

TEST(RoutesRecordTest, EndpointRefusalsCarryTheirVerdict) {
  using Kind = RequestNote::Kind;
  // An unreadable body is noted without a status, while bad JSON and a missing field note status
  // 0. The JSON fault is DecodeSyncRequest's text behind the prefix "invalid json: ".
  struct Case {
    const char* name;
    RequestBody body;
    std::optional<int64_t> status;
    std::string error;
    std::string voucher_number;
  } cases[] = {
      // RequestBody spelled out: GCC 12 at -O3 otherwise takes the bodies
      // for uninitialized (a false -Wmaybe-uninitialized).
      {"unreadable body", RequestBody{false, ""}, std::nullopt, "Unable to read body", ""},
      {"bad JSON", RequestBody{true, "{"}, 0, "invalid json: unexpected end of JSON input", ""},
      {"a missing field", RequestBody{true, R"({"voucher_number":" V-1 ","uuid":"u"})"}, 0,
       "date is required", "V-1"},
  };
  for (const auto& c : cases) {
    // The endpoint is called directly, without the router, so the missing key in this head plays
    // no part.
    const Outcome outcome = VoucherSync(Head("/"), c.body);
    ASSERT_TRUE(outcome.reply) << c.name;
    const RequestNote& note = NoteOf(outcome.Note);
    EXPECT_EQ(note.kind, Kind::kIntakeError) << c.name;
    EXPECT_EQ(note.status, c.status) << c.name;
    EXPECT_EQ(note.error, c.error) << c.name;
    // The number is noted even though the request is refused, and trimmed: " V-1 " is recorded as
    // V-1. Several other fields are missing in that case too, but the error names only the date.
    EXPECT_EQ(note.voucherNumber, c.voucher_number) << c.name;
    EXPECT_EQ(note.tallyCalls, 0) << c.name;
  }
}

TEST(RoutesRecordTest, JsonReplyNotesTheResultMapsVerdict) {
  RequestNote record;
  // A leftover error shows that JsonReply overwrites the note even when the new error is empty.
  record.error = "left over";
  const HttpResponse res = JsonReply(simpleOutput(1, ""), record);
  EXPECT_EQ(res.body(), R"({"error":"","status":1})");
  EXPECT_EQ(record.status, 1);
  EXPECT_EQ(record.error, "");
  const HttpResponse text = TextReply(404, "404 page not found", record);
  // The body gains a newline that the noted error does not have.
  EXPECT_EQ(text.body(), "404 page not found\n");
  // The status 1 noted by the JSON reply must be cleared, since a text reply carries no verdict.
  // The HTTP code 404 does not take its place.
  EXPECT_EQ(record.status, std::nullopt);
  EXPECT_EQ(record.error, "404 page not found");
}

}  // namespace
}  // namespace lr

namespace lr {
namespace {

// The key ignores letter case and surrounding blanks, including the wide blank U+3000, but a full
// stop after the company makes it another one. It must also keep the border between its parts:
// "Demo Trading Co" with "SI-1" and "Demo Trading CoS" with "I-1" are the same bytes when simply
// joined.
TEST(VoucherTurnKeyTest, OneVoucherIsOneNumberInOneCompany) {
  const std::string key = VoucherTurnKey("Demo Trading Co", "SI-1");
  struct Case {
    const char* name;
    std::string company, number;
    bool same;
  } cases[] = {
      {"blanks around both", " Demo Trading Co\t", "\u3000SI-1 ", true},
      {"the company in another case", "DEMO TRADING CO", "SI-1", true},
      {"the number in another case", "Demo Trading Co", "si-1", true},
      {"another number", "Demo Trading Co", "SI-2", false},
      {"another company", "Demo Trading Co.", "SI-1", false},
      {"the same bytes split elsewhere", "Demo Trading CoS", "I-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VoucherTurnKey(c.company, c.number) == key, c.same) << c.name;
  }
  // Unicode case folding, as the duplicate check compares names.
  EXPECT_EQ(VoucherTurnKey("\xC3\x89tude", "1"), VoucherTurnKey("\xC3\xA9TUDE", "1"));
  // C3 89 is É and C3 A9 is é, so folding ASCII letters alone would give two different keys.
  EXPECT_EQ(VoucherTurnKey("C", "\xC3\x89-1"), VoucherTurnKey("C", "\xC3\xA9-1"));
}

TEST(VoucherTurnKeyTest, OnlyVoucherSyncsTakeTurns) {
  const std::string sync =
      R"({"voucher_number":"V-1","uuid":"u","date":"20250415","voucher_type":"Sales",)"
      R"("company_name":"Acme","push_xml":"<ENVELOPE/>"})";
  // A complete voucher is not answered at once: the outcome carries work to run and the key built
  // from its company and number.
  const Outcome outcome = VoucherSync(HttpRequestHead(), {true, sync});
  EXPECT_TRUE(outcome.work);
  EXPECT_EQ(outcome.turnKey, VoucherTurnKey("Acme", "V-1"));
  const Outcome masters =
      VoucherSync(HttpRequestHead(), {true, R"({"push_masters_xml":"<ENVELOPE/>"})"});
  EXPECT_TRUE(masters.work);
  // A body with only masters names no voucher, so it has work to do but an empty turn key.
  EXPECT_EQ(masters.turnKey, "");
}

}  // namespace
}  // namespace lr
