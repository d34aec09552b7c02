// The installer's steps against recording stand-ins of sc, cmd, powershell
// and netsh first on PATH.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "fake_tools_posix.h"
#include "main/firewall.h"
#include "main/installer_internal.h"
#include "platform/process.h"

namespace lr {
namespace {

using test::Call;
using test::FakeTools;
using namespace std::chrono_literals;

// The stop goes through cmd with the whole command as a single argument, while the query starts sc
// directly. The tests can therefore break one without the other.
const Call kScStop = {"cmd", "/C", "sc stop LedgerRelay"};
const Call kScQuery = {"sc", "query", "LedgerRelay"};
const std::string kRunningOutput =
    "\r\nSERVICE_NAME: LedgerRelay\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n";
const std::string kStoppedOutput =
    "\r\nSERVICE_NAME: LedgerRelay\r\n        STATE              : 1  STOPPED\r\n";
// This text does not contain RUNNING, so the wait must recognise STOP_PENDING separately.
const std::string kStopPendingOutput =
    "\r\nSERVICE_NAME: LedgerRelay\r\n        STATE              : 3  STOP_PENDING\r\n";

// Puts the recording tools first on PATH for each test. GoogleTest builds a new fixture per test,
// so answers and recorded calls do not carry over from one test to the next.
class InstallerStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv that follows may invalidate what getenv
    // returned.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", tools_.PathValue().c_str(), 1);
  }
  // Also covers the tests that point PATH at a FakeTools of their own for each case and do not set
  // it back themselves.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Runs f and returns what it wrote on standard output.
  template <typename F>
  std::string Stdout(F f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  // Built from the test program's own name and process id, which match what the installer code
  // sees because it runs in this same process. The command's wording is pinned separately in
  // installer_names_test.cpp.
  static Call PowerShellCall() {
    return {"powershell", "-NoProfile", "-Command",
            StopOthersCommand(ProcessNameFromArg0(platform::Argument0()),
                              platform::CurrentProcessId())};
  }

  FakeTools tools_;
  std::string old_path_;
};

// A clock that moves only when the installer sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  // The returned functions hold a pointer to this object, so it must outlive them; the callers
  // keep it in a local variable for the whole call.
  StopWaitClock Make() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds d) {
              // The pause between two queries is fixed at half a second; the count of 30 in the
              // deadline cases rests on it.
              EXPECT_EQ(d, 500ms);
              now += d;
              ++sleeps;
            }};
  }
};

// At 500 ms a poll, queries run at 0, 0.5 and so on up to 14.5 s. The 30th sleep brings the clock
// to 15 s, and the wait ends without a 31st query. The PowerShell step follows in each case, even
// after the deadline.
TEST_F(InstallerStepsTest, StopWaitPollsUntilTheServiceIsNoLongerRunning) {
  struct Case {
    const char* name;
    std::string busy_output;  // the answer of a service still running or stopping
    int running_answers;      // queries answered so before the last answer
    bool always_running;      // every query answers so
    // A failed query ends the wait whatever it printed: one case answers 60 together with the
    // RUNNING text and still stops polling.
    int last_status;          // exit status of the answer after those
    std::string last_output;  // and its output
    int want_queries;
  } cases[] = {
      {"stopped at once", kRunningOutput, 0, false, 0, kStoppedOutput, 1},
      {"running twice, then stopped", kRunningOutput, 2, false, 0, kStoppedOutput, 3},
      {"query fails", kRunningOutput, 0, false, 60, "", 1},
      {"running, then the query fails", kRunningOutput, 1, false, 60, kRunningOutput, 2},
      {"still running at the 15 s deadline", kRunningOutput, 0, true, 0, "", 30},
      // The service reports STOP_PENDING while its requests drain: the
      // wait goes on, so that the stop of other instances does not cut them.
      {"draining three polls, then stopped", kStopPendingOutput, 3, false, 0, kStoppedOutput, 4},
      {"still draining at the 15 s deadline", kStopPendingOutput, 0, true, 0, "", 30},
  };
  for (const auto& c : cases) {
    FakeTools fresh;  // rules of its own per case
    ::setenv("PATH", fresh.PathValue().c_str(), 1);
    // The final true makes an answer serve a single query, so two running answers cover queries 1
    // and 2, and the third gets the lasting answer set below.
    for (int i = 0; i < c.running_answers; ++i) fresh.Answer(kScQuery, 0, c.busy_output, true);
    if (c.always_running) {
      fresh.Answer(kScQuery, 0, c.busy_output);
    } else {
      fresh.Answer(kScQuery, c.last_status, c.last_output);
    }
    FakeClock clock;
    const std::string out = Stdout([&] { StopServiceProcess(clock.Make()); });

    std::vector<Call> want = {kScStop};
    for (int i = 0; i < c.want_queries; ++i) want.push_back(kScQuery);
    // The other instances are stopped last, after the service has had its time to drain.
    want.push_back(PowerShellCall());
    EXPECT_EQ(fresh.Calls(), want) << c.name;
    EXPECT_EQ(out, "") << c.name;
    // One sleep after every query that found the service running.
    EXPECT_EQ(clock.sleeps, c.always_running ? 30 : c.running_answers) << c.name;
  }
}

