// The service handler and its registry read, exposed for tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_runner.h"

namespace lr {

inline constexpr auto kShutdownGrace = std::chrono::seconds(10);
// While the drain runs, stop pending is reported with a wait hint a little
// longer than the grace period and a new check point every second.
inline constexpr auto kStopWaitHint = std::chrono::milliseconds(12000);
inline constexpr auto kStopCheckPointInterval = std::chrono::seconds(1);

struct RegistryText {
  std::string text;
  std::optional<std::string> error;
};

// Reads a REG_SZ or REG_EXPAND_SZ value (as stored, not expanded) under
// HKEY_LOCAL_MACHINE. Errors: "failed to open registry key: <cause>",
// "failed to get registry value: <cause>", the cause of a value of another
// type being "unexpected key value type".
RegistryText getRegistryValue(std::string_view registryKey, std::string_view valueName);

// Reports start pending, loads the key into AppAuthKey, starts the HTTP
// server, reports running, waits for stop or shutdown, reports stop pending
// (check points advancing while requests in flight finish) and shuts the
// server down within 10 s. Start failures are fatal (exit 1). When the 10 s
// pass first, it reports stopped itself and ends the process (status 0).
class myService final : public platform::ServiceHandler {
 public:
  // Sends every log line to the Application event log as well.
  void Begin() override;
  platform::ExecuteResult Execute(const std::vector<std::string>& args,
                                  platform::ControlRequests& requests,
                                  platform::StatusReports& reports) override;

 private:
  platform::ExecuteResult Run(platform::ControlRequests& requests,
                              platform::StatusReports& reports);
};

}  // namespace lr
