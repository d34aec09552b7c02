/*
 * Answers from getpid and procfs; a failed procfs lookup yields an empty string.
 */
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process.h"

namespace lr::platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::string Argument0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts long paths silently, so a result that fills buf is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace lr::platform
