// The relay's HTTP surface end to end: the real binary in console mode,
// spoken to with raw HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/client.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

// The tests start the relay binary as a child process, write hand-made request bytes to port 14999
// and compare the replies, or read its log from standard error. Post and Bare build the requests,
// with and without a body. None of the requests carries a complete voucher, so each is settled by
// routing, the key check, reading the body or the check of its fields. The port is fixed, so these
// tests cannot run side by side. The default key "secret" must match the one StartRelay uses when
// it is given none.
std::string Post(std::string_view target, std::string_view body,
                 std::optional<std::string> auth = "secret", std::string extra = "") {
  std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  // No value leaves the header out, while an empty string sends the header with nothing in it. The
  // "no key" and "empty key" cases need both forms.
  if (auth) req += "Authorization: " + *auth + "\r\n";
  req += extra;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// The extra text must be whole header lines, each with its own line break, since only the blank
// line that ends the header is added after it. Neither a key nor a Content-Length is sent unless
// it is given there.
std::string Bare(std::string_view method, std::string_view target, std::string extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + extra +
         "\r\n";
}

// Replies with a JSON body carry this plain text type, and so do the plain text errors.
constexpr char kJsonType[] = "text/plain; charset=utf-8";

TEST(SpineTest, ConsoleStartLogsTwoLinesInOrder) {
  Child relay = StartRelay();
  // The port takes connections as soon as it is bound; the line follows.
  ASSERT_TRUE(relay.WaitStderr("Starting server on :14999\n"));
  const std::string err = relay.Stderr();
  // Each log line: "YYYY/MM/DD HH:MM:SS " then the message.
  auto stamped = [](std::string_view line) {
    // A d stands for a digit and the other characters for themselves. The shape is 20 characters
    // long, which is why the messages below are read from position 20.
    const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      // The cast is needed because isdigit is undefined for negative values, which a plain char
      // may hold.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                          : line[i] != shape[i]) {
        return false;
      }
    }
    return true;
  };
  const size_t nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos) << err;
  // The second part runs to the end of the output. Comparing it whole, line break included, also
  // shows that no third line was there.
  const std::string first = err.substr(0, nl), second = err.substr(nl + 1);
  EXPECT_TRUE(stamped(first)) << first;
  EXPECT_TRUE(stamped(second)) << second;
  EXPECT_EQ(first.substr(20), "Running in console debug mode (sync step logs enabled)");
  EXPECT_EQ(second.substr(20), "Starting server on :14999\n");
}

