// Every fixed text of the entry and the server.
#pragma once

#include <string_view>

namespace lr::texts {

inline constexpr unsigned short kListenPort = 14999;
inline constexpr std::string_view kStartingServer = "Starting server on :14999";
inline constexpr std::string_view kErrorStartingServer = "error starting server: ";
inline constexpr std::string_view kListenCause = "listen tcp 0.0.0.0:14999: ";
inline constexpr std::string_view kErrorRunningServer = "Error running server: ";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kFaultServing = "http: fault serving ";
inline constexpr std::string_view kFaultServingConnection = "http: fault serving a connection: ";
inline constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kBadRequest = "400 Bad Request";

inline constexpr std::string_view kKeyRequired = "auth key is required: app \"KEY\" debug";
inline constexpr std::string_view kConsoleMode =
    "Running in console debug mode (sync step logs enabled)";
inline constexpr std::string_view kFailedToStartService = "Failed to start service: ";

inline constexpr std::string_view kInstallWord = "install";
inline constexpr std::string_view kUninstallWord = "uninstall";
inline constexpr std::string_view kDebugWord = "debug";

}  // namespace lr::texts
