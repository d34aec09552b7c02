// Service mode: the handler the service runner calls once the service
// control manager has started the service.
#include "main/service.h"

#include <chrono>
#include <exception>

#include "base/log.h"
#include "config/app.h"
#include "main/request_log.h"
#include "main/server.h"
#include "main/service_internal.h"
#include "main/texts.h"
#include "platform/registry.h"

namespace lr {

RegistryText getRegistryValue(std::string_view registryKey, std::string_view valueName) {
  const platform::RegistryRead read = platform::ReadRegistryValue(registryKey, valueName);
  using Fault = platform::RegistryRead::Fault;
  if (read.fault == Fault::kOpenKey) return {"", std::string(texts::kOpenKeyFailed) + read.error};
  if (read.fault == Fault::kReadValue)
    return {"", std::string(texts::kGetValueFailed) + read.error};
  if (read.type != platform::kRegSz && read.type != platform::kRegExpandSz) {
    return {"", std::string(texts::kGetValueFailed) + std::string(texts::kUnexpectedValueType)};
  }
  return {read.text, std::nullopt};
}

platform::ExecuteResult myService::Execute(const std::vector<std::string>&,
                                           platform::ControlRequests& requests,
                                           platform::StatusReports& reports) {
  // Nothing may escape onto the runner's thread: an unexpected fault ends
  // the process like any other start failure.
  try {
    return Run(requests, reports);
  } catch (const std::exception& e) {
    FatalLine(e.what());
  }
}

platform::ExecuteResult myService::Run(platform::ControlRequests& requests,
                                       platform::StatusReports& reports) {
  using namespace platform;
  reports.Report({kServiceStartPending, 0, 0, 0});

  RegistryText key = getRegistryValue(texts::kServiceKeyPath, texts::kKeyValueName);
  if (key.error) FatalLine(*key.error);
  // Used exactly as stored: the service does not trim.
  AppAuthKey = std::move(key.text);
  StartRequestLog();

  ServerStart start = startHTTPServer();
  if (!start.server) FatalLine(start.error);

  reports.Report({kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});

  while (true) {
    const ChangeRequest r = requests.Take();
    if (r.cmd == kControlStop || r.cmd == kControlShutdown) break;
  }

  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  if (auto err = start.server->Shutdown(deadline)) {
    LogLine(std::string(texts::kShutdownFailed) + *err, LogSeverity::kWarning);
  }
  StopRequestLog();

  reports.Report({kServiceStopPending, 0, 0, 0});
  return {false, 0};
}

std::optional<std::string> RunServiceDispatcher() {
  myService handler;
  return platform::RunService(texts::kServiceName, handler);
}

}  // namespace lr
