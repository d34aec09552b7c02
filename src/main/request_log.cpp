#include "main/request_log.h"

#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "main/texts.h"
#include "platform/event_log.h"

namespace lr {
namespace {

using SystemClock = std::chrono::system_clock;

constexpr auto kErrorLineWait = std::chrono::seconds(1);
constexpr auto kStopGrace = std::chrono::seconds(2);

std::string_view KindName(RequestNote::Kind kind) {
  using Kind = RequestNote::Kind;
  switch (kind) {
    case Kind::kMalformed:
      return "malformed";
    case Kind::kRefusedRoute:
      return "refused_route";
    case Kind::kRefusedMethod:
      return "refused_method";
    case Kind::kOptions:
      return "options";
    case Kind::kRefusedGate:
      return "refused_gate";
    case Kind::kIntakeError:
      return "intake_error";
    case Kind::kMastersImport:
      return "masters_import";
    case Kind::kVoucherSync:
      return "voucher_sync";
  }
  return "unknown";
}

std::string_view DeliveryName(RequestRecord::Delivery delivery) {
  switch (delivery) {
    case RequestRecord::Delivery::kSent:
      return "sent";
    case RequestRecord::Delivery::kLost:
      return "lost";
    case RequestRecord::Delivery::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string_view LevelName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "info";
    case LogSeverity::kWarning:
      return "warning";
    case LogSeverity::kError:
      return "error";
  }
  return "info";
}

// The reply's "status" and "error": a result map's own, or a plain-text
// refusal's text as the error with no status.
struct ReplyVerdict {
  std::optional<int64_t> status;
  std::string error;
};

ReplyVerdict ReadReply(std::string_view body) {
  ReplyVerdict v;
  boost::system::error_code ec;
  const boost::json::value j = boost::json::parse(body, ec);
  if (!ec && j.is_object()) {
    const auto& o = j.as_object();
    const auto* status = o.if_contains("status");
    const auto* error = o.if_contains("error");
    if (status != nullptr && status->is_int64() && error != nullptr && error->is_string()) {
      v.status = status->as_int64();
      v.error = std::string(error->as_string());
      return v;
    }
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  v.error = std::string(body);
  return v;
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  AppendLogValue(out, text);
}

// "a.b.c.d:port" for IPv4, also when the dual-stack listener saw it as an
// IPv4-mapped IPv6 address; "[v6]:port" for IPv6, so the port stands apart.
std::string ClientText(std::string_view address_port) {
  const size_t colon = address_port.rfind(':');
  if (colon == std::string_view::npos) return std::string(address_port);
  std::string_view address = address_port.substr(0, colon);
  const std::string_view port = address_port.substr(colon);
  constexpr std::string_view kMapped = "::ffff:";
  if (address.substr(0, kMapped.size()) == kMapped &&
      address.find(':', kMapped.size()) == std::string_view::npos) {
    address.remove_prefix(kMapped.size());
  }
  if (address.find(':') == std::string_view::npos) return std::string(address) + std::string(port);
  return "[" + std::string(address) + "]" + std::string(port);
}

void AppendKeyWord(std::string& out, std::string_view key, std::string_view word) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  out.append(word);
}

void AppendHex4(std::string& out, char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out.append(buf);
}

// The time of an entry: local with its UTC offset, or UTC when the system
// cannot tell the local time.
std::string TimeField(SystemClock::time_point when) {
  const std::time_t t = SystemClock::to_time_t(when);
  const auto since_second = when - SystemClock::from_time_t(t);
  int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count());
  millis = millis < 0 ? 0 : millis > 999 ? 999 : millis;
  std::tm local{};
  if (!platform::LocalCalendarTime(t, local)) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(SystemClock::from_time_t(t));
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = static_cast<int>(tod.hours().count());
    local.tm_min = static_cast<int>(tod.minutes().count());
    local.tm_sec = static_cast<int>(tod.seconds().count());
  }
  return FormatLogTime(local, t, millis);
}

std::string Line(SystemClock::time_point when, std::string_view fields) {
  std::string line = "time=";
  line += TimeField(when);
  line.push_back(' ');
  line.append(fields);
  line.append("\r\n");
  return line;
}

}  // namespace

