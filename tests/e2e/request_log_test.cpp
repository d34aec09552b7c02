// The request log end to end: the real binary in service mode under the
// stand-in service manager, its log folder named by LR_LOG_DIR, the Tally
// simulator behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"
#include "e2e/sim_support.h"
#include "e2e/standin_manager.h"
#include "e2e/tls_support.h"
#include "unit/fake_tools_posix.h"

namespace lr::test {
namespace {

// Runs the relay as a service, sends it requests of different kinds, and checks the lines it
// leaves in requests.log. The fixture supplies a registry holding the key and a temporary folder.
// StartService returns once the port answers, and StopService ends the run. Tests that inspect the
// log read it only after that stop, when the process has written all it will. The text is then
// split into lines, each parsed into a map of fields, and request events are picked out by kind or
// uuid.
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
const std::string kKey = "Key-7f3a-SENTINEL";
const std::string kCompany = "Demo Trading Co";

using Fields = std::map<std::string, std::string>;

// One logfmt line: key=word or key="text" with JSON escapes, of which only
// the escaped quote and backslash are undone (nothing the tests look at
// needs more).
Fields ParseLine(const std::string& line) {
  Fields f;
  size_t i = 0;
  while (i < line.size()) {
    // Text with no further equals sign ends the parse, and the fields found so far are kept.
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    if (j < line.size() && line[j] == '"') {
      // A backslash is stepped over and the character after it copied, so an escaped quote does
      // not end the value: "a \"b\"" yields a "b". By the same rule an escaped n comes out as a
      // plain n.
      for (++j; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        value.push_back(line[j]);
      }
      ++j;  // the closing quote
    } else {
      // A bare word runs to the next space, or to the end of the line for the last field.
      const size_t end = line.find(' ', j);
      value = line.substr(j, end == std::string::npos ? std::string::npos : end - j);
      j = end == std::string::npos ? line.size() : end;
    }
    f[key] = value;
    // Skips the single space between fields. After an unclosed quote j lies one past the end,
    // which the bounds test catches before the line is indexed.
    i = j < line.size() && line[j] == ' ' ? j + 1 : j;
  }
  return f;
}

// Declared ahead because RequestEvents calls it before its definition.
std::vector<Fields> EventsOf(const std::string& text);

// The request lines of a log file.
std::vector<Fields> RequestEvents(const std::string& path) {
  std::vector<Fields> requests;
  for (Fields& e : EventsOf(ReadFileText(path))) {
    // Indexing adds an empty entry when a line has no event field, so such lines simply fail the
    // comparison.
    if (e["event"] == "request") requests.push_back(std::move(e));
  }
  return requests;
}

std::vector<Fields> EventsOf(const std::string& text) {
  std::vector<Fields> events;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline removes only the line feed, so with CRLF endings the carriage return would otherwise
    // stick to the last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The heading is matched anywhere in the line, so bytes in front of the hash sign do not turn
    // it into an event.
    if (line.empty() || line.find("# LedgerRelay request log") != std::string::npos) continue;
    events.push_back(ParseLine(line));
  }
  return events;
}

// A balanced sales invoice for the demo books.
std::string SaleImport(const std::string& number, const std::string& uuid) {
  // Amounts carry their own sign. The party's -1180.00 is set against 1000.00 + 90.00 + 90.00, so
  // the four entries sum to zero.
  auto entry = [](const std::string& ledger, const std::string& amount, const char* positive) {
    return "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + ledger + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
           positive + "</ISDEEMEDPOSITIVE><AMOUNT>" + amount + "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  };
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
         "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>" +
         kCompany +
         "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA>"
         "<TALLYMESSAGE><VOUCHER REMOTEID=\"" +
         uuid +
         "\" VCHTYPE=\"Sales\" ACTION=\"Create\"><DATE>20250415</DATE>"
         "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" +
         number + "</VOUCHERNUMBER><PARTYLEDGERNAME>Acme Retail Pvt Ltd</PARTYLEDGERNAME>" +
         entry("Acme Retail Pvt Ltd", "-1180.00", "Yes") + entry("Sales Account", "1000.00", "No") +
         entry("Output CGST", "90.00", "No") + entry("Output SGST", "90.00", "No") +
         "</VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

// The number and uuid go into both the JSON fields and the voucher XML, so the two descriptions of
// the voucher agree.
std::string SyncBody(const std::string& number, const std::string& uuid) {
  boost::json::object o;
  o["voucher_number"] = number;
  o["uuid"] = uuid;
  o["date"] = "20250415";
  o["voucher_type"] = "Sales";
  o["company_name"] = kCompany;
  o["push_xml"] = SaleImport(number, uuid);
  return boost::json::serialize(o);
}

// The extra text is inserted as it stands, so each header in it must end with its own CRLF.
// Connection: close makes the relay end the connection after the reply.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

class RequestLogTest : public ::testing::Test {
 protected:
  // The key is in the registry before any service starts, which is what lets requests carrying
  // kKey past the gate. Each test gets a fresh fixture, so values added by one test do not reach
  // another.
  RequestLogTest() : tmp_(MakeTempDir("request-log")) {
    registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", kKey);
  }
  ~RequestLogTest() override { std::filesystem::remove_all(tmp_); }

  // The manager's lines are read in the order they must arrive, and the wait for the port lets
  // callers send at once. The checks are EXPECT because ASSERT needs a function returning void.
  // The caller owns the returned process and should end it with StopService.
  Child StartService(StandInManager& manager, const std::string& log_dir) {
    Child service = Child::Start(
        {BuildPath("ledger-relay")},
        {manager.Env(), "LR_REGISTRY_DIR=" + registry_.dir(), "LR_LOG_DIR=" + log_dir});
    EXPECT_EQ(manager.ReadLine(), "start LedgerRelay");
    EXPECT_EQ(manager.ReadLine(), "status 2 0 0 0 0 0");
    EXPECT_EQ(manager.ReadLine(), "status 4 5 0 0 0 0") << service.Stderr();
    EXPECT_TRUE(WaitForPort(14999)) << service.Stderr();
    return service;
  }

  // Stops the service; it must end cleanly, whatever its log did.
  void StopService(StandInManager& manager, Child& service, const std::string& name) {
    manager.Control(1);
    const std::vector<std::string> lines = manager.ReadToEnd();
    // Guards back(), which is undefined on an empty vector. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back(), "status 1 0 0 0 0 0") << name;
    EXPECT_EQ(service.Wait(15s), 0) << name << service.Stderr();
  }

  FakeRegistry registry_;
  std::string tmp_;
};

TEST_F(RequestLogTest, OneLinePerKindOfRequestAndNeverTheKeyOrABody) {
  Child sim = StartSim();
  StandInManager manager;
  // The test creates none of these nested folders itself, so the modes checked at the end are not
  // ones it set.
  const std::string logs = tmp_ + "/ProgramData/LedgerRelay/logs";
  Child service = StartService(manager, logs);

  const std::string auth = "Authorization: " + kKey + "\r\n";
  EXPECT_EQ(ParseReply(RawExchange(14999, Request("GET", "/", auth))).status, 405);
  EXPECT_EQ(ParseReply(RawExchange(14999, Request("POST", "/nowhere", auth))).status, 404);
  // Sent without a key and still answered 200, while the two refusals above carry the right key
  // and fail on method and path alone.
  EXPECT_EQ(ParseReply(RawExchange(14999, Request("OPTIONS", "/"))).status, 200);
  EXPECT_EQ(PostRelay("{}", "wrong-key").body, R"({"error":"unauthorized","status":0})");
  EXPECT_EQ(PostRelay(R"({"uuid":"u-intake"})", kKey).body,
            R"({"error":"voucher_number is required","status":0})");
  // The reply is not compared here, and the matching row below marks its error with an asterisk to
  // skip that check too.
  PostRelay(R"({"push_masters_xml":"<ENVELOPE><BODY/></ENVELOPE>"})", kKey);
  EXPECT_EQ(PostRelay(SyncBody("LOG/1", "u-log-1"), kKey).body, R"({"error":"","status":1})");
  StopService(manager, service, "run");

  const std::string text = ReadFileText(logs + "/requests.log");
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  // The search is case-sensitive, so VOUCHER finds leaked XML without tripping over the log's own
  // voucher_number field. A refused key must stay out of the log as much as the valid one.
  for (const char* body_part : {"ENVELOPE", "VOUCHER", "push_", "Acme Retail", "wrong-key"}) {
    EXPECT_EQ(text.find(body_part), std::string::npos) << body_part << "\n" << text;
  }

  // A dash stands for a request that ended without a verdict. Refused requests show no Tally
  // calls, and the intake error keeps its uuid although the voucher number is missing.
  struct Want {
    std::string kind, http, status, error, tally_calls, uuid, voucher_number;
  } wants[] = {
      {"refused_method", "405", "-", "", "0", "", ""},
      {"refused_route", "404", "-", "404 page not found", "0", "", ""},
      {"options", "200", "-", "", "0", "", ""},
      {"refused_gate", "200", "0", "unauthorized", "0", "", ""},
      {"intake_error", "200", "0", "voucher_number is required", "0", "u-intake", ""},
      {"masters_import", "200", "0", "*", "1", "", ""},
      {"voucher_sync", "200", "1", "", "4", "u-log-1", "LOG/1"},
  };
  // Lines go in as replies complete; look each kind up by name.
  const std::vector<Fields> events = EventsOf(text);
  std::map<std::string, Fields> requests;
  size_t request_lines = 0;
  for (const Fields& e : events) {
    if (e.count("event") == 0 || e.at("event") != "request") continue;
    // Counted apart from the map, since two lines of the same kind would overwrite each other
    // there and go unnoticed.
    ++request_lines;
    requests[e.at("kind")] = e;
  }
  EXPECT_EQ(request_lines, std::size(wants)) << text;
  for (const Want& w : wants) {
    ASSERT_EQ(requests.count(w.kind), 1u) << w.kind << "\n" << text;
    // Indexing needs a copy that can be changed. A missing field reads as an empty string, so an
    // empty expectation is met by an absent field as well as by an empty one.
    Fields r = requests[w.kind];
    EXPECT_EQ(r["http"], w.http) << w.kind;
    EXPECT_EQ(r["status"], w.status) << w.kind;
    if (w.error != "*") {
      EXPECT_EQ(r["error"], w.error) << w.kind;
    }
    EXPECT_EQ(r["tally_calls"], w.tally_calls) << w.kind;
    EXPECT_EQ(r["uuid"], w.uuid) << w.kind;
    EXPECT_EQ(r["voucher_number"], w.voucher_number) << w.kind;
    EXPECT_EQ(r["reply"], "sent") << w.kind;
    // rfind from position 0 is a test for a prefix; the client's port after the colon varies.
    EXPECT_EQ(r["client"].rfind("127.0.0.1:", 0), 0u) << w.kind << ": " << r["client"];
    EXPECT_FALSE(r["ms"].empty()) << w.kind;
    EXPECT_EQ(r["time"].size(), 29u) << w.kind << ": " << r["time"];
  }
  EXPECT_EQ(requests["voucher_sync"]["voucher_type"], "Sales");
  EXPECT_EQ(requests["voucher_sync"]["company"], kCompany);

  bool start_line = false;
  for (const Fields& e : events) {
    // Looks through all events, not just requests. count comes before at, which throws on a
    // missing key.
    start_line =
        start_line || (e.count("message") && e.at("message") == "Starting server on :14999");
  }
  EXPECT_TRUE(start_line) << text;

  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(logs.c_str(), &folder), 0);
  ASSERT_EQ(::stat((logs + "/requests.log").c_str(), &file), 0);
  // The mask drops the file type bits, leaving the permissions: the folder and the log are open to
  // their owner only.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(RequestLogTest, ALogThatCannotBeWrittenNeverFailsAReply) {
  // Root writes through any mode, so the folders are made unusable in ways
  // that stop root too.
  std::ofstream(tmp_ + "/blocker") << "x";
  std::filesystem::create_directories(tmp_ + "/full");
  std::filesystem::create_symlink("/dev/full", tmp_ + "/full/requests.log");
  struct Case {
    const char* name;
    std::string folder;
  } cases[] = {
      {"folder below a regular file", tmp_ + "/blocker/logs"},
      // Refused as a link before anything is written; a full disk itself is
      // the rotating file's unit test (a short write cut back).
      {"log file that is a link to a full device", tmp_ + "/full"},
  };
  // Each case runs its own service on the same port, so the first must have stopped before the
  // second starts.
  for (const auto& c : cases) {
    StandInManager manager;
    Child service = StartService(manager, c.folder);
    // Repeated so that replies after the first failed log write are covered too, for accepted and
    // refused keys alike.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(PostRelay("{}", kKey).body, R"({"error":"voucher_number is required","status":0})")
          << c.name;
      EXPECT_EQ(PostRelay("{}", "wrong").body, R"({"error":"unauthorized","status":0})") << c.name;
    }
    StopService(manager, service, c.name);
  }
  // The blocking file must survive, neither replaced by a folder nor removed to make room for one.
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ + "/blocker"));
}

