// The POSIX platform layer: external programs through PATH, and the
// file-backed registry stand-in.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_tools_posix.h"
#include "platform/command_runner.h"
#include "platform/posix/standin.h"
#include "platform/registry.h"

namespace lr::platform {
namespace {

using test::FakeRegistry;
using test::FakeTools;

TEST(PosixRunProgramTest, ThreeOutputModes) {
  // One line goes to each stream and the exit status is not zero, so a single script shows both
  // which streams are captured and that the status is reported in each mode.
  const std::vector<std::string> script = {"-c", "echo out; echo err >&2; exit 3"};
  struct Case {
    const char* name;
    ProgramOutput mode;
    std::string want_output;
  } cases[] = {
      {"discard", ProgramOutput::kDiscard, ""},
      {"stdout only", ProgramOutput::kStdout, "out\n"},
      {"stdout and stderr together", ProgramOutput::kCombined, "out\nerr\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("sh", script, c.mode);
    EXPECT_EQ(run.output, c.want_output) << c.name;
    EXPECT_EQ(run.error, "exit status 3") << c.name;
  }
}

TEST(PosixRunProgramTest, OutcomeOfARun) {
  struct Case {
    const char* name;
    std::string script;
    // nullopt means success; a failed run carries a text instead, with different wording for an
    // exit status and for a signal.
    std::optional<std::string> want_error;
    std::string want_output;
  } cases[] = {
      {"exit 0 is success", "echo fine", std::nullopt, "fine\n"},
      {"standard input is the null device", "cat; echo eof", std::nullopt, "eof\n"},
      {"exit status in decimal", "exit 255", "exit status 255", ""},
      {"killed", "kill -9 $$", "signal: Killed", ""},
  };
  // In the null device case cat must meet the end of input at once; with an inherited standard
  // input it could wait. In the killed case the shell sends signal 9 to itself.
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("sh", {"-c", c.script}, ProgramOutput::kStdout);
    EXPECT_EQ(run.error, c.want_error) << c.name;
    EXPECT_EQ(run.output, c.want_output) << c.name;
  }
}

TEST(PosixRunProgramTest, FindsTheToolThroughPathAndPassesArgumentsAsTheyAre) {
  FakeTools tools;
  // The value is copied into a string because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", tools.PathValue().c_str(), 1);
  const ProgramRun run =
      RunProgram("netsh", {"name=TORV Allow TCP 14999", "", "a\"b\\"}, ProgramOutput::kDiscard);
  // This run also happens before PATH is restored, and nothing is checked until afterwards, so a
  // failed check cannot leave the changed PATH to later tests.
  const ProgramRun missing = RunProgram("lr-no-such-tool", {}, ProgramOutput::kDiscard);
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(run.error, std::nullopt);
  ASSERT_EQ(tools.Calls().size(), 1u);
  // A recorded call is the program name followed by its arguments. The empty argument, the quote
  // and the final backslash arrive unchanged, with no Windows quoting added.
  EXPECT_EQ(tools.Calls()[0], (test::Call{"netsh", "name=TORV Allow TCP 14999", "", "a\"b\\"}));
  EXPECT_EQ(missing.error, "No such file or directory");
}

class RegistryStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(standin::kRegistryDirEnv, registry_.dir().c_str(), 1); }
  void TearDown() override { ::unsetenv(standin::kRegistryDirEnv); }

  const std::string key_ = "SYSTEM\\CurrentControlSet\\Services\\Demo";
  FakeRegistry registry_;
};

