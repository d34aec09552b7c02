/*
 * Builds each log line under the standard error lock, hands it to the stream writer in one call,
 * then passes the bare message to the sinks under a lock of their own. Console text takes a third
 * lock, so the two streams do not wait for each other.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace lr {
namespace {

std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& StdoutMutex() {
  static std::mutex mu;
  return mu;
}

// Sinks are added before threads start and read afterwards; the lock keeps
// a late addition (tests) safe all the same.
std::mutex& SinksMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<LogSink>& Sinks() {
  static std::vector<LogSink> sinks;
  return sinks;
}

void DefaultWriter(StdStream stream, std::string_view bytes) {
  std::FILE* f = stream == StdStream::kOut ? stdout : stderr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

StreamWriter g_writer = DefaultWriter;

// REQUIRES: StderrMutex() held (std::localtime shares a static buffer).
std::string Stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm* tm = std::localtime(&now);
  char buf[32];
  if (tm == nullptr || std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", tm) == 0) {
    // As long as a real stamp, 20 characters, so messages stay aligned.
    return "0000/00/00 00:00:00 ";
  }
  return buf;
}

void WriteLogLine(std::string_view message, LogSeverity severity) {
  {
    std::lock_guard<std::mutex> lock(StderrMutex());
    std::string line = Stamp();
    line.append(message);
    // An empty message still gives a line, since the stamp before it ends in a space.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    g_writer(StdStream::kErr, line);
  }
  std::string_view bare = message;
  while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
  // Stays held while the sinks run, so a sink that logged would try to lock this non-recursive
  // mutex twice on one thread.
  std::lock_guard<std::mutex> lock(SinksMutex());
  for (const LogSink& sink : Sinks()) sink(severity, bare);
}

}  // namespace

void LogLine(std::string_view message, LogSeverity severity) { WriteLogLine(message, severity); }

void FatalLine(std::string_view message) {
  WriteLogLine(message, LogSeverity::kError);
  {
    std::lock_guard<std::mutex> lock(StdoutMutex());
    // _Exit runs no destructors and need not flush stdio buffers, so pending console output is
    // pushed out first.
    std::fflush(stdout);
  }
  std::_Exit(1);
}

void WriteStdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(StdoutMutex());
  g_writer(StdStream::kOut, text);
}

void AddLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinksMutex());
  Sinks().push_back(std::move(sink));
}

void ClearLogSinks() {
  std::lock_guard<std::mutex> lock(SinksMutex());
  Sinks().clear();
}

// Null brings the default back. The pointer is swapped without a lock, hence the rule to set it
// before threads write.
void SetStreamWriter(StreamWriter writer) { g_writer = writer != nullptr ? writer : DefaultWriter; }

}  // namespace lr
