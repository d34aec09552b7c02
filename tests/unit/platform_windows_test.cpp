// The Windows platform layer against the real Win32 API (run under Wine in
// CI): the registry, the protected key, external programs, the process.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/command_runner.h"
#include "platform/log_files.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace lr::platform {
namespace {

// A key of its own per test under HKLM\SOFTWARE, removed afterwards.
class WindowsRegistryTest : public ::testing::Test {
 protected:
  // Every test gets a key named after itself, so ReadsEachKindOfValue works under
  // SOFTWARE\LedgerRelayTest\ReadsEachKindOfValue and no test sees another's values. Nothing is
  // created here: the key first appears through Create or through the store function under test.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("SOFTWARE\\LedgerRelayTest\\") + info->name();
  }
  // Deletes the key with its values and subkeys. The result is not checked.
  void TearDown() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(path_).c_str()); }

  // Widens byte by byte without decoding UTF-8, so it holds for ASCII only, which the test names
  // and the fixed prefix are.
  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // Opens the key if it is there and creates it otherwise, so repeated calls to Set add values to
  // one key. The caller closes the handle. EXPECT is used because ASSERT needs a function
  // returning void.
  HKEY Create() {
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path_).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }

  // The data goes in exactly as counted by bytes, so a caller storing text decides whether the
  // terminator is included. A failing ASSERT here leaves only this helper, not the test that
  // called it.
  void Set(const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = Create();
    ASSERT_EQ(::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }

  std::string path_;
};

TEST_F(WindowsRegistryTest, ReadsEachKindOfValue) {
  const wchar_t sz[] = L"plain text";
  const wchar_t expand[] = L"%SystemRoot%\\x";
  // The array is six wide characters with its final terminator, so sizeof hands over 12 bytes and
  // the text past the inner NUL really reaches the registry.
  const wchar_t with_nul[] = L"ab\0cd";
  const wchar_t accented[] = L"cl\u00e9 \u2019";
  const DWORD dword = 7;
  Set(L"sz", REG_SZ, sz, sizeof sz);
  Set(L"expand", REG_EXPAND_SZ, expand, sizeof expand);
  Set(L"nul", REG_SZ, with_nul, sizeof with_nul);
  // Three characters are 6 bytes, which leaves the literal's terminator out of the count. The
  // reader may not rely on the writer having counted one.
  Set(L"unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
  Set(L"empty", REG_SZ, L"", sizeof(wchar_t));
  Set(L"accented", REG_SZ, accented, sizeof accented);
  Set(L"dword", REG_DWORD, &dword, sizeof dword);
  std::wstring long_text(3000, L'k');
  // The byte count includes the terminator: (3000 + 1) * 2 = 6002.
  Set(L"long", REG_SZ, long_text.c_str(), static_cast<DWORD>((long_text.size() + 1) * 2));

  using Fault = RegistryRead::Fault;
  // The value column names the registry value to read. For a REG_DWORD the text is expected to
  // stay empty, and for a missing value the type is expected to be 0.
  struct Case {
    const char* name;
    std::string value;
    Fault fault;
    uint32_t type;
    std::string text;
  } cases[] = {
      {"REG_SZ", "sz", Fault::kNone, kRegSz, "plain text"},
      {"REG_EXPAND_SZ not expanded", "expand", Fault::kNone, kRegExpandSz, "%SystemRoot%\\x"},
      {"ends at the first NUL", "nul", Fault::kNone, kRegSz, "ab"},
      {"stored without a NUL", "unterminated", Fault::kNone, kRegSz, "abc"},
      {"empty", "empty", Fault::kNone, kRegSz, ""},
      {"UTF-16 to UTF-8", "accented", Fault::kNone, kRegSz, "cl\xc3\xa9 \xe2\x80\x99"},
      {"REG_DWORD", "dword", Fault::kNone, kRegDword, ""},
      {"longer than the first buffer", "long", Fault::kNone, kRegSz, std::string(3000, 'k')},
      {"missing value", "absent", Fault::kReadValue, 0, ""},
  };
  for (const auto& c : cases) {
    const RegistryRead r = ReadRegistryValue(path_, c.value);
    EXPECT_EQ(r.fault, c.fault) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // A missing key and a missing value are told apart: here the open fails (kOpenKey), while the
  // "absent" case above opens the key and fails on the value (kReadValue).
  const RegistryRead missing = ReadRegistryValue(path_ + "\\Absent", "sz");
  EXPECT_EQ(missing.fault, Fault::kOpenKey);
  EXPECT_FALSE(missing.error.empty());
}

// The DACL of the key: protected, and exactly SYSTEM and Administrators with
// full control, inherited by subkeys.
void ExpectProtectedDacl(const std::string& path) {
  HKEY key = nullptr;
  const std::wstring wide(path.begin(), path.end());
  // READ_CONTROL is the right that reading the owner and DACL needs; no access to the values is
  // asked for.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, READ_CONTROL, &key),
            ERROR_SUCCESS);
  // The DACL pointer will point into the descriptor, so only sd is freed, and only after the last
  // look at an entry.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  // A protected DACL takes no inheritable entries from the parent key. Without the flag, rights
  // granted on SOFTWARE could flow into this key.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A null DACL means full access for everyone, and it has no entry count to read, so this must
  // stop the check before the next line.
  ASSERT_NE(dacl, nullptr);
  // The count and the two flags below work together. Two entries for SYSTEM would pass the count
  // but leave saw_admins false, and a third account beside the two would fail here.
  ASSERT_EQ(dacl->AceCount, 2);

  PSID system = nullptr, admins = nullptr;
  // S-1-5-18 is the Local System account and S-1-5-32-544 the built-in Administrators group. Fixed
  // SIDs avoid account names, which differ with the system's language.
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-544", &admins));
  bool saw_system = false, saw_admins = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    // The type is checked first because the fields read below follow the layout of an
    // access-allowed entry; a deny entry for the same SID must not count as a grant either.
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(KEY_ALL_ACCESS));
    EXPECT_TRUE(ace->Header.AceFlags & CONTAINER_INHERIT_ACE);
    // The SID is stored inside the entry itself, and SidStart is merely its first DWORD, so its
    // address serves as the PSID.
    const PSID sid = &ace->SidStart;
    saw_system |= ::EqualSid(sid, system) != 0;
    saw_admins |= ::EqualSid(sid, admins) != 0;
  }
  EXPECT_TRUE(saw_system);
  EXPECT_TRUE(saw_admins);
  ::LocalFree(system);
  ::LocalFree(admins);
  ::LocalFree(sd);
}

