// "ledger-relay KEY install" and "ledger-relay uninstall" end to end: the
// real binary against recording stand-ins of sc, reg, cmd, powershell and
// netsh first on PATH, with the file-backed registry stand-in.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/tls_support.h"
#include "main/install_proof.h"
#include "unit/fake_tools_posix.h"

namespace lr::test {
namespace {

// Checks the installer by comparing what a run leaves behind with what it should leave: the
// ordered list of tool calls, standard output, the log on standard error, the exit status and the
// registry files. The constants here are single expected calls; StopCalls and InstallCalls join
// them into whole sequences, which a test adjusts to the answers it scripted. Answers and registry
// values have to be in place before Run, and the calls are compared after Wait, because one
// expected call contains the child's process id. Runs that must be refused are recognised by an
// empty tool log. The last test leaves the installer aside and tries ServiceAnswers against a
// running relay in each listening mode.
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
const Call kScStop = {"cmd", "/C", "sc stop LedgerRelay"};
const Call kScQuery = {"sc", "query", "LedgerRelay"};
const Call kScDelete = {"cmd", "/C", "sc delete LedgerRelay"};
// The restarts wait 15, 30 and 60 seconds, given in milliseconds. The text is compared as one
// argument to cmd, so even a changed blank after "reset=" or "actions=" fails the tests.
const Call kScFailure = {
    "cmd", "/C",
    "sc failure LedgerRelay reset= 0 actions= restart/15000/restart/30000/restart/60000//1000"};
const Call kScStart = {"cmd", "/C", "sc start LedgerRelay"};
const Call kRegDelete = {"reg", "delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LedgerRelay",
                         "/f"};
const Call kPortRemove = {"netsh",
                          "int",
                          "ipv4",
                          "delete",
                          "excludedportrange",
                          "protocol=tcp",
                          "startport=14999",
                          "numberofports=1"};
const Call kPortAdd = {
    "netsh",          "int", "ipv4", "add", "excludedportrange", "protocol=tcp", "startport=14999",
    "numberofports=1"};

struct Rule {
  std::string name, action, protocol, ports;
};
// The block ranges stop at 14998 and resume at 15000, leaving out 14999 alone. That gap matters
// because Windows Firewall lets a block rule win over an allow rule for the same port. The order
// is the order in which the calls and output lines are expected, and the Uninstall test picks
// entries 0 and 4 by index.
const Rule kRules[] = {
    {"TORV Block TCP 1-14998", "block", "TCP", "1-14998"},
    {"TORV Block TCP 15000-65535", "block", "TCP", "15000-65535"},
    {"TORV Block UDP 1-14998", "block", "UDP", "1-14998"},
    {"TORV Block UDP 15000-65535", "block", "UDP", "15000-65535"},
    {"TORV Allow TCP 14999", "allow", "TCP", "14999"},
    {"TORV Allow UDP 14999", "allow", "UDP", "14999"},
};
// The answer to this call decides whether a Delete follows: exit status 0 with a "Rule Name:" line
// counts as an existing rule.
Call Show(const Rule& r) {
  return {"netsh", "advfirewall", "firewall", "show", "rule", "name=" + r.name};
}
// The rule name contains blanks but stays inside one "name=" argument, so it needs no quotes of
// its own.
Call Delete(const Rule& r) {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + r.name};
}
Call Add(const Rule& r) {
  return {"netsh",
          "advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + r.name,
          "dir=in",
          "action=" + r.action,
          "protocol=" + r.protocol,
          "localport=" + r.ports};
}

// The message of each log line (the "YYYY/MM/DD HH:MM:SS " stamp removed).
std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    // The last line may lack its newline; its end is then the end of the text, and start moves
    // past the size, which ends the loop.
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    // The stamp is 10 characters of date, a blank, 8 of time and a blank, 20 in all. A shorter
    // line cannot carry a stamp and is kept whole, so unexpected output still shows up in the
    // comparison.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

// Makes one sh word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty
// string becomes '', which still reaches the program as an argument; the empty key case depends on
// that.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class InstallerE2eTest : public ::testing::Test {
 protected:
  // Runs the program from its own folder by a relative path, as an operator
  // would type it there.
  Child Run(std::vector<std::string> args, std::string registry_dir = "",
            std::vector<std::string> env = {}) {
    const std::filesystem::path exe = std::filesystem::canonical(BuildPath("ledger-relay"));
    std::string command =
        "cd '" + exe.parent_path().string() + "' && exec ./" + exe.filename().string();
    for (const auto& a : args) command += " " + ShellQuote(a);
    env.push_back("PATH=" + tools_.PathValue());
    // An empty registry_dir means the fixture's own registry; a test passes another one to start
    // from a damaged or unwritable state.
    env.push_back("LR_REGISTRY_DIR=" + (registry_dir.empty() ? registry_.dir() : registry_dir));
    // The command uses exec so that the program replaces the shell and keeps its process id.
    // Without it, pid() would be the shell's, and the id expected in the powershell call would not
    // match.
    return Child::Start({"/bin/sh", "-c", command}, env);
  }

