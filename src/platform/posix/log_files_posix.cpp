// The request log's files on POSIX, a test stand-in: the folder named by
// LR_LOG_DIR, made 0700, its files 0600, as the Windows version restricts
// them to SYSTEM and Administrators.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log_files.h"
#include "platform/posix/standin.h"

namespace lr::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixAppendFile() override { ::close(fd_); }

  bool Append(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        size_ += done;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    size_ += done;
    return true;
  }

  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::string RequestLogFolder() {
  const char* dir = std::getenv(standin::kLogDirEnv);
  return dir == nullptr ? std::string() : std::string(dir);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Unlike Windows, an existing folder keeps its mode: the variable may name a
// shared directory that a test must not lock up (the tests run as root).
std::optional<std::string> CreateProtectedFolder(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    const mode_t mode = i == path.size() ? 0700 : 0755;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return ErrnoText(errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoText(ENOTDIR);
  return std::nullopt;
}

// Only a regular file is restricted: a test may point the log at a device
// (/dev/full) through a link, whose mode must stay as it is.
std::unique_ptr<AppendFile> OpenProtectedAppend(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0)) {
    *error = ErrnoText(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(fd, static_cast<uint64_t>(st.st_size));
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFileIfPresent(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool LocalCalendarTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace lr::platform
