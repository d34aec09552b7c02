// The listening side of the server: binds the port, accepts connections onto
// sessions (within the caps on open connections, in all and per client
// address), keeps the registry of live sessions, runs the I/O threads and
// owns the worker threads of blocking work, and drains it all on shutdown.
//
// Destroying it shuts it down first, waiting however long the work still
// running takes: nothing it started outlives it.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "server/server.h"
#include "server/turns.h"
#include "server/workers.h"

namespace lr {

class HttpSession;

class Listener {
 public:
  explicit Listener(ServerOptions options);
  ~Listener();

  // Binds 0.0.0.0 at the options' port, dual-stack where the system offers it; where an
  // IPv6 socket cannot take IPv4 too, an IPv4 listener instead, so that IPv4
  // clients are never refused by a server that reports itself running.
  // Returns the error text, empty on success.
  std::string Listen();

  // The port bound (after Listen).
  unsigned short Port() const;

  // Starts accepting and the I/O threads.
  void Run();

  // Stops accepting, closes the idle sessions and waits until every session
  // and every task of blocking work has ended, or the deadline passed (then
  // "context deadline exceeded"). When all ended in time, the I/O and worker
  // threads are joined and nothing of the server runs any more. After a
  // missed deadline everything keeps running for the work still in
  // progress, and Shutdown may be called again.
  std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline);

  // For the sessions.
  bool ShuttingDown();
  void Unregister(HttpSession* s);
  const ServerOptions& options() const { return options_; }
  TurnTable& turns() { return turns_; }
  Workers& workers() { return workers_; }

 private:
  using Address = boost::asio::ip::address;
  // Whether a connection from the address may open now; when not, the line
  // to log, if one is due.
  bool Admit(const Address& address, std::string& logLine);
  void Register(HttpSession* s, std::weak_ptr<HttpSession> w, const Address& address);
  void DoAccept();
  void OnAccepted(boost::asio::ip::tcp::socket socket);
  void RunLoop(boost::asio::io_context& context);

  const ServerOptions options_;
  // Declared before the I/O context, so that they outlive whatever its
  // destruction releases.
  TurnTable turns_;
  Workers workers_{kWorkerIdleTime};
  bool ran_ = false;
  // One I/O context per I/O thread, connections dealt out in turn: a
  // connection's handlers, timers and replies stay with one thread, which
  // no other thread has to be woken for or contend with (one context
  // shared by the threads hands each event from one to the other).
  struct Loop {
    boost::asio::io_context context{1};
    // The loop runs until the shutdown stops it, even with nothing pending:
    // once the acceptor is closed, a request whose reply was lost to the
    // write limit has no operation in the context while its blocking work
    // runs on, and that work's completion must still find the thread.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        context.get_executor()};
  };
  static std::vector<std::unique_ptr<Loop>> MakeLoops();
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t nextLoop_ = 0;  // the acceptor's strand alone uses it
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Live {
    std::weak_ptr<HttpSession> session;
    Address address;
  };
  std::map<HttpSession*, Live> sessions_;
  // Live sessions per client address; an address leaves with its last one.
  std::map<Address, std::size_t> perAddress_;
  // Refused connections not yet logged, and when the last line went out.
  std::size_t refusedUnlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refusalLoggedAt_;
  // Set under mu_ with the sessions' snapshot; read without it, as every
  // request asks (twice) and the I/O threads would contend for mu_.
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace lr
