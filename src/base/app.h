// Process-wide values, written once at start (before the HTTP server starts)
// and only read afterwards, so they need no lock.
#pragma once

#include <string>

namespace lr {

// Turns the sync step trace on; true only in console mode.
extern bool DebugSync;

}  // namespace lr
