// What a client can hold of the relay: header fields, memory per connection,
// connections per address and in all, and the read buffer under a chunked
// body whose size line never ends. Each bound is read from the relay's own
// /proc entries, and a client from another address is still served.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

// The server's caps, as the operators' README gives them.
constexpr int kPerAddress = 1024;
constexpr int kInAll = 2048;
constexpr int kMaxFields = 100;

const std::string kUnauthorized = R"({"error":"unauthorized","status":0})";
const std::string kEndpointReply = R"({"error":"voucher_number is required","status":0})";

std::string Post(const std::string& fields, const std::string& body = "null") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The relay in console mode. Under AddressSanitizer freed memory is held in
// quarantine, which would show as memory kept by connections: it is turned
// off for the measured process.
Child StartMeasuredRelay() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string opts = asan != nullptr ? std::string(asan) + ":" : std::string();
  opts += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  Child relay =
      Child::Start({BuildPath("ledger-relay"), "secret", "debug"}, {"ASAN_OPTIONS=" + opts});
  EXPECT_TRUE(WaitForPort(14999)) << relay.Stderr();
  return relay;
}

// A connection that sends the request and reads its reply; it stays open.
Conn Exchange(const std::string& request, HttpReply& reply, const char* source = nullptr) {
  Conn conn(14999, source);
  if (conn.ok() && conn.Send(request)) reply = conn.ReadReply(10s);
  return conn;
}

