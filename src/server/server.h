// The HTTP server: listens on 0.0.0.0:14999 and serves a router with the
// program's fixed limits (10 s to read a request, 10 s from its header to the
// end of its reply, 30 s idle between kept-alive requests, 1 MiB of header).
//
// It is given everything it uses (ServerOptions): it reads no setting, no
// registry and no process-wide table of its own, and hands each finished
// request to the observer it was given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/handler.h"

namespace boost::asio::ssl {
class context;
}

namespace lr {

// What the server serves with TLS on (see main/tls.h for how it is made).
struct ServerTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  bool only = false;  // plain HTTP is turned away with "403 HTTPS Required"
};

// Called once per request when its fate is settled (sent, lost or failed),
// on one of the server's I/O threads; it must not block.
using RequestObserver = std::function<void(RequestRecord)>;

struct ServerOptions {
  HeadHandler router;
  std::optional<ServerTls> tls;  // nullopt: plain HTTP only
  RequestObserver observer;      // empty: no request is recorded
};

class HttpServer {
 public:
  // Destroying the handle leaves the server serving: see StartHttpServer.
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
//
// Ownership: the serving part (the listener, its I/O threads and the
// router, TLS context and observer it holds) is owned by the process, not
// by the returned handle, and is never destroyed. Blocking work still
// running after a shutdown's deadline holds its connection, and through it
// the I/O threads that must carry its reply; tearing them down under it is
// what this avoids. A process that calls this more than once (tests) keeps
// each serving part. After a shutdown that finished in time, the I/O threads
// have ended and only the memory stays; after a missed deadline the caller
// ends the process without unwinding (service mode does).
ServerStart StartHttpServer(const ServerOptions& options);

}  // namespace lr
