// The HTTP server: listens on 0.0.0.0 at the port it is given and serves a
// router with the program's fixed limits (10 s to read a request, 10 s from its header to the
// end of its reply, 30 s idle between kept-alive requests, 1 MiB of header).
//
// It is given everything it uses (ServerOptions): it reads no setting, no
// registry and no process-wide table of its own, and hands each finished
// request to the observer it was given.
#pragma once

#include <chrono>
#include <cstddef>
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
  unsigned short port = 0;  // the port to listen on (0: one the system picks)
  HeadHandler router;
  std::optional<ServerTls> tls;  // nullopt: plain HTTP only
  RequestObserver observer;      // empty: no request is recorded
};

class HttpServer {
 public:
  // Destroying the handle shuts the server down (Shutdown with no deadline:
  // it waits however long the work still running takes) and tears it down.
  virtual ~HttpServer() = default;

  // Graceful shutdown: stops accepting, closes idle connections and lets
  // requests in progress, and their blocking work, finish until the
  // deadline. Returns nullopt when all finished in time: the server is then
  // torn down (its threads joined, its parts destroyed). Else the error text
  // ("context deadline exceeded" when the deadline passed first): the server
  // keeps serving the work still running, and a later Shutdown or the
  // handle's destruction waits for it again. A process that must end at
  // once after a missed deadline ends without unwinding (service mode does).
  virtual std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline) = 0;

  // The port it listens on: the options' port, or the one the system picked
  // when that was 0.
  virtual unsigned short Port() const = 0;

  // Worker threads alive now, busy or idle (see workers.h).
  virtual std::size_t WorkerThreads() = 0;
};

struct ServerStart {
  std::unique_ptr<HttpServer> server;  // set on success
  std::string error;                   // "error starting server: <cause>" on failure
};

// Binds the listening socket (on the caller's thread, so a bind failure comes
// back here), logs "Starting server on :<port>" and starts the serve task.
//
// Ownership: the returned handle owns the serving part (the listener, its
// I/O and worker threads, and the router, TLS context and observer it
// holds). Blocking work still running after a shutdown's deadline holds its
// connection, and through it the I/O threads that must carry its reply; so
// the serving part is torn down only once that work has ended, by a
// shutdown that finished in time or by the handle's destruction.
ServerStart StartHttpServer(const ServerOptions& options);

}  // namespace lr
