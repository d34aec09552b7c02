/*
 * Converts text between UTF-8 and UTF-16, and fetches system messages and the system directory as
 * trimmed strings. Each conversion calls the system twice, first for the length and then for the
 * text.
 */
#include "platform/windows/win_util.h"

#include <string>

namespace lr::platform::win {

std::wstring Utf8ToWide(std::string_view s) {
  // The system call rejects a length of zero, so empty text is settled here.
  if (s.empty()) return {};
  // With an explicit length, n counts no closing NUL, and NULs inside the text are kept.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  }
  return out;
}

std::string WideToUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // The system allocated buf, so the text is copied before LocalFree.
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  // Codes without a system message still give readable text, such as "Windows error 12345".
  if (text.empty()) return "Windows error " + std::to_string(code);
  return WideToUtf8(text);
}

std::wstring SystemDirectory() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // When the buffer is too small, the result is the size needed, not a length written.
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring dir(buf, n);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

}  // namespace lr::platform::win
