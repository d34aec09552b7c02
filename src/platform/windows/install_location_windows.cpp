#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/install_location.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

constexpr wchar_t kFolderName[] = L"LedgerRelay";
constexpr wchar_t kProgramName[] = L"ledger-relay.exe";

std::wstring ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD m = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (m == 0 || m >= n) return path;
  out.resize(m);
  return out;
}

// File names on Windows compare without regard to letter case.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  const std::wstring fa = FullPath(a), fb = FullPath(b);
  return ::CompareStringOrdinal(fa.c_str(), static_cast<int>(fa.size()), fb.c_str(),
                                static_cast<int>(fb.size()), TRUE) == CSTR_EQUAL;
}

bool StartsWith(const std::wstring& s, std::wstring_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::wstring ProgramFilesFolder() {
  PWSTR p = nullptr;
  std::wstring folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &p))) folder = p;
  ::CoTaskMemFree(p);
  return folder;
}

}  // namespace

bool RunsFromNetworkDrive() {
  const std::wstring path = ModulePath();
  // "\\?\UNC\server\share\..." and "\\server\share\..." are network paths;
  // "\\?\C:\..." and "\\.\..." are local.
  if (StartsWith(path, L"\\\\?\\UNC\\")) return true;
  if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) {
    const std::wstring rest = path.substr(4);
    if (rest.size() < 2 || rest[1] != L':') return false;
    const std::wstring root = rest.substr(0, 2) + L"\\";
    return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
  }
  if (StartsWith(path, L"\\\\")) return true;
  if (path.size() < 2 || path[1] != L':') return false;
  const std::wstring root = path.substr(0, 2) + L"\\";
  return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

InstalledProgram InstallProgramCopy() {
  InstalledProgram r;
  const std::wstring base = ProgramFilesFolder();
  if (base.empty()) {
    r.error = win::ErrorText(ERROR_PATH_NOT_FOUND);
    return r;
  }
  const std::wstring folder = base + L"\\" + kFolderName;
  const std::wstring target = folder + L"\\" + kProgramName;
  r.path = win::WideToUtf8(target);
  const std::wstring running = ModulePath();
  if (running.empty()) {
    r.error = win::ErrorText(::GetLastError());
    return r;
  }
  if (SamePath(running, target)) return r;
  // No security attributes: the folder inherits the ACL of Program Files,
  // which lets only administrators and the system change what is in it.
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    r.error = win::ErrorText(::GetLastError());
    return r;
  }
  // The copy takes the folder's inherited ACL too, not the source's.
  if (!::CopyFileW(running.c_str(), target.c_str(), FALSE)) {
    const DWORD err = ::GetLastError();
    r.error = win::ErrorText(err);
    // A program still running or just ended holds its file; access is
    // denied while its deletion is pending.
    r.busy = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
             err == ERROR_USER_MAPPED_FILE || err == ERROR_ACCESS_DENIED;
  }
  return r;
}

}  // namespace lr::platform
