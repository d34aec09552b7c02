// Fixed texts of the platform layer.
#pragma once

#include <string_view>

namespace lr::platform::texts {

// The service runner.
inline constexpr std::string_view kRegisterHandlerFailed =
    "failed to register the service control handler: ";
inline constexpr std::string_view kUnknownServiceFault = "service handler: unknown exception";

}  // namespace lr::platform::texts