// The failed stop is reported and nothing more: the wait and the PowerShell step run as if it had
// worked.
TEST_F(InstallerStepsTest, FailedStopIsPrintedAndTheWaitStillRuns) {
  tools_.Answer(kScStop, 62);
  tools_.Answer(kScQuery, 0, kRunningOutput, true);
  FakeClock clock;
  const std::string out = Stdout([&] { StopServiceProcess(clock.Make()); });
  EXPECT_EQ(out, "Failed to stop service: exit status 62\n");
  EXPECT_EQ(tools_.Calls(), (std::vector<Call>{kScStop, kScQuery, kScQuery, PowerShellCall()}));
}

// Without cmd the stop cannot start, and its error is printed. Without sc the query fails, which
// ends the wait silently, so the PowerShell call is the one call left to record.
TEST_F(InstallerStepsTest, MissingToolsDoNotStopTheSequence) {
  tools_.Remove("cmd");
  tools_.Remove("sc");
  FakeClock clock;
  const std::string out = Stdout([&] { StopServiceProcess(clock.Make()); });
  EXPECT_EQ(out, "Failed to stop service: No such file or directory\n");
  EXPECT_EQ(tools_.Calls(), (std::vector<Call>{PowerShellCall()}));
}

// The marker is matched in its exact letter case, and STOP_PENDING counts as running while
// START_PENDING does not. A nonzero exit status outweighs the output and comes back as the error.
TEST_F(InstallerStepsTest, IsServiceRunningLooksForRunningInStandardOutput) {
  struct Case {
    const char* name;
    int status;
    std::string output;
    bool want_running;
    std::optional<std::string> want_error;
  } cases[] = {
      {"running", 0, kRunningOutput, true, std::nullopt},
      {"stopping", 0, kStopPendingOutput, true, std::nullopt},
      {"stopped", 0, kStoppedOutput, false, std::nullopt},
      {"start pending is not running", 0, "STATE : 2  START_PENDING\r\n", false, std::nullopt},
      {"lower case is not the marker", 0, "STATE : 4 running\r\n", false, std::nullopt},
      {"failed query", 60, kRunningOutput, false, "exit status 60"},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    ::setenv("PATH", fresh.PathValue().c_str(), 1);
    fresh.Answer(kScQuery, c.status, c.output);
    const ServiceRunning r = IsServiceRunning("LedgerRelay");
    EXPECT_EQ(r.running, c.want_running) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
}

// The rule's name contains blanks but stays within one argument, together with its "name=" prefix.
Call Show(const std::string& rule) {
  return {"netsh", "advfirewall", "firewall", "show", "rule", "name=" + rule};
}
Call Delete(const std::string& rule) {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + rule};
}
// The order of the arguments matters, because the recorded calls are compared element by element.
Call Add(const std::string& rule, const std::string& action, const std::string& protocol,
         const std::string& ports) {
  return {"netsh",
          "advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + rule,
          "dir=in",
          "action=" + action,
          "protocol=" + protocol,
          "localport=" + ports};
}

