// The Windows command line: how a list of arguments becomes the one string
// CreateProcessW takes, so that the started program's argument parser
// (CommandLineToArgvW, or the C runtime's) gives the same list back.
//
// Portable on purpose: the Windows command runner uses it, and it is tested
// natively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lr::platform {

// One argument: left as it is unless it is empty or holds a blank, a tab or
// a double quote; then it is enclosed in double quotes, a double quote inside
// is written as \", and backslashes that stand before a double quote or
// before the closing quote are doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The arguments quoted one by one and joined by single blanks.
std::string BuildWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace lr::platform