  // The expected way to stop an old service: ask it to stop, poll its state, then end leftover
  // processes of the same name. The installer runs under that name too, so the filter must exclude
  // its own process id or it would end itself.
  std::vector<Call> StopCalls(int pid, int queries = 1) const {
    std::vector<Call> calls = {kScStop};
    for (int i = 0; i < queries; ++i) calls.push_back(kScQuery);
    calls.push_back({"powershell", "-NoProfile", "-Command",
                     "Get-Process -Name 'ledger-relay' -ErrorAction SilentlyContinue | "
                     "Where-Object { $_.Id -ne " +
                         std::to_string(pid) +
                         " } | Stop-Process -Force -ErrorAction SilentlyContinue"});
    return calls;
  }

  // The absolute path expected in the registered service and the event source. Run starts the
  // program as ./ledger-relay, so a match shows that the program resolved its own location instead
  // of storing the path it was called by.
  static std::string FullPath() {
    return std::filesystem::canonical(BuildPath("ledger-relay")).string();
  }

  // The full order of an installation in which one status poll is enough. The old service is
  // stopped and deleted before the new one is created, and the firewall rules come after the
  // start. With rules_exist, each rule is deleted between its Show and its Add, so a reinstall
  // does not pile up duplicates.
  std::vector<Call> InstallCalls(int pid, bool rules_exist) const {
    std::vector<Call> calls = StopCalls(pid);
    calls.push_back(kScDelete);
    // The quotes around the path are part of the argument itself, so they are stored with it and a
    // path with blanks still reads as one program.
    calls.push_back({"sc", "create", "LedgerRelay", "binPath=", "\"" + FullPath() + "\"",
                     "start=", "auto", "obj=", "LocalSystem"});
    calls.push_back(kScFailure);
    calls.push_back(kPortRemove);
    calls.push_back(kPortAdd);
    calls.push_back(kScStart);
    for (const auto& r : kRules) {
      calls.push_back(Show(r));
      if (rules_exist) calls.push_back(Delete(r));
      calls.push_back(Add(r));
    }
    return calls;
  }

  static constexpr const char* kEventSource =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\LedgerRelay";

  // The event source's value, type line and data, or "" when it is absent.
  std::string EventSourceValue(const std::string& name) const {
    return ReadFileText(registry_.ValuePath(kEventSource, name));
  }

  std::string StoredKey() const {
    const std::string file = ReadFileText(registry_.ValuePath(kServiceKey, "LEDGER_RELAY_KEY"));
    EXPECT_EQ(file.substr(0, 7), "REG_SZ\n");
    // A value file holds its type, a newline and then the data; "REG_SZ\n" is 7 characters. The
    // expectation above does not end the function, so the size is checked here: substr(7) on a
    // shorter file would throw.
    return file.size() >= 7 ? file.substr(7) : "";
  }

  // GoogleTest builds a new fixture for each test, so scripted answers and stored values do not
  // carry over from one test to another. Loops inside a test share them.
  FakeTools tools_;
  FakeRegistry registry_;
};

