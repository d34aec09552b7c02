#include "platform/command_line.h"

namespace lr::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
  if (!enclose) return std::string(arg);

  std::string out = "\"";
  size_t backslashes = 0;  // backslashes seen since the last other character
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The pending backslashes are doubled, then one more escapes the quote.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  // Backslashes before the closing quote would otherwise escape it.
  out.append(backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace lr::platform
