#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace lr::platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

// The first element of the command line, read the way CommandLineToArgvW
// reads it: up to the closing quote when it starts with one, otherwise up to
// the first blank or tab; backslashes are not special there.
std::string Argument0() {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  const std::wstring_view s(line);
  if (!s.empty() && s.front() == L'"') {
    const size_t close = s.find(L'"', 1);
    return win::WideToUtf8(s.substr(1, close == std::wstring_view::npos ? s.npos : close - 1));
  }
  return win::WideToUtf8(s.substr(0, s.find_first_of(L" \t")));
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win::WideToUtf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace lr::platform
