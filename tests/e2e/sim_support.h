// Helpers for the Tally simulator's end-to-end tests: start tally-sim, talk
// to Tally's port and to the control interface, hold a connection open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "unit/sim_requests.h"

namespace lr::test {

inline constexpr uint16_t kTallyPort = 2000;
inline constexpr uint16_t kControlPort = 2001;

inline std::string DemoBooks() { return std::string(LR_SOURCE_DIR) + "/data/demo-company.json"; }

// A balanced sale to Acme on the demo books.
inline sim::test::VoucherSpec DemoSale(std::string uuid, std::string number) {
  sim::test::VoucherSpec v;
  v.remote_id = std::move(uuid);
  v.number = std::move(number);
  v.date = "20250415";
  v.party = "Acme Retail Pvt Ltd";
  v.entries = {{"Acme Retail Pvt Ltd", "-1180.00"},
               {"Sales Account", "1000.00"},
               {"Output CGST", "90.00"},
               {"Output SGST", "90.00"}};
  return v;
}

// Starts tally-sim on the demo books (unless args name other data) and waits
// for its ports.
inline Child StartSim(std::vector<std::string> args = {}, bool tally_listens = true) {
  std::vector<std::string> argv = {BuildPath("tally-sim"), "--seed", "1"};
  bool has_data = false;
  for (const auto& a : args) has_data = has_data || a.rfind("--data", 0) == 0;
  if (!has_data) {
    argv.push_back("--data");
    argv.push_back(DemoBooks());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = Child::Start(argv);
  EXPECT_TRUE(WaitForPort(kControlPort)) << c.Stderr();
  if (tally_listens) {
    EXPECT_TRUE(WaitForPort(kTallyPort)) << c.Stderr();
  }
  return c;
}

inline std::string PostBytes(std::string_view body,
                             std::string_view content_type = "application/xml",
                             std::string_view version = "HTTP/1.1", bool close = true) {
  std::string req = "POST / " + std::string(version) + "\r\nHost: 127.0.0.1:2000\r\n";
  if (close) req += "Connection: close\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// POST / to Tally's port; the whole raw reply.
inline std::string TallyRaw(std::string_view body,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return RawExchange(kTallyPort, PostBytes(body), timeout);
}

inline HttpReply Tally(std::string_view body) { return ParseReply(TallyRaw(body)); }

// A call to the control interface; its JSON reply (null when none came).
inline boost::json::value Control(std::string_view method, std::string_view path,
                                  std::string_view body = "", int want_status = 200) {
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  const HttpReply r = ParseReply(RawExchange(kControlPort, req));
  EXPECT_TRUE(r.ok) << method << " " << path;
  EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

inline bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One connection held open across several exchanges.
class Connection {
 public:
  explicit Connection(uint16_t port = kTallyPort) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  void Send(std::string_view bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads until one reply is complete (by Content-Length), the peer closes
  // or the time is up; returns the reply's bytes (what follows stays).
  std::string ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const HttpReply head = ParseReply(pending_.substr(0, end + 4));
        size_t want = end + 4;
        auto cl = head.headers.find("content-length");
        if (cl != head.headers.end()) want += std::stoull(cl->second);
        if (head.status == 100 || pending_.size() >= want) {
          std::string reply = pending_.substr(0, want);
          pending_.erase(0, want);
          return reply;
        }
      }
      if (!Fill(deadline)) {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
      }
    }
  }

  // Whether the peer closed the connection (within the time given).
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return closed_;
  }

 private:
  // Reads more; false at close, error or deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// The demo company's name, as the sample requests use it.
inline constexpr std::string_view kDemoCompany = "Demo Trading Co";

}  // namespace lr::test
