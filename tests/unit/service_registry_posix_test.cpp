// The service's registry read, against the file-backed registry stand-in.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "fake_tools_posix.h"
#include "main/settings.h"
#include "platform/posix/standin.h"

namespace lr {
namespace {

// The four text cases succeed, the two other types are refused, and the two absences fail at
// different steps: a missing value fails after its key has been opened, a missing key while
// opening it.
TEST(ReadRegistryTextTest, EveryValueCase) {
  // The reads find this registry through the environment variable set next, so that has to happen
  // before the first ReadRegistryText. It is unset at the end so that later tests in the process
  // do not inherit the directory.
  test::FakeRegistry registry;
  ::setenv(platform::standin::kRegistryDirEnv, registry.dir().c_str(), 1);
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\LedgerRelay";
  const std::string other = "SYSTEM\\CurrentControlSet\\Services\\Other";
  // This key exists but holds no values, so looking up "sz" in it fails at the value and not at
  // the key.
  registry.CreateKey(other);
  registry.SetValue(key, "sz", "REG_SZ", "k3y");
  registry.SetValue(key, "blanks", "REG_SZ", "  k3y ");
  registry.SetValue(key, "expand", "REG_EXPAND_SZ", "%USERNAME%-k");
  registry.SetValue(key, "dword", "REG_DWORD", "\x01\x00\x00\x00");
  // These are the same characters as in "sz", which is read without an error. The refusal
  // therefore comes from the type and not from the content.
  registry.SetValue(key, "binary", "REG_BINARY", "k3y");
  registry.SetValue(key, "empty", "REG_SZ", "");
  struct Case {
    const char* name;
    std::string key, value, want_text;
    std::optional<std::string> want_error;
  } cases[] = {
      {"REG_SZ", key, "sz", "k3y", std::nullopt},
      {"blanks kept", key, "blanks", "  k3y ", std::nullopt},
      {"REG_EXPAND_SZ not expanded", key, "expand", "%USERNAME%-k", std::nullopt},
      {"empty value", key, "empty", "", std::nullopt},
      {"REG_DWORD", key, "dword", "", "failed to get registry value: unexpected key value type"},
      {"REG_BINARY", key, "binary", "", "failed to get registry value: unexpected key value type"},
      {"missing value", other, "sz", "", "failed to get registry value: No such file or directory"},
      {"missing key", key + "\\Absent", "sz", "",
       "failed to open registry key: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Text and error are both compared because an empty text alone is ambiguous: the stored empty
    // string and every failure give it, and only the error tells them apart.
    const RegistryText r = ReadRegistryText(c.key, c.value);
    EXPECT_EQ(r.text, c.want_text) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
  ::unsetenv(platform::standin::kRegistryDirEnv);
}

}  // namespace
}  // namespace lr
