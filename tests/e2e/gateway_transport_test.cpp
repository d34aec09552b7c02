// TallyNetworkCall against the scripted Tally on 127.0.0.1:2000.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/fake_tally.h"
#include "gateway/reply_limits.h"
#include "gateway/transport.h"

namespace lr::test {
namespace {

const std::string kPost = "Post \"http://127.0.0.1:2000\": ";

TEST(TallyTransportTest, NothingListening) {
  const TallyCallResult r = TallyNetworkCall("<ENVELOPE/>");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(*r.Err, kPost + "dial tcp 127.0.0.1:2000: connect: connection refused");
  EXPECT_EQ(r.Body, "");
}

TEST(TallyTransportTest, RequestOnTheWire) {
  FakeTally tally;
  // Bytes that a careless client would alter: line ends, a NUL, invalid
  // UTF-8, and blanks at both ends.
  static constexpr char kRaw[] = "  <ENVELOPE>\r\n\t<A>\0\xFF</A>\n</ENVELOPE>  ";
  const std::string body(kRaw, sizeof kRaw - 1);
  const TallyCallResult r = TallyNetworkCall(body);
  ASSERT_FALSE(r.Err.has_value()) << *r.Err;
  const auto reqs = tally.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:2000");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/xml");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(body.size()));
  // The system sets these three and nothing else.
  std::vector<std::string> names;
  for (const auto& [name, value] : reqs[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
}

TEST(TallyTransportTest, EmptyRequestBodyStillCarriesALength) {
  FakeTally tally;
  const TallyCallResult r = TallyNetworkCall("");
  ASSERT_FALSE(r.Err.has_value()) << *r.Err;
  const auto reqs = tally.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(TallyTransportTest, ReplyShapes) {
  struct Case {
    const char* name;
    FakeTallyReply reply;
    std::string wantBody;
  } cases[] = {
      {"error status with a body", FakeTallyReply::Http(500, "<RESPONSE>busy</RESPONSE>"),
       "<RESPONSE>busy</RESPONSE>"},
      {"not found", FakeTallyReply::Http(404, "nope"), "nope"},
      {"empty body", FakeTallyReply::Http(200, ""), ""},
      {"chunked", FakeTallyReply::Chunked({"<ENVE", "LOPE>", "</ENVELOPE>"}),
       "<ENVELOPE></ENVELOPE>"},
      {"ended by close", FakeTallyReply::UntilClose("<ENVELOPE/>\n"), "<ENVELOPE/>\n"},
      {"HTTP/1.0 reply", FakeTallyReply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"),
       "abc"},
      {"binary body", FakeTallyReply::Http(200, std::string("a\0\xFF\r\nb", 6)),
       std::string("a\0\xFF\r\nb", 6)},
  };
  FakeTally tally;
  for (auto& c : cases) tally.Push(c.reply);
  for (const auto& c : cases) {
    const TallyCallResult r = TallyNetworkCall("<ENVELOPE/>");
    EXPECT_FALSE(r.Err.has_value()) << c.name << ": " << r.Err.value_or("");
    EXPECT_EQ(r.Body, c.wantBody) << c.name;
  }
}

TEST(TallyTransportTest, BrokenReplies) {
  struct Case {
    const char* name;
    FakeTallyReply reply;
    std::string wantErr;
  } cases[] = {
      {"closed without a reply", FakeTallyReply::CloseWithoutReply(), kPost + "EOF"},
      {"closed inside the head", FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nContent-Le"),
       kPost + "unexpected EOF"},
      {"malformed head", FakeTallyReply::Raw("hello tally\r\n\r\n"),
       kPost + "malformed HTTP response: bad version"},
      {"body cut short", FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"),
       "unexpected EOF"},
      {"chunked body cut short",
       FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
       "unexpected EOF"},
      {"bad chunk",
       FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\nab\r\n0\r\n\r\n"),
       "bad chunk"},
  };
  FakeTally tally;
  for (auto& c : cases) tally.Push(c.reply);
  for (const auto& c : cases) {
    const TallyCallResult r = TallyNetworkCall("<ENVELOPE/>");
    ASSERT_TRUE(r.Err.has_value()) << c.name;
    EXPECT_EQ(*r.Err, c.wantErr) << c.name;
    EXPECT_EQ(r.Body, "") << c.name << ": the part read is dropped";
  }
}

// Every line the HTTP reader must hold whole has a cap (turned down here):
// a reply past it fails as malformed, one within it reads as ever.
TEST(TallyTransportTest, LinesPastTheCap) {
  ReplyLimits caps;
  caps.httpLineBytes = 4096;
  const std::string longText(100u << 10, 'e');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    FakeTallyReply reply;
    std::optional<std::string> wantErr;
    std::string wantBody;
  } cases[] = {
      {"head", FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nX-Long: " + longText + "\r\n\r\n"),
       kPost + "malformed HTTP response: header limit exceeded", ""},
      {"chunk extension",
       FakeTallyReply::Raw(chunked + "5;ext=" + longText + "\r\nhello\r\n0\r\n\r\n"),
       "malformed HTTP response: a line longer than 4096 bytes", ""},
      {"trailer", FakeTallyReply::Raw(chunked + "5\r\nhello\r\n0\r\nX-T: " + longText + "\r\n\r\n"),
       "malformed HTTP response: a line longer than 4096 bytes", ""},
      {"chunk extension within the cap",
       FakeTallyReply::Raw(chunked + "5;ext=" + std::string(1000, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       std::nullopt, "hello"},
  };
  FakeTally tally;
  for (auto& c : cases) tally.Push(c.reply);
  for (const auto& c : cases) {
    const TallyCallResult r = TallyNetworkCall("<ENVELOPE/>", caps);
    EXPECT_EQ(r.Err, c.wantErr) << c.name;
    EXPECT_EQ(r.Body, c.wantBody) << c.name;
  }
}

TEST(TallyTransportTest, LargeReplyAndRequest) {
  // Far above the HTTP library's default body limit of 8 MB.
  std::string big(40u << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  FakeTally tally;
  tally.Push(FakeTallyReply::Http(200, big));
  tally.Push(FakeTallyReply::Chunked({big.substr(0, 10u << 20), big.substr(10u << 20)}));
  const std::string request(12u << 20, 'r');

  const TallyCallResult a = TallyNetworkCall(request);
  ASSERT_FALSE(a.Err.has_value()) << *a.Err;
  EXPECT_TRUE(a.Body == big) << "content-length reply of " << a.Body.size() << " bytes";
  const TallyCallResult b = TallyNetworkCall("x");
  ASSERT_FALSE(b.Err.has_value()) << *b.Err;
  EXPECT_TRUE(b.Body == big) << "chunked reply of " << b.Body.size() << " bytes";

  const auto reqs = tally.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].body == request) << "request of " << reqs[0].body.size() << " bytes";
}

TEST(TallyTransportTest, CallsRunAtTheSameTime) {
  // Tally holds every reply until four requests are in: calls made one after
  // another would each get the "serialised" reply instead.
  constexpr size_t kCalls = 4;
  FakeTally tally;
  for (size_t i = 0; i < kCalls; ++i) {
    FakeTallyReply r = FakeTallyReply::Http(200, "reply " + std::to_string(i));
    r.holdUntilRequests = kCalls;
    r.holdExpiredBytes = FakeTallyReply::Http(200, "serialised").bytes;
    tally.Push(std::move(r));
  }
  std::vector<TallyCallResult> results(kCalls);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCalls; ++i) {
    threads.emplace_back([&results, i] { results[i] = TallyNetworkCall("<ENVELOPE/>"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.Err.has_value()) << *r.Err;
    EXPECT_EQ(r.Body.rfind("reply ", 0), 0u) << r.Body;
  }
}

// A call's reply body, or its error's text after "error: ", so that a failed
// call never equals a body.
std::string Answer(std::string_view xml) {
  const TallyCallResult r = TallyNetworkCall(xml);
  return r.Err ? "error: " + *r.Err : r.Body;
}

// A connection Tally leaves open carries the next call; one it closes, or
// may close, never does, and no request reaches Tally twice.
class KeptConnectionTest : public testing::Test {
 protected:
  void SetUp() override { ForgetKeptTallyConnections(); }
  void TearDown() override { ForgetKeptTallyConnections(); }
};

TEST_F(KeptConnectionTest, KeptOnlyWhenTallyLeavesItOpen) {
  struct Case {
    const char* name;
    FakeTallyReply first;
    size_t wantConnections;
  } cases[] = {
      {"left open", FakeTallyReply::KeepAlive("one"), 1},
      {"Connection: close", FakeTallyReply::Http(200, "one"), 2},
      {"HTTP/1.0", FakeTallyReply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none"), 2},
      {"ended by close", FakeTallyReply::UntilClose("one"), 2},
  };
  for (auto& c : cases) {
    ForgetKeptTallyConnections();
    FakeTally tally;
    tally.Push(c.first);
    tally.Push(FakeTallyReply::KeepAlive("two"));
    const TallyCallResult a = TallyNetworkCall("<A/>");
    const TallyCallResult b = TallyNetworkCall("<B/>");
    ASSERT_FALSE(a.Err.has_value()) << c.name << ": " << *a.Err;
    ASSERT_FALSE(b.Err.has_value()) << c.name << ": " << *b.Err;
    EXPECT_EQ(a.Body, "one") << c.name;
    EXPECT_EQ(b.Body, "two") << c.name;
    EXPECT_EQ(tally.Accepted(), c.wantConnections) << c.name;
    const auto reqs = tally.Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].body, "<B/>") << c.name;
  }
}

// Tally closed the kept connection after its first reply without saying
// so: the next call finds it closed and opens its own, and for a while no
// connection is kept, even one Tally leaves open.
TEST_F(KeptConnectionTest, NoneKeptOnceTallyClosesOne) {
  FakeTally tally;
  tally.Push(FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"));
  tally.Push(FakeTallyReply::KeepAlive("two"));
  tally.Push(FakeTallyReply::KeepAlive("three"));
  ASSERT_EQ(Answer("<A/>"), "one");
  ASSERT_TRUE(tally.WaitEnded(1));
  EXPECT_EQ(Answer("<B/>"), "two");
  EXPECT_EQ(Answer("<C/>"), "three");
  EXPECT_EQ(tally.Accepted(), 3u);
  EXPECT_EQ(tally.Requests().size(), 3u);
}

// Tally ended a kept connection that had carried more than one reply (here
// it restarted): the connection is only let go, and the new Tally's
// connections are kept.
TEST_F(KeptConnectionTest, ConnectionEndedAfterReuseIsOnlyLetGo) {
  {
    FakeTally before;
    before.Push(FakeTallyReply::KeepAlive("one"));
    before.Push(FakeTallyReply::KeepAlive("two"));
    ASSERT_EQ(Answer("<A/>"), "one");
    ASSERT_EQ(Answer("<B/>"), "two");
    ASSERT_EQ(before.Accepted(), 1u);
  }
  FakeTally after;
  after.Push(FakeTallyReply::KeepAlive("three"));
  after.Push(FakeTallyReply::KeepAlive("four"));
  EXPECT_EQ(Answer("<C/>"), "three");
  EXPECT_EQ(Answer("<D/>"), "four");
  EXPECT_EQ(after.Accepted(), 1u);
}

// A kept connection reset before a byte of the reply: Tally never read the
// request, which goes out once more on a new connection.
TEST_F(KeptConnectionTest, RequestTallyDidNotReadGoesOutAgain) {
  FakeTally tally;
  tally.Push(FakeTallyReply::KeepAlive("one"));
  tally.Push(FakeTallyReply::ResetUnread());
  tally.Push(FakeTallyReply::Http(200, "two"));
  ASSERT_EQ(Answer("<A/>"), "one");
  EXPECT_EQ(Answer("<B/>"), "two");
  EXPECT_EQ(tally.Accepted(), 2u);
  const auto reqs = tally.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, "<B/>");
}

// A kept connection closed after Tally read the request, without a reply:
// Tally may have acted on it, so it is the call's error and is not sent
// again.
TEST_F(KeptConnectionTest, RequestTallyReadIsNeverSentAgain) {
  FakeTally tally;
  tally.Push(FakeTallyReply::KeepAlive("one"));
  tally.Push(FakeTallyReply::CloseWithoutReply());
  ASSERT_EQ(Answer("<A/>"), "one");
  const TallyCallResult b = TallyNetworkCall("<B/>");
  ASSERT_TRUE(b.Err.has_value());
  EXPECT_EQ(*b.Err, kPost + "EOF");
  EXPECT_EQ(tally.Accepted(), 1u);
  EXPECT_EQ(tally.Requests().size(), 2u);
}

// A kept connection carries its read buffer to the next call, but each call
// reads with its own cap on a line, whichever call used the connection
// before.
TEST_F(KeptConnectionTest, EachCallReadsWithItsOwnLineCap) {
  ReplyLimits small;
  small.httpLineBytes = 4096;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  FakeTallyReply longLine = FakeTallyReply::Raw(chunked + "5;ext=" + std::string(100u << 10, 'e') +
                                                "\r\nhello\r\n0\r\n\r\n");
  longLine.keepOpen = true;
  struct Case {
    const char* name;
    ReplyLimits first;
    ReplyLimits second;
    std::string want;
  } cases[] = {
      {"a smaller cap after the default", kDefaultReplyLimits, small,
       "error: malformed HTTP response: a line longer than 4096 bytes"},
      {"the default after a smaller cap", small, kDefaultReplyLimits, "hello"},
  };
  for (const Case& c : cases) {
    ForgetKeptTallyConnections();
    FakeTally tally;
    tally.Push(FakeTallyReply::KeepAlive("one"));
    tally.Push(longLine);
    const TallyCallResult a = TallyNetworkCall("<A/>", c.first);
    ASSERT_FALSE(a.Err.has_value()) << c.name << ": " << *a.Err;
    const TallyCallResult b = TallyNetworkCall("<B/>", c.second);
    EXPECT_EQ(b.Err ? "error: " + *b.Err : b.Body, c.want) << c.name;
    EXPECT_EQ(tally.Accepted(), 1u) << c.name << ": the second call took the kept connection";
  }
}

// Many calls at once on the kept connections: each gets its own reply, and
// a connection is opened only when none is free, so no more are opened than
// there are callers.
class KeptConnectionConcurrencyTest : public KeptConnectionTest {};

TEST_F(KeptConnectionConcurrencyTest, CallsShareWithoutCrossing) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  FakeTally tally;
  tally.SetDefault(FakeTallyReply::Echo());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body = "<CALL>" + std::to_string(t) + "." + std::to_string(i) + "</CALL>";
        const TallyCallResult r = TallyNetworkCall(body);
        if (r.Err || r.Body != body) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tally.Requests().size(), size_t{kThreads * kCallsEach});
  EXPECT_LE(tally.Accepted(), size_t{kThreads});
}

}  // namespace
}  // namespace lr::test