TEST(ServerBoundsTest, HeaderFieldsAreCounted) {
  Child relay = StartRelay();
  const auto with_fields = [](int total) {
    std::string out = "Authorization: secret\r\n";  // Host, it and Content-Length count
    for (int i = 3; i < total; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return Post(out);
  };
  const HttpReply at_limit = ParseReply(RawExchange(14999, with_fields(kMaxFields)));
  ASSERT_TRUE(at_limit.ok);
  EXPECT_EQ(at_limit.body, kEndpointReply);
  const HttpReply past = ParseReply(RawExchange(14999, with_fields(kMaxFields + 1)));
  ASSERT_TRUE(past.ok);
  EXPECT_EQ(past.status, 431);
  EXPECT_EQ(past.body, "431 Request Header Fields Too Large\n");
  EXPECT_EQ(past.headers.count("connection") ? past.headers.at("connection") : "", "close");
  ExpectNoSanitizerReport(relay);
}

// Requests of nearly 1 MiB of header, refused by the gate on kept-alive
// connections that then stay open: each connection keeps its next read,
// not the finished request's fields or the buffer they came in.
TEST(ServerBoundsTest, AnIdleConnectionKeepsNothingOfItsLastRequest) {
  RaiseFdLimit();
  Child relay = StartMeasuredRelay();
  std::string pads;
  for (int i = 0; i < 16; ++i)
    pads += "X-Pad-" + std::to_string(i) + ": " + std::string(64000, 'a') + "\r\n";
  const std::string request = Post(pads);
  {
    HttpReply warm;  // the one request's own peak, which every later one reuses
    Exchange(request, warm);
    ASSERT_EQ(warm.body, kUnauthorized);
  }
  const long rss0 = ResidentKb(relay.pid());
  constexpr int kConns = 40;
  std::vector<Conn> held;
  for (int i = 0; i < kConns; ++i) {
    HttpReply r;
    held.push_back(Exchange(request, r));
    ASSERT_EQ(r.body, kUnauthorized) << i;
  }
  const long grown_kb = ResidentKb(relay.pid()) - rss0;
  // Kept whole, each request would hold about 2 MiB (its fields and its
  // buffer); an idle connection holds tens of KB.
  EXPECT_LT(grown_kb, kConns * 256) << "kB per connection: " << grown_kb / kConns;
  RecordProperty("idle_kb_per_connection_after_1mib_header", std::to_string(grown_kb / kConns));
  for (auto& c : held) {
    HttpReply r;
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(c.ReadReply(10s).body, kUnauthorized) << "kept alive and served again";
  }
  ExpectNoSanitizerReport(relay);
}

// One address fills its cap: the connections past it are closed at once,
// the descriptors and memory stay bounded, and another address is still
// served. Two addresses at their caps fill the server's: a third is turned
// away until a connection ends. One line says so, however many are refused.
TEST(ServerBoundsTest, ConnectionsAreCappedPerAddressAndInAll) {
  RaiseFdLimit();
  Child relay = StartMeasuredRelay();
  const int fds0 = SettledFds(relay.pid());
  const long rss0 = ResidentKb(relay.pid());
  const std::string refused_request = Post("Authorization: wrong\r\n");

  const auto fill = [&](const char* source, int n, std::vector<Conn>& held) {
    for (int i = 0; i < n; ++i) {
      HttpReply r;
      held.push_back(Exchange(refused_request, r, source));
      if (r.body != kUnauthorized) return false;
    }
    return true;
  };
  // Closed at once: an accepted connection that sends nothing would stay
  // open for the first request's 10-second read limit.
  const auto turned_away = [](const char* source) {
    Conn c(14999, source);
    return c.ok() && c.WaitClosed(5s);
  };
  const auto served = [](const char* source) {
    HttpReply r;
    Exchange(Post("Authorization: secret\r\n"), r, source);
    return r.body == kEndpointReply;
  };

  std::vector<Conn> first;
  ASSERT_TRUE(fill("127.0.0.1", kPerAddress, first));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(turned_away("127.0.0.1")) << i;
  EXPECT_TRUE(served("127.0.0.2"));

  const int fds = SettledFds(relay.pid());
  EXPECT_LE(fds - fds0, kPerAddress + 2);
  const long kb_each = (ResidentKb(relay.pid()) - rss0) / kPerAddress;
  EXPECT_LT(kb_each, 256);
  RecordProperty("relay_fds_at_one_address_cap", std::to_string(fds));
  RecordProperty("relay_kb_per_idle_connection", std::to_string(kb_each));

  std::vector<Conn> second;
  ASSERT_TRUE(fill("127.0.0.3", kInAll - kPerAddress, second));
  EXPECT_TRUE(turned_away("127.0.0.2"));
  EXPECT_LE(SettledFds(relay.pid()) - fds0, kInAll + 2);
  second.pop_back();  // one ends: there is room again
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    again = served("127.0.0.2");
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);

  const std::string err = relay.Stderr();
  size_t lines = 0;
  for (size_t at = err.find("http: too many connections"); at != std::string::npos;
       at = err.find("http: too many connections", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err.substr(0, 2000);
  EXPECT_NE(err.find("http: too many connections from 127.0.0.1 (the most from one address is "
                     "1024): 1 refused since the last such line"),
            std::string::npos)
      << err.substr(0, 2000);
  ExpectNoSanitizerReport(relay);
}

// A chunk size line whose extension never ends fills the read buffer and is
// refused as an unreadable body long before the read limit.
TEST(ServerBoundsTest, AnEndlessChunkExtensionIsRefused) {
  Child relay = StartMeasuredRelay();
  const long rss0 = ResidentKb(relay.pid());
  Conn conn(14999);
  ASSERT_TRUE(conn.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1;ext="));
  const std::string piece(64 * 1024, 'a');
  size_t sent = 0;
  constexpr size_t kGiveUp = 64u << 20;
  while (sent < kGiveUp && !conn.Readable() && conn.Send(piece)) sent += piece.size();
  const HttpReply r = conn.ReadReply(10s);
  ASSERT_TRUE(r.ok) << "sent " << sent;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Unable to read body\n");
  // Refused once the buffer was full (1 MiB and one read; the sockets'
  // buffers hold some more in flight), not when the read limit ended an
  // upload of as much as the link carries in 10 seconds.
  EXPECT_LT(sent, 16u << 20);
  EXPECT_LT(ResidentKb(relay.pid()) - rss0, 16 * 1024);
  EXPECT_EQ(PostRelay("null").body, kEndpointReply);
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
