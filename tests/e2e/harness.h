// Helpers for end-to-end tests: start the real binaries, speak raw HTTP.
//
// Every e2e test runs in a private network namespace of its own (see
// tests/netns-run), so the fixed ports 14999 and 2000 are free in each test.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::test {

using namespace std::chrono_literals;

// Path of a program the build made (e.g. "ledger-relay", "tally-sim").
std::string BuildPath(std::string_view name);

// A started program whose standard output and error go to files. The
// destructor kills it (SIGKILL) if it still runs.
class Child {
 public:
  // Starts argv[0] (a path) with the arguments; optional extra environment.
  static Child Start(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  int pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits for the exit; returns the exit status (or 128+signal), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  // Polls until pred(Stdout()) or the timeout; returns whether it held.
  bool WaitStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  bool WaitStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

 private:
  Child() = default;
  int pid_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = 10s);

// Starts "ledger-relay KEY debug" and waits for its port.
Child StartRelay(const std::string& key = "secret");

struct HttpReply {
  bool ok = false;  // a complete reply head was received
  int status = 0;
  std::string head;                            // the raw head, status line included
  std::map<std::string, std::string> headers;  // names lower-cased; first of duplicates
  std::string body;
};

// Sends the bytes as they are, then reads until the server closes the
// connection, a complete reply (by Content-Length) has arrived, or the timeout
// passes. Returns everything read.
std::string RawExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds timeout = 15s);

// The same, but reads until the server closes the connection (or timeout).
std::string RawExchangeUntilClose(uint16_t port, std::string_view request,
                                  std::chrono::milliseconds timeout = 15s);

// Parses one reply (Content-Length or chunked).
HttpReply ParseReply(const std::string& raw);

// POST / with the body and, unless nullopt, the Authorization header.
HttpReply PostRelay(std::string_view body, std::optional<std::string> key = "secret",
                    uint16_t port = 14999);

// Reads a file of the test data directory (tests/testdata).
std::string ReadTestData(std::string_view relative);

}  // namespace lr::test
