// The manager side of the POSIX stand-in service manager
// (platform/posix/standin.h), for the tests that run service mode.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/fake_tools_posix.h"

namespace lr::test {

using namespace std::chrono_literals;

inline constexpr char kEof[] = "<closed>";

// The manager side of the stand-in: listens on a Unix socket, takes the
// service's connection, reads its lines and sends controls.
class StandInManager {
 public:
  StandInManager() : dir_(MakeTempDir("scm")), path_(dir_ + "/manager.sock") {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
      throw std::runtime_error("stand-in manager cannot listen");
    }
  }
  ~StandInManager() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }

  std::string Env() const { return "LR_SERVICE_MANAGER=" + path_; }

  // The next line from the service, kEof when it closed, "" on time-out.
  std::string ReadLine(std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (conn_fd_ < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
      conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    while (true) {
      const size_t eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      if (closed_) return kEof;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{conn_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        pending_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // Every line until the service closes the connection.
  std::vector<std::string> ReadToEnd(std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> lines;
    while (true) {
      std::string line = ReadLine(timeout);
      if (line == kEof || line.empty()) break;
      lines.push_back(std::move(line));
    }
    return lines;
  }

  void Control(int code) {
    const std::string line = "control " + std::to_string(code) + "\n";
    ASSERT_EQ(::send(conn_fd_, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }

 private:
  std::string dir_, path_;
  int listen_fd_ = -1, conn_fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace lr::test
