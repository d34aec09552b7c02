// The server never lets one request hold up another: requests waiting on
// Tally run at the same time, and a reply that misses the write limit is lost
// while the work behind it still runs to its end.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/fake_tally.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

std::string MastersBody(std::string_view tag) {
  return R"({"push_masters_xml":"<ENVELOPE><!-- )" + std::string(tag) + R"( --></ENVELOPE>"})";
}

std::string FailedImport(std::string_view text) {
  return "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>" +
         std::string(text) + "</LINEERROR></DATA></BODY></ENVELOPE>";
}

TEST(ServerConcurrencyTest, RequestsWaitingOnTallyRunTogether) {
  // Tally answers nobody until three requests are in; requests handled one
  // at a time would each get the "serialised" failure instead.
  constexpr int kClients = 3;
  FakeTally tally;
  for (int i = 0; i < kClients; ++i) {
    FakeTallyReply r = FakeTallyReply::Http(200, AcceptedImportBody());
    r.holdUntilRequests = kClients;
    r.holdExpiredBytes = FakeTallyReply::Http(200, FailedImport("serialised")).bytes;
    tally.Push(std::move(r));
  }
  Child relay = StartRelay();
  std::vector<HttpReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&replies, i] { replies[i] = PostRelay(MastersBody("m")); });
  }
  for (auto& c : clients) c.join();
  for (const auto& r : replies) EXPECT_EQ(r.body, R"({"error":"","status":0})");
}

TEST(ServerConcurrencyTest, ReplyPastWriteLimitIsLostWhileWorkFinishes) {
  FakeTally tally;
  // The first import waits at Tally until a second request arrives there.
  FakeTallyReply held = FakeTallyReply::Http(200, FailedImport("late verdict"));
  held.holdUntilRequests = 2;
  tally.Push(std::move(held));
  Child relay = StartRelay();

  std::string lost;
  std::thread slow([&lost] {
    lost = RawExchangeUntilClose(
        14999,
        "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nContent-Length: " +
            std::to_string(MastersBody("slow").size()) + "\r\n\r\n" + MastersBody("slow"),
        30s);
  });
  ASSERT_TRUE(tally.WaitRequests(1));
  // Meanwhile other requests are served at once.
  EXPECT_EQ(PostRelay("null").body, R"({"error":"voucher_number is required","status":0})");
  slow.join();  // the connection closes at the write limit, without a reply
  EXPECT_EQ(lost, "");
  EXPECT_EQ(relay.Stderr().find("late verdict"), std::string::npos);

  // Releasing Tally lets the first import finish: its verdict is logged.
  EXPECT_EQ(PostRelay(MastersBody("second")).body, R"({"error":"","status":0})");
  EXPECT_TRUE(relay.WaitStderr("push/import failed: late verdict\n"));
}

}  // namespace
}  // namespace lr::test
