// A plain HTTP/1.1 client connection for tests that hold many connections,
// send in pieces or read replies one after another on a kept-alive
// connection; and checks shared by the reliability tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "e2e/harness.h"

namespace lr::test {

class Conn {
 public:
  explicit Conn(uint16_t port);  // connects to 127.0.0.1:port; ok() tells
  // The same from a source address of the loopback network (127.0.0.2, say),
  // so that the server sees another client address.
  Conn(uint16_t port, const char* source);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool ok() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection is gone.
  bool Send(std::string_view bytes);
  // Whether the server has sent something (or closed) by now.
  bool Readable();
  // Reads one whole reply (by Content-Length, or to the close).
  HttpReply ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the server to close the connection; true when it did within
  // the timeout. Bytes that arrive meanwhile are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last reply
};

// Raises the open-file limit to its hard maximum (children inherit it).
// Returns the new soft limit.
uint64_t RaiseFdLimit();

// Open file descriptors and resident memory (kB) of a process, from /proc.
int CountFds(int pid);
// The descriptor count once it has stopped changing for a moment (a
// connection the relay is still closing goes first).
int SettledFds(int pid);
long ResidentKb(int pid);

// Fails the test when the child's standard error holds a sanitizer report.
void ExpectNoSanitizerReport(const Child& child);

}  // namespace lr::test