TEST_F(RequestLogTest, AReplyLostToTheWriteLimitStillGetsItsLine) {
  FakeTally tally;
  // The import's reply waits until a second request reaches Tally, which
  // the test sends once the relay's write limit has closed the connection.
  FakeTallyReply held = FakeTallyReply::Http(200, AcceptedImportBody());
  // The import itself is the first request to reach Tally, so the one the test sends later is the
  // second and releases the reply.
  held.holdUntilRequests = 2;
  tally.Push(held);
  StandInManager manager;
  const std::string logs = tmp_ + "/logs";
  Child service = StartService(manager, logs);

  Conn client(14999);
  ASSERT_TRUE(client.ok());
  const std::string body = R"({"push_masters_xml":"<ENVELOPE/>","uuid":"u-lost"})";
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kKey +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body));
  // The client waits up to 30 seconds, long enough for the relay to close the connection first,
  // and must end up without a reply.
  EXPECT_FALSE(client.ReadReply(30s).ok);
  // Then the stop at once: the lost reply's work ends during the shutdown.
  ParseReply(RawExchange(2000, PostBytes("<ENVELOPE/>")));  // releases the held reply
  StopService(manager, service, "lost");
  // The work ended well within the stop's grace period.
  EXPECT_EQ(service.Stderr().find("HTTP server shutdown"), std::string::npos) << service.Stderr();

  const std::vector<Fields> requests = RequestEvents(logs + "/requests.log");
  ASSERT_EQ(requests.size(), 1u) << ReadFileText(logs + "/requests.log");
  Fields r = requests[0];
  EXPECT_EQ(r["kind"], "masters_import");
  EXPECT_EQ(r["uuid"], "u-lost");
  // The line keeps the import's own outcome, status 0 with no error, although the client never saw
  // it; only this field tells of the loss.
  EXPECT_EQ(r["reply"], "lost");
  EXPECT_EQ(r["status"], "0");
  EXPECT_EQ(r["error"], "");
  // The releasing request went from the test straight to Tally, so it does not count as a call by
  // the relay.
  EXPECT_EQ(r["tally_calls"], "1");
  // The time covers the wait for the held reply, at least ten seconds.
  EXPECT_GE(std::stoll(r["ms"]), 10000);
}

