// Every fixed text the HTTP server writes: its log lines and the replies it
// makes itself, before or without the router. The port in them is the one
// the server was given (ServerOptions::port).
#pragma once

#include <string_view>

namespace lr::texts {

inline constexpr std::string_view kStartingServer = "Starting server on :%s";
inline constexpr std::string_view kErrorStartingServer = "error starting server: %s";
inline constexpr std::string_view kListenFailed =
    "error starting server: listen tcp 0.0.0.0:%s: %s";
inline constexpr std::string_view kTlsServingBoth = "HTTPS and plain HTTP on :%s";
inline constexpr std::string_view kTlsServingOnly = "HTTPS only on :%s (TLS_ONLY)";
inline constexpr std::string_view kErrorRunningServer = "Error running server: %s";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
// "http: fault serving <client>: <what>"
inline constexpr std::string_view kFaultServing = "http: fault serving %s: %s";
inline constexpr std::string_view kFaultServingConnection = "http: fault serving a connection: %s";
inline constexpr std::string_view kUnknownException = "unknown exception";
// Connections refused at accept, logged at most once a minute: the cap,
// how many were refused since the last such line, the latest one's address.
inline constexpr std::string_view kTooManyFromAddress =
    "http: too many connections from %s (the most from one address is %s): %s refused since "
    "the last such line";
inline constexpr std::string_view kTooManyConnections =
    "http: too many connections (the most is %s): %s refused since the last such line, the "
    "latest from %s";

// Every plain-text reply, the server's own and the router's, and the JSON
// replies too.
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoSniff = "nosniff";

inline constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kBadRequest = "400 Bad Request";
// The reply to plain HTTP with TLS_ONLY set.
inline constexpr std::string_view kHttpsRequired = "403 HTTPS Required";

}  // namespace lr::texts