// The key does not exist beforehand, so the store call has to create it as well as protect it. The
// blanks around the text show that it is stored untrimmed.
TEST_F(WindowsRegistryTest, StoresTheKeyInAProtectedNewKey) {
  ASSERT_EQ(StoreProtectedRegistryText(path_, "LEDGER_RELAY_KEY", " two words "), std::nullopt);
  ExpectProtectedDacl(path_);
  const RegistryRead r = ReadRegistryValue(path_, "LEDGER_RELAY_KEY");
  EXPECT_EQ(r.type, kRegSz);
  EXPECT_EQ(r.text, " two words ");
}

TEST_F(WindowsRegistryTest, ReplacesTheDaclOfAnExistingKey) {
  // As the service control manager leaves the service's key: readable by
  // every user.
  HKEY key = Create();
  PSECURITY_DESCRIPTOR open = nullptr;
  // The entries give SYSTEM and Administrators full access (KA) and Users read access (KR). If the
  // store kept this DACL, ExpectProtectedDacl would meet three entries instead of two.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)", SDDL_REVISION_1, &open, nullptr));
  ASSERT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, open), ERROR_SUCCESS);
  ::LocalFree(open);
  const wchar_t old_value[] = L"old";
  ASSERT_EQ(::RegSetValueExW(key, L"LEDGER_RELAY_KEY", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(old_value), sizeof old_value),
            ERROR_SUCCESS);
  ::RegCloseKey(key);

  ASSERT_EQ(StoreProtectedRegistryText(path_, "LEDGER_RELAY_KEY", ""), std::nullopt);
  ExpectProtectedDacl(path_);
  const RegistryRead r = ReadRegistryValue(path_, "LEDGER_RELAY_KEY");
  // A value that could not be read would also give an empty text. The type tells the two apart,
  // and as the old value was a REG_DWORD it also shows that the type was replaced.
  EXPECT_EQ(r.type, kRegSz);
  EXPECT_EQ(r.text, "");
}