// TLS_ONLY: a plain request turned away gets a kind of its own, while a
// plain request that is not readable HTTP stays malformed and one over
// HTTPS is logged as it would be without TLS_ONLY.
TEST_F(RequestLogTest, PlainHttpTurnedAwayByTlsOnlyHasItsOwnKind) {
  // All three values are set before the service starts, so they are in place when it launches.
  registry_.SetValue(kServiceKey, "TLS_CERT_FILE", "REG_SZ", Pki().chain);
  registry_.SetValue(kServiceKey, "TLS_KEY_FILE", "REG_SZ", Pki().key);
  registry_.SetValue(kServiceKey, "TLS_ONLY", "REG_DWORD", DwordBytes(1));
  StandInManager manager;
  const std::string logs = tmp_ + "/logs";
  Child service = StartService(manager, logs);

  const std::string auth = "Authorization: " + kKey + "\r\n";
  EXPECT_EQ(ParseReply(RawExchange(14999, Request("POST", "/", auth))).status, 403);
  // The Host line has no colon, which makes the request unreadable: it gets 400 rather than the
  // 403 of a well-formed plain request.
  EXPECT_EQ(ParseReply(RawExchange(14999, "POST / HTTP/1.1\r\nHost x\r\n\r\n")).status, 400);
  // Over HTTPS the same path reaches the key check, so a wrong key gives the usual JSON refusal.
  EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "wrong-key"),
            "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}");
  StopService(manager, service, "run");

  const std::string text = ReadFileText(logs + "/requests.log");
  std::map<std::string, Fields> by_kind;
  for (Fields& e : RequestEvents(logs + "/requests.log")) by_kind[e["kind"]] = e;
  // Exactly three kinds, so no request was logged under an unexpected one.
  EXPECT_EQ(by_kind.size(), 3u) << text;
  struct Want {
    std::string kind, http, error;
  } wants[] = {
      {"refused_plain", "403", "403 HTTPS Required"},
      {"malformed", "400", "400 Bad Request"},
      {"refused_gate", "200", "unauthorized"},
  };
  for (const Want& w : wants) {
    ASSERT_EQ(by_kind.count(w.kind), 1u) << w.kind << "\n" << text;
    Fields r = by_kind[w.kind];
    EXPECT_EQ(r["http"], w.http) << w.kind;
    EXPECT_EQ(r["error"], w.error) << w.kind;
    EXPECT_EQ(r["tally_calls"], "0") << w.kind;
    EXPECT_EQ(r["reply"], "sent") << w.kind;
  }
}