struct Rule {
  std::string name, action, protocol, ports;
};
// The block ranges end at 14998 and begin again at 15000, leaving port 14999 to the allow rules.
// The order is the one in which the calls are expected. Tests below pick entries by index (1, 4
// and 5), so inserting or moving an entry changes what they check.
const Rule kRules[] = {
    {"TORV Block TCP 1-14998", "block", "TCP", "1-14998"},
    {"TORV Block TCP 15000-65535", "block", "TCP", "15000-65535"},
    {"TORV Block UDP 1-14998", "block", "UDP", "1-14998"},
    {"TORV Block UDP 15000-65535", "block", "UDP", "15000-65535"},
    {"TORV Allow TCP 14999", "allow", "TCP", "14999"},
    {"TORV Allow UDP 14999", "allow", "UDP", "14999"},
};

// Imitates netsh's listing of a rule it found; the name in it is what the existence check looks
// for.
std::string ShowOutput(const std::string& rule) {
  return "\r\nRule Name:                            " + rule +
         "\r\n----------------------------------------------------------------------\r\n"
         "Enabled:                              Yes\r\nDirection:                            "
         "In\r\n";
}

TEST_F(InstallerStepsTest, RuleSetOnAFreshMachine) {
  const std::string out = Stdout([] { AddFirewallRuleSet(); });
  std::string want_out;
  std::vector<Call> want_calls;
  for (const auto& r : kRules) {
    want_out += "Added rule: " + r.name + "\n";
    want_calls.push_back(Show(r.name));
    want_calls.push_back(Add(r.name, r.action, r.protocol, r.ports));
  }
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(tools_.Calls(), want_calls);
}

// An existing rule is deleted before it is added, since netsh accepts a second rule of the same
// name and would keep both.
TEST_F(InstallerStepsTest, RuleSetOverAnEarlierInstallation) {
  for (const auto& r : kRules) tools_.Answer(Show(r.name), 0, ShowOutput(r.name));
  const std::string out = Stdout([] { AddFirewallRuleSet(); });
  std::string want_out;
  std::vector<Call> want_calls;
  for (const auto& r : kRules) {
    want_out += "Deleted existing rule: " + r.name + "\nAdded rule: " + r.name + "\n";
    want_calls.push_back(Show(r.name));
    want_calls.push_back(Delete(r.name));
    want_calls.push_back(Add(r.name, r.action, r.protocol, r.ports));
  }
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(tools_.Calls(), want_calls);
}

TEST_F(InstallerStepsTest, OneRuleCases) {
  const Rule& r = kRules[4];
  const Call add = Add(r.name, r.action, r.protocol, r.ports);
  struct Case {
    const char* name;
    std::vector<std::pair<Call, std::pair<int, std::string>>> answers;
    std::string want_out;
    std::vector<Call> want_calls;
  } cases[] = {
      {"deletion fails, add still runs",
       {{Show(r.name), {0, ShowOutput(r.name)}}, {Delete(r.name), {1, "denied"}}},
       "Error deleting rule TORV Allow TCP 14999: exit status 1\nAdded rule: TORV Allow TCP "
       "14999\n",
       {Show(r.name), Delete(r.name), add}},
      {"add fails",
       {{add, {1, ""}}},
       "Error adding rule TORV Allow TCP 14999: exit status 1\n",
       {Show(r.name), add}},
      {"show succeeds without the name",
       {{Show(r.name), {0, "No rules match the specified criteria.\r\n"}}},
       "Added rule: TORV Allow TCP 14999\n",
       {Show(r.name), add}},
      {"show names the rule but fails",
       {{Show(r.name), {1, ShowOutput(r.name)}}},
       "Added rule: TORV Allow TCP 14999\n",
       {Show(r.name), add}},
      {"name in other letter case is absent",
       {{Show(r.name), {0, ShowOutput("torv allow tcp 14999")}}},
       "Added rule: TORV Allow TCP 14999\n",
       {Show(r.name), add}},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    ::setenv("PATH", fresh.PathValue().c_str(), 1);
    // A rule counts as present when the show exits with 0 and its output holds the exact name; the
    // last three cases each break one of these conditions, and the add then runs without a delete.
    for (const auto& [call, answer] : c.answers) fresh.Answer(call, answer.first, answer.second);
    const std::string out = Stdout([&] { AddFirewallRule(r.name, r.action, r.protocol, r.ports); });
    EXPECT_EQ(out, c.want_out) << c.name;
    EXPECT_EQ(fresh.Calls(), c.want_calls) << c.name;
  }
}

