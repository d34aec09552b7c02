// The control interface: an HTTP+JSON surface on a port of its own, apart
// from Tally's, to switch faults, read back the requests Tally's port
// received, and load, reset or save the books.
//
//   GET    /                 summary
//   GET    /faults           fault settings, rules with their counters
//   PUT    /faults           replace the fault settings (members left out: off)
//   PATCH  /faults           change only the members given (POST does the same)
//   DELETE /faults           every fault off
//   GET    /requests         the requests received, oldest first
//   DELETE /requests         forget them
//   GET    /state            the books as data-file JSON
//   PUT    /state            load books from data-file JSON in the body
//   POST   /state/reset      back to the books loaded at start
//   POST   /state/save       write the books to the data file
//   POST   /stalled/release  close the connections a stall fault holds
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.h"
#include "faults.h"
#include "request.h"

namespace lr::sim {

struct LoggedRequest {
  int64_t seq = 0;  // 1 for the first request since start
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  RequestKind kind = RequestKind::kUnknown;
  std::string fault;  // the action applied, empty when none
};

// The most recent requests (kCapacity), safe to use from several threads.
class RequestLog {
 public:
  static constexpr size_t kCapacity = 10000;
  void Add(LoggedRequest r);
  void Clear();
  size_t size() const;
  // A JSON array; bodies that are not valid UTF-8 carry U+FFFD in their place.
  std::string ToJson() const;

 private:
  mutable std::mutex mu_;
  std::deque<LoggedRequest> items_;
  int64_t next_seq_ = 1;
};

struct ControlHooks {
  // After any change of the fault settings; returns an error text when the
  // change could not be carried out (Tally's port could not be opened again).
  std::function<std::string()> faults_changed;
  std::function<int()> release_stalled;  // returns how many were closed
  std::string data_path;                 // where /state/save writes; empty: nowhere
};

struct ControlReply {
  int status = 200;
  std::string body;  // JSON
};

class Control {
 public:
  // faults is read and written only through Handle and the server's own
  // thread; the caller keeps both on one thread.
  Control(Engine* engine, FaultSettings* faults, RequestLog* log, ControlHooks hooks);

  ControlReply Handle(std::string_view method, std::string_view target, std::string_view body);

 private:
  ControlReply Faults(std::string_view method, std::string_view body);
  Engine* engine_;
  FaultSettings* faults_;
  RequestLog* log_;
  ControlHooks hooks_;
};

// Writes the books to path through a temporary file, so a crash never
// leaves half a file. Returns false with *error on failure.
bool SaveState(const Engine& engine, const std::string& path, std::string* error);

}  // namespace lr::sim
