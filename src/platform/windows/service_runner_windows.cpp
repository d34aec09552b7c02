#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/service_runner.h"
#include "platform/texts.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

// The dispatcher calls back into plain functions, so the one service this
// process runs lives here for the time RunService runs.
struct ServiceState {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;                        // guards the two below
  ControlRequests* requests = nullptr;  // set while Execute runs
  ServiceStatus last;                   // the status last reported
};
ServiceState g_service;

void SetStatus(const ServiceStatus& s, DWORD win32Exit, DWORD specificExit) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.state;
  status.dwControlsAccepted = s.accepts;
  status.dwWin32ExitCode = win32Exit;
  status.dwServiceSpecificExitCode = specificExit;
  status.dwCheckPoint = s.checkPoint;
  status.dwWaitHint = s.waitHint;
  ::SetServiceStatus(g_service.statusHandle, &status);
}

class Reports final : public StatusReports {
 public:
  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard<std::mutex> lock(g_service.mu);
      g_service.last = status;
    }
    SetStatus(status, NO_ERROR, 0);
  }
};

// Runs on the dispatcher's thread. Every control is answered with success at
// once; Execute takes them from the queue in the order they came.
// Nothing may unwind into the system's code that called it.
DWORD WINAPI HandleControl(DWORD control, DWORD eventType, LPVOID eventData,
                           LPVOID context) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_service.mu);
    if (g_service.requests != nullptr) {
      ChangeRequest r;
      r.cmd = control;
      r.eventType = eventType;
      r.eventData = reinterpret_cast<uintptr_t>(eventData);
      r.currentStatus = g_service.last;
      r.context = reinterpret_cast<uintptr_t>(context);
      g_service.requests->Put(r);
    }
  } catch (...) {
    // The control is lost; it is answered all the same, and the manager
    // may send it again.
  }
  return NO_ERROR;
}

void RunServiceMain(DWORD argc, LPWSTR* argv) {
  g_service.handler->Begin();
  g_service.statusHandle =
      ::RegisterServiceCtrlHandlerExW(g_service.name.c_str(), HandleControl, nullptr);
  if (g_service.statusHandle == nullptr) {
    FatalLine(std::string(texts::kRegisterHandlerFailed) + win::ErrorText(::GetLastError()));
  }

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::WideToUtf8(argv[i]));

  ControlRequests requests;
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    g_service.requests = &requests;
  }
  Reports reports;
  const ExecuteResult result = g_service.handler->Execute(args, requests, reports);
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    g_service.requests = nullptr;
  }

  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  if (result.serviceSpecific) {
    SetStatus(stopped, ERROR_SERVICE_SPECIFIC_ERROR, result.exitCode);
  } else {
    SetStatus(stopped, result.exitCode, 0);
  }
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) noexcept {
  try {
    RunServiceMain(argc, argv);
  } catch (const std::exception& e) {
    FatalLine(e.what());
  } catch (...) {
    FatalLine(texts::kUnknownServiceFault);
  }
}

// Owns a service control manager handle.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

}  // namespace

bool CanQueryServices() { return true; }

ServiceQuery QueryServiceState(std::string_view name) {
  ServiceQuery q;
  ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) {
    q.error = win::ErrorText(::GetLastError());
    return q;
  }
  ScHandle service{::OpenServiceW(manager.h, win::Utf8ToWide(name).c_str(), SERVICE_QUERY_STATUS)};
  SERVICE_STATUS status{};
  if (service.h == nullptr || !::QueryServiceStatus(service.h, &status)) {
    q.error = win::ErrorText(::GetLastError());
    return q;
  }
  q.state = status.dwCurrentState;
  q.win32ExitCode = status.dwWin32ExitCode;
  return q;
}

std::optional<std::string> RunService(std::string_view name, ServiceHandler& handler) {
  g_service.name = win::Utf8ToWide(name);
  g_service.handler = &handler;
  SERVICE_TABLE_ENTRYW table[] = {
      {g_service.name.data(), ServiceMain},
      {nullptr, nullptr},
  };
  if (!::StartServiceCtrlDispatcherW(table)) return win::ErrorText(::GetLastError());
  return std::nullopt;
}

}  // namespace lr::platform
