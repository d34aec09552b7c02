// The event log stand-in; its file is described in standin.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/event_log.h"
#include "platform/posix/standin.h"

namespace lr::platform {
namespace {

int g_fd = -1;  // set once by OpenServiceEventLog, before threads log

std::string_view SeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kError:
      return standin::kEventError;
    case LogSeverity::kWarning:
      return standin::kEventWarning;
    case LogSeverity::kInfo:
      break;
  }
  return standin::kEventInformation;
}

}  // namespace

bool OpenServiceEventLog(std::string_view) {
  if (g_fd >= 0) return true;
  const char* path = std::getenv(standin::kEventLogEnv);
  if (path == nullptr || *path == '\0') return false;
  g_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return g_fd >= 0;
}

void WriteServiceEvent(LogSeverity severity, std::string_view message) noexcept {
  if (g_fd < 0) return;
  try {
    std::string line(SeverityName(severity));
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    // One write per event, so that events from several threads never mix.
    [[maybe_unused]] const ssize_t n = ::write(g_fd, line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace lr::platform