// ---- Line formatting ----------------------------------------------------------

void AppendLogValue(std::string& out, std::string_view text, size_t max_bytes) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    if (i >= max_bytes) {
      out.append("...");
      break;
    }
    const DecodedRune r = DecodeRune(text, i);
    const char32_t cp = r.cp;
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
          AppendHex4(out, cp);
        } else if (r.len == 1 && cp == kReplacementChar) {
          AppendUtf8(out, kReplacementChar);  // an invalid byte
        } else {
          out.append(text.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out.push_back('"');
}

std::string FormatLogTime(const std::tm& local, std::time_t t, int millis) {
  using namespace std::chrono;
  const sys_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const int64_t local_seconds = static_cast<int64_t>(day.time_since_epoch().count()) * 86400 +
                                local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Offsets are whole minutes; a leap second's :60 must not show as one.
  const int64_t offset_seconds = local_seconds - static_cast<int64_t>(t);
  const int64_t offset = (offset_seconds + (offset_seconds >= 0 ? 30 : -30)) / 60;
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millis, offset < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  return buf;
}

std::string FormatRequestFields(const RequestRecord& r) {
  std::string out = "event=request";
  AppendKeyValue(out, "client", ClientText(r.client));
  AppendKeyWord(out, "kind", KindName(r.note.kind));
  AppendKeyValue(out, "uuid", r.note.uuid);
  AppendKeyValue(out, "voucher_number", r.note.voucher_number);
  AppendKeyValue(out, "voucher_type", r.note.voucher_type);
  AppendKeyValue(out, "company", r.note.company);
  AppendKeyWord(out, "http", r.http_status == 0 ? "-" : std::to_string(r.http_status));
  const ReplyVerdict verdict = ReadReply(r.reply_body);
  AppendKeyWord(out, "status", verdict.status ? std::to_string(*verdict.status) : "-");
  AppendKeyValue(out, "error", verdict.error);
  AppendKeyWord(out, "reply", DeliveryName(r.delivery));
  AppendKeyWord(out, "tally_calls", std::to_string(r.tally_calls));
  AppendKeyWord(out, "ms", std::to_string(r.duration_ms));
  return out;
}

std::string FormatLogFields(LogSeverity severity, std::string_view message) {
  std::string out = "event=log";
  AppendKeyWord(out, "level", LevelName(severity));
  AppendKeyValue(out, "message", message);
  return out;
}

std::string FormatDroppedFields(uint64_t lines) {
  return "event=dropped lines=" + std::to_string(lines);
}

// ---- The files ------------------------------------------------------------------

namespace {

// A rotation that could not be done is tried again after this, however many
// lines come meanwhile.
constexpr auto kRotationRetry = std::chrono::minutes(1);

void ReportUntrustedLog(std::string_view message) {
  platform::WriteServiceEvent(LogSeverity::kError, message);
}

}  // namespace

LogFileSeams LogFileSeams::System() {
  return {platform::OpenLogFolder, [] { return std::chrono::steady_clock::now(); },
          ReportUntrustedLog};
}

RotatingLogFile::RotatingLogFile(std::string folder, RequestLogLimits limits, LogFileSeams seams)
    : folder_path_(std::move(folder)), limits_(limits), seams_(std::move(seams)) {
  if (limits_.files < 1) limits_.files = 1;
}

RotatingLogFile::~RotatingLogFile() = default;

std::string RotatingLogFile::NameOf(int index) {
  if (index == 0) return std::string(texts::kRequestLogName);
  return Format(texts::kRequestLogNumbered, {std::to_string(index)});
}

std::string RotatingLogFile::SetAsideName() { return Format(texts::kRequestLogNumbered, {"0"}); }

std::string RotatingLogFile::PathOf(int index) const {
  return platform::JoinPath(folder_path_, NameOf(index));
}

bool RotatingLogFile::Write(std::string_view line) {
  if (!file_ && !Open()) return false;
  const bool full = file_->Size() > 0 && file_->Size() + line.size() > limits_.file_bytes;
  if ((full || set_aside_) && seams_.now() >= retry_at_) Rotate(full);
  // A file that could not be rotated takes the line all the same: history
  // and lines both outweigh the size limit.
  return (file_ || Open()) && file_->Append(line);
}

bool RotatingLogFile::Open() {
  if (distrusted_) return false;
  platform::LogFileFault fault;
  if (!folder_) {
    folder_ = seams_.open_folder(folder_path_, &fault);
    if (!folder_) {
      if (fault.distrust) Distrust(fault.error);
      return false;
    }
    // A rotation an earlier run left half done.
    set_aside_ = limits_.files > 1 && folder_->Exists(SetAsideName());
  }
  file_ = folder_->OpenAppend(NameOf(0), &fault);
  if (!file_) {
    if (fault.distrust) Distrust(fault.error);
    folder_.reset();  // opened afresh next time: the folder may be mended
    return false;
  }
  if (file_->Size() == 0 && !file_->Append(texts::kRequestLogHeader)) {
    file_.reset();
    return false;
  }
  return true;
}

void RotatingLogFile::Distrust(const std::string& why) {
  distrusted_ = true;
  file_.reset();
  folder_.reset();
  seams_.report_untrusted(Format(texts::kRequestLogUntrusted, {why}));
}

// Sets requests.log aside under requests.0.log before anything older moves,
// so that a file held open by another program (which cannot be renamed)
// only delays the rotation: nothing is deleted until the newest history has
// its new name. The older files then shift up into the first free place,
// the oldest going only when no place is free.
void RotatingLogFile::Rotate(bool full) {
  bool progress = false;
  bool done = PlaceSetAside(&progress);
  if (done && full) {
    file_.reset();
    if (limits_.files == 1) {
      done = folder_->Remove(NameOf(0));
    } else {
      done = folder_->Rename(NameOf(0), SetAsideName()) == platform::RenameOutcome::kDone;
      if (done) {
        set_aside_ = true;
        progress = true;
        done = PlaceSetAside(&progress);
      }
    }
    Open();  // a fresh requests.log, or the old one once more
  }
  retry_at_ =
      done || progress ? std::chrono::steady_clock::time_point{} : seams_.now() + kRotationRetry;
}

bool RotatingLogFile::PlaceSetAside(bool* progress) {
  if (!set_aside_) return true;
  int free = 1;
  while (free < limits_.files - 1 && folder_->Exists(NameOf(free))) ++free;
  for (int i = free - 1; i >= 0; --i) {
    const auto outcome = folder_->Rename(i == 0 ? SetAsideName() : NameOf(i), NameOf(i + 1));
    if (outcome == platform::RenameOutcome::kFailed) return false;
    if (outcome == platform::RenameOutcome::kDone) *progress = true;
  }
  set_aside_ = false;
  return true;
}

// ---- The background writer ---------------------------------------------------

namespace {

struct Entry {
  SystemClock::time_point when;
  std::optional<RequestRecord> request;  // else a process log line
  LogSeverity severity = LogSeverity::kInfo;
  std::string message;
  uint64_t seq = 0;
};

}  // namespace

struct RequestLogWriter::State {
  State(std::string folder, RequestLogLimits limits)
      : file(std::move(folder), limits), queue_lines(limits.queue_lines) {}

  // Queues the entry; its number, or 0 when it was refused.
  uint64_t Enqueue(Entry entry) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return 0;
    if (queue.size() >= queue_lines) {
      ++dropped;
      return 0;
    }
    entry.seq = next_seq++;
    queue.push_back(std::move(entry));
    wake.notify_one();
    return queue.back().seq;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      std::deque<Entry> batch;
      batch.swap(queue);
      const uint64_t dropped_before = dropped;
      if (batch.empty() && dropped_before == 0) break;  // stopping, and all is written
      lock.unlock();
      const uint64_t unreported = WriteBatch(batch, dropped_before);
      lock.lock();
      dropped = dropped - dropped_before + unreported;
      if (!batch.empty()) done_seq = batch.back().seq;
      written.notify_all();
      if (batch.empty()) break;  // the stop's last count, written or not
    }
    finished = true;
    written.notify_all();
  }

  // Writes the entries, each preceded by the count of lines lost before it
  // when there are any and that count can be written (with no entries, the
  // count alone). Returns the count still to be reported.
  uint64_t WriteBatch(const std::deque<Entry>& batch, uint64_t unreported) {
    auto report = [&] {
      if (unreported > 0 && file.Write(Line(SystemClock::now(), FormatDroppedFields(unreported)))) {
        unreported = 0;
      }
    };
    for (const Entry& e : batch) {
      report();
      std::string fields;
      try {
        fields =
            e.request ? FormatRequestFields(*e.request) : FormatLogFields(e.severity, e.message);
      } catch (const std::exception&) {
        ++unreported;  // out of memory: the line is lost, and counted
        continue;
      }
      if (!file.Write(Line(e.when, fields))) ++unreported;
    }
    if (batch.empty()) report();
    return unreported;
  }

  RotatingLogFile file;  // the writer thread's alone
  const size_t queue_lines;

  std::mutex mu;
  std::condition_variable wake;     // the writer: entries, or the stop
  std::condition_variable written;  // waiters: a batch done, or the end
  std::deque<Entry> queue;
  uint64_t dropped = 0;  // lines refused or not written, not yet reported
  uint64_t next_seq = 1;
  uint64_t done_seq = 0;  // every entry up to this one is written or counted
  bool stopping = false;
  bool finished = false;
  std::thread thread;
};