TEST_F(RequestLogTest, ConsoleModeKeepsNoRequestLog) {
  const std::string logs = tmp_ + "/console-logs";
  Child relay =
      Child::Start({BuildPath("ledger-relay"), "secret", "debug"}, {"LR_LOG_DIR=" + logs});
  ASSERT_TRUE(WaitForPort(14999)) << relay.Stderr();
  EXPECT_EQ(PostRelay("{}", "secret").body, R"({"error":"voucher_number is required","status":0})");
  // The process is ended and waited for before the folder is looked for, so a log created as late
  // as shutdown would still be noticed.
  relay.Signal(SIGTERM);
  relay.Wait();
  EXPECT_FALSE(std::filesystem::exists(logs));
}

// Many clients at once, answered on the connections' strands and on threads
// of blocking work (run under ThreadSanitizer by scripts/test): every
// request gets its line, with its own Tally call count.
class RequestLogConcurrencyTest : public RequestLogTest {};

// Four clients send 15 requests each. Even numbers are imports and odd ones lack a voucher number,
// which gives 8 and 7 per client, or 32 and 28 in all.
TEST_F(RequestLogConcurrencyTest, EveryRequestGetsItsLine) {
  FakeTally tally;  // every import accepted
  StandInManager manager;
  const std::string logs = tmp_ + "/logs";
  Child service = StartService(manager, logs);

  constexpr int kClients = 4, kEach = 15;
  // One slot per thread, sized before any starts, so each thread writes only its own string and no
  // lock is needed. The main thread checks them after the joins.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([c, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string uuid = "c" + std::to_string(c) + "-" + std::to_string(i);
        const bool masters = i % 2 == 0;
        const std::string body =
            masters ? R"({"push_masters_xml":"<ENVELOPE/>","uuid":")" + uuid + R"("})"
                    : R"({"uuid":")" + uuid + R"("})";
        const std::string want = masters ? R"({"error":"","status":0})"
                                         : R"({"error":"voucher_number is required","status":0})";
        if (const std::string got = PostRelay(body, kKey).body; got != want) {
          failures[c] = uuid + ": " + got;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  StopService(manager, service, "concurrency");

  std::map<std::string, Fields> by_uuid;
  for (Fields& r : RequestEvents(logs + "/requests.log")) by_uuid[r["uuid"]] = r;
  // Every uuid is unique, from c0-0 to c3-14, so 60 entries mean that no request lost its line or
  // was logged under another's uuid.
  EXPECT_EQ(by_uuid.size(), static_cast<size_t>(kClients * kEach));
  for (auto& [uuid, r] : by_uuid) {
    const bool masters = r["kind"] == "masters_import";
    // The expected count follows from the kind on the same line, so a call credited to the wrong
    // request shows up as a mismatch.
    EXPECT_EQ(r["tally_calls"], masters ? "1" : "0") << uuid;
    EXPECT_EQ(r["reply"], "sent") << uuid;
  }
  ExpectNoSanitizerReport(service);
}

}  // namespace
}  // namespace lr::test
