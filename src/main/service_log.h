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

// Starts the service's log in the platform's log folder and sends the
// process log lines there too; returns the observer that hands each finished
// request to it, for the server's options (empty when the platform has no
// folder). Once, at service start: a later call returns the same log's
// observer. The log is never destroyed, as a request finishing after the
// stop, or a log line from another thread, may still reach it; it then
// refuses the entry.
RequestObserver StartServiceLog();

// Writes what is queued, waiting at most grace, then ends the log.
void StopServiceLog(std::chrono::milliseconds grace);

}  // namespace lr