// The cases show the order of the checks. An unknown path is 404 even for OPTIONS, and a wrong
// method is 405 even without a key. A failed key or field check still has HTTP status 200, with
// status 0 in the body. Fields are checked in the order voucher_number, uuid, date, voucher_type,
// company_name, push_xml, and only the first missing one is named: with voucher_number " " and
// uuid "" the reply speaks of voucher_number alone. Each later case fills in the fields before its
// own.
TEST(SpineTest, RoutingGateAndIntakeReplies) {
  Child relay = StartRelay("secret");
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;  // must be present with these values
    std::vector<std::string> absent;             // must not be present
  } cases[] = {
      {"double slash redirects", Post("//", "{}"), 301, "", {{"location", "/"}}, {}},
      {"dot segment redirects", Post("/./", "{}"), 301, "", {{"location", "/"}}, {}},
      {"redirect keeps query", Post("/a/../?x=1", "{}"), 301, "", {{"location", "/?x=1"}}, {}},
      {"other path",
       Post("/sync", "{}"),
       404,
       "404 page not found\n",
       {{"content-type", kJsonType}, {"x-content-type-options", "nosniff"}},
       {}},
      {"GET not allowed",
       Bare("GET", "/", "Authorization: secret\r\n"),
       405,
       "",
       {},
       {"allow", "content-type"}},
      {"HEAD not allowed", Bare("HEAD", "/"), 405, "", {}, {"allow"}},
      {"lower-case post is another method", Post("/", "{}").replace(0, 4, "post"), 405, "", {}, {}},
      {"OPTIONS needs no key", Bare("OPTIONS", "/"), 200, "", {}, {"content-type"}},
      {"OPTIONS other path", Bare("OPTIONS", "/x"), 404, "404 page not found\n", {}, {}},
      {"OPTIONS asterisk", Bare("OPTIONS", "*"), 200, "", {}, {"content-type"}},
      {"no key",
       Post("/", "{}", std::nullopt),
       200,
       R"({"error":"unauthorized","status":0})",
       {{"content-type", kJsonType}},
       {"x-content-type-options"}},
      {"empty key", Post("/", "{}", ""), 200, R"({"error":"unauthorized","status":0})", {}, {}},
      {"key in other case",
       Post("/", "{}", "SECRET"),
       200,
       R"({"error":"unauthorized","status":0})",
       {},
       {}},
      {"scheme word",
       Post("/", "{}", "Bearer secret"),
       200,
       R"({"error":"unauthorized","status":0})",
       {},
       {}},
      {"header name in any case",
       Post("/", "null", std::nullopt, "authorization: secret\r\n"),
       200,
       R"({"error":"voucher_number is required","status":0})",
       {},
       {}},
      {"query ignored",
       Post("/?a=b", "null"),
       200,
       R"({"error":"voucher_number is required","status":0})",
       {{"content-type", kJsonType}},
       {"x-content-type-options"}},
      {"empty body",
       Post("/", ""),
       200,
       R"({"error":"invalid json: unexpected end of JSON input","status":0})",
       {},
       {}},
      {"letters",
       Post("/", "abc"),
       200,
       R"({"error":"invalid json: invalid character 'a' looking for beginning of value","status":0})",
       {},
       {}},
      {"xml body",
       Post("/", " \n<ENVELOPE></ENVELOPE>"),
       200,
       "{\"error\":\"expected JSON body with push_masters_xml or push_xml, uuid, date, "
       "voucher_number, voucher_type, company_name \u2014 got XML\",\"status\":0}",
       {},
       {}},
      {"number for a field",
       Post("/", R"({"uuid":1})"),
       200,
       R"({"error":"invalid json: json: cannot unmarshal number into field VoucherSyncRequest.uuid of type string","status":0})",
       {},
       {}},
      {"blank masters is a voucher request",
       Post("/", R"({"push_masters_xml":" \n "})"),
       200,
       R"({"error":"voucher_number is required","status":0})",
       {},
       {}},
      {"first missing field only",
       Post("/", R"({"voucher_number":" ","uuid":""})"),
       200,
       R"({"error":"voucher_number is required","status":0})",
       {},
       {}},
      {"uuid missing",
       Post("/", R"({"voucher_number":"1","date":"20250401"})"),
       200,
       R"({"error":"uuid is required","status":0})",
       {},
       {}},
      {"date missing",
       Post("/", R"({"voucher_number":"1","uuid":"u"})"),
       200,
       R"({"error":"date is required","status":0})",
       {},
       {}},
      {"type missing",
       Post("/", R"({"voucher_number":"1","uuid":"u","date":"d"})"),
       200,
       R"({"error":"voucher_type is required","status":0})",
       {},
       {}},
      {"company missing",
       Post("/", R"({"voucher_number":"1","uuid":"u","date":"d","voucher_type":"Sales"})"),
       200,
       R"({"error":"company_name is required","status":0})",
       {},
       {}},
      {"push_xml blank",
       Post(
           "/",
           R"({"voucher_number":"1","uuid":"u","date":"d","voucher_type":"Sales","company_name":"c","push_xml":"  \n\t "})"),
       200,
       R"({"error":"push_xml is required","status":0})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    const HttpReply r = ParseReply(RawExchange(14999, c.request));
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    for (const auto& [k, v] : c.headers) {
      auto it = r.headers.find(k);
      // This has to be an assertion, because the iterator is read on the next line.
      ASSERT_NE(it, r.headers.end()) << c.name << " lacks " << k;
      EXPECT_EQ(it->second, v) << c.name << " header " << k;
    }
    for (const auto& k : c.absent) EXPECT_EQ(r.headers.count(k), 0u) << c.name << " has " << k;
  }
}

// Only a header is sent, announcing 100000000 bytes. A relay that read the body before it checked
// the key would have no reply ready within the 5 seconds.
TEST(SpineTest, UnauthorizedBodyIsNeverWaitedFor) {
  Child relay = StartRelay();
  // A huge announced body that never comes: the gate answers on the header.
  const std::string raw = RawExchange(
      14999,
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: wrong\r\nContent-Length: 100000000\r\n\r\n",
      5s);
  const HttpReply r = ParseReply(raw);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","status":0})");
  EXPECT_EQ(r.headers.at("connection"), "close");  // the unread body cannot be skipped
}

// The announced 11 bytes are the 9 of the JSON object and the two letters after it. If the relay
// skipped only the JSON, "xx" would be left in front of the next POST and spoil its request line.
TEST(SpineTest, RefusedRequestWhoseBodyCameWithItKeepsTheConnection) {
  Child relay = StartRelay();
  Conn conn(14999);
  ASSERT_TRUE(conn.ok());
  // The body arrives with the header: passed over once the gate has
  // answered, and the next request on the connection is served.
  ASSERT_TRUE(
      conn.Send("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: wrong\r\nContent-Length: 11\r\n\r\n"
                "{\"a\":\"b\"}xx"));
  HttpReply r = conn.ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","status":0})");
  // Without a Connection header an HTTP/1.1 connection stays open. The previous test expects
  // "close" because there the body never came.
  EXPECT_EQ(r.headers.count("connection"), 0u);
  // The body's last bytes were not taken for the next request.
  ASSERT_TRUE(conn.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nContent-Length: 2\r\n\r\n{}"));
  // This reply comes from the field check, so the second request was read from its proper start
  // and its key was accepted.
  r = conn.ReadReply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"error":"voucher_number is required","status":0})");
}

