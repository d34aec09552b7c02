#include "gateway/spill_file.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace lr {

// The C runtime's tmpfile() makes its file in the root of the current drive,
// where only administrators may create files, so console mode run by anyone
// else could not keep a large reply. The temporary folder (the user's, or the
// system's for the service) takes it instead. The name is never reused and
// the file is created exclusively, so nothing put there beforehand is ever
// opened; _O_TEMPORARY deletes it on close.
std::FILE* OpenSpillFile() {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = L"ledger-relay-" + std::to_wstring(_getpid()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" +
                              std::to_wstring(random()) + L".tmp";
    const int fd = _wopen(
        (dir / name).c_str(),
        _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY | _O_SHORT_LIVED,
        _S_IREAD | _S_IWRITE);
    if (fd != -1) {
      std::FILE* f = _fdopen(fd, "w+b");
      if (f == nullptr) _close(fd);
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace lr