// Each round reads a value, deletes the whole key, stores what was read and compares. The type and
// raw data go back as read, so a REG_EXPAND_SZ must keep its %ProgramData% unexpanded.
TEST_F(WindowsRegistryTest, ValuesOfEveryTypeAreWrittenBackAsTheyWere) {
  const wchar_t expand[] = L"%ProgramData%\\LedgerRelay\\tls\\relay.key";
  const DWORD one = 1;
  const wchar_t text[] = L"C:\\tls\\relay.pem";
  Set(L"TLS_KEY_FILE", REG_EXPAND_SZ, expand, sizeof expand);
  Set(L"TLS_ONLY", REG_DWORD, &one, sizeof one);
  Set(L"TLS_CERT_FILE", REG_SZ, text, sizeof text);
  for (const char* name : {"TLS_KEY_FILE", "TLS_ONLY", "TLS_CERT_FILE"}) {
    const RegistryRead before = ReadRegistryValue(path_, name);
    // Without this, two failed reads could compare equal below and the round would pass having
    // shown nothing.
    ASSERT_EQ(before.fault, RegistryRead::Fault::kNone) << name;
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(path_).c_str());
    ASSERT_EQ(StoreProtectedRegistryValue(path_, name, before.type, before.data), std::nullopt)
        << name;
    ExpectProtectedDacl(path_);
    const RegistryRead after = ReadRegistryValue(path_, name);
    EXPECT_EQ(after.type, before.type) << name;
    EXPECT_EQ(after.data, before.data) << name;
    EXPECT_EQ(after.text, before.text) << name;
    EXPECT_EQ(after.dword, before.dword) << name;
    // The next value again into a key deleted meanwhile, as "sc delete" does.
    const RegistryRead next = ReadRegistryValue(path_, "none");
    EXPECT_NE(next.fault, RegistryRead::Fault::kNone);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(path_).c_str());
    // The store brought back only this round's value, so all three are set again. Otherwise the
    // next round would find no value to read.
    Set(L"TLS_KEY_FILE", REG_EXPAND_SZ, expand, sizeof expand);
    Set(L"TLS_ONLY", REG_DWORD, &one, sizeof one);
    Set(L"TLS_CERT_FILE", REG_SZ, text, sizeof text);
  }
}

// A fresh folder below the temporary folder, removed afterwards.
class WindowsLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GetTempPathW returns a path ending in a backslash, which is why the folder name is appended
    // below without a separator.
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::wstring(tmp) + L"lr-log-files-" +
           std::wstring(info->name(), info->name() + std::strlen(info->name()));
    ::CreateDirectoryW(dir_.c_str(), nullptr);
  }
  void TearDown() override {
    // The quotes keep a temporary path with spaces in one piece; /s removes the contents too and
    // /q asks no question.
    std::wstring cmd = L"cmd /c rmdir /s /q \"" + dir_ + L"\"";
    _wsystem(cmd.c_str());
  }
  // Cuts each wide character to one char, so the result names the same folder only while the path
  // is ASCII.
  std::string Narrow(const std::wstring& w) const { return std::string(w.begin(), w.end()); }

  std::wstring dir_;
};

TEST_F(WindowsLogFilesTest, AFolderOwnedByAnotherAccountIsRefused) {
  // Owned by a made-up local user, as a folder that user created would be.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // O: sets the owner. The DACL grants Everyone (WD) full access, inherited by files and folders,
  // so access rights do not stand in the way and the owner is what the checks are expected to
  // name.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:S-1-5-21-1111111111-2222222222-3333333333-1001D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
      nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring theirs = dir_ + L"\\theirs";
  ASSERT_TRUE(::CreateDirectoryW(theirs.c_str(), &sa));
  ::LocalFree(sd);
  // Not every system lets a program give a folder away; then there is
  // nothing to refuse.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  // The owner is read back from the folder itself, since successful creation does not prove that
  // the requested owner was kept.
  ASSERT_EQ(::GetNamedSecurityInfoW(theirs.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    &owner, nullptr, nullptr, nullptr, &got),
            ERROR_SUCCESS);
  LPWSTR owner_text = nullptr;
  ::ConvertSidToStringSidW(owner, &owner_text);
  const std::wstring owner_sid = owner_text;
  ::LocalFree(owner_text);
  ::LocalFree(got);
  if (owner_sid != L"S-1-5-21-1111111111-2222222222-3333333333-1001") {
    GTEST_SKIP() << "the system kept no foreign owner";
  }
  const auto d = CheckServiceFolder(Narrow(theirs));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, Distrust::Kind::kOwner);
  LogFileFault fault;
  // The logs folder below does not exist yet; its parent's owner is enough for the refusal, and
  // the fault must carry the distrust, not just an error text.
  EXPECT_EQ(OpenLogFolder(Narrow(theirs + L"\\logs"), &fault), nullptr);
  EXPECT_TRUE(fault.distrust.has_value()) << fault.error;
  // Securing checks the folder it is about to change, too: one made by
  // another account since the check is refused, not taken over.
  const auto secured = SecureServiceFolder(Narrow(theirs));
  ASSERT_TRUE(secured.has_value());
  ASSERT_TRUE(secured->distrust.has_value()) << secured->error;
  EXPECT_EQ(secured->distrust->kind, Distrust::Kind::kOwner);
}

