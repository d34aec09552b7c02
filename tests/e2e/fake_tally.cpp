/*
 * Plays a scripted HTTP server for the tests, with one thread accepting connections and one more
 * for each accepted connection. The acceptor takes a reply from the queue, or the default when it
 * is empty, and hands it to the new worker, which reads the request, records it, sends the reply's
 * bytes and then closes or waits for another request. The queue, request log, counters and worker
 * list are shared under one mutex, and the waiting calls sleep on its condition variable. A pipe
 * wakes threads blocked in poll when the object is destroyed.
 */
#include "e2e/fake_tally.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace lr::test {
namespace {

// Bounds the wait in Serve for other requests, so a test whose requests never come gets
// holdExpiredBytes instead of hanging.
constexpr auto kHoldLimit = std::chrono::seconds(20);

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop resumes at the offset reached.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads one request: the head up to the blank line, then Content-Length
// bytes of body. Returns false when the peer went away first.
bool ReadRequest(int fd, FakeTallyRequest& out) {
  std::string raw;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    // The search covers everything received so far, so a blank line split between two reads is
    // still found.
    headEnd = raw.find("\r\n\r\n");
  }
  const std::string head = raw.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  out.requestLine = head.substr(0, lineEnd);
  size_t contentLength = 0;
  // With the head "POST / HTTP/1.1\r\nHost: x", lineEnd starts at 15 and the header at 17; no
  // further line break is found, so "Host: x" is taken to the end of the head and the loop stops.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
    if (Lower(line.substr(0, colon)) == "content-length") contentLength = std::stoull(value);
  }
  // The read that completed the head may have brought body bytes too. If 4 of 10 announced bytes
  // came with it, the loop below waits for the other 6.
  out.body = raw.substr(headEnd + 4);
  while (out.body.size() < contentLength) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string FakeTallyRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}

FakeTallyReply FakeTallyReply::Http(int status, std::string_view body) {
  FakeTallyReply r;
  r.bytes = "HTTP/1.1 " + std::to_string(status) +
            " Status\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r.bytes.append(body);
  return r;
}

FakeTallyReply FakeTallyReply::KeepAlive(std::string_view body) {
  FakeTallyReply r;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
  r.bytes.append(body);
  r.keepOpen = true;
  return r;
}

FakeTallyReply FakeTallyReply::Chunked(const std::vector<std::string>& pieces) {
  FakeTallyReply r;
  r.bytes =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  for (const auto& p : pieces) {
    char size[32];
    // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a". An empty piece would
    // be written as size 0, which a client takes as the end of the body.
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    r.bytes += size;
    r.bytes += p;
    r.bytes += "\r\n";
  }
  r.bytes += "0\r\n\r\n";
  return r;
}

FakeTallyReply FakeTallyReply::UntilClose(std::string_view body) {
  FakeTallyReply r;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
  r.bytes.append(body);
  return r;
}

FakeTallyReply FakeTallyReply::Raw(std::string bytes) {
  FakeTallyReply r;
  r.bytes = std::move(bytes);
  return r;
}

FakeTallyReply FakeTallyReply::Echo() {
  // Built on KeepAlive for its keepOpen flag; Serve replaces the bytes once it knows the request's
  // body.
  FakeTallyReply r = KeepAlive("");
  r.echo = true;
  return r;
}

FakeTallyReply FakeTallyReply::CloseWithoutReply() { return FakeTallyReply{}; }

FakeTallyReply FakeTallyReply::ResetUnread() {
  FakeTallyReply r;
  r.resetUnread = true;
  return r;
}

std::string AcceptedImportBody() {
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <STATUS>1</STATUS>\n </HEADER>\n"
         " <BODY>\n  <DATA>\n   <IMPORTRESULT>\n    <CREATED>1</CREATED>\n"
         "    <ALTERED>0</ALTERED>\n    <DELETED>0</DELETED>\n    <LASTVCHID>0</LASTVCHID>\n"
         "    <LASTMID>0</LASTMID>\n    <COMBINED>0</COMBINED>\n    <IGNORED>0</IGNORED>\n"
         "    <ERRORS>0</ERRORS>\n    <CANCELLED>0</CANCELLED>\n   </IMPORTRESULT>\n"
         "  </DATA>\n </BODY>\n</ENVELOPE>\n";
}

