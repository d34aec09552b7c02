// The texts the installer derives: the process name of the stop step, its
// PowerShell command, and the arguments that register the service.
#include <gtest/gtest.h>

#include "main/installer_internal.h"
#include "platform/command_line.h"

namespace lr {
namespace {

// The expected names imply their rules on any platform: both slashes and the drive colon separate,
// trailing separators are dropped first, and the last dot alone starts the extension. So
// "relay.main.exe" keeps "relay.main", and ".exe" yields nothing, where std::filesystem's stem()
// would return ".exe".
TEST(ProcessNameTest, BaseNameWithoutExtension) {
  struct Case {
    const char* name;
    std::string arg0, want;
  } cases[] = {
      {"full path, dotted name", "C:\\apps\\relay.main.exe", "relay.main"},
      {"bare name with extension", "ledger-relay.exe", "ledger-relay"},
      {"no dot", "ledger-relay", "ledger-relay"},
      {"dot and extension only", ".exe", ""},
      {"empty path", "", ""},
      {"trailing separators", "C:\\apps\\relay\\\\", "relay"},
      {"forward slashes", "C:/apps/relay.exe", "relay"},
      {"relative", ".\\bin\\relay.exe", "relay"},
      {"drive-relative", "C:relay.exe", "relay"},
      {"UNC path", "\\\\server\\share\\dir\\relay.exe", "relay"},
      {"POSIX path", "/usr/local/bin/ledger-relay", "ledger-relay"},
      {"dot in a directory only", "C:\\v1.2\\relay", "relay"},
      {"apostrophe and blank", "C:\\O'Brien's relay.exe", "O'Brien's relay"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameFromArg0(c.arg0), c.want) << c.name;
}

// PowerShell accepts the typographic single quotation marks as string delimiters too, so each of
// them must be doubled like the apostrophe, or the name would end early. A double quote has no
// meaning inside a single-quoted string.
TEST(StopOthersCommandTest, QuotesTheNameForPowerShellAndExcludesOwnPid) {
  struct Case {
    const char* name;
    std::string process, want_name;
    // Unsigned on purpose of the last case: 4294967295 formatted as a signed 32-bit number would
    // read -1, and the process would not exclude itself.
    uint32_t pid;
  } cases[] = {
      {"plain", "ledger-relay", "ledger-relay", 4242},
      {"apostrophe doubled", "O'Brien's", "O''Brien''s", 1},
      {"left single quotation mark", "a\u2018b", "a\u2018\u2018b", 7},
      {"right single quotation mark", "a\u2019b", "a\u2019\u2019b", 7},
      {"low-9 quotation mark", "a\u201ab", "a\u201a\u201ab", 7},
      {"reversed-9 quotation mark", "a\u201bb", "a\u201b\u201bb", 7},
      {"double quote left alone", "a\"b", "a\"b", 7},
      {"invalid UTF-8 left alone", "a\xe2\x80", "a\xe2\x80", 7},
      {"largest pid", "x", "x", 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StopOthersCommand(c.process, c.pid),
              "Get-Process -Name '" + c.want_name +
                  "' -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne " +
                  std::to_string(c.pid) + " } | Stop-Process -Force -ErrorAction SilentlyContinue")
        << c.name;
  }
}

TEST(CreateArgumentsTest, RegistersTheQuotedPathAsOneArgument) {
  struct Case {
    const char* name;
    std::string path, want_line;
  } cases[] = {
      {"no blanks", "C:\\LR\\ledger-relay.exe",
       "sc create LedgerRelay binPath= \"\\\"C:\\LR\\ledger-relay.exe\\\"\" start= auto obj= "
       "LocalSystem"},
      {"blanks", "C:\\Program Files\\LedgerRelay\\ledger-relay.exe",
       "sc create LedgerRelay binPath= \"\\\"C:\\Program "
       "Files\\LedgerRelay\\ledger-relay.exe\\\"\" "
       "start= auto obj= LocalSystem"},
  };
  for (const auto& c : cases) {
    const auto args = CreateArguments(c.path);
    // The eight are create, the service name, then three pairs of option and value; sc wants the
    // value as an argument of its own after "binPath=".
    ASSERT_EQ(args.size(), 8u) << c.name;
    // These quotes belong to the stored value, so that a path with blanks is later read as one
    // program.
    EXPECT_EQ(args[3], "\"" + c.path + "\"") << c.name;
    std::vector<std::string> line = {"sc"};
    line.insert(line.end(), args.begin(), args.end());
    // Joining the arguments adds a second level of quoting, in which the inner quotes become \".
    EXPECT_EQ(platform::BuildWindowsCommandLine(line), c.want_line) << c.name;
  }
}

}  // namespace
}  // namespace lr
