/*
 * Maps a log severity to its message table id; anything but error or warning counts as
 * information.
 */
#include "platform/event_log.h"

namespace lr::platform {

uint32_t EventIdFor(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kError:
      return kEventError;
    case LogSeverity::kWarning:
      return kEventWarning;
    case LogSeverity::kInfo:
      break;
  }
  return kEventInformation;
}

}  // namespace lr::platform
