// The request log's files on Windows: %ProgramData%\LedgerRelay\logs, the
// folder and its files reachable by SYSTEM and Administrators only, and
// every step of their path checked before it is trusted.
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/log_files.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

// Owned by Administrators, full control for SYSTEM and Administrators,
// inherited by the folder's files, and nothing inherited from ProgramData
// (P), where every local user may read and create folders.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// NT SERVICE\TrustedInstaller, which owns the system's own folders.
constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// An owned security descriptor made from SDDL; null when the text is refused.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                                nullptr)) {
      sd_ = nullptr;
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The user of this process's token (SYSTEM for the service, the
// administrator running the installer).
bool IsOwnUser(PSID sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::ScopedHandle owned(token);
  BYTE buf[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid) != 0;
}

bool TrustedOwner(PSID sid) {
  if (sid == nullptr) return false;
  if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(sid, WinLocalSystemSid)) {
    return true;
  }
  PSID ti = nullptr;
  if (::ConvertStringSidToSidW(kTrustedInstallerSid, &ti)) {
    const bool same = ::EqualSid(ti, sid) != 0;
    ::LocalFree(ti);
    if (same) return true;
  }
  return IsOwnUser(sid);
}

// DOMAIN\name of the account, or its SID when it has no name.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::wstring full = domainLen > 0 ? std::wstring(domain) + L"\\" + name : name;
    return win::WideToUtf8(full);
  }
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    std::string s = win::WideToUtf8(text);
    ::LocalFree(text);
    return s;
  }
  return "?";
}

// Opens a file or folder itself, never what a reparse point names.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access, DWORD share) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The owner check of an open handle.
std::optional<Distrust> CheckOwner(HANDLE h, const std::string& path, DWORD* err) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    *err = rc;
    return std::nullopt;
  }
  std::optional<Distrust> d;
  if (!TrustedOwner(owner)) d = Distrust{Distrust::Kind::kOwner, path, AccountName(owner)};
  ::LocalFree(sd);
  return d;
}

std::wstring ProgramDataFolder() {
  PWSTR path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

bool StartsWithFolder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                             static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path[folder.size()] == L'\\' || path[folder.size()] == L'/';
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The ends of the path's steps below its root ("C:\", "\\server\share\").
std::vector<size_t> StepEnds(const std::wstring& path) {
  std::vector<size_t> ends;
  size_t i = 0;
  if (path.size() >= 2 && path[1] == L':') {
    i = 2;
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share: the share is the root.
    int seps = 0;
    for (i = 2; i < path.size() && seps < 2; ++i) {
      if (IsSeparator(path[i])) ++seps;
    }
  }
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    if (i >= path.size()) break;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    ends.push_back(i);
  }
  return ends;
}

