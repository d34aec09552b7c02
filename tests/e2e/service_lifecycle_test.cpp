// Service mode end to end: the real binary started by the stand-in service
// manager (platform/posix/standin.h), reading its key from the file-backed
// registry stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/harness.h"
#include "e2e/sim_support.h"
#include "e2e/standin_manager.h"
#include "unit/fake_tools_posix.h"

namespace lr::test {
namespace {

const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
const std::string kStartPending = "status 2 0 0 0 0 0";
const std::string kRunning = "status 4 5 0 0 0 0";
// Stop pending with its check point; the wait hint is 12 s.
std::string StopPending(int check_point) {
  return "status 3 0 " + std::to_string(check_point) + " 12000 0 0";
}
const std::string kStopped = "status 1 0 0 0 0 0";

// The reports of a stop after its acknowledgement: stop pending with check
// points 1, 2, ... (a new one every second while requests drain), then
// stopped.
void ExpectStopReports(const std::vector<std::string>& lines, const std::string& name) {
  ASSERT_GE(lines.size(), 2u) << name;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], StopPending(static_cast<int>(i) + 1)) << name << ", report " << i;
  }
  EXPECT_EQ(lines.back(), kStopped) << name;
}

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  Child StartService(StandInManager& manager) {
    return Child::Start(
        {BuildPath("ledger-relay")},
        {manager.Env(), "LR_REGISTRY_DIR=" + registry_.dir(), "LR_EVENT_LOG=" + events_path_});
  }

  // The events the service wrote to the event log stand-in.
  std::string Events() const { return ReadFileText(events_path_); }

  // Waits for the start and running reports and the open port.
  void ExpectRunning(StandInManager& manager, Child& service) {
    EXPECT_EQ(manager.ReadLine(), "start LedgerRelay");
    EXPECT_EQ(manager.ReadLine(), kStartPending);
    EXPECT_EQ(manager.ReadLine(), kRunning) << service.Stderr();
    EXPECT_TRUE(WaitForPort(14999)) << service.Stderr();
  }

  FakeRegistry registry_;
  std::string events_dir_ = MakeTempDir("events");
  std::string events_path_ = events_dir_ + "/events.log";

  void TearDown() override { std::filesystem::remove_all(events_dir_); }
};

std::string LastMessage(const std::string& err) {
  std::string line = err;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
  return line.size() >= 20 ? line.substr(20) : line;
}

TEST_F(ServiceLifecycleTest, StopAndShutdownEndTheServiceTheSameWay) {
  struct Case {
    const char* name;
    int control;
  } cases[] = {{"stop", 1}, {"shutdown", 5}};
  for (const auto& c : cases) {
    registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "s3cret");
    StandInManager manager;
    Child service = StartService(manager);
    ExpectRunning(manager, service);

    EXPECT_EQ(PostRelay("{}", "s3cret").body,
              "{\"error\":\"voucher_number is required\",\"status\":0}")
        << c.name;
    EXPECT_EQ(PostRelay("{}", "wrong").body, "{\"error\":\"unauthorized\",\"status\":0}") << c.name;

    // A connection that has sent nothing yet holds no request: the stop
    // closes it rather than waiting out its read limit.
    Conn silent(14999);
    ASSERT_TRUE(silent.ok()) << c.name;

    // An interrogate is answered and dropped: no report comes of it.
    manager.Control(4);
    manager.Control(c.control);
    EXPECT_EQ(manager.ReadLine(), "ack 4") << c.name;
    EXPECT_EQ(manager.ReadLine(), "ack " + std::to_string(c.control)) << c.name;
    ExpectStopReports(manager.ReadToEnd(), c.name);
    EXPECT_EQ(service.Wait(15s), 0) << c.name;
    // In service mode the log lines go to the event log too.
    EXPECT_EQ(Events(), "Information Starting server on :14999\n") << c.name;
    std::filesystem::remove(events_path_);
    EXPECT_TRUE(silent.WaitClosed(1s)) << c.name;
    EXPECT_EQ(service.Stderr().find("HTTP server shutdown"), std::string::npos) << c.name;
    EXPECT_EQ(service.Stderr().find("Error running server"), std::string::npos) << c.name;
    EXPECT_EQ(LastMessage(service.Stderr()), "Starting server on :14999") << c.name;
  }
}

TEST_F(ServiceLifecycleTest, KeysThatStartTheService) {
  struct Case {
    const char* name;
    std::string type, stored;
    std::vector<std::string> accepted, refused;
  } cases[] = {
      {"REG_EXPAND_SZ used literally", "REG_EXPAND_SZ", "%PATH%-k", {"%PATH%-k"}, {"k"}},
      {"empty value refuses everything", "REG_SZ", "", {}, {"x", ""}},
      {"blanks kept, so nothing passes", "REG_SZ", " k ", {}, {"k"}},
  };
  for (const auto& c : cases) {
    registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", c.type, c.stored);
    StandInManager manager;
    Child service = StartService(manager);
    ExpectRunning(manager, service);
    for (const auto& key : c.accepted) {
      EXPECT_EQ(PostRelay("{}", key).body,
                "{\"error\":\"voucher_number is required\",\"status\":0}")
          << c.name << ": " << key;
    }
    for (const auto& key : c.refused) {
      EXPECT_EQ(PostRelay("{}", key).body, "{\"error\":\"unauthorized\",\"status\":0}")
          << c.name << ": " << key;
    }
    manager.Control(1);
    EXPECT_EQ(manager.ReadLine(), "ack 1") << c.name;
    ExpectStopReports(manager.ReadToEnd(), c.name);
    EXPECT_EQ(service.Wait(15s), 0) << c.name;
  }
}

