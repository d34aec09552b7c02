// The service runner: hands the process to the service control manager under
// a service name and runs a handler on a thread of the runner's own.
//
// Windows: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and
// SetServiceStatus. POSIX: a stand-in manager reached through a Unix socket
// (see posix/standin.h), so that tests can drive a whole service lifetime.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::platform {

// Service states, controls and accepted-control bits, with Windows' numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// One status report. The runner adds the service type (own process) and
// Win32 exit code 0.
struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// One control request as the manager sent it.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  ServiceStatus currentStatus;  // the status last reported
  uintptr_t context = 0;
};

// Control requests from the runner to the handler, in order of arrival. The
// runner never waits here (it answers every control at once); the handler
// takes one request at a time. Thread-safe.
class ControlRequests {
 public:
  void Put(const ChangeRequest& request);
  // Waits for the next request.
  ChangeRequest Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
};

// Status reports from the handler to the runner. Report returns once the
// runner has passed the report on to the manager.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

struct ExecuteResult {
  bool serviceSpecific = false;  // exit_code is the service's own code
  uint32_t exitCode = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Called first on the runner's thread once the manager has started the
  // service, before the runner registers its control handler, so that a
  // failure there is already logged where a service's lines go.
  virtual void Begin() {}
  // Called once, on a thread of the runner, when the manager starts the
  // service. After it returns the runner reports the service stopped with
  // the result's exit code.
  virtual ExecuteResult Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                StatusReports& reports) = 0;
};

// A service's state as the manager reports it.
struct ServiceQuery {
  uint32_t state = 0;                // kServiceStopped, kServiceRunning, ...
  uint32_t win32ExitCode = 0;      // why a stopped service stopped
  std::optional<std::string> error;  // the query failed; the rest is unset
};

// Whether QueryServiceState can ask a real service control manager (the
// POSIX stand-in manager is a test's, reached only by the service itself).
bool CanQueryServices();

// Windows: QueryServiceStatus of the named service. POSIX: an error.
ServiceQuery QueryServiceState(std::string_view name);

// Runs the service and returns once it has stopped (nullopt), or at once
// with the refusal's text when the process was not started by the manager.
std::optional<std::string> RunService(std::string_view name, ServiceHandler& handler);

}  // namespace lr::platform
