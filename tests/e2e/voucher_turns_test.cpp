// A sync that waits for its voucher's turn and whose client leaves meanwhile
// never runs: when the turn comes it makes no call to Tally and the next
// sync of the voucher takes the turn. The voucher numbers differ in case
// only, which is one voucher to Tally's duplicate check and so one turn.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

std::string Sync(std::string_view number, std::string_view uuid) {
  return R"({"voucher_number":")" + std::string(number) + R"(","uuid":")" + std::string(uuid) +
         R"(","date":"20250415","voucher_type":"Sales","company_name":"Demo Trading Co",)"
         R"("push_xml":"<ENVELOPE/>"})";
}

std::string Post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(WaitingSyncConcurrencyTest, TheWaitingSyncOfAGoneClientMakesNoTallyCall) {
  FakeTally tally;
  // The first sync's first call is held at Tally until a second request
  // arrives there: the masters import below, sent when the test is ready.
  FakeTallyReply held = FakeTallyReply::Http(200, AcceptedImportBody());
  held.holdUntilRequests = 2;
  held.holdExpiredBytes = held.bytes;
  tally.Push(std::move(held));
  Child relay = StartRelay();

  HttpReply first;
  std::thread holder([&first] { first = PostRelay(Sync("INV-1", "uuid-a")); });
  ASSERT_TRUE(tally.WaitRequests(1));

  {
    Conn gone(14999);
    ASSERT_TRUE(gone.Send(Post(Sync("inv-1", "uuid-b"))));
    std::this_thread::sleep_for(500ms);  // read and waiting for its turn
    EXPECT_FALSE(gone.Readable()) << "it waits: no reply yet";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tally.Requests().size(), 1u) << "the second sync of the voucher ran at once";

  // Releases the first sync; its turn then passes over the gone client's.
  EXPECT_EQ(PostRelay(R"({"push_masters_xml":"<ENVELOPE/>"})").body, R"({"error":"","status":0})");
  holder.join();
  ASSERT_TRUE(first.ok);
  const size_t before_third = tally.Requests().size();

  // A third sync of the voucher, whose client stays, runs as the first did:
  // the calls before it were the first sync's and the masters import's only.
  const HttpReply third = PostRelay(Sync("INV-1", "uuid-c"));
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(third.body, first.body);
  const size_t third_calls = tally.Requests().size() - before_third;
  EXPECT_GE(third_calls, 1u);
  EXPECT_EQ(before_third, third_calls + 1) << "the gone client's sync called Tally";
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
