// Fixed texts of the platform layer.
#pragma once

#include <string_view>

namespace lr::platform::texts {

// The service runner.
inline constexpr std::string_view kRegisterHandlerFailed =
    "failed to register the service control handler: ";
inline constexpr std::string_view kUnknownServiceFault = "service handler: unknown exception";

// Why a folder or file of the service's cannot be trusted; each names it.
inline constexpr std::string_view kPathIsLink = "%s is a link or junction";
inline constexpr std::string_view kPathOwnedByOther = "%s is owned by %s";
inline constexpr std::string_view kPathOthersMayWrite = "%s can be changed by other users";
inline constexpr std::string_view kPathNotPlain = "%s is not a regular file with a single name";

}  // namespace lr::platform::texts
