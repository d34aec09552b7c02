#include "server/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "server/http_session.h"
#include "server/texts.h"

namespace lr {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

bool Temporary(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::try_again;
}

}  // namespace

Listener::Listener(ServerOptions options)
    : options_(std::move(options)), acceptor_(net::make_strand(ioc_)) {}

std::string Listener::Listen() {
  beast::error_code ec;
  auto try_open = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    acceptor_.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) acceptor_.set_option(net::ip::v6_only(false), ec);
#if LR_LISTEN_REUSE_ADDRESS
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // it never lets two listeners share the port here.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
#if LR_LISTEN_EXCLUSIVE_ADDRESS
    // Windows otherwise lets another process bind the port on a specific
    // address (127.0.0.1, the LAN address) over this wildcard listener
    // and take its connections.
    if (!ec) {
      acceptor_.set_option(
          net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
    }
#endif
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
    return true;
  };
  if (try_open(tcp::endpoint(tcp::v6(), texts::kListenPort), true)) return {};
  const beast::error_code v6_error = ec;
  if (try_open(tcp::endpoint(tcp::v4(), texts::kListenPort), false)) return {};
  if (ec == net::error::address_family_not_supported) ec = v6_error;
  return Format(texts::kListenFailed, {std::to_string(texts::kListenPort), ec.message()});
}

void Listener::Run() {
  DoAccept();
  const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] { RunLoop(); });
  }
}

std::optional<std::string> Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<HttpSession>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    for (auto& [ptr, weak] : sessions_) {
      // A session already being destroyed cannot be locked; skip it.
      if (auto self = weak.lock()) live.push_back(std::move(self));
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& s : live) s->CloseIfIdle();
  live.clear();
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return sessions_.empty(); })) {
    return std::string(texts::kDeadlineExceeded);
  }
  lock.unlock();
  // Every connection has ended, so the I/O threads have nothing left to
  // serve: they are stopped and joined, and the process ends without
  // threads it has lost track of. (After a missed deadline they stay, as
  // work still running may need them.)
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return std::nullopt;
}

bool Listener::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

void Listener::Register(HttpSession* s, std::weak_ptr<HttpSession> w) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.emplace(s, std::move(w));
}

void Listener::Unregister(HttpSession* s) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(s);
  if (sessions_.empty()) cv_.notify_all();
}

void Listener::DoAccept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || ShuttingDown()) return;
      if (Temporary(ec)) {
        // Out of descriptors or memory: back off and keep serving.
        auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
        return;
      }
      FatalLine(Format(texts::kErrorRunningServer, {ec.message()}));
    }
    auto session = std::make_shared<HttpSession>(std::move(s), *this);
    Register(session.get(), session);
    if (ShuttingDown()) {
      // Accepted in the race with the shutdown: not served.
      return;
    }
    session->Start();
    DoAccept();
  });
}

// A fault that escapes a connection's handler (memory exhausted inside the
// parser, say) unwinds that handler alone, and with it the last hold on
// its connection, which closes; the thread logs it and goes on serving.
void Listener::RunLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      LogLine(Format(texts::kFaultServingConnection, {e.what()}));
    } catch (...) {
      LogLine(Format(texts::kFaultServingConnection, {texts::kUnknownException}));
    }
  }
}

}  // namespace lr