TEST_F(InstallerE2eTest, FreshInstallFromTheProgramsOwnFolder) {
  Child c = Run({"s3cret key", "install"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();

  EXPECT_EQ(tools_.Calls(), InstallCalls(c.pid(), false));
  std::string want_out;
  for (const auto& r : kRules) want_out += "Added rule: " + r.name + "\n";
  EXPECT_EQ(c.Stdout(), want_out);
  EXPECT_EQ(LogMessages(c.Stderr()), std::vector<std::string>{"Service installed successfully"});

  // The key is in the service's key, readable by its owner alone, and was
  // never on any tool's command line.
  EXPECT_EQ(StoredKey(), "s3cret key");
  // Searches for a part of the key, so that a key split at its blank or quoted differently would
  // still be found.
  EXPECT_EQ(tools_.Log().find("s3cret"), std::string::npos) << tools_.Log();
  struct stat st;
  ASSERT_EQ(::stat(registry_.ValuePath(kServiceKey, "LEDGER_RELAY_KEY").c_str(), &st), 0);
  // The mask leaves only the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_dir = registry_.dir() + "/" + FakeRegistry::KeyDir(kServiceKey);
  ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The event source names the registered program as its message file and
  // takes errors, warnings and information (7).
  EXPECT_EQ(EventSourceValue("EventMessageFile"), "REG_EXPAND_SZ\n" + FullPath());
  // The length is given because the data contains zero bytes, at which a plain C string would end:
  // 10 characters of type line plus 4 bytes of a little-endian number make 14.
  EXPECT_EQ(EventSourceValue("TypesSupported"), std::string("REG_DWORD\n\x07\0\0\0", 14));
}

// The cases share one registry, so each key also has to replace the one before it. The empty key
// comes second on purpose of that effect: if an empty value were skipped, the two-word key would
// still be there and the comparison would fail.
TEST_F(InstallerE2eTest, KeyIsStoredExactlyAsGiven) {
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"blanks inside and around", "  two words  "},
      {"empty", ""},
      {"quotes and shell characters", "k\"e'y%PATH%&|<>"},
  };
  for (const auto& c : cases) {
    // Drops the calls of the previous case, whose powershell call carries another process id.
    tools_.ClearCalls();
    Child child = Run({c.key, "install"});
    ASSERT_EQ(child.Wait(), 0) << c.name << child.Stderr();
    EXPECT_EQ(StoredKey(), c.key) << c.name;
    // Searching for an empty string succeeds at position 0, so this check would fail for the empty
    // key whatever the log holds.
    if (!c.key.empty()) {
      EXPECT_EQ(tools_.Log().find(c.key), std::string::npos) << c.name;
    }
    EXPECT_EQ(tools_.Calls(), InstallCalls(child.pid(), false)) << c.name;
  }
}

