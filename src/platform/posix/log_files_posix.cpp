// The request log's files on POSIX, a test stand-in: the folder named by
// LR_LOG_DIR, made 0700, its files 0600, as the Windows version restricts
// them to SYSTEM and Administrators. Every step of a path is opened with
// O_NOFOLLOW and O_DIRECTORY, and the folder's operations are relative to
// its descriptor, so that no link is ever followed.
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Root may own what the stand-in's tests prepare; any other owner is
// someone else.
bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }
bool OthersMayWrite(mode_t mode) { return (mode & 022) != 0; }

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  bool Append(std::string_view bytes) override {
    if (cutPending_) {
      if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) return false;
      cutPending_ = false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Part of the line may be in the file: cut it off, so that the next
        // line does not continue it.
        if (done > 0 || n < 0) {
          cutPending_ = ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0;
        }
        return false;
      }
      done += static_cast<size_t>(n);
    }
    size_ += done;
    return true;
  }

  uint64_t Size() const override { return size_; }

 private:
  Fd fd_;
  uint64_t size_;
  bool cutPending_ = false;
};

struct Step {
  Fd fd;
  std::optional<Distrust> distrust;
  int err = 0;
};

// Opens name below dir as a folder without following a link.
Step OpenFolderStep(int dir, const std::string& name, const std::string& path, bool create,
                    mode_t mode) {
  Step s;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
      s.err = errno;
      return s;
    }
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    s.fd.reset(fd);
    return s;
  }
  s.err = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    s.distrust = Distrust{Distrust::Kind::kLink, path, {}};
  }
  return s;
}

// Walks path from its start, one folder at a time. Missing folders are made
// when create is set (the last one 0700); otherwise the walk ends at the
// first missing one with ENOENT.
Step WalkFolders(const std::string& path, bool create) {
  Step cur;
  cur.fd.reset(
      ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd.get() < 0) {
    cur.err = errno;
    return cur;
  }
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    if (!name.empty() && name != ".") {
      const bool last = next >= path.size();
      Step s = OpenFolderStep(cur.fd.get(), name, path.substr(0, end), create, last ? 0700 : 0755);
      if (s.fd.get() < 0) return s;
      cur.fd = std::move(s.fd);
    }
    start = next;
  }
  return cur;
}

// The owner and mode checks of an open folder; makes a folder of ours that
// others may write 0700 when fix is set.
std::optional<Distrust> CheckOpenFolder(int fd, const std::string& path, bool fix, int* err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return std::nullopt;
  }
  if (!TrustedOwner(st.st_uid)) {
    return Distrust{Distrust::Kind::kOwner, path, std::to_string(st.st_uid)};
  }
  if (OthersMayWrite(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return Distrust{Distrust::Kind::kOthersWrite, path, {}};
    if (fix && ::fchmod(fd, 0700) != 0) *err = errno;
  }
  return std::nullopt;
}

class PosixLogFolder final : public LogFolder {
 public:
  PosixLogFolder(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::unique_ptr<AppendFile> OpenAppend(std::string_view name, LogFileFault* fault) override {
    const std::string n(name);
    const std::string path = PathOf(name);
    // O_NONBLOCK: a FIFO put in the file's place must not hold the writer.
    Fd fd(::openat(fd_.get(), n.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Refuse(fault, {Distrust::Kind::kLink, path, {}});
        if (!S_ISREG(st.st_mode)) return Refuse(fault, {Distrust::Kind::kNotPlain, path, {}});
      }
      fault->error = ErrnoText(err);
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      fault->error = ErrnoText(errno);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Refuse(fault, {Distrust::Kind::kNotPlain, path, {}});
    }
    if (!TrustedOwner(st.st_uid)) {
      return Refuse(fault, {Distrust::Kind::kOwner, path, std::to_string(st.st_uid)});
    }
    if (::fchmod(fd.get(), 0600) != 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      fault->error = ErrnoText(errno);
      return nullptr;
    }
    return std::make_unique<PosixAppendFile>(fd.release(), static_cast<uint64_t>(st.st_size));
  }

  RenameOutcome Rename(std::string_view from, std::string_view to) override {
    if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) == 0) {
      return RenameOutcome::kDone;
    }
    return errno == ENOENT ? RenameOutcome::kNoSource : RenameOutcome::kFailed;
  }

  bool Exists(std::string_view name) override {
    struct stat st {};
    return ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool Remove(std::string_view name) override {
    return ::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0 || errno == ENOENT;
  }

  std::string PathOf(std::string_view name) const override { return JoinPath(path_, name); }

 private:
  static std::unique_ptr<AppendFile> Refuse(LogFileFault* fault, Distrust d) {
    fault->error = DescribeDistrust(d);
    fault->distrust = std::move(d);
    return nullptr;
  }

  Fd fd_;
  std::string path_;
};

std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string RequestLogFolder() {
  const char* dir = std::getenv(standin::kLogDirEnv);
  return dir == nullptr ? std::string() : std::string(dir);
}

std::vector<std::string> ServiceDataFolders() {
  const std::string logs = RequestLogFolder();
  if (logs.empty()) return {};
  const std::string base = ParentOf(logs);
  return {base, logs, JoinPath(base, "tls")};
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::optional<Distrust> CheckServiceFolder(const std::string& path) {
  Step s = WalkFolders(path, false);
  if (s.distrust) return s.distrust;
  if (s.fd.get() < 0) return std::nullopt;  // missing: made later, or the error shows then
  int err = 0;
  return CheckOpenFolder(s.fd.get(), path, false, &err);
}

std::optional<LogFileFault> SecureServiceFolder(const std::string& path) {
  Step s = WalkFolders(path, true);
  if (s.distrust) return LogFileFault{DescribeDistrust(*s.distrust), std::move(s.distrust)};
  if (s.fd.get() < 0) return LogFileFault{ErrnoText(s.err), std::nullopt};
  int err = 0;
  if (auto d = CheckOpenFolder(s.fd.get(), path, false, &err)) {
    return LogFileFault{DescribeDistrust(*d), std::move(d)};
  }
  if (err != 0) return LogFileFault{ErrnoText(err), std::nullopt};
  if (::fchmod(s.fd.get(), 0700) != 0) return LogFileFault{ErrnoText(errno), std::nullopt};
  return std::nullopt;
}

std::unique_ptr<LogFolder> OpenLogFolder(const std::string& path, LogFileFault* fault) {
  Step s = WalkFolders(path, true);
  if (s.distrust) {
    fault->error = DescribeDistrust(*s.distrust);
    fault->distrust = std::move(s.distrust);
    return nullptr;
  }
  if (s.fd.get() < 0) {
    fault->error = ErrnoText(s.err);
    return nullptr;
  }
  int err = 0;
  if (auto d = CheckOpenFolder(s.fd.get(), path, true, &err)) {
    fault->error = DescribeDistrust(*d);
    fault->distrust = std::move(d);
    return nullptr;
  }
  if (err != 0) {
    fault->error = ErrnoText(err);
    return nullptr;
  }
  return std::make_unique<PosixLogFolder>(std::move(s.fd), path);
}

bool LocalCalendarTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace lr::platform
