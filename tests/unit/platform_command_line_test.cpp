/*
 * Tests for turning a list of arguments into one Windows command line. The first two compare exact
 * text, for one argument and for a joined list. The last sends a joined line through a small
 * parser defined here and expects the starting list back. The tables thus pin how the text looks,
 * and the round trip pins what it means.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace lr::platform {
namespace {

// In this table quotes appear just where the argument is empty or holds a blank, a tab or a quote.
// Shell characters such as & and % do not cause quoting.
TEST(WindowsCommandLineTest, QuotesEachArgumentByTheConvention) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain word", "query", "query"},
      {"empty", "", "\"\""},
      {"blank", "a b", "\"a b\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"only a blank", " ", "\" \""},
      {"quote alone", "a\"b", "\"a\\\"b\""},
      {"quote at the ends", "\"x\"", "\"\\\"x\\\"\""},
      {"backslashes without quote or blank stay", "C:\\dir\\", "C:\\dir\\"},
      {"backslashes inside stay single", "C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"backslash before a quote doubled", "a\\\"b", "\"a\\\\\\\"b\""},
      {"two backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"trailing backslash before closing quote", "C:\\a b\\", "\"C:\\a b\\\\\""},
      {"two trailing backslashes", "a b\\\\", "\"a b\\\\\\\\\""},
      {"rule name", "name=TORV Block TCP 1-14998", "\"name=TORV Block TCP 1-14998\""},
      {"quoted path", "\"C:\\Program Files\\LedgerRelay\\ledger-relay.exe\"",
       "\"\\\"C:\\Program Files\\LedgerRelay\\ledger-relay.exe\\\"\""},
      {"other characters untouched", "a&b|c^%PATH%", "a&b|c^%PATH%"},
      {"non-ASCII", "cl\xc3\xa9 \xe2\x80\x99", "\"cl\xc3\xa9 \xe2\x80\x99\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.name;
}

TEST(WindowsCommandLineTest, JoinsArgumentsWithSingleBlanks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"one empty", {""}, "\"\""},
      {"empty in the middle", {"reg", "", "/f"}, "reg \"\" /f"},
      {"cmd with a command line",
       {"C:\\Windows\\system32\\cmd.exe", "/C", "sc stop LedgerRelay"},
       "C:\\Windows\\system32\\cmd.exe /C \"sc stop LedgerRelay\""},
      {"netsh with a rule name",
       {"netsh", "advfirewall", "firewall", "show", "rule", "name=TORV Allow TCP 14999"},
       "netsh advfirewall firewall show rule \"name=TORV Allow TCP 14999\""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildWindowsCommandLine(c.args), c.want) << c.name;
}

// CommandLineToArgvW's reading of an argument, for the round trip below:
// 2n backslashes before a quote give n and the quote toggles quoting; 2n+1
// give n and a literal quote; other backslashes are literal.
std::vector<std::string> ParseLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Without this check, blanks at the end of the line would yield one more, empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // A quote enters this loop too, so "" toggles quoting twice, adds no character and still
    // counts as an argument.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
          arg.push_back(line[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLineTest, ParsesBackToTheSameArguments) {
  const std::vector<std::string> args = {
      "x", "", "a b", "\"", "\\", "\\\\\"", "a\\", "a b\\", "a\\\\b c", "\"a\" \"b\"", "\t",
  };
  EXPECT_EQ(ParseLikeWindows(BuildWindowsCommandLine(args)), args);
}

}  // namespace
}  // namespace lr::platform