TEST_F(InstallerE2eTest, ReinstallOverAnEarlierInstallation) {
  // The old service still runs for one poll; every rule exists.
  tools_.Answer(kScQuery, 0, "        STATE              : 4  RUNNING\r\n", true);
  for (const auto& r : kRules) tools_.Answer(Show(r), 0, "Rule Name: " + r.name + "\r\n");
  Child c = Run({"k", "install"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();

  std::vector<Call> want = InstallCalls(c.pid(), true);
  // Index 0 is the stop call, so the extra query lands beside the one InstallCalls already lists.
  want.insert(want.begin() + 1, kScQuery);  // the second poll
  EXPECT_EQ(tools_.Calls(), want);
  std::string want_out;
  for (const auto& r : kRules) {
    want_out += "Deleted existing rule: " + r.name + "\nAdded rule: " + r.name + "\n";
  }
  EXPECT_EQ(c.Stdout(), want_out);
}

// Since deleting the service also removes its registry key here, the settings survive only if they
// are read before "sc delete" and written back afterwards. The old relay key is no such setting
// and gives way to the new one.
TEST_F(InstallerE2eTest, ReinstallKeepsTheHttpsSettings) {
  registry_.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "old");
  registry_.SetValue(kServiceKey, "TLS_CERT_FILE", "REG_SZ", "C:\\tls\\relay.pem");
  registry_.SetValue(kServiceKey, "TLS_KEY_FILE", "REG_EXPAND_SZ", "%ProgramData%\\relay.key");
  registry_.SetValue(kServiceKey, "TLS_ONLY", "REG_DWORD", std::string("\x01\0\0\0", 4));
  // "sc delete" takes the service's registry key with it, as on Windows.
  tools_.Answer(kScDelete, 0, "", false,
                "rm -rf " + ShellQuote(registry_.dir() + "/" + FakeRegistry::KeyDir(kServiceKey)));
  Child c = Run({"new", "install"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();

  // The command sequence is the same as without the settings.
  EXPECT_EQ(tools_.Calls(), InstallCalls(c.pid(), false));
  std::string want_out = "HTTPS settings kept: TLS_CERT_FILE, TLS_KEY_FILE, TLS_ONLY.\n";
  for (const auto& r : kRules) want_out += "Added rule: " + r.name + "\n";
  EXPECT_EQ(c.Stdout(), want_out);
  EXPECT_EQ(StoredKey(), "new");
  EXPECT_EQ(ReadFileText(registry_.ValuePath(kServiceKey, "TLS_CERT_FILE")),
            "REG_SZ\nC:\\tls\\relay.pem");
  // Both the type and the unexpanded %ProgramData% must come back. Storing the expanded path as
  // REG_SZ would change the setting even if it named the same file today.
  EXPECT_EQ(ReadFileText(registry_.ValuePath(kServiceKey, "TLS_KEY_FILE")),
            "REG_EXPAND_SZ\n%ProgramData%\\relay.key");
  EXPECT_EQ(ReadFileText(registry_.ValuePath(kServiceKey, "TLS_ONLY")),
            std::string("REG_DWORD\n\x01\0\0\0", 14));
  struct stat st;
  ASSERT_EQ(::stat(registry_.ValuePath(kServiceKey, "TLS_ONLY").c_str(), &st), 0);
  // The value was written anew after the deletion, so this checks that restored settings get the
  // same owner-only mode as the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallerE2eTest, AnUntrustedDataFolderIsRefusedBeforeAnythingChanges) {
  const std::string data = MakeTempDir("program-data");
  std::filesystem::create_directory(data + "/elsewhere");
  // LedgerRelay is the parent of the log folder passed below, so the link sits one level above the
  // folder that the program is told to use.
  std::filesystem::create_directory_symlink(data + "/elsewhere", data + "/LedgerRelay");
  Child c = Run({"k", "install"}, "", {"LR_LOG_DIR=" + data + "/LedgerRelay/logs"});
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  EXPECT_EQ(c.Stdout(), "Refusing to install: " + data +
                            "/LedgerRelay is a link or junction, so the service's files would go "
                            "wherever it points. Remove it (rmdir \"" +
                            data +
                            "/LedgerRelay\" removes the link alone) and run the install again.\n");
  EXPECT_EQ(c.Stderr(), "");
  EXPECT_EQ(tools_.Log(), "");
  // An empty target shows that no logs or tls folder was created through the link before the
  // refusal.
  EXPECT_TRUE(std::filesystem::is_empty(data + "/elsewhere"));
  EXPECT_TRUE(std::filesystem::is_empty(registry_.dir()));
  std::filesystem::remove_all(data);
}

// Every path below dir with each regular file's bytes, in order: what a
// run must leave unchanged.
std::string Snapshot(const std::string& dir) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string entry = e.path().string();
    // A directory adds only its path, a regular file its path and content, so added, removed and
    // altered files all change the result. Permissions are not recorded.
    if (e.is_regular_file()) entry += "=" + ReadFileText(e.path().string());
    entries.push_back(entry);
  }
  // Directory iteration has no guaranteed order; without sorting, two equal trees could give
  // different texts.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
}

// Refused before the service is touched: no tool runs, nothing in the
// registry or the data folders changes, exit status 1.
TEST_F(InstallerE2eTest, WhatWouldBeLostOrExposedStopsTheInstallation) {
  struct Case {
    const char* name;
    // Given the registry stand-in and the stand-in's ProgramData.
    std::function<void(const FakeRegistry&, const std::string&)> prepare;
    std::string want_start;  // how the one line on stdout begins, <d> for ProgramData
    bool folders_made;       // the folders before the one refused are secured
  } cases[] = {
      {"a TLS_ONLY that cannot be read",
       [](const FakeRegistry& r, const std::string&) {
         r.SetValue(kServiceKey, "TLS_CERT_FILE", "REG_SZ", "C:\\tls\\relay.pem");
         r.SetValue(kServiceKey, "TLS_KEY_FILE", "REG_SZ", "C:\\tls\\relay.key");
         // A directory stands where the value's file should be, so the value exists but reading it
         // fails. This differs from an absent TLS_ONLY, which does not stop an installation.
         std::filesystem::create_directories(r.ValuePath(kServiceKey, "TLS_ONLY"));
       },
       "Refusing to install: the HTTPS setting TLS_ONLY under "
       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LedgerRelay cannot be read (Is a "
       "directory)",
       false},
      {"a service key that cannot be opened",
       [](const FakeRegistry& r, const std::string&) {
         r.CreateKey("SYSTEM\\CurrentControlSet\\Services");
         // A regular file takes the place of the key's directory, which makes opening the key fail
         // with "Not a directory" rather than "not found".
         std::ofstream(r.dir() + "/" + FakeRegistry::KeyDir(kServiceKey)) << "x";
       },
       "Refusing to install: the service's registry key "
       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LedgerRelay cannot be read (Not a "
       "directory)",
       false},
      {"a folder that cannot be secured",
       [](const FakeRegistry&, const std::string& data) {
         std::filesystem::create_directories(data + "/LedgerRelay");
         std::ofstream(data + "/LedgerRelay/tls") << "x";
       },
       "Refusing to install: the folder <d>/LedgerRelay/tls could not be made safe for the "
       "service's files (Not a directory).",
       true},
  };
  for (const auto& c : cases) {
    // Hides the fixture's registry with a new one for each case, because the damage one case
    // prepares would otherwise stop the next for the wrong reason.
    FakeRegistry registry;
    const std::string data = MakeTempDir("program-data");
    c.prepare(registry, data);
    // Taken after prepare, so that the comparison covers only what the program itself changes.
    const std::string registry_before = Snapshot(registry.dir());
    tools_.ClearCalls();
    Child child =
        Run({"k", "install"}, registry.dir(), {"LR_LOG_DIR=" + data + "/LedgerRelay/logs"});
    EXPECT_EQ(child.Wait(), 1) << c.name << child.Stderr();
    std::string want = c.want_start;
    // Puts the real temporary path in place of each <d>. The path is known only now, so the table
    // cannot contain it.
    for (size_t at; (at = want.find("<d>")) != std::string::npos;) want.replace(at, 3, data);
    const std::string out = child.Stdout();
    // rfind with position 0 matches only at the very start, which makes this a prefix test. The
    // rest of the line is left open, and the newline count below ensures that nothing follows it.
    EXPECT_EQ(out.rfind(want, 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    EXPECT_EQ(child.Stderr(), "") << c.name;
    EXPECT_EQ(tools_.Log(), "") << c.name;
    EXPECT_EQ(Snapshot(registry.dir()), registry_before) << c.name;
    // A setting is read before any folder is made.
    EXPECT_EQ(std::filesystem::exists(data + "/LedgerRelay"), c.folders_made) << c.name;
    std::filesystem::remove_all(data);
  }
}

TEST_F(InstallerE2eTest, TheDataFoldersAreMadeForTheService) {
  const std::string data = MakeTempDir("program-data");
  Child c = Run({"k", "install"}, "", {"LR_LOG_DIR=" + data + "/LedgerRelay/logs"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(tools_.Calls(), InstallCalls(c.pid(), false));
  for (const char* f : {"/LedgerRelay", "/LedgerRelay/logs", "/LedgerRelay/tls"}) {
    struct stat st;
    // lstat does not follow links, so a link to a directory with the right mode would not pass as
    // a folder made for the service.
    ASSERT_EQ(::lstat((data + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  std::filesystem::remove_all(data);
}

TEST_F(InstallerE2eTest, EveryStepFailsAndTheInstallationGoesOn) {
  const Call create = {"sc",     "create", "LedgerRelay", "binPath=",   "\"" + FullPath() + "\"",
                       "start=", "auto",   "obj=",        "LocalSystem"};
  // Each of these steps fails with status 5, so the expected output has one failure message per
  // step. The later steps must still run, in the usual order.
  for (const Call& call :
       {kScStop, kScDelete, create, kScFailure, kPortRemove, kPortAdd, kScStart}) {
    tools_.Answer(call, 5);
  }
  // A failing query ends the polling at once: the expected list still has a single query.
  tools_.Answer(kScQuery, 5);
  for (const auto& r : kRules) {
    // The output names the rule but the status is 5. InstallCalls is later asked for no deletions,
    // so a failed Show counts as "no such rule" whatever it printed.
    tools_.Answer(Show(r), 5, "Rule Name: " + r.name);
    tools_.Answer(Add(r), 5);
  }
  // A registry that cannot be written: a file where the directory should be.
  Child c = Run({"k", "install"}, "/dev/null");
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();

  // The port message appears twice because removing the reservation and adding it report a failure
  // in the same words.
  std::string want_out =
      "Failed to stop service: exit status 5\n"
      "Failed to delete service: exit status 5\n"
      "Failed to install service: exit status 5\n"
      "Failed to set recovery options: exit status 5\n"
      "Failed to reserve port 14999\nError: exit status 5\n"
      "Failed to reserve port 14999\nError: exit status 5\n"
      "Failed to start service: exit status 5\n";
  for (const auto& r : kRules) want_out += "Error adding rule " + r.name + ": exit status 5\n";
  EXPECT_EQ(c.Stdout(), want_out);
  EXPECT_EQ(LogMessages(c.Stderr()),
            (std::vector<std::string>{"Not a directory",
                                      "Failed to register the event source: Not a directory",
                                      "Service installed successfully"}));
  EXPECT_EQ(tools_.Calls(), InstallCalls(c.pid(), false));
}

TEST_F(InstallerE2eTest, Uninstall) {
  tools_.Answer(Show(kRules[0]), 0, "Rule Name: " + kRules[0].name + "\r\n");
  tools_.Answer(Show(kRules[4]), 0, "Rule Name: " + kRules[4].name + "\r\n");
  // Of the two rules reported as present, the first is deleted and this one fails, which covers
  // both messages. The failure must not keep the last rule from being looked up.
  tools_.Answer(Delete(kRules[4]), 1);
  registry_.SetValue(kEventSource, "EventMessageFile", "REG_EXPAND_SZ", FullPath());
  Child c = Run({"uninstall"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  // The event source goes with the service.
  EXPECT_FALSE(std::filesystem::exists(registry_.dir() + "/" + FakeRegistry::KeyDir(kEventSource)));

  std::vector<Call> want = StopCalls(c.pid());
  want.push_back(kScDelete);
  want.push_back(kRegDelete);
  for (const auto& r : kRules) {
    want.push_back(Show(r));
    // Compares addresses, which works because r is a reference into kRules; a copy would never
    // match. The other four rules are looked up, not found, and passed over without a message.
    if (&r == &kRules[0] || &r == &kRules[4]) want.push_back(Delete(r));
  }
  EXPECT_EQ(tools_.Calls(), want);
  EXPECT_EQ(c.Stdout(),
            "Deleted existing rule: TORV Block TCP 1-14998\n"
            "Error deleting rule TORV Allow TCP 14999: exit status 1\n");
  EXPECT_EQ(LogMessages(c.Stderr()), std::vector<std::string>{"Service uninstalled successfully"});
}

// Status 72 from "sc delete" ends the run there: no registry deletion and no firewall call follow.
// The program still exits with 0, so the failure shows only in the log line.
TEST_F(InstallerE2eTest, UninstallEndsWhenTheServiceCannotBeDeleted) {
  tools_.Answer(kScDelete, 72);
  registry_.SetValue(kEventSource, "EventMessageFile", "REG_EXPAND_SZ", FullPath());
  Child c = Run({"uninstall"});
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  // Nothing else changes, the event source included.
  EXPECT_EQ(EventSourceValue("EventMessageFile"), "REG_EXPAND_SZ\n" + FullPath());

  std::vector<Call> want = StopCalls(c.pid());
  want.push_back(kScDelete);
  EXPECT_EQ(tools_.Calls(), want);
  EXPECT_EQ(c.Stdout(), "");
  EXPECT_EQ(LogMessages(c.Stderr()), std::vector<std::string>{"exit status 72"});
}

// The installer's probe against the relay itself, in each of its modes:
// plain HTTP, HTTPS beside it, and HTTPS only, where a plain probe meets
// the 403 and would report a working service as silent.
TEST(InstallProofE2eTest, TheProbeSpeaksAsTheRelayListens) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool tls, only;
    // What each probe should report. With HTTPS only, the expected values are the reverse of plain
    // HTTP, so a probe that ignored its scheme would fail one of the two cases.
    bool want_http, want_https;
  } cases[] = {
      {"plain HTTP", false, false, true, false},
      {"HTTPS beside plain HTTP", true, false, true, true},
      {"HTTPS only", true, true, false, true},
  };
  for (const auto& c : cases) {
    TempDir registry;
    if (c.tls) WriteTlsValues(registry.path(), Pki().chain, Pki().key, c.only);
    // Declared after the registry folder and therefore destroyed before it, so the relay does not
    // outlive the folder it was started with.
    Child relay = StartRelayWithRegistry(registry.path());
    EXPECT_EQ(ServiceAnswers(14999, "secret", 5s, ProofScheme::kHttp), c.want_http) << c.name;
    EXPECT_EQ(ServiceAnswers(14999, "secret", 5s, ProofScheme::kHttps), c.want_https) << c.name;
    // The wrong key is no answer in either scheme.
    EXPECT_FALSE(
        ServiceAnswers(14999, "wrong", 5s, c.tls ? ProofScheme::kHttps : ProofScheme::kHttp))
        << c.name;
    // All modes use port 14999. The relay has to be gone before the next case starts, or the new
    // one could not bind and the probes might reach the previous mode.
    relay.Signal(SIGKILL);
    relay.Wait();
  }
}

}  // namespace
}  // namespace lr::test
