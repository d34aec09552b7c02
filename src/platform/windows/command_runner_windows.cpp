/*
 * Runs a system tool to its end and collects its output and any failure. The tool's name becomes a
 * full path under the system directory, the arguments join it in one command line, and the child's
 * standard streams are tied to NUL or a pipe. A failed start and a nonzero exit code both come
 * back as text in run.error.
 */
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/command_runner.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

// Where each system tool lives below the system directory. Starting them by
// full path keeps the search order (the executable's own directory and the
// current directory come first) from running a planted copy elevated.
struct SystemTool {
  std::string_view name;
  const wchar_t* relativePath;
};
constexpr SystemTool kSystemTools[] = {
    {"sc", L"sc.exe"},
    {"reg", L"reg.exe"},
    {"cmd", L"cmd.exe"},
    {"netsh", L"netsh.exe"},
    {"powershell", L"WindowsPowerShell\\v1.0\\powershell.exe"},
};

std::wstring ToolPath(const std::wstring& systemDir, std::string_view name) {
  for (const auto& t : kSystemTools) {
    if (t.name == name) return systemDir + L"\\" + t.relativePath;
  }
  // A name outside the table is taken to sit directly in the system directory and gets .exe added,
  // so it must come without extension: whoami becomes whoami.exe there.
  return systemDir + L"\\" + win::Utf8ToWide(name) + L".exe";
}

HANDLE OpenNullDevice(SECURITY_ATTRIBUTES* inheritable) {
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       inheritable, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

ProgramRun RunProgram(std::string_view name, const std::vector<std::string>& args,
                      ProgramOutput mode) {
  ProgramRun run;
  const std::wstring systemDir = win::SystemDirectory();
  if (systemDir.empty()) {
    run.error = win::ErrorText(::GetLastError());
    return run;
  }
  const std::wstring path = ToolPath(systemDir, name);

  std::vector<std::string> argv;
  argv.push_back(win::WideToUtf8(path));
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = win::Utf8ToWide(BuildWindowsCommandLine(argv));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::ScopedHandle nullDevice(OpenNullDevice(&inheritable));
  if (!nullDevice.valid()) {
    run.error = win::ErrorText(::GetLastError());
    return run;
  }
  win::ScopedHandle readEnd, writeEnd;
  if (mode != ProgramOutput::kDiscard) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) {
      run.error = win::ErrorText(::GetLastError());
      return run;
    }
    readEnd.Reset(r);
    writeEnd.Reset(w);
    // Only the child's end is inherited.
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullDevice.get();
  si.hStdOutput = mode == ProgramOutput::kDiscard ? nullDevice.get() : writeEnd.get();
  // Only kCombined puts error text into the pipe; in the other modes it goes to NUL and never
  // reaches run.output.
  si.hStdError = mode == ProgramOutput::kCombined ? writeEnd.get() : nullDevice.get();

  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a mutable buffer. The child starts
  // in the system directory, so relative paths in args resolve there, not against the caller's
  // directory.
  if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, systemDir.c_str(), &si, &pi)) {
    run.error = win::ErrorText(::GetLastError());
    return run;
  }
  win::ScopedHandle process(pi.hProcess);
  win::ScopedHandle thread(pi.hThread);
  // The read below ends when the child's copies of the write end close.
  writeEnd.Reset();
  nullDevice.Reset();

  if (readEnd.valid()) {
    char buf[4096];
    DWORD n = 0;
    // Drained before the wait below: a child that fills the pipe blocks until it is read, so
    // waiting first could hang both.
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      run.output.append(buf, n);
    }
  }

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    run.error = win::ErrorText(::GetLastError());
  } else if (code != 0) {
    // Output read so far is kept beside the error; code 5 gives "exit status 5".
    run.error = "exit status " + std::to_string(code);
  }
  return run;
}

}  // namespace lr::platform
