#include "main/service_log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "main/rotating_log_file.h"
#include "main/service_log_format.h"
#include "platform/log_files.h"

namespace lr {
namespace {

using SystemClock = std::chrono::system_clock;

// An error line (a fatal one, before the process ends) waits this long to
// be written.
constexpr auto kErrorLineWait = std::chrono::seconds(1);

// Lines are gathered for a moment before they are written: waking the
// writer and writing once per request cost a busy service a context switch
// and a system call per line. A line waits at most this long, or until this
// many are waiting; an error line, and a stop, are written at once.
constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr size_t kGatherLines = 256;

struct Entry {
  SystemClock::time_point when;
  std::optional<RequestRecord> request;  // else a process log line
  LogSeverity severity = LogSeverity::kInfo;
  std::string message;
  uint64_t seq = 0;
};

}  // namespace

struct ServiceLogWriter::State {
  State(std::string folder, ServiceLogLimits limits)
      : file(std::move(folder), limits),
        queueLines(limits.queueLines),
        gatherLines(std::clamp<size_t>(limits.queueLines / 2, 1, kGatherLines)) {}

  // Queues the entry; its number, or 0 when it was refused.
  uint64_t Enqueue(Entry entry) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return 0;
    if (queue.size() >= queueLines) {
      ++dropped;
      return 0;
    }
    entry.seq = nextSeq++;
    const bool first = queue.empty();
    urgent = urgent || entry.severity == LogSeverity::kError;
    queue.push_back(std::move(entry));
    // The writer waits for a first line, then gathers: it is woken again
    // only when the wait should end early.
    if (first || urgent || queue.size() == gatherLines) wake.notify_one();
    return queue.back().seq;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      wake.wait_for(lock, kGatherTime,
                    [this] { return stopping || urgent || queue.size() >= gatherLines; });
      urgent = false;
      std::deque<Entry> batch;
      batch.swap(queue);
      const uint64_t droppedBefore = dropped;
      if (batch.empty() && droppedBefore == 0) break;  // stopping, and all is written
      lock.unlock();
      const uint64_t unreported = WriteBatch(batch, droppedBefore);
      lock.lock();
      dropped = dropped - droppedBefore + unreported;
      if (!batch.empty()) doneSeq = batch.back().seq;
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
      if (unreported > 0 &&
          file.Write(FormatLogLine(SystemClock::now(), FormatDroppedFields(unreported)))) {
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
      if (!file.Write(FormatLogLine(e.when, fields))) ++unreported;
    }
    if (batch.empty()) report();
    return unreported;
  }

  RotatingLogFile file;  // the writer thread's alone
  const size_t queueLines;
  const size_t gatherLines;  // a gathering ends early at this many, well before the queue is full

  std::mutex mu;
  std::condition_variable wake;     // the writer: entries, or the stop
  std::condition_variable written;  // waiters: a batch done, or the end
  std::deque<Entry> queue;
  uint64_t dropped = 0;  // lines refused or not written, not yet reported
  uint64_t nextSeq = 1;
  uint64_t doneSeq = 0;  // every entry up to this one is written or counted
  bool urgent = false;   // an error line waits: no gathering
  bool stopping = false;
  bool finished = false;
  std::thread thread;
};

ServiceLogWriter::ServiceLogWriter(std::string folder, ServiceLogLimits limits)
    : state_(std::make_unique<State>(std::move(folder), limits)) {
  State* s = state_.get();
  s->thread = std::thread([s] { s->Run(); });
}

ServiceLogWriter::~ServiceLogWriter() {
  // However long the disk takes: the thread uses the state.
  while (!Stop(std::chrono::hours(1))) {
  }
}

// Values are cut to what their line shows before they are queued, so that
// a full queue holds lines' worth of text, never whole messages.
void ServiceLogWriter::AddRequest(RequestRecord record) {
  CutForLog(record);
  Entry e;
  e.when = record.start;
  e.request = std::move(record);
  state_->Enqueue(std::move(e));
}

void ServiceLogWriter::AddLogLine(LogSeverity severity, std::string_view message) {
  Entry e;
  e.when = SystemClock::now();
  e.severity = severity;
  e.message.assign(message.substr(0, LogValueLength(message)));
  const uint64_t seq = state_->Enqueue(std::move(e));
  if (severity != LogSeverity::kError || seq == 0) return;
  // A fatal line ends the process right after this: give it its moment.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->written.wait_for(lock, kErrorLineWait,
                           [&] { return state_->doneSeq >= seq || state_->finished; });
}

bool ServiceLogWriter::Stop(std::chrono::milliseconds grace) {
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

// ---- The service's log --------------------------------------------------------

// The logger keeps its sinks for the whole process, so the sink reaches the
// log through this, which the log empties when it goes.
struct ServiceLog::Sink {
  std::mutex mu;
  ServiceLogWriter* writer = nullptr;  // null once the log is gone
};

ServiceLog::ServiceLog(std::string folder, ServiceLogLimits limits)
    : writer_(std::move(folder), limits), sink_(std::make_shared<Sink>()) {
  sink_->writer = &writer_;
  AddLogSink([sink = sink_](LogSeverity severity, std::string_view message) {
    try {
      std::lock_guard<std::mutex> lock(sink->mu);
      if (sink->writer != nullptr) sink->writer->AddLogLine(severity, message);
    } catch (...) {  // a sink must not throw; the line is lost
    }
  });
}

ServiceLog::~ServiceLog() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->writer = nullptr;
}

RequestObserver ServiceLog::Observer() {
  return [writer = &writer_](RequestRecord record) {
    try {
      writer->AddRequest(std::move(record));
    } catch (...) {  // out of memory: the reply matters more than its line
    }
  };
}

bool ServiceLog::Stop(std::chrono::milliseconds grace) { return writer_.Stop(grace); }

std::unique_ptr<ServiceLog> StartServiceLog() {
  std::string folder = platform::RequestLogFolder();
  if (folder.empty()) return nullptr;
  return std::make_unique<ServiceLog>(std::move(folder));
}

}  // namespace lr