TEST_F(RegistryStandInTest, ReadsEachKindOfValue) {
  registry_.SetValue(key_, "sz", "REG_SZ", "plain text");
  registry_.SetValue(key_, "expand", "REG_EXPAND_SZ", "%SystemRoot%\\x");
  registry_.SetValue(key_, "dword", "REG_DWORD", "\x01\x00\x00\x00");
  // The explicit length keeps the NUL and the two characters after it; a plain literal would end
  // at "ab" and the case would prove nothing.
  registry_.SetValue(key_, "nul", "REG_SZ", std::string("ab\0cd", 5));
  registry_.SetValue(key_, "empty", "REG_SZ", "");
  registry_.SetValue(key_, "multiline", "REG_SZ", "line1\nline2");
  using Fault = RegistryRead::Fault;
  struct Case {
    const char* name;
    std::string key, value;
    Fault fault;
    uint32_t type;
    std::string text;
  } cases[] = {
      {"REG_SZ", key_, "sz", Fault::kNone, kRegSz, "plain text"},
      {"REG_EXPAND_SZ as stored", key_, "expand", Fault::kNone, kRegExpandSz, "%SystemRoot%\\x"},
      {"REG_DWORD has no text", key_, "dword", Fault::kNone, kRegDword, ""},
      {"text ends at NUL", key_, "nul", Fault::kNone, kRegSz, "ab"},
      {"empty text", key_, "empty", Fault::kNone, kRegSz, ""},
      {"line ends kept", key_, "multiline", Fault::kNone, kRegSz, "line1\nline2"},
      {"missing value", key_, "absent", Fault::kReadValue, 0, ""},
      {"missing key", key_ + "\\Nope", "sz", Fault::kOpenKey, 0, ""},
  };
  for (const auto& c : cases) {
    const RegistryRead r = ReadRegistryValue(c.key, c.value);
    EXPECT_EQ(r.fault, c.fault) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    // The error text must be empty exactly when there is no fault, so the two cannot disagree.
    EXPECT_EQ(r.error.empty(), c.fault == Fault::kNone) << c.name << ": " << r.error;
  }
}

TEST_F(RegistryStandInTest, NoRegistryDirectoryFailsToOpen) {
  ::unsetenv(standin::kRegistryDirEnv);
  const RegistryRead r = ReadRegistryValue(key_, "x");
  EXPECT_EQ(r.fault, RegistryRead::Fault::kOpenKey);
  EXPECT_EQ(r.error, standin::kNoRegistry);
  EXPECT_TRUE(r.notFound);  // no registry: no key, not one that refuses
  // Storing fails with the same text as reading; here the returned optional holds the error, and
  // nullopt would mean success.
  EXPECT_EQ(StoreProtectedRegistryText(key_, "x", "y"), std::string(standin::kNoRegistry));
}

TEST_F(RegistryStandInTest, StoredTextIsReadableByTheOwnerOnly) {
  registry_.CreateKey(key_);
  const std::string key_dir = registry_.dir() + "/" + FakeRegistry::KeyDir(key_);
  ::chmod(key_dir.c_str(), 0755);  // as the service manager would leave it
  // The value starts as a REG_DWORD, so the store below has to replace the type as well as the
  // data.
  registry_.SetValue(key_, "v", "REG_DWORD", "\x05");

  ASSERT_EQ(StoreProtectedRegistryText(key_, "v", " key with blanks "), std::nullopt);

  struct stat st;
  ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
  // The key's directory started at 0755, so the store must tighten an existing key and not just
  // set modes on what it creates.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(registry_.ValuePath(key_, "v").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const RegistryRead r = ReadRegistryValue(key_, "v");
  EXPECT_EQ(r.type, kRegSz);
  EXPECT_EQ(r.text, " key with blanks ");
}

TEST_F(RegistryStandInTest, StoreCreatesAMissingKey) {
  // No key is made beforehand. Reading back without a fault and with type kRegSz tells a stored
  // empty text from a missing value, which would give kReadValue and type 0.
  ASSERT_EQ(StoreProtectedRegistryText(key_, "v", ""), std::nullopt);
  const RegistryRead r = ReadRegistryValue(key_, "v");
  EXPECT_EQ(r.fault, RegistryRead::Fault::kNone);
  EXPECT_EQ(r.type, kRegSz);
  EXPECT_EQ(r.text, "");
}

