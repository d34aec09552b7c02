// The service handler and the timing of its stop, exposed for tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/service_runner.h"
#include "server/limits.h"

namespace lr {

// A stop, timed in one place: the server drains the requests in flight for
// up to kShutdownGrace, then the service's log writes what is queued for up
// to kLogStopGrace. Stop pending is reported with a wait hint that covers
// both, and a new check point every second.
//
// The grace is the server's write limit: a request whose header had come
// when the stop began has its reply written, or lost to the write limit,
// within that time, so a longer grace would save no such reply; only work with no time limit of its
// own (a call to Tally) outlasts it, and nothing bounds that.
inline constexpr std::chrono::seconds kShutdownGrace = kWriteTimeout;
inline constexpr auto kLogStopGrace = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kStopWaitHint = kShutdownGrace + kLogStopGrace;
inline constexpr auto kStopCheckPointInterval = std::chrono::seconds(1);

// Reports start pending, reads the settings, starts the service's log and
// the HTTP server, reports running, waits for stop or shutdown, reports stop
// pending (check points advancing while requests in flight finish) and shuts
// the server down within kShutdownGrace. Start failures are fatal (exit 1).
// When the grace passes first, it reports stopped itself and ends the
// process (status 0).
class RelayService final : public platform::ServiceHandler {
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