TEST_F(ServiceLifecycleTest, KeysThatEndTheServiceAtStart) {
  struct Case {
    const char* name;
    std::string key_path, value_name, type;
    std::string want_log;
  } cases[] = {
      {"missing key", "SYSTEM\\CurrentControlSet\\Services\\Other", "", "",
       "failed to open registry key: No such file or directory"},
      {"missing value", kServiceKey, "OTHER_VALUE", "REG_SZ",
       "failed to get registry value: No such file or directory"},
      {"REG_DWORD value", kServiceKey, "LEDGER_RELAY_KEY", "REG_DWORD",
       "failed to get registry value: unexpected key value type"},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    if (c.value_name.empty()) {
      registry.CreateKey(c.key_path);
    } else {
      registry.SetValue(c.key_path, c.value_name, c.type, "\x01\x00\x00\x00");
    }
    StandInManager manager;
    Child service = Child::Start(
        {BuildPath("ledger-relay")},
        {manager.Env(), "LR_REGISTRY_DIR=" + registry.dir(), "LR_EVENT_LOG=" + events_path_});
    EXPECT_EQ(service.Wait(15s), 1) << c.name;
    // The last report is start pending; no stop is reported.
    EXPECT_EQ(manager.ReadToEnd(), (std::vector<std::string>{"start LedgerRelay", kStartPending}))
        << c.name;
    EXPECT_EQ(LastMessage(service.Stderr()), c.want_log) << c.name;
    // What an operator finds in the event log, with no console to see.
    EXPECT_EQ(Events(), "Error " + c.want_log + "\n") << c.name;
    std::filesystem::remove(events_path_);
  }
}

TEST_F(ServiceLifecycleTest, PortTakenEndsTheServiceAtStart) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past TIME_WAIT only
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(14999);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "k");
  StandInManager manager;
  Child service = StartService(manager);
  EXPECT_EQ(service.Wait(15s), 1);
  EXPECT_EQ(manager.ReadToEnd(), (std::vector<std::string>{"start LedgerRelay", kStartPending}));
  EXPECT_EQ(LastMessage(service.Stderr()).rfind("error starting server: ", 0), 0u)
      << service.Stderr();
  ::close(holder);
}

TEST_F(ServiceLifecycleTest, ShutdownDeadlineWithARequestWaitingOnTally) {
  FakeTally tally;
  FakeTallyReply held = FakeTallyReply::Http(200, AcceptedImportBody());
  held.holdUntilRequests = 2;  // never comes: held until the fake's own limit
  tally.Push(held);

  registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "k");
  StandInManager manager;
  Child service = StartService(manager);
  ExpectRunning(manager, service);

  std::thread request([] { PostRelay("{\"push_masters_xml\":\"<ENVELOPE/>\"}", "k"); });
  ASSERT_TRUE(tally.WaitRequests(1)) << "the request never reached Tally";

  manager.Control(1);
  EXPECT_EQ(manager.ReadLine(), "ack 1");
  // Stop pending comes at once, well before the 10 seconds of the drain.
  EXPECT_EQ(manager.ReadLine(5s), StopPending(1));
  // The shutdown waits its 10 seconds for the request, advancing the check
  // point, then gives up: stopped is reported and the process ends at once,
  // with the request still waiting on Tally.
  std::vector<std::string> rest = manager.ReadToEnd(30s);
  EXPECT_GE(rest.size(), 3u) << "the check point never advanced during the drain";
  rest.insert(rest.begin(), StopPending(1));
  ExpectStopReports(rest, "deadline");
  EXPECT_EQ(service.Wait(15s), 0);
  EXPECT_EQ(LastMessage(service.Stderr()), "HTTP server shutdown: context deadline exceeded");
  EXPECT_EQ(Events(),
            "Information Starting server on :14999\n"
            "Warning HTTP server shutdown: context deadline exceeded\n");
  request.join();
}

// A sale of the demo company for the relay, its uuid and number numbered.
std::string DemoSale(int n) {
  const std::string number = "STOP-" + std::to_string(n);
  const std::string uuid = "stop-u-" + std::to_string(n);
  const std::string entries =
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme Retail Pvt Ltd</LEDGERNAME><AMOUNT>-118.00"
      "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales Account"
      "</LEDGERNAME><AMOUNT>118.00</AMOUNT></ALLLEDGERENTRIES.LIST>";
  const std::string push =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data"
      "</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>"
      "Demo Trading Co</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE>"
      "<VOUCHER REMOTEID=\\\"" +
      uuid +
      "\\\" VCHTYPE=\\\"Sales\\\" ACTION=\\\"Create\\\"><DATE>20250415</DATE>"
      "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" +
      number + "</VOUCHERNUMBER><PARTYLEDGERNAME>Acme Retail Pvt Ltd</PARTYLEDGERNAME>" + entries +
      "</VOUCHER></TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  return R"({"voucher_number":")" + number + R"(","uuid":")" + uuid +
         R"(","date":"20250415","voucher_type":"Sales","company_name":"Demo Trading Co",)"
         R"("push_xml":")" +
         push + "\"}";
}

