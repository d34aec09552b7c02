#include "platform/event_log.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

HANDLE g_source = nullptr;  // set once by OpenServiceEventLog, before threads log

WORD EventType(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kError:
      return EVENTLOG_ERROR_TYPE;
    case LogSeverity::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case LogSeverity::kInfo:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

bool OpenServiceEventLog(std::string_view source) {
  if (g_source == nullptr) {
    g_source = ::RegisterEventSourceW(nullptr, win::Utf8ToWide(source).c_str());
  }
  return g_source != nullptr;
}

void WriteServiceEvent(LogSeverity severity, std::string_view message) noexcept {
  if (g_source == nullptr) return;
  try {
    const std::wstring text = win::Utf8ToWide(message);
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(g_source, EventType(severity), 0, EventIdFor(severity), nullptr, 1, 0, strings,
                   nullptr);
  } catch (...) {
    // Out of memory for the conversion: the line still went to the other
    // destinations.
  }
}

}  // namespace lr::platform