// The body is announced with 50 bytes but only 3 arrive, and the client stays connected. The
// client's 20 seconds must be longer than the relay's own read limit, or the test would give up
// before the reply came.
TEST(SpineTest, BodyNotArrivingWithinReadLimitIsUnreadable) {
  Child relay = StartRelay();
  const HttpReply r = ParseReply(RawExchange(
      14999,
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nContent-Length: 50\r\n\r\n{\"a",
      20s));
  ASSERT_TRUE(r.ok);
  // Unlike the refusals in JSON, which carry status 200, a body that cannot be read is a real HTTP
  // error with a plain text body.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Unable to read body\n");
  EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.headers.at("content-type"), kJsonType);
}

TEST(SpineTest, OversizedHeaderIs431) {
  Child relay = StartRelay();
  // The value is 1100 * 1024 = 1126400 bytes, a little over 1 MiB. The request carries no key, so
  // the 431 also shows that the header's size is judged before the key.
  const std::string big(1100 * 1024, 'a');
  const HttpReply r = ParseReply(RawExchange(14999, Bare("POST", "/", "X-Big: " + big + "\r\n")));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 431);
}

TEST(SpineTest, KeepAliveHttp10AndContinue) {
  Child relay = StartRelay();
  // Two requests on one connection, the second closing it.
  const std::string two = Post("/", "null") + Post("/", "abc", "secret", "Connection: close\r\n");
  const std::string raw = RawExchangeUntilClose(14999, two, 5s);
  EXPECT_NE(raw.find("voucher_number is required"), std::string::npos) << raw;
  EXPECT_NE(raw.find("looking for beginning of value"), std::string::npos) << raw;

  // HTTP/1.0 is served and the connection closed.
  std::string v10 = Post("/", "null");
  // Both version strings are 8 characters long, so the rest of the request is unchanged.
  v10.replace(v10.find("HTTP/1.1"), 8, "HTTP/1.0");
  const HttpReply r10 = ParseReply(RawExchangeUntilClose(14999, v10, 5s));
  ASSERT_TRUE(r10.ok);
  EXPECT_EQ(r10.head.substr(0, 8), "HTTP/1.0");
  EXPECT_EQ(r10.body, R"({"error":"voucher_number is required","status":0})");

  // A client that waits for 100 Continue gets it before its body is read.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n";
  // The 4 announced bytes are never sent, so the interim reply cannot have been set off by the
  // body. Only its 25 characters are compared, as a later reply may follow them.
  const std::string first = RawExchange(14999, head, 2s);
  EXPECT_EQ(first.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
}

// A key of nothing but spaces and tabs counts as missing, and the relay must exit with code 1
// instead of serving without a key.
TEST(SpineTest, BlankKeyIsFatal) {
  Child relay = Child::Start({BuildPath("ledger-relay"), " \t ", "debug"});
  EXPECT_EQ(relay.Wait(), 1);
  const std::string err = relay.Stderr();
  // The leading space ties the message to the end of the log line's time stamp.
  EXPECT_NE(err.find(" auth key is required: app \"KEY\" debug\n"), std::string::npos) << err;
  // The key is checked before console mode announces itself, so that line must not appear.
  EXPECT_EQ(err.find("Running in console"), std::string::npos) << err;
}

// The key is given with blanks on both sides and the client sends it without them, so the two
// match only if the relay trims its own copy.
TEST(SpineTest, KeyIsTrimmedInConsoleMode) {
  Child relay = StartRelay("  padded\t");
  const HttpReply r = PostRelay("null", "padded");
  EXPECT_EQ(r.body, R"({"error":"voucher_number is required","status":0})");
}

// The test takes the port on all addresses and listens on it before the relay starts, so the
// relay's own attempt to bind must fail.
TEST(SpineTest, PortTakenIsFatalAfterConsoleLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(14999);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // If the port cannot be taken here, the relay's failure would prove nothing, so the test stops.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Child relay = Child::Start({BuildPath("ledger-relay"), "secret", "debug"});
  EXPECT_EQ(relay.Wait(), 1);
  const std::string err = relay.Stderr();
  // The console line is logged before the port is tried, and the "Starting server" line only once
  // the port is held. A failed start therefore shows the first line and not the second.
  EXPECT_NE(err.find("Running in console debug mode (sync step logs enabled)\n"),
            std::string::npos);
  EXPECT_NE(err.find(" error starting server: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Starting server on :14999"), std::string::npos) << err;
  ::close(fd);
}

TEST(SpineTest, UnrecognisedCommandLinesFallToServiceMode) {
  // The words are matched with their case, so "Debug", "INSTALL" and "Uninstall" are not
  // recognised. Place and number count too: "debug" without a key and "install" ahead of the key
  // are not commands.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"debug"}, {"install", "key"}, {"key", "Debug"}, {"key", "INSTALL"}, {"Uninstall"}};
  for (const auto& extra : lines) {
    std::vector<std::string> argv = {BuildPath("ledger-relay")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c = Child::Start(argv);
    // Service mode cannot start when the binary is run straight from the test, so each of these
    // ends with code 1. The printed arguments tell which command line failed.
    EXPECT_EQ(c.Wait(30s), 1) << testing::PrintToString(extra);
    EXPECT_NE(c.Stderr().find(" Failed to start service: "), std::string::npos)
        << testing::PrintToString(extra) << c.Stderr();
  }
}

}  // namespace
}  // namespace lr::test
