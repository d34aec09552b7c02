// The service's log: requests.log in the log folder (Windows:
// %ProgramData%\LedgerRelay\logs), one line per request and one per process
// log line, the first file an operator opens when "the voucher didn't
// arrive". The line format is in service_log_format.h, the files and their
// rotation in rotating_log_file.h.
//
// Writing happens on a background thread behind a bounded queue, so a slow,
// full or unwritable disk never delays or fails a reply. Lines that could
// not be queued or written are counted, and the count goes into the file
// ("event=dropped") as soon as a write succeeds again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "main/rotating_log_file.h"
#include "server/handler.h"
#include "server/server.h"

namespace lr {

// The background writer: lines go into a bounded queue and a thread of its
// own writes them. Add never blocks on the disk.
class ServiceLogWriter {
 public:
  ServiceLogWriter(std::string folder, ServiceLogLimits limits = {});
  // Stops and waits for the thread, however long the disk takes.
  ~ServiceLogWriter();

  void AddRequest(RequestRecord record);
  // An error line (a fatal one, before the process ends) waits up to a
  // second until it is written; other lines do not wait.
  void AddLogLine(LogSeverity severity, std::string_view message);

  // Writes what is queued and ends the thread; waits up to grace for that.
  // True when the thread has ended (it is then joined). After Stop nothing
  // more is added.
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The service's log for one run of the service: made at the run's start,
// handed to what logs through it (the server, as its observer), stopped and
// destroyed at the run's end, after the server.
class ServiceLog {
 public:
  // Writes into folder, and takes the process log lines too until it is
  // destroyed.
  explicit ServiceLog(std::string folder, ServiceLogLimits limits = {});
  // Stops taking log lines and ends the writer, waiting however long the
  // disk takes.
  ~ServiceLog();

  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Hands each finished request to the log; for the server's options. The
  // log must outlive the server it is given to.
  RequestObserver Observer();

  // Writes what is queued, waiting at most grace, then ends the writer;
  // later entries are refused. False when the writer is still writing once
  // the grace has passed (a disk that hangs): destroying the log would then
  // wait for it.
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct Sink;
  ServiceLogWriter writer_;
  std::shared_ptr<Sink> sink_;  // the process log lines' way in, shared with the logger
};

// The service's log in the platform's log folder; nullptr when the platform
// has none.
std::unique_ptr<ServiceLog> StartServiceLog();

}  // namespace lr