TEST_F(WindowsLogFilesTest, AFileHeldWithoutDeleteSharingCannotBeRenamed) {
  LogFileFault fault;
  auto folder = OpenLogFolder(Narrow(dir_ + L"\\logs"), &fault);
  ASSERT_NE(folder, nullptr) << fault.error;
  auto file = folder->OpenAppend("requests.log", &fault);
  ASSERT_NE(file, nullptr) << fault.error;
  ASSERT_TRUE(file->Append("line\r\n"));
  // As a backup agent or Get-Content -Wait holds it.
  HANDLE held =
      ::CreateFileW((dir_ + L"\\logs\\requests.log").c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Renaming needs delete access, which a handle opened without FILE_SHARE_DELETE blocks. It does
  // share writing, so the append after the failed rename must still reach the file.
  EXPECT_EQ(folder->Rename("requests.log", "requests.0.log"), RenameOutcome::kFailed);
  EXPECT_TRUE(file->Append("still written\r\n"));
  ::CloseHandle(held);
  // Both the outside handle and the test's own are closed before the second try, which succeeds.
  // The third finds the source gone and must report kNoSource, not a failure.
  file.reset();
  EXPECT_EQ(folder->Rename("requests.log", "requests.0.log"), RenameOutcome::kDone);
  EXPECT_EQ(folder->Rename("requests.log", "requests.0.log"), RenameOutcome::kNoSource);
  EXPECT_TRUE(folder->Exists("requests.0.log"));
}

// The status 1060 does not fit in a byte; cut to eight bits it would read 36. In the stderr cases
// cmd echoes the blank before 1>&2 as well, hence "err " with a trailing space.
TEST(WindowsRunProgramTest, OutcomesAndOutputModes) {
  struct Case {
    const char* name;
    std::string command;
    ProgramOutput mode;
    std::optional<std::string> want_error;
    std::string want_output;
  } cases[] = {
      {"success", "exit 0", ProgramOutput::kDiscard, std::nullopt, ""},
      {"exit status", "exit 3", ProgramOutput::kDiscard, "exit status 3", ""},
      {"large exit status", "exit 1060", ProgramOutput::kDiscard, "exit status 1060", ""},
      {"stdout captured", "echo out", ProgramOutput::kStdout, std::nullopt, "out\r\n"},
      {"stderr not captured with stdout", "echo err 1>&2", ProgramOutput::kStdout, std::nullopt,
       ""},
      {"stderr captured together", "echo err 1>&2", ProgramOutput::kCombined, std::nullopt,
       "err \r\n"},
      {"discarded output", "echo out", ProgramOutput::kDiscard, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram("cmd", {"/C", c.command}, c.mode);
    EXPECT_EQ(run.error, c.want_error) << c.name;
    EXPECT_EQ(run.output, c.want_output) << c.name;
  }
}

TEST(WindowsRunProgramTest, ToolMissingFromTheSystemDirectory) {
  const ProgramRun run = RunProgram("lr-no-such-tool", {}, ProgramOutput::kDiscard);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_FALSE(run.error->empty());
  // Searching with rfind from position 0 tests for a prefix only. A program that never started
  // must not be reported as one that ran and returned a status.
  EXPECT_EQ(run.error->rfind("exit status", 0), std::string::npos) << *run.error;
}

TEST(WindowsProcessTest, IdentityOfTheRunningProcess) {
  EXPECT_EQ(CurrentProcessId(), ::GetCurrentProcessId());
  const std::string exe = ExecutablePath();
  ASSERT_GE(exe.size(), 3u);
  // Characters 1 and 2 after a drive letter, as in C:\, show the path is absolute. The name
  // checked next is 14 characters long.
  EXPECT_EQ(exe.substr(1, 2), ":\\") << exe;
  EXPECT_EQ(exe.substr(exe.size() - 14), "unit_tests.exe") << exe;
  const std::string arg0 = Argument0();
  EXPECT_NE(arg0.find("unit_tests"), std::string::npos) << arg0;
}

}  // namespace
}  // namespace lr::platform