// A netsh that cannot be started makes the rule look absent, so no deletion is tried and the add
// reports the error. The port reservation reports twice, once for its removal and once for its
// add.
TEST_F(InstallerStepsTest, NetshMissing) {
  tools_.Remove("netsh");
  const std::string out = Stdout([] {
    // Runs while the output is captured, so a failure message here would also upset the comparison
    // of out.
    EXPECT_FALSE(CheckRuleExists("TORV Allow UDP 14999"));
    AddFirewallRule("TORV Allow UDP 14999", "allow", "UDP", "14999");
    ReserveServicePort();
  });
  EXPECT_EQ(out,
            "Error adding rule TORV Allow UDP 14999: No such file or directory\n"
            "Failed to reserve port 14999\nError: No such file or directory\n"
            "Failed to reserve port 14999\nError: No such file or directory\n");
}

TEST_F(InstallerStepsTest, DeletingTheRuleSet) {
  // None exists: only the show runs, nothing printed.
  std::string out = Stdout([] { DeleteFirewallRuleSet(); });
  EXPECT_EQ(out, "");
  std::vector<Call> want;
  for (const auto& r : kRules) want.push_back(Show(r.name));
  EXPECT_EQ(tools_.Calls(), want);

  // Two exist.
  tools_.ClearCalls();
  tools_.Answer(Show(kRules[1].name), 0, ShowOutput(kRules[1].name));
  tools_.Answer(Show(kRules[5].name), 0, ShowOutput(kRules[5].name));
  out = Stdout([] { DeleteFirewallRuleSet(); });
  EXPECT_EQ(out,
            "Deleted existing rule: TORV Block TCP 15000-65535\n"
            "Deleted existing rule: TORV Allow UDP 14999\n");
  // Each rule is shown once, and a delete directly follows the show that found its rule: six shows
  // and two deletes, eight calls.
  want = {Show(kRules[0].name), Show(kRules[1].name),  Delete(kRules[1].name),
          Show(kRules[2].name), Show(kRules[3].name),  Show(kRules[4].name),
          Show(kRules[5].name), Delete(kRules[5].name)};
  EXPECT_EQ(tools_.Calls(), want);
}

// The old reservation is removed before the new one is added, and the add runs even when the
// removal fails, as it does when there was none to remove.
TEST_F(InstallerStepsTest, PortReservation) {
  const Call remove = {"netsh",
                       "int",
                       "ipv4",
                       "delete",
                       "excludedportrange",
                       "protocol=tcp",
                       "startport=14999",
                       "numberofports=1"};
  const Call add = {"netsh",
                    "int",
                    "ipv4",
                    "add",
                    "excludedportrange",
                    "protocol=tcp",
                    "startport=14999",
                    "numberofports=1"};
  // Both steps report a failure in the same words, so the two single failures give identical
  // output and a double failure prints the text twice.
  const std::string failed = "Failed to reserve port 14999\nError: exit status 1\n";
  struct Case {
    const char* name;
    int remove_status, add_status;
    std::string want_out;
  } cases[] = {
      {"both succeed", 0, 0, ""},
      {"removal fails, add still runs", 1, 0, failed},
      {"add fails", 0, 1, failed},
      {"both fail", 1, 1, failed + failed},
  };
  for (const auto& c : cases) {
    FakeTools fresh;
    ::setenv("PATH", fresh.PathValue().c_str(), 1);
    fresh.Answer(remove, c.remove_status);
    fresh.Answer(add, c.add_status);
    EXPECT_EQ(Stdout([] { ReserveServicePort(); }), c.want_out) << c.name;
    // The output cannot tell which step failed, so the recorded calls prove that both ran, in this
    // order, in each of the four combinations.
    EXPECT_EQ(fresh.Calls(), (std::vector<Call>{remove, add})) << c.name;
  }
}

}  // namespace
}  // namespace lr
