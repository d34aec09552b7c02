// The relay under hostile and careless clients: oversized bodies, bodies
// that never come, every method and path, slow and idle connections, and the
// key kept out of every reply and log line. Short runs only; the long ones
// (a thousand connections, minutes of load) are in scripts/soak.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

constexpr uint64_t kBodyCap = 64ull << 20;  // the server's body cap

std::string Head(std::string_view method, std::string_view target, std::string extra) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + extra +
         "\r\n";
}

TEST(HostileClientsTest, OversizedBodiesAreRefusedAndTheProcessSurvives) {
  Child relay = StartRelay("secret");
  const std::string unreadable = "Unable to read body\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"length beyond any memory",
       Head("POST", "/", "Authorization: secret\r\nContent-Length: 100000000000\r\n"), 400,
       unreadable},
      {"length one byte over the cap",
       Head("POST", "/",
            "Authorization: secret\r\nContent-Length: " + std::to_string(kBodyCap + 1) + "\r\n"),
       400, unreadable},
      {"no 100 Continue for an oversized body",
       Head("POST", "/",
            "Authorization: secret\r\nExpect: 100-continue\r\nContent-Length: 99999999999\r\n"),
       400, unreadable},
      {"the gate still answers first",
       Head("POST", "/", "Authorization: wrong\r\nContent-Length: 100000000000\r\n"), 200,
       R"({"error":"unauthorized","status":0})"},
  };
  for (const auto& c : cases) {
    Conn conn(14999);
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    const HttpReply r = conn.ReadReply();
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.name;
  }

  // A body streamed past the cap, and one of exactly the cap, are in
  // scripts/soak: they take long under the sanitizers.
  EXPECT_EQ(relay.Wait(0ms), std::nullopt) << "the relay ended: " << relay.Stderr();
  EXPECT_EQ(PostRelay("null").body, R"({"error":"voucher_number is required","status":0})");
  ExpectNoSanitizerReport(relay);
}

// Every reply that routing or the gate decides comes on the header alone:
// the announced body is never sent, and the reply still arrives.
TEST(HostileClientsTest, NothingReadsTheBodyBeforeTheGatePasses) {
  Child relay = StartRelay("secret");
  const std::string big = "Content-Length: 1000000000\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"no key", Head("POST", "/", big), 200},
      {"wrong key", Head("POST", "/", "Authorization: secret2\r\n" + big), 200},
      {"key with a scheme word", Head("POST", "/", "Authorization: Basic secret\r\n" + big), 200},
      {"OPTIONS with the key", Head("OPTIONS", "/", "Authorization: secret\r\n" + big), 200},
      {"GET with the key", Head("GET", "/", "Authorization: secret\r\n" + big), 405},
      {"other path with the key", Head("POST", "/api", "Authorization: secret\r\n" + big), 404},
      {"unclean path with the key", Head("POST", "/a/..", "Authorization: secret\r\n" + big), 301},
  };
  for (const auto& c : cases) {
    const HttpReply r = ParseReply(RawExchange(14999, c.head, 5s));
    ASSERT_TRUE(r.ok) << c.name << ": no reply without the body";
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.name;
  }
  EXPECT_EQ(relay.Wait(0ms), std::nullopt);
  ExpectNoSanitizerReport(relay);
}