// Walks the path's steps: a reparse point anywhere is refused; the owner is
// checked on the steps below ProgramData (or on the last step of a path
// elsewhere). A missing step is made with the protected descriptor when
// create is set; otherwise the walk ends there. *missing is set then.
std::optional<Distrust> WalkPath(const std::wstring& path, bool create, bool* missing, DWORD* err) {
  *missing = false;
  const std::wstring data = ProgramDataFolder();
  const bool belowData = StartsWithFolder(path, data);
  const std::vector<size_t> ends = StepEnds(path);
  const Descriptor sd(kFolderSddl);
  for (size_t n = 0; n < ends.size(); ++n) {
    const std::wstring step = path.substr(0, ends[n]);
    const std::string stepText = win::WideToUtf8(step);
    DWORD attributes = ::GetFileAttributesW(step.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
        *err = e;
        return std::nullopt;
      }
      if (!create) {
        *missing = true;
        return std::nullopt;
      }
      SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
      if (!::CreateDirectoryW(step.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *err = ::GetLastError();
        return std::nullopt;
      }
      attributes = ::GetFileAttributesW(step.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        *err = ::GetLastError();
        return std::nullopt;
      }
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Distrust{Distrust::Kind::kLink, stepText, {}};
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *err = ERROR_DIRECTORY;
      return std::nullopt;
    }
    const bool checkOwner = belowData ? step.size() > data.size() : n + 1 == ends.size();
    if (!checkOwner) continue;
    win::ScopedHandle h(OpenNoFollow(step, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    if (!h.valid()) {
      *err = ::GetLastError();
      return std::nullopt;
    }
    if (auto d = CheckOwner(h.get(), stepText, err)) return d;
    if (*err != 0) return std::nullopt;
  }
  return std::nullopt;
}

// Opens an existing folder itself for changing its descriptor, and checks
// it on the handle, so that what is checked is what is changed.
HANDLE OpenFolderToSecure(const std::wstring& path, DWORD access, std::optional<Distrust>* d,
                          DWORD* err) {
  HANDLE h = OpenNoFollow(path, access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (h == INVALID_HANDLE_VALUE) {
    *err = ::GetLastError();
    return nullptr;
  }
  win::ScopedHandle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    *err = ::GetLastError();
    return nullptr;
  }
  const std::string text = win::WideToUtf8(path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *d = Distrust{Distrust::Kind::kLink, text, {}};
    return nullptr;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = ERROR_DIRECTORY;
    return nullptr;
  }
  if ((*d = CheckOwner(h, text, err)) || *err != 0) return nullptr;
  return owned.Release();
}

class WindowsAppendFile final : public AppendFile {
 public:
  WindowsAppendFile(HANDLE h, uint64_t size) : h_(h), size_(size) {}

  bool Append(std::string_view bytes) override {
    if (cutPending_) {
      if (!CutBack()) return false;
      cutPending_ = false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      // At the end of the file, as an append-only handle would write.
      OVERLAPPED atEnd{};
      atEnd.Offset = 0xFFFFFFFF;
      atEnd.OffsetHigh = 0xFFFFFFFF;
      DWORD written = 0;
      if (!::WriteFile(h_.get(), bytes.data() + done, chunk, &written, &atEnd) || written == 0) {
        cutPending_ = !CutBack();
        return false;
      }
      done += written;
    }
    size_ += done;
    return true;
  }

  uint64_t Size() const override { return size_; }

 private:
  bool CutBack() {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size_);
    return ::SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &eof, sizeof eof) != 0;
  }

  win::ScopedHandle h_;
  uint64_t size_ = 0;
  bool cutPending_ = false;
};

class WindowsLogFolder final : public LogFolder {
 public:
  WindowsLogFolder(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  std::unique_ptr<AppendFile> OpenAppend(std::string_view name, LogFileFault* fault) override {
    const std::string path = PathOf(name);
    const Descriptor sd(kFileSddl);
    if (sd.get() == nullptr) {
      fault->error = win::ErrorText(::GetLastError());
      return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
    // Others may read the file while it is written (Notepad, a tail), and
    // rename or remove it. The write access is there for cutting back a
    // line that did not fit.
    HANDLE h = ::CreateFileW(
        win::Utf8ToWide(path).c_str(),
        FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      fault->error = win::ErrorText(::GetLastError());
      return nullptr;
    }
    win::ScopedHandle owned(h);
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
      fault->error = win::ErrorText(::GetLastError());
      return nullptr;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Refuse(fault, {Distrust::Kind::kLink, path, {}});
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks > 1) {
      return Refuse(fault, {Distrust::Kind::kNotPlain, path, {}});
    }
    if (existed) {
      DWORD err = 0;
      if (auto d = CheckOwner(h, path, &err)) return Refuse(fault, std::move(*d));
      // An existing file keeps its old descriptor unless it is replaced
      // here. Only SYSTEM and Administrators can reach it through the
      // folder anyway, so a refusal here does not keep the log from being
      // written.
      ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.get());
    }
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                          static_cast<uint64_t>(info.nFileSizeLow);
    return std::make_unique<WindowsAppendFile>(owned.Release(), size);
  }

  RenameOutcome Rename(std::string_view from, std::string_view to) override {
    if (::MoveFileExW(win::Utf8ToWide(PathOf(from)).c_str(), win::Utf8ToWide(PathOf(to)).c_str(),
                      MOVEFILE_REPLACE_EXISTING)) {
      return RenameOutcome::kDone;
    }
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? RenameOutcome::kNoSource : RenameOutcome::kFailed;
  }

