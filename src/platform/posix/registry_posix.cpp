// The file-backed registry stand-in; its layout is described in standin.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/standin.h"
#include "platform/registry.h"

namespace lr::platform {
namespace {

struct TypeName {
  uint32_t type;
  std::string_view name;
};
// Searched by name when reading and by number when storing, so a type added here works both ways.
constexpr TypeName kTypeNames[] = {
    {kRegSz, "REG_SZ"},       {kRegExpandSz, "REG_EXPAND_SZ"}, {kRegBinary, "REG_BINARY"},
    {kRegDword, "REG_DWORD"}, {kRegMultiSz, "REG_MULTI_SZ"},   {kRegQword, "REG_QWORD"},
};

// The match is exact and case-sensitive. ReadRegistryValue still returns the bytes of an unknown
// type, but fills neither text nor dword.
uint32_t TypeFromName(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (t.name == name) return t.type;
  }
  return 0;  // REG_NONE
}

// The directory standing for key_path, or nullopt when there is no registry.
std::optional<std::string> KeyDirectory(std::string_view keyPath) {
  const char* root = std::getenv(standin::kRegistryDirEnv);
  // Empty is treated as unset; otherwise keys would be sought from the filesystem root.
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::string dir = root;
  dir.push_back('/');
  for (const char c : keyPath) dir.push_back(c == '\\' ? '/' : c);
  return dir;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Returns 0 or the errno of the failure.
int ReadWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A directory opens read-only without complaint and fails only here, with EISDIR, so
    // ReadRegistryValue reports it as unreadable rather than not found.
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// mkdir -p, new directories owner-only.
bool MakeDirectories(const std::string& path, int* err) {
  // Each prefix that ends before a slash or at the end of the path is made in turn, parents first:
  // "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the empty prefix before a
  // leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = errno;
      return false;
    }
  }
  return true;
}

}  // namespace

RegistryRead ReadRegistryValue(std::string_view keyPath, std::string_view valueName) {
  RegistryRead r;
  const auto dir = KeyDirectory(keyPath);
  if (!dir) {
    r.fault = RegistryRead::Fault::kOpenKey;
    r.error = standin::kNoRegistry;
    r.notFound = true;  // no registry holds no key
    return r;
  }
  struct stat st {};
  const bool found = ::stat(dir->c_str(), &st) == 0;
  // A stat that succeeds on something other than a directory leaves no errno, so ENOTDIR is
  // supplied; found later tells this case from an ENOTDIR that stat itself returned.
  const int statErr = !found ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (statErr != 0) {
    r.fault = RegistryRead::Fault::kOpenKey;
    r.error = ErrnoText(statErr);
    // A file in place of a key above this one: no such key there, as
    // Windows says of a path through keys that do not exist. A file in
    // place of the key itself is a key that cannot be opened.
    r.notFound = !found && (statErr == ENOENT || statErr == ENOTDIR);
    return r;
  }
  std::string content;
  if (const int err = ReadWholeFile(*dir + "/" + std::string(valueName), &content); err != 0) {
    r.fault = RegistryRead::Fault::kReadValue;
    r.error = ErrnoText(err);
    r.notFound = err == ENOENT;
    return r;
  }
  const size_t eol = content.find('\n');
  const std::string typeName = content.substr(0, eol);
  const std::string data = eol == std::string::npos ? std::string() : content.substr(eol + 1);
  r.type = TypeFromName(typeName);
  r.data = data;
  // text stops at the first NUL, while data keeps every stored byte.
  if (r.type == kRegSz || r.type == kRegExpandSz) r.text = data.substr(0, data.find('\0'));
  if (r.type == kRegDword && data.size() == 4) {
    // Little-endian, as Windows stores it.
    uint32_t v = 0;
    // Bytes 01 02 00 00 are taken from the last to the first and give 0x0201, or 513. The cast
    // keeps bytes from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[i]);
    r.dword = v;
  }
  return r;
}