TEST(HostileClientsTest, OnlyTheOneRouteReachesTheEndpoint) {
  Child relay = StartRelay("secret");
  const std::string endpoint_reply = R"({"error":"voucher_number is required","status":0})";
  const std::vector<std::string> methods = {"POST",  "GET",   "HEAD",    "PUT",  "DELETE",
                                            "PATCH", "TRACE", "OPTIONS", "post", "PROPFIND"};
  struct Target {
    std::string target;
    int status_for_post;  // what POST with the key gets
  };
  const std::vector<Target> targets = {
      {"/", 200},  {"/?q=1", 200},     {"/x", 404},    {"/index.html", 404},   {"/%2F", 301},
      {"//", 301}, {"/./", 301},       {"/x/..", 301}, {"/.well-known/", 404}, {"/%20", 404},
      {"/;", 404}, {"http://h/", 200},
  };
  for (const auto& m : methods) {
    for (const auto& t : targets) {
      const std::string name = m + " " + t.target;
      const HttpReply r = ParseReply(RawExchange(
          14999, Head(m, t.target, "Authorization: secret\r\nContent-Length: 4\r\n") + "null"));
      ASSERT_TRUE(r.ok) << name;
      const bool root = t.status_for_post == 200;
      int want = t.status_for_post;
      if (root && m == "OPTIONS") want = 200;
      if (root && m != "POST" && m != "OPTIONS") want = 405;
      EXPECT_EQ(r.status, want) << name;
      // Only a POST to the root with the key gets the endpoint's reply.
      const bool reached = r.body == endpoint_reply;
      EXPECT_EQ(reached, root && m == "POST") << name << ": " << r.body;
    }
  }
  ExpectNoSanitizerReport(relay);
}

// Up to 1 MiB of header is served; beyond it, 431. A single field is held to
// 64 KiB (the HTTP library's own bound): a longer one is refused with 431 as
// well, and never ends the process.
TEST(HostileClientsTest, HeaderLimits) {
  Child relay = StartRelay("secret");
  const std::string ok_reply = R"({"error":"voucher_number is required","status":0})";
  auto post_with = [](const std::string& fields) {
    return Head("POST", "/", "Authorization: secret\r\n" + fields + "Content-Length: 4\r\n") +
           "null";
  };
  auto pads = [](int lines, size_t each) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
      out += "X-Pad-" + std::to_string(i) + ": " + std::string(each, 'a') + "\r\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"close to 1 MiB in many fields", post_with(pads(16, 64000)), 200},
      {"longest single field", post_with("X-Pad: " + std::string(65533, 'v') + "\r\n"), 200},
      {"one byte longer field", post_with("X-Pad: " + std::string(65534, 'v') + "\r\n"), 431},
      {"field of nearly 1 MiB", post_with("X-Pad: " + std::string(1000 * 1024, 'v') + "\r\n"), 431},
      {"field name beyond 64 KiB", post_with(std::string(70000, 'N') + ": v\r\n"), 431},
      {"key field beyond 64 KiB",
       Head("POST", "/", "Authorization: " + std::string(70000, 'k') + "\r\n"), 431},
      {"past 1 MiB in many fields", post_with(pads(1100, 1000)), 431},
  };
  for (const auto& c : cases) {
    const HttpReply r = ParseReply(RawExchange(14999, c.request));
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, ok_reply) << c.name;
    } else {
      EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.name;
    }
    ASSERT_EQ(relay.Wait(0ms), std::nullopt) << c.name << " ended the relay: " << relay.Stderr();
  }
  ExpectNoSanitizerReport(relay);
}

