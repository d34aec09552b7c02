/*
 * Runs the programs under test as child processes and talks HTTP/1.x to them over loopback
 * sockets. A Child sends its output to two files under /tmp, which the wait methods read again and
 * again until a text shows up and the destructor removes. StartRelay returns only once the relay
 * accepts connections, so a request can follow at once. PostRelay builds a request, Exchange
 * carries it until CompleteReply sees a whole answer or time runs out, and ParseReply splits what
 * came back. Socket failures don't throw: they leave the raw text short or empty.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lr::test {
namespace {

// A file that can't be opened reads as an empty string, so the wait methods can poll before the
// child has created its output files.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps it out of
// programs started later.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether raw holds one complete reply.
bool CompleteReply(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const HttpReply r = ParseReply(raw);
  if (!r.ok) return false;
  // An interim 100 reply also ends in a blank line, but it is not the answer.
  if (r.status == 100) return false;
  auto cl = r.headers.find("content-length");
  // The blank line's 4 bytes are not body: with end at 38 and 45 bytes read, 3 body bytes have
  // arrived.
  if (cl != r.headers.end()) return raw.size() - end - 4 >= std::stoull(cl->second);
  // The end of a chunked body is told by its last five bytes, the zero chunk without trailers; the
  // chunks before it are not walked.
  auto te = r.headers.find("transfer-encoding");
  if (te != r.headers.end())
    return raw.size() >= 5 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0;
  return false;  // read to close
}

}  // namespace

std::string BuildPath(std::string_view name) {
  std::string dir = LR_BUILD_DIR;
  if (name == "ledger-relay") return dir + "/ledger-relay";
  return dir + "/tools/tally-sim/" + std::string(name);
}

Child Child::Start(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  // Together with the process id, the counter gives each Child its own pair of files.
  static int counter = 0;
  Child c;
  const std::string base =
      "/tmp/lr-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  c.out_path_ = base + ".out";
  c.err_path_ = base + ".err";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(c.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(c.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer instead of copying the text, so extra_env must live until execv, as
    // it does here.
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv needs the closing null and doesn't search PATH, so argv[0] must be a usable path. If
    // it fails, Wait reports 127.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  c.pid_ = pid;
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      out_path_(std::move(o.out_path_)),
      err_path_(std::move(o.err_path_)) {
  // The moved-from object gives up the process, so its destructor neither kills it nor removes the
  // files.
  o.pid_ = -1;
}

Child::~Child() {
  // Once reaped, the id may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0) {
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }
}

std::string Child::Stdout() const { return ReadWholeFile(out_path_); }
std::string Child::Stderr() const { return ReadWholeFile(err_path_); }

// Returns nullopt if the child is still running at the timeout, and leaves it running. The status
// can be collected only once.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::WaitStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is searched each time, so text written before the call counts too.
  while (Stdout().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Child::WaitStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stderr().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The probe is a real connection, closed without sending a request.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Child StartRelay(const std::string& key) {
  Child c = Child::Start({BuildPath("ledger-relay"), key, "debug"});
  // The message takes the stderr text before unwinding destroys c, which kills the process and
  // removes its files.
  if (!WaitForPort(14999)) throw std::runtime_error("ledger-relay did not start: " + c.Stderr());
  return c;
}

namespace {

std::string Exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout,
                     bool until_close) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Send and receive together: a server may answer (and stop reading)
  // before the whole request is sent.
  size_t sent = 0;
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (until_close || !CompleteReply(raw)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is asked for only while bytes remain; otherwise a writable socket would make poll
    // return at once and the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test
      // process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = request.size();  // the server stopped reading
    }
    // Hang-up and error also lead to recv, which hands over bytes still queued before it reports
    // the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return raw;
}

}  // namespace

std::string RawExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds timeout) {
  return Exchange(port, request, timeout, false);
}

std::string RawExchangeUntilClose(uint16_t port, std::string_view request,
                                  std::chrono::milliseconds timeout) {
  return Exchange(port, request, timeout, true);
}

HttpReply ParseReply(const std::string& raw) {
  HttpReply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 4);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200" the status starts at index 9 and ends at 12, the shortest length accepted.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case, so lookups must use lower case; values keep theirs.
    r.headers.emplace(Lower(line.substr(0, colon)), value);
  }
  std::string rest = raw.substr(end + 4);
  auto te = r.headers.find("transfer-encoding");
  if (te != r.headers.end() && Lower(te->second) == "chunked") {
    size_t pos = 0;
    while (pos < rest.size()) {
      const size_t crlf = rest.find("\r\n", pos);
      if (crlf == std::string::npos) break;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;ext" gives
      // 26.
      const size_t len = std::stoul(rest.substr(pos, crlf - pos), nullptr, 16);
      if (len == 0) break;
      r.body.append(rest, crlf + 2, len);
      // Skips the data and its line end: for "5\r\nhello\r\n" at 0, crlf is 1 and the next chunk
      // starts at 10.
      pos = crlf + 2 + len + 2;
    }
  } else if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    r.body = rest.substr(0, std::stoull(cl->second));
  } else {
    r.body = rest;
  }
  // ok means the head was parsed; a body cut short still gets here.
  r.ok = true;
  return r;
}

HttpReply PostRelay(std::string_view body, std::optional<std::string> key, uint16_t port) {
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The key is sent exactly as given. Without one the header is left out, which differs from
  // sending it empty.
  if (key) req += "Authorization: " + *key + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n";
  req.append(body);
  return ParseReply(RawExchange(port, req));
}

std::string ReadTestData(std::string_view relative) {
  return ReadWholeFile(std::string(LR_TESTDATA_DIR) + "/" + std::string(relative));
}

}  // namespace lr::test
