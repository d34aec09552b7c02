#include "e2e/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace lr::test {

Conn::Conn(uint16_t port) : Conn(port, nullptr) {}

Conn::Conn(uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the system picks a free one and many connections can share one
    // source address.
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

// The source is left at -1, so that its destructor does not close the descriptor now owned here.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    pending_ = std::move(o.pending_);
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::Readable() {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

// The length of the first whole reply in raw, or 0 while it is incomplete.
size_t WholeReply(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const HttpReply r = ParseReply(raw.substr(0, end + 4));
  if (!r.ok) return 0;
  // An interim 100 has no body and counts as a reply of its own; the final reply comes from the
  // next read.
  if (r.status == 100) return end + 4;
  const auto cl = r.headers.find("content-length");
  if (cl == r.headers.end()) return 0;  // read to the close
  const size_t len = std::stoull(cl->second);
  // With a 40-byte header and Content-Length 5, a reply is whole at 45 bytes; of 60 received, the
  // other 15 belong to what follows.
  return raw.size() >= end + 4 + len ? end + 4 + len : 0;
}

}  // namespace

HttpReply Conn::ReadReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string raw = std::move(pending_);
  pending_.clear();
  char buf[65536];
  bool closed = false;
  while (true) {
    // Checked before any receive, since pending_ may already hold a whole reply.
    if (const size_t n = WholeReply(raw)) {
      pending_ = raw.substr(n);
      raw.resize(n);
      break;
    }
    if (closed || fd_ < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      // Goes round once more, then leaves the loop; a reply without Content-Length is complete
      // only now and is parsed from all that came.
      continue;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  return ParseReply(raw);
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    // Measured against a fixed deadline, so a server that keeps sending cannot prolong the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

uint64_t RaiseFdLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

int CountFds(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int SettledFds(int pid) {
  int last = CountFds(pid);
  // Up to 50 pauses of 300 ms, about 15 seconds; two equal counts in a row end it early, otherwise
  // the latest count is returned.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = CountFds(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; stol passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ExpectNoSanitizerReport(const Child& child) {
  const std::string err = child.Stderr();
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << err;
  }
}

}  // namespace lr::test
