// Small helpers shared by the Windows implementations: text conversion, the
// system's error texts, and owned handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace lr::platform::win {

std::wstring Utf8ToWide(std::string_view s);

// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view s);

// The system's message for a Win32 error code, without its line end.
std::string ErrorText(DWORD code);

// The system directory (normally C:\Windows\System32), without a trailing
// backslash; empty if the system cannot tell.
std::wstring SystemDirectory();

// Owns a kernel handle and closes it.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = nullptr) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Owns an open registry key and closes it.
class ScopedKey {
 public:
  ScopedKey() = default;
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* receive() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace lr::platform::win
