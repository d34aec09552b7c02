#include "server/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "server/http_parts.h"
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

// The client's address, an IPv4 client's as IPv4 also when the dual-stack
// listener saw it as IPv4-mapped IPv6, so that one client counts once.
net::ip::address ClientAddress(const std::optional<tcp::endpoint>& peer) {
  if (!peer) return {};
  const net::ip::address a = peer->address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The socket's remote end; none when the system cannot tell it.
std::optional<tcp::endpoint> PeerOf(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace

std::vector<std::unique_ptr<Listener::Loop>> Listener::MakeLoops() {
  const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<Listener::Loop>> loops;
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Listener::Loop>());
  return loops;
}

Listener::Listener(ServerOptions options)
    : options_(std::move(options)),
      loops_(MakeLoops()),
      acceptor_(net::make_strand(loops_.front()->context)) {}

Listener::~Listener() {
  if (ran_) Shutdown(std::chrono::steady_clock::time_point::max());
}

std::string Listener::Listen() {
  beast::error_code ec;
  auto tryOpen = [&](const tcp::endpoint& ep, bool dual) {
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
  if (tryOpen(tcp::endpoint(tcp::v6(), options_.port), true)) return {};
  const beast::error_code v6Error = ec;
  if (tryOpen(tcp::endpoint(tcp::v4(), options_.port), false)) return {};
  if (ec == net::error::address_family_not_supported) ec = v6Error;
  return Format(texts::kListenFailed, {std::to_string(options_.port), ec.message()});
}

unsigned short Listener::Port() const {
  beast::error_code ec;
  const tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? options_.port : ep.port();
}

void Listener::Run() {
  ran_ = true;
  DoAccept();
  for (auto& loop : loops_) {
    threads_.emplace_back([this, context = &loop->context] { RunLoop(*context); });
  }
}

std::optional<std::string> Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<HttpSession>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    for (auto& [ptr, entry] : sessions_) {
      // A session already being destroyed cannot be locked; skip it.
      if (auto self = entry.session.lock()) live.push_back(std::move(self));
    }
  }
  // Work waiting for its turn never starts now (see turns.h).
  turns_.Stop();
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
  // A worker may still be leaving the task that held the last connection.
  if (!workers_.WaitIdle(deadline)) return std::string(texts::kDeadlineExceeded);
  // Every connection and every task has ended, so the I/O threads have
  // nothing left to serve: they are stopped and joined, and so are the
  // idle workers. (After a missed deadline they all stay, as work still
  // running needs them to carry its reply.)
  for (auto& loop : loops_) loop->context.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  workers_.Stop();
  return std::nullopt;
}

bool Listener::ShuttingDown() { return shuttingDown_.load(); }

bool Listener::Admit(const Address& address, std::string& logLine) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool tooMany = sessions_.size() >= kMaxConnections;
  if (!tooMany) {
    const auto it = perAddress_.find(address);
    if (it == perAddress_.end() || it->second < kMaxConnectionsPerAddress) return true;
  }
  ++refusedUnlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (refusalLoggedAt_ && now - *refusalLoggedAt_ < kRefusalLogInterval) return false;
  refusalLoggedAt_ = now;
  const std::string refused = std::to_string(refusedUnlogged_);
  refusedUnlogged_ = 0;
  logLine = tooMany
                ? Format(texts::kTooManyConnections,
                         {std::to_string(kMaxConnections), refused, address.to_string()})
                : Format(texts::kTooManyFromAddress,
                         {address.to_string(), std::to_string(kMaxConnectionsPerAddress), refused});
  return false;
}

void Listener::Register(HttpSession* s, std::weak_ptr<HttpSession> w, const Address& address) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto [it, inserted] = sessions_.try_emplace(s, Live{std::move(w), address});
  if (!inserted) return;
  try {
    ++perAddress_[address];
  } catch (...) {
    sessions_.erase(it);
    throw;
  }
}

void Listener::Unregister(HttpSession* s) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = sessions_.find(s);
  if (it == sessions_.end()) return;
  const auto count = perAddress_.find(it->second.address);
  if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  sessions_.erase(it);
  if (sessions_.empty()) cv_.notify_all();
}

void Listener::DoAccept() {
  net::io_context& next = loops_[nextLoop_]->context;
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(net::make_strand(next), [this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || ShuttingDown()) return;
      if (Temporary(ec)) {
        // Out of descriptors or memory: back off and keep serving.
        auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(),
                                                         std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
        return;
      }
      FatalLine(Format(texts::kErrorRunningServer, {ec.message()}));
    }
    if (ShuttingDown()) return;  // accepted in the race with the shutdown: not served
    OnAccepted(std::move(s));
    DoAccept();
  });
}

// A connection past a cap is closed at once, before anything is read from it
// or kept for it. So is one that cannot be given a session (no memory);
// either way the next accept follows.
void Listener::OnAccepted(tcp::socket socket) {
  try {
    const std::optional<tcp::endpoint> peer = PeerOf(socket);  // read once, for both
    const Address address = ClientAddress(peer);
    std::string logLine;
    if (!Admit(address, logLine)) {
      beast::error_code ignored;
      socket.close(ignored);
      if (!logLine.empty()) LogLine(logLine);
      return;
    }
    auto session = std::make_shared<HttpSession>(std::move(socket), *this, peer);
    Register(session.get(), session, address);
    session->Start();
  } catch (const std::exception& e) {
    try {
      LogLine(Format(texts::kFaultServingConnection, {e.what()}));
    } catch (...) {  // the line is lost; accepting goes on
    }
  }
}

// A fault that escapes a connection's handler (memory exhausted inside the
// parser, say) unwinds that handler alone, and with it the last hold on
// its connection, which closes; the thread logs it and goes on serving.
void Listener::RunLoop(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      LogLine(Format(texts::kFaultServingConnection, {e.what()}));
    } catch (...) {
      LogLine(Format(texts::kFaultServingConnection, {texts::kUnknownException}));
    }
  }
}

}  // namespace lr