// The key never comes back: not in a reply to any request, not in a log
// line, not on standard output.
TEST(HostileClientsTest, TheKeyNeverLeaks) {
  const std::string key = "K3y-Never-Leak-42";
  Child relay = StartRelay(key);
  const std::string sync =
      R"({"voucher_number":"1","uuid":"u-1","date":"20250415","voucher_type":"Sales",)"
      R"("company_name":"C","push_xml":"<ENVELOPE/>"})";
  const std::vector<std::string> requests = {
      Head("POST", "/", "Authorization: " + key + "\r\nContent-Length: 4\r\n") + "null",
      Head("POST", "/", "Authorization: " + key + "\r\nContent-Length: 3\r\n") + "abc",
      Head("POST", "/", "Authorization: " + key + "\r\nContent-Length: 10\r\n") + "<ENVELOPE>",
      Head("POST", "/", "Authorization: " + key + "x\r\nContent-Length: 4\r\n") + "null",
      Head("POST", "/", "Authorization: " + key.substr(0, 5) + "\r\nContent-Length: 4\r\n") +
          "null",
      Head("POST", "/", "Authorization: " + key + "\r\nContent-Length: 30\r\n") +
          R"({"push_masters_xml":"<A/>"})" + "   ",
      Head("POST", "/", "Authorization: " + key + "\r\nContent-Length: 99999999999\r\n"),
      // A whole voucher sync: its trace lines go to standard output (Tally is
      // not listening, so it ends at the first stage).
      Head(
          "POST", "/",
          "Authorization: " + key + "\r\nContent-Length: " + std::to_string(sync.size()) + "\r\n") +
          sync,
      Head("GET", "/", "Authorization: " + key + "\r\n"),
      Head("POST", "/other", "Authorization: " + key + "\r\n"),
      Head("POST", "/",
           "Authorization: " + key + "\r\nX-Big: " + std::string(1100 * 1024, 'z') + "\r\n"),
      "GARBAGE " + key + "\r\n\r\n",
  };
  for (const auto& req : requests) {
    const std::string raw = RawExchange(14999, req, 15s);
    EXPECT_EQ(raw.find(key), std::string::npos) << raw.substr(0, 200);
    EXPECT_EQ(raw.find(key.substr(0, 8)), std::string::npos) << raw.substr(0, 200);
  }
  ASSERT_TRUE(relay.WaitStdout("[debug] 0.voucher_type")) << "no trace line was written";
  const std::string out = relay.Stdout(), err = relay.Stderr();
  EXPECT_EQ(out.find(key.substr(0, 8)), std::string::npos) << out;
  EXPECT_EQ(err.find(key.substr(0, 8)), std::string::npos) << err;
  ExpectNoSanitizerReport(relay);
}

// A Tally (or whatever answers on its port) whose replies would make the XML
// reader keep more and more for the reply's life: each gets the decoding
// error of its cap, and the relay answers the next request as before. A
// reply within the caps that comes a byte at a time reads as it would whole.
TEST(HostileRepliesTest, ReaderCapsEndToEnd) {
  auto import = [](const std::string& desc) {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DESC>" + desc +
           "</DESC></BODY></ENVELOPE>";
  };
  std::string nested;
  std::string names;
  while (nested.size() < (size_t{2} << 20)) nested += "<a>\n";
  for (size_t i = 1; names.size() < (size_t{3} << 20); ++i) {
    names += "<n" + std::to_string(i) + "/>\n";
  }
  std::vector<std::string> bytes;
  const std::string slow = import("<A B=\"" + std::string(30000, 'v') + "\"/>\n<C D=\"" +
                                  std::string(30000, 'w') + "\"/>");
  for (const char c : slow) bytes.emplace_back(1, c);
  struct Case {
    const char* name;
    FakeTallyReply reply;
    std::string wantError;
  } cases[] = {
      {"nested without end", FakeTallyReply::Http(200, import(nested)),
       "XML syntax error on line 254: elements nested more than 256 deep"},
      {"a new name on every line", FakeTallyReply::Http(200, import(names)),
       "XML syntax error on line 165664: distinct element and attribute names longer than "
       "1048576 bytes in all"},
      {"a name of 4097 bytes",
       FakeTallyReply::Http(200, import("<" + std::string(4097, 'N') + "/>")),
       "XML syntax error on line 1: an element or attribute name longer than 4096 bytes"},
      {"a name of 4096 bytes",
       FakeTallyReply::Http(200, import("<" + std::string(4096, 'N') + "/>")), ""},
      {"long attribute values a byte at a time", FakeTallyReply::Chunked(bytes), ""},
  };
  FakeTally tally;
  for (auto& c : cases) tally.Push(c.reply);
  Child relay = StartRelay("secret");
  for (const auto& c : cases) {
    boost::json::object o;
    o["push_masters_xml"] = "<ENVELOPE/>";
    const HttpReply reply = PostRelay(boost::json::serialize(o), "secret");
    ASSERT_TRUE(reply.ok) << c.name;
    boost::json::object want;
    want["error"] = c.wantError;
    want["status"] = 0;
    EXPECT_EQ(reply.body, boost::json::serialize(want)) << c.name;
  }
  EXPECT_EQ(tally.Requests().size(), std::size(cases));
  EXPECT_EQ(relay.Wait(0ms), std::nullopt) << "the relay ended: " << relay.Stderr();
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