FakeTally::FakeTally() : default_(FakeTallyReply::Http(200, AcceptedImportBody())) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake Tally: socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake Tally: cannot listen on 127.0.0.1:2000");
  }
  // A constructor that throws gets no destructor call, so each failure here closes by hand what is
  // already open.
  if (::pipe(wakePipe_) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake Tally: pipe failed");
  }
  // Started last, because AcceptLoop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeTally::~FakeTally() {
  // The flag is set before the wakeups, so woken threads find it set. The byte written to the pipe
  // is never read, which keeps the pipe readable for the acceptor and every worker that polls it.
  stopping_ = true;
  const char b = 0;
  (void)!::write(wakePipe_[1], &b, 1);
  cv_.notify_all();
  // Joined before the workers, since only the acceptor adds to workers_.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out under the lock but joined without it, because a finishing worker
    // may still need mu_.
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

void FakeTally::Push(FakeTallyReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeTally::SetDefault(FakeTallyReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

std::vector<FakeTallyRequest> FakeTally::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeTally::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t FakeTally::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool FakeTally::WaitEnded(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Only connections that reach the orderly end of Serve count; resets and connections the client
  // closed first do not.
  return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

FakeTallyReply FakeTally::NextReply() {
  std::lock_guard<std::mutex> lock(mu_);
  // The default is copied and so can answer any number of times, while a queued reply is moved out
  // and used once.
  if (queue_.empty()) return default_;
  FakeTallyReply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeTally::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The reply is taken in accept order, so a queued script stays in order
    // even when connections are served at the same time.
    FakeTallyReply reply = NextReply();
    // Locked only now, because NextReply locks mu_ itself and the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    workers_.emplace_back(
        [this, fd, reply = std::move(reply)]() mutable { Serve(fd, std::move(reply)); });
  }
}

bool FakeTally::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  // A closed peer also makes fd readable, so true does not promise that there are bytes.
  return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
}

void FakeTally::Serve(int fd, FakeTallyReply reply) {
  while (true) {
    if (reply.resetUnread) {
      // Closed with the request unread, the connection is reset.
      WaitReadable(fd);
      ::close(fd);
      return;
    }
    FakeTallyRequest req;
    if (!ReadRequest(fd, req)) {
      ::close(fd);
      return;
    }
    // Must come before req is moved into the log below, which would leave no body to echo.
    if (reply.echo) reply.bytes = FakeTallyReply::KeepAlive(req.body).bytes;
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
      if (reply.holdUntilRequests > 0) {
        // The wait releases mu_, so other workers can record their requests. This request is
        // already counted: a value of 2 needs just one more. Stopping also ends the wait, and then
        // the normal bytes are sent.
        const bool reached = cv_.wait_for(lock, kHoldLimit, [&] {
          return stopping_ || requests_.size() >= reply.holdUntilRequests;
        });
        if (!reached) reply.bytes = reply.holdExpiredBytes;
      }
    }
    SendAll(fd, reply.bytes);
    if (!reply.keepOpen) break;
    // The next reply is taken when the next request begins to arrive, not
    // when the client closes the connection.
    char first = 0;
    // MSG_PEEK leaves the byte in place for ReadRequest. A result of 0 means the client closed,
    // and no queued reply is used up.
    if (!WaitReadable(fd) || ::recv(fd, &first, 1, MSG_PEEK) <= 0) {
      ::close(fd);
      return;
    }
    reply = NextReply();
  }
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted after the shutdown, so whoever WaitEnded wakes knows the end of the stream has been
    // sent.
    ++ended_;
    cv_.notify_all();
  }
  // Let the client see the end of the reply before the socket goes away.
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Closing with unread input could reset the connection and cost the client the reply, so input
  // is drained until the client closes or stays silent for 2 seconds.
  while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace lr::test
