// The installer's care for the service's files and settings under the
// POSIX stand-ins: the data folders it checks and secures, the HTTPS
// settings it keeps across "sc delete", and the copy it retries.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_tools_posix.h"
#include "main/installer_internal.h"
#include "platform/log_files.h"

namespace lr {
namespace {

namespace fs = std::filesystem;
using test::FakeRegistry;
using test::MakeTempDir;
using test::ReadFileText;
using namespace std::chrono_literals;

// The path starts below the registry root, as FakeRegistry's calls take it here; the refusal texts
// further down print it with the HKLM prefix that the reg command takes.
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";

// Sets an environment variable for the test's length.
class ScopedEnv {
 public:
  // The name pointer is kept, not copied, so it must outlive the object; the tests pass literals.
  // The old value is copied before setenv runs, because setenv may invalidate the string getenv
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again instead of being left empty, since getenv
  // tells the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// GoogleTest allows one capture of standard output at a time, so f must not start another. A
// failing EXPECT inside f prints to the same stream, and its message then lands in the returned
// text.
template <typename F>
std::string Stdout(F f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// lstat looks at a link itself, not at its target. The mask drops the file type bits, so a
// directory with st_mode 040700 yields 0700. If lstat fails, the expectation is recorded and the
// zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each arrangement is built in a fresh folder and handed to FolderRefusal alone;
// SecureServiceFolders does not run here, so anything that appears on disk afterwards would come
// from the check.
TEST(InstallerFoldersTest, UntrustedFoldersAreRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // given the stand-in's ProgramData
    std::string want;                                 // with <d> for that folder
  } cases[] = {
      {"the data folder is a link",
       [](const std::string& d) {
         // The link gets a real directory as its target, so a check that followed links would find
         // an ordinary folder and let it pass.
         fs::create_directory(d + "/elsewhere");
         fs::create_directory_symlink(d + "/elsewhere", d + "/LedgerRelay");
       },
       "Refusing to install: <d>/LedgerRelay is a link or junction, so the service's files would "
       "go wherever it points. Remove it (rmdir \"<d>/LedgerRelay\" removes the link alone) and "
       "run the install again.\n"},
      {"logs is a link",
       [](const std::string& d) {
         // LedgerRelay is a real folder this time, which leaves the link one level down as the
         // reason to refuse.
         fs::create_directories(d + "/LedgerRelay");
         fs::create_directory(d + "/elsewhere");
         fs::create_directory_symlink(d + "/elsewhere", d + "/LedgerRelay/logs");
       },
       "Refusing to install: <d>/LedgerRelay/logs is a link or junction, so the service's files "
       "would go wherever it points. Remove it (rmdir \"<d>/LedgerRelay/logs\" removes the link "
       "alone) and run the install again.\n"},
      {"tls belongs to another account",
       [](const std::string& d) {
         fs::create_directories(d + "/LedgerRelay/tls");
         // Giving a folder away needs root. A failing ASSERT in this lambda leaves the lambda, not
         // the test, so the loop below goes on. The id 4321 appears as a number in the expected
         // text.
         ASSERT_EQ(::chown((d + "/LedgerRelay/tls").c_str(), 4321, 4321), 0);
       },
       "Refusing to install: <d>/LedgerRelay/tls is owned by 4321, not by Administrators or "
       "SYSTEM, so that account could reach the service's files. Delete the folder, or make "
       "Administrators its owner (takeown /a /r /d y /f \"<d>/LedgerRelay/tls\"), and run the "
       "install again.\n"},
  };
  for (const auto& c : cases) {
    // The case is picked by the word "another" in its name, so a renamed or added case that calls
    // chown must keep that word to be skipped for ordinary accounts.
    if (std::string(c.name).find("another") != std::string::npos && ::geteuid() != 0) continue;
    const std::string d = MakeTempDir("program-data");
    c.prepare(d);
    // The variable has to be set before ServiceDataFolders is called, as the expected texts place
    // the data folders under d.
    ScopedEnv logs("LR_LOG_DIR", d + "/LedgerRelay/logs");
    const auto folders = platform::ServiceDataFolders();
    // The three are LedgerRelay itself and, inside it, logs and tls.
    ASSERT_EQ(folders.size(), 3u) << c.name;
    const auto refusal = FolderRefusal(folders);
    std::string want = c.want;
    // Each turn replaces one placeholder and searches again from the start; it ends because the
    // temporary path does not itself contain "<d>". The text for the linked data folder holds two,
    // so it takes two turns.
    for (size_t at; (at = want.find("<d>")) != std::string::npos;) want.replace(at, 3, d);
    // This must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_EQ(*refusal, want) << c.name;
    // Checked, not changed: no folder made behind a link or beside it.
    EXPECT_FALSE(fs::exists(d + "/elsewhere/logs")) << c.name;
    EXPECT_FALSE(fs::exists(d + "/elsewhere/tls")) << c.name;
    // remove_all deletes a symbolic link without following it.
    fs::remove_all(d);
  }
}

TEST(InstallerFoldersTest, TheDataFoldersAreMadeOrRestricted) {
  const std::string d = MakeTempDir("program-data");
  // logs exists, open to all; tls does not exist yet.
  fs::create_directories(d + "/LedgerRelay/logs");
  // The mode is set explicitly because create_directories is subject to the umask: with 022 the
  // folder would come out as 0755.
  ASSERT_EQ(::chmod((d + "/LedgerRelay/logs").c_str(), 0777), 0);
  ScopedEnv logs("LR_LOG_DIR", d + "/LedgerRelay/logs");
  const auto folders = platform::ServiceDataFolders();
  // Wide permissions on a folder of the installer's own account are no reason to refuse; the
  // securing step narrows them.
  EXPECT_FALSE(FolderRefusal(folders).has_value());
  std::optional<std::string> refusal;
  // Nothing may be printed: a refusal travels in the return value, and the caller decides what to
  // do with it.
  EXPECT_EQ(Stdout([&] { refusal = SecureServiceFolders(folders); }), "");
  EXPECT_EQ(refusal, std::nullopt);
  // The existing logs folder goes from 0777 to 0700, and the missing tls folder is created with
  // the same mode.
  for (const char* f : {"/LedgerRelay", "/LedgerRelay/logs", "/LedgerRelay/tls"}) {
    EXPECT_EQ(ModeOf(d + f), 0700u) << f;
  }
  fs::remove_all(d);
}

// What appears between the check and the securing (a standard user may
// create folders in ProgramData at any time), and what the check cannot see
// because it is not a folder, stops the installation at the securing.
TEST(InstallerFoldersTest, WhatTheCheckCouldNotSeeIsRefusedWhenSecuring) {
  struct Case {
    const char* name;
    // True where place calls chown, which an ordinary account may not do.
    bool needs_root;
    bool already_there;                             // present at the check, which does not see it
    std::function<void(const std::string&)> place;  // given the stand-in's ProgramData
    std::string want;                               // with <d> for that folder
  } cases[] = {
      {"another account makes the data folder after the check", true, false,
       [](const std::string& d) {
         // The folder is open to everyone, so securing could create logs in it if it looked at
         // access alone; the owner has to be what stops it.
         fs::create_directory(d + "/LedgerRelay");
         ASSERT_EQ(::chown((d + "/LedgerRelay").c_str(), 4321, 4321), 0);
         ASSERT_EQ(::chmod((d + "/LedgerRelay").c_str(), 0777), 0);
       },
       "Refusing to install: <d>/LedgerRelay is owned by 4321, not by Administrators or SYSTEM, "
       "so that account could reach the service's files. Delete the folder, or make "
       "Administrators its owner (takeown /a /r /d y /f \"<d>/LedgerRelay\"), and run the "
       "install again.\n"},
      {"a link put in its place after the check", false, false,
       [](const std::string& d) {
         fs::create_directory(d + "/elsewhere");
         fs::create_directory_symlink(d + "/elsewhere", d + "/LedgerRelay");
       },
       "Refusing to install: <d>/LedgerRelay is a link or junction, so the service's files would "
       "go wherever it points. Remove it (rmdir \"<d>/LedgerRelay\" removes the link alone) and "
       "run the install again.\n"},
      {"a file where tls would be", false, true,
       [](const std::string& d) {
         // The parent is a proper folder, so the check finds nothing wrong with it. The plain file
         // at tls makes the securing fail with the system's text "Not a directory", which the
         // refusal quotes.
         fs::create_directories(d + "/LedgerRelay");
         std::ofstream(d + "/LedgerRelay/tls") << "x";
       },
       "Refusing to install: the folder <d>/LedgerRelay/tls could not be made safe for the "
       "service's files (Not a directory). Run the install as administrator; if it fails again, "
       "delete whatever is at that path and run the install again.\n"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string d = MakeTempDir("program-data");
    ScopedEnv logs("LR_LOG_DIR", d + "/LedgerRelay/logs");
    // These are paths, worked out before anything exists at them; the same list then goes to the
    // check and to the securing.
    const auto folders = platform::ServiceDataFolders();
    // place runs either before or after the check, and in both cases the check must pass, so that
    // the refusal below can come from the securing step alone.
    if (c.already_there) c.place(d);
    ASSERT_EQ(FolderRefusal(folders), std::nullopt) << c.name;
    if (!c.already_there) c.place(d);

    std::optional<std::string> refusal;
    EXPECT_EQ(Stdout([&] { refusal = SecureServiceFolders(folders); }), "") << c.name;
    std::string want = c.want;
    for (size_t at; (at = want.find("<d>")) != std::string::npos;) want.replace(at, 3, d);
    // An empty optional differs from any string, so a missing refusal fails here without a
    // separate ASSERT.
    EXPECT_EQ(refusal, want) << c.name;
    // Nothing was made inside what someone else holds, nor behind the link.
    EXPECT_FALSE(fs::exists(d + "/elsewhere/logs")) << c.name;
    // The stranger's folder must keep its mode as well: if it had been restricted before its owner
    // was looked at, 0700 would show here, since root may change it.
    if (c.needs_root) {
      EXPECT_FALSE(fs::exists(d + "/LedgerRelay/logs")) << c.name;
      EXPECT_EQ(ModeOf(d + "/LedgerRelay"), 0777u) << c.name;
    }
    fs::remove_all(d);
  }
}

// The sequence is that of a reinstallation: read the settings, lose the whole key, write the
// settings back. The values must therefore live in memory between the two calls.
TEST(InstallerSettingsTest, HttpsSettingsSurviveTheServiceKeysDeletion) {
  struct Value {
    std::string name, type, data;
  };
  struct Case {
    const char* name;
    // The DWORD is built with an explicit length of 4, because a std::string made from the bare
    // literal would end at the first zero byte and hold one byte instead of four.
    std::vector<Value> values;
    std::string want_out;
  } cases[] = {
      {"all three, with their own types",
       {{"TLS_CERT_FILE", "REG_SZ", "C:\\ProgramData\\LedgerRelay\\tls\\relay.pem"},
        {"TLS_KEY_FILE", "REG_EXPAND_SZ", "%ProgramData%\\LedgerRelay\\tls\\relay.key"},
        {"TLS_ONLY", "REG_DWORD", std::string("\x01\0\0\0", 4)}},
       "HTTPS settings kept: TLS_CERT_FILE, TLS_KEY_FILE, TLS_ONLY.\n"},
      {"a value of an unexpected type is kept as it is",
       {{"TLS_ONLY", "REG_SZ", "1"}},
       "HTTPS settings kept: TLS_ONLY.\n"},
      {"none set", {}, ""},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    ScopedEnv env("LR_REGISTRY_DIR", registry.dir());
    // This value is present in each case, so even "none set" reads a key that exists and has
    // content.
    registry.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "old key");
    for (const auto& v : c.values) registry.SetValue(kServiceKey, v.name, v.type, v.data);

    const KeptSettings kept = ReadKeptSettings();
    EXPECT_EQ(kept.refusal, std::nullopt) << c.name;
    // What "sc delete" does to the service's key.
    fs::remove_all(registry.dir() + "/" + FakeRegistry::KeyDir(kServiceKey));
    // The key is gone at this point, so the restoring has to create it again before it can store a
    // value. With no values it prints nothing.
    EXPECT_EQ(Stdout([&] { RestoreKeptSettings(kept.values); }), c.want_out) << c.name;

    for (const auto& v : c.values) {
      const std::string file = registry.ValuePath(kServiceKey, v.name);
      // A value's file holds its type, a newline and the raw data. For the DWORD that is 9 + 1 + 4
      // = 14 bytes, so a type or a zero byte lost on the way would show.
      EXPECT_EQ(ReadFileText(file), v.type + "\n" + v.data) << c.name << " " << v.name;
      EXPECT_EQ(ModeOf(file), 0600u) << c.name << " " << v.name;
    }
    // With no values to restore there need be no key directory, and ModeOf would then fail in
    // lstat.
    if (!c.values.empty()) {
      EXPECT_EQ(ModeOf(registry.dir() + "/" + FakeRegistry::KeyDir(kServiceKey)), 0700u) << c.name;
    }
    // The old key is not among the settings kept: the installation stores
    // the new one.
    EXPECT_FALSE(fs::exists(registry.ValuePath(kServiceKey, "LEDGER_RELAY_KEY"))) << c.name;
  }
}

// A setting that is there but cannot be read would be lost with the key;
// one that is simply not there (no service yet, HTTPS never set) is not.
TEST(InstallerSettingsTest, ASettingThatCannotBeReadRefusesTheInstallation) {
  const std::string key_for_reg = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
  // Builds the refusal for one value. The cause is the system's error text, and the name appears
  // twice: in the sentence and in the reg command the user is told to run.
  auto value_refusal = [&](const std::string& name, const std::string& cause) {
    return "Refusing to install: the HTTPS setting " + name + " under " + key_for_reg +
           " cannot be read (" + cause +
           "), and installing again would drop it. Run the install as administrator; if it "
           "fails again, set the value anew (reg delete \"" +
           key_for_reg + "\" /v " + name + " /f, then reg add) and run the install again.\n";
  };
  struct Case {
    const char* name;
    std::function<void(const FakeRegistry&)> prepare;
    // nullopt means the installation may go on.
    std::optional<std::string> want;
  } cases[] = {
      {"no service key", [](const FakeRegistry&) {}, std::nullopt},
      {"the key without HTTPS settings",
       [](const FakeRegistry& r) { r.SetValue(kServiceKey, "LEDGER_RELAY_KEY", "REG_SZ", "k"); },
       std::nullopt},
      {"a key that cannot be opened",
       [](const FakeRegistry& r) {
         // The parent must exist, or the ofstream below would fail silently and the case would
         // turn into "no service key". With a file in the key's place, the error is "Not a
         // directory" rather than "not found", and that difference decides between refusing and
         // going on.
         r.CreateKey("SYSTEM\\CurrentControlSet\\Services");
         std::ofstream(r.dir() + "/" + FakeRegistry::KeyDir(kServiceKey)) << "not a key";
       },
       "Refusing to install: the service's registry key " + key_for_reg +
           " cannot be read (Not a directory), so its HTTPS settings would be lost. Run the "
           "install as administrator; if it fails again, give Administrators full control of "
           "that key (regedit, Permissions) and run the install again.\n"},
      {"TLS_CERT_FILE cannot be read",
       [](const FakeRegistry& r) {
         // A directory in place of the value's file cannot be read by any account, root included,
         // whereas root would ignore a file mode that forbids reading.
         fs::create_directories(r.ValuePath(kServiceKey, "TLS_CERT_FILE"));
         r.SetValue(kServiceKey, "TLS_KEY_FILE", "REG_SZ", "C:\\tls\\relay.key");
       },
       value_refusal("TLS_CERT_FILE", "Is a directory")},
      {"TLS_ONLY cannot be read, the files can",
       [](const FakeRegistry& r) {
         // The two readable values show that one unreadable setting is enough to refuse, whichever
         // of the three it is.
         r.SetValue(kServiceKey, "TLS_CERT_FILE", "REG_SZ", "C:\\tls\\relay.pem");
         r.SetValue(kServiceKey, "TLS_KEY_FILE", "REG_SZ", "C:\\tls\\relay.key");
         fs::create_directories(r.ValuePath(kServiceKey, "TLS_ONLY"));
       },
       value_refusal("TLS_ONLY", "Is a directory")},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    // Declared after the registry, so the variable is put back before the registry object is
    // destroyed.
    ScopedEnv env("LR_REGISTRY_DIR", registry.dir());
    c.prepare(registry);
    const KeptSettings kept = ReadKeptSettings();
    EXPECT_EQ(kept.refusal, c.want) << c.name;
  }
}

// The limit is five seconds with 250 ms between tries: 5000 / 250 = 20 pauses, hence 21 tries when
// the target stays busy.
TEST(InstallerCopyTest, ABusyTargetIsTriedAgainForAFewSeconds) {
  struct Case {
    const char* name;
    int busy_tries;  // tries that find the target busy before one that works
    bool other_error;
    int want_tries;
    bool want_error;
  } cases[] = {
      {"free at once", 0, false, 1, false},
      {"busy twice", 2, false, 3, false},
      {"busy beyond five seconds", 100, false, 21, true},
      {"another failure is not retried", 0, true, 1, true},
  };
  for (const auto& c : cases) {
    // Time moves only through the sleep function below, so the five seconds cost the test no real
    // time.
    std::chrono::steady_clock::time_point now{};
    int tries = 0;
    const StopWaitClock clock{[&] { return now; },
                              [&](std::chrono::milliseconds d) {
                                EXPECT_EQ(d, 250ms) << c.name;
                                now += d;
                              }};
    // Stands in for the real copy and counts its calls. The last member of the result marks a busy
    // target, the one kind of failure that is worth another try.
    const auto copy = [&]() -> platform::InstalledProgram {
      ++tries;
      if (c.other_error) return {"C:\\target.exe", "Access to the path failed", false};
      // tries is already counted up, so with busy_tries at 2 the calls 1 and 2 report "in use" and
      // call 3 succeeds.
      if (tries <= c.busy_tries) return {"C:\\target.exe", "in use", true};
      return {"C:\\target.exe", std::nullopt, false};
    };
    const InstalledProgram p = InstallProgram(copy, clock);
    EXPECT_EQ(tries, c.want_tries) << c.name;
    EXPECT_EQ(p.error.has_value(), c.want_error) << c.name;
    // The path comes back on failure too.
    EXPECT_EQ(p.path, "C:\\target.exe") << c.name;
  }
}

}  // namespace
}  // namespace lr
