// The HTTP server: listens on 0.0.0.0:14999 and serves the router with the
// program's fixed limits (10 s to read a request, 10 s from its header to the
// end of its reply, 30 s idle between kept-alive requests, 1 MiB of header).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lr {

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  // Graceful shutdown: stops accepting, closes idle connections and lets
  // requests in progress finish until the deadline. Returns nullopt when all
  // finished in time, else the error text ("context deadline exceeded" when
  // the deadline passed first). The serve task then ends quietly.
  virtual std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

struct ServerStart {
  std::unique_ptr<HttpServer> server;  // set on success
  std::string error;                   // "error starting server: <cause>" on failure
};

// Binds the listening socket (on the caller's thread, so a bind failure comes
// back here), logs "Starting server on :14999" and starts the serve task.
ServerStart startHTTPServer();

}  // namespace lr
