#include "server/turns.h"

#include <utility>

namespace lr {

bool TurnTable::Take(const std::string& key, Waiter waiter) {
  return TakeOrWait(key, [&waiter] { return std::move(waiter); });
}

void TurnTable::Pass(const std::string& key) noexcept {
  for (;;) {
    Waiter next;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = held_.find(key);
      if (it == held_.end()) return;
      if (it->second.empty()) {
        held_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
      stopping = stopping_;
    }
    // Outside the lock: the calls may take or pass turns themselves. The
    // waiter holds the turn while they run; whichever way they end, it is
    // either started (and passes the turn itself later) or passed over here.
    bool wanted = false;
    try {
      wanted = !stopping && next.wanted && next.wanted();
    } catch (...) {
      wanted = false;
    }
    if (wanted) {
      try {
        next.start();
        return;
      } catch (...) {  // it could not be started (no memory): dropped instead
      }
    }
    try {
      if (next.dropped) next.dropped();
    } catch (...) {  // its record is lost; the turn still goes on
    }
  }
}

void TurnTable::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
}

size_t TurnTable::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

}  // namespace lr