RequestLogWriter::RequestLogWriter(std::string folder, RequestLogLimits limits)
    : state_(std::make_unique<State>(std::move(folder), limits)) {
  State* s = state_.get();
  s->thread = std::thread([s] { s->Run(); });
}

RequestLogWriter::~RequestLogWriter() {
  // However long the disk takes: the thread uses the state.
  while (!Stop(std::chrono::hours(1))) {
  }
}

void RequestLogWriter::AddRequest(RequestRecord record) {
  Entry e;
  e.when = record.start;
  e.request = std::move(record);
  state_->Enqueue(std::move(e));
}

void RequestLogWriter::AddLogLine(LogSeverity severity, std::string_view message) {
  Entry e;
  e.when = SystemClock::now();
  e.severity = severity;
  e.message.assign(message);
  const uint64_t seq = state_->Enqueue(std::move(e));
  if (severity != LogSeverity::kError || seq == 0) return;
  // A fatal line ends the process right after this: give it its moment.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->written.wait_for(lock, kErrorLineWait,
                           [&] { return state_->done_seq >= seq || state_->finished; });
}

bool RequestLogWriter::Stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.stopping = true;
    s.wake.notify_all();
    if (!s.written.wait_for(lock, grace, [&] { return s.finished; })) return false;
  }
  if (s.thread.joinable()) s.thread.join();
  return true;
}

// ---- The process's request log -----------------------------------------------

namespace {

// Never destroyed: a request finishing after the stop, or a log line from
// another thread, may still reach it; it then refuses the entry.
std::atomic<RequestLogWriter*> g_request_log{nullptr};

}  // namespace

void StartRequestLog() {
  if (g_request_log.load() != nullptr) return;
  std::string folder = platform::RequestLogFolder();
  if (folder.empty()) return;
  g_request_log.store(new RequestLogWriter(std::move(folder)));
  AddLogSink([](LogSeverity severity, std::string_view message) {
    if (RequestLogWriter* log = g_request_log.load()) {
      try {
        log->AddLogLine(severity, message);
      } catch (...) {  // a sink must not throw; the line is lost
      }
    }
  });
}

void StopRequestLog() {
  if (RequestLogWriter* log = g_request_log.load()) log->Stop(kStopGrace);
}

bool RequestLogRunning() { return g_request_log.load() != nullptr; }

void RecordRequest(RequestRecord record) {
  if (RequestLogWriter* log = g_request_log.load()) {
    try {
      log->AddRequest(std::move(record));
    } catch (...) {  // out of memory: the reply matters more than its line
    }
  }
}

}  // namespace lr
