// The request log's files on Windows: %ProgramData%\LedgerRelay\logs, the
// folder and its files readable by SYSTEM and Administrators only.
#include <windows.h>
// These need windows.h first.
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/log_files.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

// Full control for SYSTEM and Administrators, inherited by the folder's
// files, and nothing inherited from ProgramData (P), where every local user
// may read: the lines carry business data.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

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

class WindowsAppendFile final : public AppendFile {
 public:
  explicit WindowsAppendFile(HANDLE h) : h_(h) {}
  HANDLE handle() const { return h_.get(); }
  void set_size(uint64_t size) { size_ = size; }

  bool Append(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h_.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
        size_ += done;
        return false;
      }
      done += written;
    }
    size_ += done;
    return true;
  }

  uint64_t Size() const override { return size_; }

 private:
  win::ScopedHandle h_;
  uint64_t size_ = 0;
};

}  // namespace

std::string RequestLogFolder() {
  PWSTR path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) {
    ::CoTaskMemFree(path);
    return {};
  }
  std::string folder = win::WideToUtf8(path);
  ::CoTaskMemFree(path);
  if (folder.empty()) return {};
  return JoinPath(JoinPath(folder, "LedgerRelay"), "logs");
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  path.append(name);
  return path;
}

std::optional<std::string> CreateProtectedFolder(const std::string& path) {
  const Descriptor sd(kFolderSddl);
  if (sd.get() == nullptr) return win::ErrorText(::GetLastError());
  const std::wstring wide = win::Utf8ToWide(path);
  // The parents, with the security they inherit (ProgramData's own).
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] != L'\\' && wide[i] != L'/') continue;
    const std::wstring parent = wide.substr(0, i);
    if (parent.empty() || parent.back() == L':' || parent.back() == L'\\') continue;
    // A failure here (a drive or share root, a folder that exists) is
    // judged by the last step, which says whether the path can be used.
    ::CreateDirectoryW(parent.c_str(), nullptr);
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  if (::CreateDirectoryW(wide.c_str(), &sa)) return std::nullopt;
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return win::ErrorText(err);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return win::ErrorText(ERROR_DIRECTORY);
  }
  // A folder made earlier, perhaps by hand with ProgramData's ACL: the
  // descriptor replaces its DACL as it is, protection flag included.
  if (!::SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd.get())) {
    return win::ErrorText(::GetLastError());
  }
  return std::nullopt;
}

std::unique_ptr<AppendFile> OpenProtectedAppend(const std::string& path, std::string* error) {
  const Descriptor sd(kFileSddl);
  if (sd.get() == nullptr) {
    *error = win::ErrorText(::GetLastError());
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  const std::wstring wide = win::Utf8ToWide(path);
  // Others may read the file while it is written (Notepad, a tail), and
  // rename or remove it.
  HANDLE h = ::CreateFileW(wide.c_str(),
                           FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = win::ErrorText(::GetLastError());
    return nullptr;
  }
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  auto file = std::make_unique<WindowsAppendFile>(h);
  // An existing file keeps its old descriptor unless it is replaced here.
  // Only SYSTEM and Administrators can reach it through the folder anyway,
  // so a refusal here does not keep the log from being written.
  if (existed) ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.get());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    *error = win::ErrorText(::GetLastError());
    return nullptr;
  }
  file->set_size(static_cast<uint64_t>(size.QuadPart));
  return file;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::MoveFileExW(win::Utf8ToWide(from).c_str(), win::Utf8ToWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFileIfPresent(const std::string& path) {
  if (::DeleteFileW(win::Utf8ToWide(path).c_str())) return true;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool LocalCalendarTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace lr::platform
