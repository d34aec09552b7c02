#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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

// REQUIRES: StderrMutex() held (std::localtime shares a static buffer).
std::string Stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm* tm = std::localtime(&now);
  char buf[32];
  if (tm == nullptr || std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", tm) == 0) {
    return "0000/00/00 00:00:00 ";
  }
  return buf;
}

void WriteLogLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(StderrMutex());
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogLine(std::string_view message) { WriteLogLine(message); }

void FatalLine(std::string_view message) {
  WriteLogLine(message);
  {
    std::lock_guard<std::mutex> lock(StdoutMutex());
    std::fflush(stdout);
  }
  std::_Exit(1);
}

void WriteStdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(StdoutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lr