// A masters import of one new ledger of the demo company.
std::string DemoLedger(int n) {
  return R"({"push_masters_xml":"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data</TYPE><ID>All Masters</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Demo Trading Co</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE><LEDGER NAME=\"Stop Ledger )" +
         std::to_string(n) +
         R"(\" ACTION=\"Create\"><PARENT>Sundry Debtors</PARENT></LEDGER></TALLYMESSAGE></DATA></BODY></ENVELOPE>"})";
}

// How many requests of the kind tally-sim has received.
size_t SimRequestsOfKind(std::string_view kind) {
  const boost::json::value log = Control("GET", "/requests");
  size_t n = 0;
  if (!log.is_array()) return n;
  for (const auto& r : log.as_array()) {
    if (r.is_object() && r.as_object().contains("kind") && r.at("kind").is_string() &&
        r.at("kind").as_string() == kind)
      ++n;
  }
  return n;
}

TEST_F(ServiceLifecycleTest, StopLetsTheRequestsInFlightFinish) {
  // Every call to Tally takes a second and a masters import 2.5 s more: a
  // sync (four calls) and a masters import each take about 4 s from their
  // first call, well inside the 10 s that the stop waits.
  Child sim = StartSim({"--latency", "1000", "--fault", "delay:kind=import_masters,delay_ms=2500"});
  registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "k");
  StandInManager manager;
  Child service = StartService(manager);
  ExpectRunning(manager, service);

  constexpr int kEach = 10;
  std::vector<std::string> bodies, wants;
  for (int i = 0; i < kEach; ++i) {
    bodies.push_back(DemoSale(i));
    wants.push_back(R"({"error":"","status":1})");
    bodies.push_back(DemoLedger(i));
    wants.push_back(R"({"error":"","status":0})");
  }
  std::vector<HttpReply> replies(bodies.size());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] {
      replies[i] = ParseReply(RawExchange(
          14999,
          "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: k\r\n"
          "Content-Length: " +
              std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i],
          30s));
      ++answered;
    });
  }
  // Every request has made its first call to Tally, and none is answered.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((SimRequestsOfKind("voucher_type_check") < kEach ||
          SimRequestsOfKind("import_masters") < kEach) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(SimRequestsOfKind("voucher_type_check"), size_t{kEach});
  ASSERT_EQ(SimRequestsOfKind("import_masters"), size_t{kEach});
  EXPECT_EQ(answered.load(), 0) << "requests ended before the stop; nothing was in flight";

  manager.Control(1);
  EXPECT_EQ(manager.ReadLine(), "ack 1");
  // The port closes while the requests in flight go on.
  bool refused = false;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       !refused && std::chrono::steady_clock::now() < until;) {
    refused = !CanConnect(14999);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "the relay still takes connections after the stop";
  const HttpReply late = PostRelay("{}", "k");
  EXPECT_FALSE(late.ok) << late.body;

  for (auto& t : clients) t.join();
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(replies[i].ok) << "request " << i << " lost its reply";
    EXPECT_EQ(replies[i].body, wants[i]) << "request " << i;
  }
  ExpectStopReports(manager.ReadToEnd(30s), "drain");
  EXPECT_EQ(service.Wait(15s), 0);
  // The drain ended within the grace period: nothing logged after the start.
  EXPECT_EQ(LastMessage(service.Stderr()), "Starting server on :14999") << service.Stderr();
  ExpectNoSanitizerReport(service);
  const std::string books = boost::json::serialize(Control("GET", "/state"));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(books.find("stop-u-" + std::to_string(i)), std::string::npos) << i;
    EXPECT_NE(books.find("Stop Ledger " + std::to_string(i)), std::string::npos) << i;
  }
}

TEST_F(ServiceLifecycleTest, NotStartedByTheManager) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want_log;
  } cases[] = {
      {"no manager",
       {},
       "Failed to start service: the process was not started by a service manager "
       "(LR_SERVICE_MANAGER is not set)"},
      {"manager unreachable",
       {"LR_SERVICE_MANAGER=/nonexistent/manager.sock"},
       "Failed to start service: cannot reach the service manager at "
       "/nonexistent/manager.sock: No such file or directory"},
  };
  for (const auto& c : cases) {
    Child service = Child::Start({BuildPath("ledger-relay"), "install", "k"}, c.env);
    EXPECT_EQ(service.Wait(15s), 1) << c.name;
    EXPECT_EQ(LastMessage(service.Stderr()), c.want_log) << c.name;
  }
}

}  // namespace
}  // namespace lr::test
