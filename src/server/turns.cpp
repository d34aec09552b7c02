#include "server/turns.h"

#include <utility>

namespace lr {

bool TurnTable::Take(const std::string& key, Continuation next) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto [it, inserted] = held_.try_emplace(key);
  if (inserted) return true;
  it->second.push_back(std::move(next));
  return false;
}

void TurnTable::Pass(const std::string& key) {
  Continuation next;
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
  }
  next();  // outside the lock: it may take or pass turns itself
}

size_t TurnTable::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

}  // namespace lr
