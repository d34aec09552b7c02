// The listening side of the server: binds the port, accepts connections onto
// sessions, keeps the registry of live sessions, runs the I/O threads, and
// drains it all on shutdown.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

#include "server/server.h"
#include "server/turns.h"

namespace lr {

class HttpSession;

class Listener {
 public:
  explicit Listener(ServerOptions options);

  // Binds 0.0.0.0:14999, dual-stack where the system offers it; where an
  // IPv6 socket cannot take IPv4 too, an IPv4 listener instead, so that IPv4
  // clients are never refused by a server that reports itself running.
  // Returns the error text, empty on success.
  std::string Listen();

  // Starts accepting and the I/O threads.
  void Run();

  // Stops accepting, closes the idle sessions and waits until every session
  // has ended or the deadline passed (then "context deadline exceeded").
  std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline);

  // For the sessions.
  bool ShuttingDown();
  void Unregister(HttpSession* s);
  const ServerOptions& options() const { return options_; }
  TurnTable& turns() { return turns_; }

 private:
  void Register(HttpSession* s, std::weak_ptr<HttpSession> w);
  void DoAccept();
  void RunLoop();

  const ServerOptions options_;
  boost::asio::io_context ioc_;
  // The I/O threads run until the shutdown stops them, even when nothing is
  // pending: once the acceptor is closed, a request whose reply was lost to
  // the write limit has no operation in the io_context while its blocking
  // work runs on, and that work's completion must still find a thread.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_{
      ioc_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<HttpSession*, std::weak_ptr<HttpSession>> sessions_;
  bool shutting_down_ = false;
  TurnTable turns_;
};

}  // namespace lr