  bool Exists(std::string_view name) override {
    return ::GetFileAttributesW(win::Utf8ToWide(PathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool Remove(std::string_view name) override {
    if (::DeleteFileW(win::Utf8ToWide(PathOf(name)).c_str())) return true;
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }

  std::string PathOf(std::string_view name) const override { return JoinPath(path_, name); }

 private:
  static std::unique_ptr<AppendFile> Refuse(LogFileFault* fault, Distrust d) {
    fault->error = DescribeDistrust(d);
    fault->distrust = std::move(d);
    return nullptr;
  }

  win::ScopedHandle h_;  // held without delete sharing: the folder stays where it is
  std::string path_;
};

}  // namespace

std::string RequestLogFolder() {
  const std::vector<std::string> folders = ServiceDataFolders();
  return folders.empty() ? std::string() : folders[1];
}

std::vector<std::string> ServiceDataFolders() {
  const std::wstring data = ProgramDataFolder();
  if (data.empty()) return {};
  const std::string base = JoinPath(win::WideToUtf8(data), "LedgerRelay");
  return {base, JoinPath(base, "logs"), JoinPath(base, "tls")};
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  path.append(name);
  return path;
}

std::optional<Distrust> CheckServiceFolder(const std::string& path) {
  bool missing = false;
  DWORD err = 0;
  return WalkPath(win::Utf8ToWide(path), false, &missing, &err);
}

std::optional<LogFileFault> SecureServiceFolder(const std::string& path) {
  auto failed = [](DWORD err) { return LogFileFault{win::ErrorText(err), std::nullopt}; };
  const std::wstring wide = win::Utf8ToWide(path);
  const Descriptor sd(kFolderSddl);
  if (sd.get() == nullptr) return failed(::GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  // Made here, it is born with its owner and DACL: nobody else ever held it.
  if (::CreateDirectoryW(wide.c_str(), &sa)) return std::nullopt;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return failed(::GetLastError());
  // It was there, perhaps made by a standard user since the check: what is
  // checked is the handle whose descriptor is changed.
  std::optional<Distrust> d;
  DWORD err = 0;
  win::ScopedHandle h(OpenFolderToSecure(wide, WRITE_DAC | WRITE_OWNER, &d, &err));
  if (d) return LogFileFault{DescribeDistrust(*d), std::move(d)};
  if (!h.valid()) return failed(err);
  // Set as it is, protection flag included (Wine's SetSecurityInfo drops
  // that flag).
  if (!::SetKernelObjectSecurity(h.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 sd.get())) {
    return failed(::GetLastError());
  }
  return std::nullopt;
}

std::unique_ptr<LogFolder> OpenLogFolder(const std::string& path, LogFileFault* fault) {
  const std::wstring wide = win::Utf8ToWide(path);
  bool missing = false;
  DWORD err = 0;
  std::optional<Distrust> d = WalkPath(wide, true, &missing, &err);
  win::ScopedHandle h;
  // No delete sharing: while the log is written, the folder cannot be
  // renamed or replaced by another one of the same name.
  if (!d && err == 0) h.Reset(OpenFolderToSecure(wide, FILE_LIST_DIRECTORY | WRITE_DAC, &d, &err));
  if (d) {
    fault->error = DescribeDistrust(*d);
    fault->distrust = std::move(d);
    return nullptr;
  }
  if (!h.valid()) {
    fault->error = win::ErrorText(err);
    return nullptr;
  }
  // A folder made earlier, perhaps by hand with ProgramData's ACL: its DACL
  // is replaced as it is, protection flag included.
  const Descriptor sd(kFolderSddl);
  if (sd.get() == nullptr ||
      !::SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, sd.get())) {
    fault->error = win::ErrorText(::GetLastError());
    return nullptr;
  }
  return std::make_unique<WindowsLogFolder>(h.Release(), path);
}

bool LocalCalendarTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace lr::platform
