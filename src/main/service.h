// Service mode: hands the process to the service control manager under the
// name "LedgerRelay".
#pragma once

#include <optional>
#include <string>

namespace lr {

// Enters the service dispatcher and returns when the service has stopped
// (nullopt), or at once with the refusal's text when the process was not
// started by the service control manager.
std::optional<std::string> RunServiceDispatcher();

}  // namespace lr