TEST_F(RegistryStandInTest, DwordsAreFourLittleEndianBytes) {
  registry_.SetValue(key_, "one", "REG_DWORD", std::string("\x01\x00\x00\x00", 4));
  // The lowest byte comes first, so 04 03 02 81 reads as 0x81020304. All four bytes differ, which
  // exposes a wrong order, and the top bit is set, which exposes sign trouble.
  registry_.SetValue(key_, "order", "REG_DWORD", std::string("\x04\x03\x02\x81", 4));
  // Data of two or five bytes is no fault: the type is still reported, but dword stays empty
  // instead of holding a padded or cut number.
  registry_.SetValue(key_, "short", "REG_DWORD", std::string("\x01\x00", 2));
  registry_.SetValue(key_, "long", "REG_DWORD", std::string("\x01\x00\x00\x00\x00", 5));
  registry_.SetValue(key_, "text", "REG_SZ", "1");
  struct Case {
    const char* value;
    uint32_t type;
    std::optional<uint32_t> dword;
  } cases[] = {
      {"one", kRegDword, 1u},
      {"order", kRegDword, 0x81020304u},
      {"short", kRegDword, std::nullopt},
      {"long", kRegDword, std::nullopt},
      {"text", kRegSz, std::nullopt},
  };
  for (const auto& c : cases) {
    const RegistryRead r = ReadRegistryValue(key_, c.value);
    EXPECT_EQ(r.fault, RegistryRead::Fault::kNone) << c.value;
    EXPECT_EQ(r.type, c.type) << c.value;
    EXPECT_EQ(r.dword, c.dword) << c.value;
  }
}

TEST_F(RegistryStandInTest, MissingKeysAndValuesAreToldApart) {
  // This also creates the keys above key_, which the read of Services further down relies on.
  registry_.SetValue(key_, "v", "REG_SZ", "x");
  const RegistryRead value = ReadRegistryValue(key_, "absent");
  EXPECT_EQ(value.fault, RegistryRead::Fault::kReadValue);
  EXPECT_TRUE(value.notFound);
  const RegistryRead key = ReadRegistryValue(key_ + "\\Nope", "v");
  EXPECT_EQ(key.fault, RegistryRead::Fault::kOpenKey);
  EXPECT_TRUE(key.notFound);
  // A value that is there but cannot be read is not "missing".
  const RegistryRead dir = ReadRegistryValue("SYSTEM\\CurrentControlSet", "Services");
  // Services is a key, not a value, so something exists under that name but cannot be read as a
  // value: the same fault as for an absent value, with notFound false.
  EXPECT_EQ(dir.fault, RegistryRead::Fault::kReadValue);
  EXPECT_FALSE(dir.notFound);
  const RegistryRead present = ReadRegistryValue(key_, "v");
  EXPECT_FALSE(present.notFound);

  // A file where a key would be: a key that cannot be opened; any key below
  // it simply does not exist.
  std::ofstream(registry_.dir() + "/" + FakeRegistry::KeyDir(key_ + "\\Blocked")) << "x";
  const RegistryRead blocked = ReadRegistryValue(key_ + "\\Blocked", "v");
  // The fault kind matches that of a missing key, so a caller has to look at notFound to tell the
  // two apart.
  EXPECT_EQ(blocked.fault, RegistryRead::Fault::kOpenKey);
  EXPECT_EQ(blocked.error, "Not a directory");
  EXPECT_FALSE(blocked.notFound);
  const RegistryRead below = ReadRegistryValue(key_ + "\\Blocked\\Below", "v");
  EXPECT_EQ(below.fault, RegistryRead::Fault::kOpenKey);
  EXPECT_TRUE(below.notFound);
}

TEST(ExpandEnvironmentReferencesTest, NamesBetweenPercentSigns) {
  ::setenv("LR_TEST_DIR", "C:\\Data", 1);
  ::setenv("LR_TEST_EMPTY", "", 1);
  ::unsetenv("LR_TEST_UNSET");
  // A variable that is set but empty is replaced by nothing, while an unset one keeps its percent
  // signs. The percent sign that closes an unset name can open the next: in
  // %LR_TEST_UNSET%LR_TEST_DIR% the first name stays as text and %LR_TEST_DIR% is still replaced.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%LR_TEST_DIR%\\relay.pem", "C:\\Data\\relay.pem"},
      {"%LR_TEST_DIR%%LR_TEST_DIR%", "C:\\DataC:\\Data"},
      {"a%LR_TEST_EMPTY%b", "ab"},
      {"%LR_TEST_UNSET%\\x", "%LR_TEST_UNSET%\\x"},
      {"%LR_TEST_UNSET%LR_TEST_DIR%", "%LR_TEST_UNSETC:\\Data"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"no references", "no references"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentReferences(c.in), c.out) << c.in;
  ::unsetenv("LR_TEST_DIR");
  ::unsetenv("LR_TEST_EMPTY");
}

}  // namespace
}  // namespace lr::platform
