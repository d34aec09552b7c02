// Service mode: the handler the service runner calls once the service
// control manager has started the service.
#include "main/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "main/relay_server.h"
#include "main/service_internal.h"
#include "main/service_log.h"
#include "main/settings.h"
#include "main/texts.h"
#include "platform/event_log.h"

namespace lr {

namespace {

// Reports stop pending at once, then again with the next check point every
// second until it is destroyed, so that the service control manager (and
// "net stop", and the Services console) sees the stop progressing while the
// requests in flight drain.
class StopPendingReports {
 public:
  explicit StopPendingReports(platform::StatusReports& reports) : reports_(reports) {
    Report(1);
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      for (uint32_t checkPoint = 2;; ++checkPoint) {
        if (cv_.wait_for(lock, kStopCheckPointInterval, [this] { return done_; })) return;
        Report(checkPoint);
      }
    });
  }
  ~StopPendingReports() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ticker_.join();
  }

 private:
  void Report(uint32_t checkPoint) {
    reports_.Report({platform::kServiceStopPending, 0, checkPoint,
                     static_cast<uint32_t>(kStopWaitHint.count())});
  }

  platform::StatusReports& reports_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread ticker_;
};

}  // namespace

void RelayService::Begin() {
  // Only a process the service control manager started gets here: it has no
  // console, so its log lines go to the Application event log too.
  if (platform::OpenServiceEventLog(texts::kServiceName)) {
    AddLogSink([](LogSeverity severity, std::string_view message) {
      platform::WriteServiceEvent(severity, message);
    });
  }
}

platform::ExecuteResult RelayService::Execute(const std::vector<std::string>&,
                                              platform::ControlRequests& requests,
                                              platform::StatusReports& reports) {
  // Nothing may escape onto the runner's thread: an unexpected fault ends
  // the process like any other start failure.
  try {
    return Run(requests, reports);
  } catch (const std::exception& e) {
    FatalLine(e.what());
  } catch (...) {
    FatalLine(texts::kUnknownServiceFault);
  }
}

platform::ExecuteResult RelayService::Run(platform::ControlRequests& requests,
                                          platform::StatusReports& reports) {
  using namespace platform;
  reports.Report({kServiceStartPending, 0, 0, 0});

  const ServiceSettings settings = ReadServiceSettings(true);
  if (settings.keyError) FatalLine(*settings.keyError);
  // The log starts before the server, which is given its observer, and is
  // destroyed after it; a start failure from here on is in the log too.
  std::unique_ptr<ServiceLog> log = StartServiceLog();

  ServerStart start = StartRelayServer(settings, log ? log->Observer() : RequestObserver());
  if (!start.server) FatalLine(start.error);

  reports.Report({kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});

  while (true) {
    const ChangeRequest r = requests.Take();
    if (r.cmd == kControlStop || r.cmd == kControlShutdown) break;
  }

  std::optional<std::string> missed;
  bool logStuck = false;
  {
    StopPendingReports pending(reports);
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    missed = start.server->Shutdown(deadline);
    if (missed) LogLine(Format(texts::kShutdownFailed, {*missed}), LogSeverity::kWarning);
    if (log) logStuck = !log->Stop(kLogStopGrace);
  }
  if (missed || logStuck) {
    // Requests still running use the server, the log and the process-wide
    // tables: returning would wait for them without end (the server's
    // destruction waits for its work, and a Tally call has no time limit)
    // and then run static destructors. A log writer still held by its disk
    // past its grace would hold the stop past its hint the same way. The
    // stop is reported here and the process ends without unwinding, the one
    // exit that skips the teardown.
    reports.Report({kServiceStopped, 0, 0, 0});
    std::_Exit(0);
  }
  // The server has been torn down by its shutdown; the log goes after it.
  start.server.reset();
  log.reset();
  return {false, 0};
}

std::optional<std::string> RunServiceDispatcher() {
  RelayService handler;
  return platform::RunService(texts::kServiceName, handler);
}

}  // namespace lr
