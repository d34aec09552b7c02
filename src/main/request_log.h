// The request log of service mode: requests.log in the log folder
// (Windows: %ProgramData%\LedgerRelay\logs), one line per request and one per
// process log line, the first file an operator opens when "the voucher
// didn't arrive".
//
// Format (UTF-8 with a byte order mark, CR LF line ends, so Notepad shows it
// plainly): each file starts with a "#" comment line naming the format; then
// one event per line as key=value pairs separated by one blank. Text values
// are in double quotes with JSON's escapes (\" \\ \n \r \t \uXXXX for other
// control characters), cut to 1024 bytes with "..." after the cut; numbers
// and the fixed words are bare; "-" stands for a value that does not exist.
//
//   time=2026-12-16T20:49:26.123+05:30 event=request client="10.0.0.7:51234"
//     kind=voucher_sync uuid="..." voucher_number="..." voucher_type="..."
//     company="..." http=200 status=1 error="" reply=sent tally_calls=4 ms=183
//   time=... event=log level=info message="Starting server on :14999"
//   time=... event=dropped lines=12
//
// Never the key, a request body or any XML: only the fields above.
//
// Writing happens on a background thread behind a bounded queue, so a slow,
// full or unwritable disk never delays or fails a reply. Lines that could
// not be queued or written are counted, and the count goes into the file
// ("event=dropped") as soon as a write succeeds again. The files rotate by
// size: requests.log, then requests.1.log up to requests.9.log, 10 MB each.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/log_files.h"
#include "routes/http.h"

namespace lr {

// One request, as the server saw it through to its end.
struct RequestRecord {
  std::chrono::system_clock::time_point start;  // its first bytes arrived
  std::string client;                           // "address:port"
  RequestNote note;                             // what it became, and its fields
  unsigned http_status = 0;                     // 0: no reply was made
  // The reply's body when it is short text (a result map, or a plain-text
  // refusal); the log reads its "status" and "error" from it.
  std::string reply_body;
  enum class Delivery { kSent, kLost, kFailed };
  // kLost: the write limit passed before the reply went out; kFailed: the
  // connection broke or the handler failed.
  Delivery delivery = Delivery::kSent;
  int tally_calls = 0;
  int64_t duration_ms = 0;
};

// ---- Line formatting (exposed for tests) --------------------------------

// Appends text as a quoted value: JSON's escapes for the quote, the
// backslash and control characters (C1 controls, DEL, U+2028 and U+2029
// included), each invalid UTF-8 byte as U+FFFD, the rest as it is; cut at a
// character boundary after max_bytes of input, with "..." after the cut.
void AppendLogValue(std::string& out, std::string_view text, size_t max_bytes = 1024);

// "2026-12-16T20:49:26.123+05:30": the local time of t, whose fields are
// local, and the local time's distance from UTC.
std::string FormatLogTime(const std::tm& local, std::time_t t, int millis);

// The line after its "time=... " field, without a line end.
std::string FormatRequestFields(const RequestRecord& record);
std::string FormatLogFields(LogSeverity severity, std::string_view message);
std::string FormatDroppedFields(uint64_t lines);

// ---- The files --------------------------------------------------------------

struct RequestLogLimits {
  uint64_t file_bytes = 10ull * 1000 * 1000;  // a file rotates before it passes this
  int files = 10;                             // requests.log and requests.1.log ...
  size_t queue_lines = 4096;                  // lines waiting for the disk
};

// The file layer a RotatingLogFile uses and the clock of its retries; tests
// replace them to make renames fail and to let a minute pass.
struct LogFileSeams {
  std::function<std::unique_ptr<platform::LogFolder>(const std::string&, platform::LogFileFault*)>
      open_folder;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Takes the one error of a folder or file that cannot be trusted (the
  // system's: an Error event in the Application log).
  std::function<void(std::string_view)> report_untrusted;
  static LogFileSeams System();
};

// requests.log and its rotated predecessors in one folder, made on first
// use, never through a link. One thread at a time.
//
// A rotation sets requests.log aside as requests.0.log first and shifts the
// older files only after that, so a file that another program holds open
// (which cannot be renamed) delays the rotation and never costs history or
// lines: requests.log takes the lines past its limit meanwhile, and the
// rotation is tried again a minute later (at once after a rename that
// succeeded).
class RotatingLogFile {
 public:
  RotatingLogFile(std::string folder, RequestLogLimits limits,
                  LogFileSeams seams = LogFileSeams::System());
  ~RotatingLogFile();

  // Appends the line (its line end included), whole or not at all. False
  // when it could not be written: the folder or file cannot be made or
  // opened, or the disk is full. The next call tries again from the start.
  // A folder or file that cannot be trusted (a link, another owner) ends
  // the log: one report through the seams, and every call returns false.
  bool Write(std::string_view line);

  // The path of requests.log (index 0) or requests.N.log.
  std::string PathOf(int index) const;

 private:
  static std::string NameOf(int index);
  static std::string SetAsideName();
  bool Open();
  void Rotate(bool full);
  bool PlaceSetAside(bool* progress);
  void Distrust(const std::string& why);

  std::string folder_path_;
  RequestLogLimits limits_;
  LogFileSeams seams_;
  std::unique_ptr<platform::LogFolder> folder_;
  std::unique_ptr<platform::AppendFile> file_;
  std::chrono::steady_clock::time_point retry_at_{};  // no rotation before
  bool set_aside_ = false;                            // requests.0.log waits for its place
  bool distrusted_ = false;                           // the log has ended for good
};

// The background writer: lines go into a bounded queue and a thread of its
// own writes them. Add never blocks on the disk.
class RequestLogWriter {
 public:
  RequestLogWriter(std::string folder, RequestLogLimits limits = {});
  // Stops and waits for the thread, however long the disk takes.
  ~RequestLogWriter();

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

// ---- The process's request log ----------------------------------------------

// Starts the request log in the platform's log folder and sends the process
// log lines there too; nothing when the platform has no folder. Once, at
// service start.
void StartRequestLog();

// Writes what is queued, waiting at most two seconds, then ends the log.
void StopRequestLog();

// Hands a finished request to the log, if it runs. Never blocks on the disk.
void RecordRequest(RequestRecord record);

// Whether the log runs, so that a request's bookkeeping can be skipped when
// nothing would read it (console mode).
bool RequestLogRunning();

}  // namespace lr