// Replaces each %NAME% that is set in the environment, in one pass; inserted values are not
// scanned again. With only B set, to x, "%A%B%" becomes "%Ax": "%A" is copied, then its closing
// sign opens "%B%".
std::string ExpandEnvironmentReferences(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out.append(value);
      i = close + 1;
    } else {
      // Not set: kept as written; its closing "%" may open the next one.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  // Whatever follows the last handled reference, an unpaired "%" included, is copied as it stands.
  out.append(text.substr(i));
  return out;
}

namespace {

// Writes a value file whole (through a temporary file, so that a reader
// never sees half of it), owner-only.
std::optional<std::string> WriteValueFile(const std::string& dir, std::string_view valueName,
                                          std::string_view typeName, std::string_view data) {
  const std::string file = dir + "/" + std::string(valueName);
  // Same directory as the target, since rename replaces a file atomically only within one
  // filesystem.
  const std::string temp = file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoText(errno);
  std::string content(typeName);
  content.push_back('\n');
  content.append(data);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return ErrnoText(err);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error; it is checked before the rename, so a failed write leaves
  // the old value in place.
  if (::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return ErrnoText(err);
  }
  return std::nullopt;
}

std::string EventSourceKey(std::string_view source) {
  return std::string(kEventSourcesKey) + "\\" + std::string(source);
}

}  // namespace

std::optional<std::string> StoreProtectedRegistryText(std::string_view keyPath,
                                                      std::string_view valueName,
                                                      std::string_view text) {
  const auto dir = KeyDirectory(keyPath);
  if (!dir) return std::string(standin::kNoRegistry);
  int err = 0;
  if (!MakeDirectories(*dir, &err)) return ErrnoText(err);
  // mkdir leaves an existing directory's mode alone, so the key is narrowed here, before the text
  // is written into it.
  if (::chmod(dir->c_str(), 0700) != 0) return ErrnoText(errno);
  return WriteValueFile(*dir, valueName, "REG_SZ", text);
}

std::optional<std::string> StoreProtectedRegistryValue(std::string_view keyPath,
                                                       std::string_view valueName, uint32_t type,
                                                       std::string_view data) {
  std::string_view typeName;
  for (const auto& t : kTypeNames) {
    if (t.type == type) typeName = t.name;
  }
  // Refused before anything is created, so an unknown type leaves no directory behind.
  if (typeName.empty()) return ErrnoText(EINVAL);
  const auto dir = KeyDirectory(keyPath);
  if (!dir) return std::string(standin::kNoRegistry);
  int err = 0;
  if (!MakeDirectories(*dir, &err)) return ErrnoText(err);
  if (::chmod(dir->c_str(), 0700) != 0) return ErrnoText(errno);
  return WriteValueFile(*dir, valueName, typeName, data);
}

std::optional<std::string> RegisterEventLogSource(std::string_view source,
                                                  std::string_view messageFile) {
  const auto dir = KeyDirectory(EventSourceKey(source));
  if (!dir) return std::string(standin::kNoRegistry);
  int err = 0;
  if (!MakeDirectories(*dir, &err)) return ErrnoText(err);
  // The two values are written separately: if the second fails, the first stays, and calling again
  // replaces both.
  if (auto e = WriteValueFile(*dir, "EventMessageFile", "REG_EXPAND_SZ", messageFile)) return e;
  const char types[4] = {7, 0, 0, 0};
  // The length is passed because the zero bytes would otherwise end the view after one byte.
  return WriteValueFile(*dir, "TypesSupported", "REG_DWORD", std::string_view(types, 4));
}

std::optional<std::string> RemoveEventLogSource(std::string_view source) {
  const auto dir = KeyDirectory(EventSourceKey(source));
  if (!dir) return std::string(standin::kNoRegistry);
  DIR* d = ::opendir(dir->c_str());
  // A source that is already gone counts as removed, so the call can be repeated.
  if (d == nullptr) return errno == ENOENT ? std::nullopt : std::optional(ErrnoText(errno));
  // Names are gathered first, so that unlinking does not change the directory while readdir walks
  // it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    // unlink does not remove directories, so a key with subkeys ends here with an error, its
    // values perhaps already gone.
    if (::unlink((*dir + "/" + name).c_str()) != 0) return ErrnoText(errno);
  }
  if (::rmdir(dir->c_str()) != 0) return ErrnoText(errno);
  return std::nullopt;
}

}  // namespace lr::platform
