// The Application event log, where a service's log lines go: a service has
// no console, so without it a failure leaves only the service control
// manager's "terminated unexpectedly".
//
// Windows: ReportEventW under an event source registered by the installer
// (RegisterEventLogSource in registry.h), whose message table, compiled into
// the program, holds one message "%1" per severity. POSIX: a stand-in that
// appends "<Information|Warning|Error> <message>" lines to the file named by
// LR_EVENT_LOG (see posix/standin.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/log.h"

namespace lr::platform {

// Event ids of the message table: the severity in the top two bits, as the
// message compiler numbers them, and one message per severity.
inline constexpr uint32_t kEventInformation = 0x40000001;
inline constexpr uint32_t kEventWarning = 0x80000002;
inline constexpr uint32_t kEventError = 0xC0000003;
uint32_t EventIdFor(LogSeverity severity);

// Opens the log under the source name; false when nothing can be written
// (then WriteServiceEvent does nothing). Called once, before any thread logs.
bool OpenServiceEventLog(std::string_view source);

// Writes one event. Thread-safe, never throws; a failure is ignored.
void WriteServiceEvent(LogSeverity severity, std::string_view message) noexcept;

}  // namespace lr::platform
