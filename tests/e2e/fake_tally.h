// A scripted Tally for end-to-end tests: an in-process server on
// 127.0.0.1:2000 that answers each connection with canned bytes (well-formed
// replies, and broken ones: no reply, a short body, a malformed head) and
// records every request it received.
//
// Each e2e test runs in its own network namespace, so port 2000 is free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lr::test {

// One request as it arrived.
struct FakeTallyRequest {
  std::string requestLine;                                   // "POST / HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The value of the first header with this name (any case), or "".
  std::string Header(std::string_view name) const;
};

// How one request is answered, after it has been read whole.
struct FakeTallyReply {
  std::string bytes;  // written as they are; then the connection is closed
  // Instead of closing, the connection waits for its next request, which
  // takes the next reply in the queue.
  bool keepOpen = false;
  // Closes the connection as soon as the request's first bytes arrive,
  // without reading them: the client sees the connection reset.
  bool resetUnread = false;
  // The reply is a 200 whose body is the request's body (bytes unused).
  bool echo = false;
  // Hold the reply until this many requests have arrived in total (or a
  // safety limit passes, then holdExpiredBytes goes out instead).
  size_t holdUntilRequests = 0;
  std::string holdExpiredBytes;

  // "HTTP/1.1 <status>" with Content-Length, "Connection: close" and the
  // body.
  static FakeTallyReply Http(int status, std::string_view body);
  // A 200 reply with Content-Length that leaves the connection open.
  static FakeTallyReply KeepAlive(std::string_view body);
  // KeepAlive with the request's own body.
  static FakeTallyReply Echo();
  // A 200 reply with "Transfer-Encoding: chunked", one chunk per piece.
  static FakeTallyReply Chunked(const std::vector<std::string>& pieces);
  // A 200 reply without a length, ended by closing the connection.
  static FakeTallyReply UntilClose(std::string_view body);
  // Bytes as they are (e.g. a head announcing more body than follows).
  static FakeTallyReply Raw(std::string bytes);
  // Reads the request, then closes without a byte of reply.
  static FakeTallyReply CloseWithoutReply();
  // Closes without reading the request (see resetUnread).
  static FakeTallyReply ResetUnread();
};

class FakeTally {
 public:
  // Listens on 127.0.0.1:2000; throws when the port cannot be taken.
  FakeTally();
  ~FakeTally();
  FakeTally(const FakeTally&) = delete;
  FakeTally& operator=(const FakeTally&) = delete;

  // Replies are used in order, one per accepted connection and one per
  // later request on a connection kept open (a connection that closes
  // without sending a request uses its reply up too); when none is queued
  // the default reply (an accepted import) answers.
  void Push(FakeTallyReply reply);
  void SetDefault(FakeTallyReply reply);

  std::vector<FakeTallyRequest> Requests() const;
  // Waits until at least n requests have arrived; returns whether they did.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  size_t Accepted() const;
  // Waits until at least n connections have been ended from this side (the
  // client can see the end); returns whether they were.
  bool WaitEnded(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd, FakeTallyReply reply);
  // Waits until fd has bytes or an end to read; false when the fake stops.
  bool WaitReadable(int fd) const;
  FakeTallyReply NextReply();

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeTallyReply> queue_;
  FakeTallyReply default_;
  std::vector<FakeTallyRequest> requests_;
  size_t accepted_ = 0;
  size_t ended_ = 0;
  std::vector<std::thread> workers_;
};

// The body of an accepted import: STATUS 1, one voucher created.
std::string AcceptedImportBody();

}  // namespace lr::test
