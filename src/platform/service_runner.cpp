/*
 * A queue under one mutex: Put appends and wakes one waiter, while Take sleeps until an entry
 * exists, then removes the oldest.
 */
#include "platform/service_runner.h"

namespace lr::platform {

void ControlRequests::Put(const ChangeRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(request);
  }
  cv_.notify_one();
}

ChangeRequest ControlRequests::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty(); });
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace lr::platform
