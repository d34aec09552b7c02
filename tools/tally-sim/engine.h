// The simulated Tally: its books and the answers to requests on its port.
// Safe to use from several threads; each request is answered whole under
// one lock, as Tally's own server handles one request at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "model.h"
#include "request.h"

namespace lr::sim {

class Engine {
 public:
  // seed: the books at start, and what Reset returns to.
  explicit Engine(State seed = {});

  // The reply body for a request read by ParseRequest.
  std::string Answer(const TallyRequest& req);

  // The books as data-file JSON.
  std::string StateJson() const;
  // Replaces the books with a data file's content. On failure the books are
  // unchanged and *error says why.
  bool LoadJson(std::string_view json, std::string* error);
  // Returns to the books given at start.
  void Reset();

 private:
  mutable std::mutex mu_;
  const State seed_;
  State state_;
};

}  // namespace lr::sim
