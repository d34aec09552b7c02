// Many clients at once: every kind of request from many kept-alive
// connections gets exactly its own reply, and slow or idle connections never
// hold up a client that is ready. These run under ThreadSanitizer too (the
// "concurrency" label).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

struct Exchange {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

std::string Post(std::string_view target, std::string_view body, std::string_view key) {
  std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  if (!key.empty()) req += "Authorization: " + std::string(key) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// One of each kind of request.
std::vector<Exchange> Mix() {
  return {
      {"unauthorized", Post("/", "null", "wrong"), 200, R"({"error":"unauthorized","status":0})"},
      {"invalid json", Post("/", "{\"a\":", "secret"), 200,
       R"({"error":"invalid json: unexpected end of JSON input","status":0})"},
      {"missing field", Post("/", R"({"voucher_number":"1"})", "secret"), 200,
       R"({"error":"uuid is required","status":0})"},
      {"xml body", Post("/", "<ENVELOPE/>", "secret"), 200,
       "{\"error\":\"expected JSON body with push_masters_xml or push_xml, uuid, date, "
       "voucher_number, voucher_type, company_name \u2014 got XML\",\"status\":0}"},
      {"masters import", Post("/", R"({"push_masters_xml":"<ENVELOPE/>"})", "secret"), 200,
       R"({"error":"","status":0})"},
      {"other path", Post("/x", "null", "secret"), 404, "404 page not found\n"},
      {"options", "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
  };
}

TEST(ClientsConcurrencyTest, EveryKindOfRequestFromManyConnectionsAtOnce) {
  FakeTally tally;  // answers every masters import as accepted
  Child relay = StartRelay("secret");
  constexpr int kClients = 16;
  constexpr int kRounds = 12;
  const std::vector<Exchange> mix = Mix();
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(14999);
      for (int round = 0; round < kRounds; ++round) {
        // Each client goes through the mix from its own starting point.
        const Exchange& e = mix[static_cast<size_t>(c + round) % mix.size()];
        if (!conn.Send(e.request)) {
          failures[c] = std::string(e.name) + ": send failed";
          ++wrong;
          return;
        }
        const HttpReply r = conn.ReadReply();
        if (!r.ok || r.status != e.status || r.body != e.body) {
          failures[c] = std::string(e.name) + ": " + std::to_string(r.status) + " " + r.body;
          ++wrong;
          return;
        }
        // A reply given without reading the body (the gate's refusal, a
        // routing reply) ends the connection: the body cannot be skipped.
        const auto close = r.headers.find("connection");
        if (close != r.headers.end() && close->second == "close") conn = Conn(14999);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& f : failures) EXPECT_EQ(f, "");
  ExpectNoSanitizerReport(relay);
}

TEST(ClientsConcurrencyTest, SlowAndIdleConnectionsDoNotHoldUpOthers) {
  RaiseFdLimit();
  Child relay = StartRelay("secret");
  const int baseline = SettledFds(relay.pid());
  ASSERT_GT(baseline, 0);

  constexpr int kEach = 300;
  std::vector<Conn> slow, idle;
  for (int i = 0; i < kEach; ++i) {
    // A header begun and never finished.
    slow.emplace_back(14999);
    ASSERT_TRUE(slow.back().Send("POST / HTTP/1.1\r\nHost: x\r\nAuthor")) << i;
    // A connection that was served once and now waits.
    idle.emplace_back(14999);
    ASSERT_TRUE(idle.back().Send(Post("/", "null", "secret"))) << i;
    ASSERT_EQ(idle.back().ReadReply().body, R"({"error":"voucher_number is required","status":0})")
        << i;
  }
  // Polls the relay's descriptor count until pred holds (or 5 s pass).
  auto fds_reach = [&relay](auto pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred(CountFds(relay.pid()))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Each of them holds one descriptor in the relay while the client waits.
  EXPECT_TRUE(fds_reach([&](int n) { return n >= baseline + 2 * kEach; }))
      << CountFds(relay.pid()) << " descriptors, " << baseline << " at start";

  for (int i = 0; i < 20; ++i) {
    const HttpReply r = PostRelay(R"({"voucher_number":"1","uuid":"u"})");
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, R"({"error":"date is required","status":0})") << i;
  }
  // A slow client may still finish its request.
  ASSERT_TRUE(slow.front().Send("ization: secret\r\nContent-Length: 4\r\n\r\nnull"));
  EXPECT_EQ(slow.front().ReadReply().body, R"({"error":"voucher_number is required","status":0})");

  // When the clients go away, so do the relay's descriptors.
  slow.clear();
  idle.clear();
  EXPECT_TRUE(fds_reach([&](int n) { return n <= baseline; }))
      << CountFds(relay.pid()) << " descriptors, " << baseline << " at start";
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
