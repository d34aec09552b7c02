#include "platform/windows/win_util.h"
// shellapi.h needs windows.h first
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "platform/console.h"

namespace lr::platform {
namespace {

// Each standard stream's console handle, or null when it is a file or a
// pipe; set once at start.
HANDLE g_console[2] = {nullptr, nullptr};

HANDLE ConsoleOf(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

void WriteStreams(StdStream stream, std::string_view bytes) {
  const int index = stream == StdStream::kOut ? 0 : 1;
  if (const HANDLE console = g_console[index]) {
    // Whole lines come here, so no character is split between two calls.
    const std::wstring text = win::Utf8ToWide(bytes);
    size_t done = 0;
    while (done < text.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 16384));
      if (!::WriteConsoleW(console, text.data() + done, chunk, &written, nullptr) || written == 0) {
        return;
      }
      done += written;
    }
    return;
  }
  std::FILE* f = stream == StdStream::kOut ? stdout : stderr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::WideToUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void SetUpStandardStreams() {
  // Text mode would turn every LF into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  g_console[0] = ConsoleOf(STD_OUTPUT_HANDLE);
  g_console[1] = ConsoleOf(STD_ERROR_HANDLE);
  SetStreamWriter(WriteStreams);
}

void DisableQuickEdit() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  // ENABLE_EXTENDED_FLAGS makes the console take the QuickEdit bit.
  ::SetConsoleMode(in,
                   (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
}

}  // namespace lr::platform
