#include "server/workers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace lr {

Workers::Workers(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

Workers::~Workers() { Stop(); }

void Workers::Start(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  JoinEnded(lock);
  // After the joins, which let go of the lock: a stop may have begun meanwhile.
  if (stopping_) throw std::runtime_error("the server is stopping");
  if (!idleSlots_.empty()) {
    std::shared_ptr<Slot> slot = std::move(idleSlots_.back());
    idleSlots_.pop_back();
    slot->task = std::move(task);
    ++busy_;
    lock.unlock();
    slot->wake.notify_one();
    return;
  }
  // A thread of its own; its entry is made first, so that the thread finds
  // it, and taken back when the thread cannot start.
  auto slot = std::make_shared<Slot>();
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self, slot = std::move(slot), task = std::move(task)]() mutable {
      Run(self, std::move(slot), std::move(task));
    });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
  ++busy_;
}

void Workers::Run(std::list<std::thread>::iterator self, std::shared_ptr<Slot> slot,
                  std::function<void()> task) {
  for (;;) {
    // A task's faults are its own to contain (the server's are): one that
    // escapes would end the process, as it would on a thread of its own.
    task();
    task = nullptr;  // what it holds goes before the thread waits
    std::unique_lock<std::mutex> lock(mu_);
    if (--busy_ == 0) idle_.notify_all();
    if (stopping_) break;
    idleSlots_.push_back(slot);
    slot->wake.wait_for(lock, idleTime_, [&] { return slot->task || stopping_; });
    if (slot->task) {
      // Handed a task, even when the wait timed out at that moment: the one
      // who handed it took this thread off the idle ones, and counted on it.
      task = std::move(slot->task);
      slot->task = nullptr;
      continue;
    }
    // Never handed one: it leaves the idle threads (Stop may have cleared
    // them already).
    const auto it = std::find(idleSlots_.begin(), idleSlots_.end(), slot);
    if (it != idleSlots_.end()) idleSlots_.erase(it);
    break;
  }
  // Ends: its entry goes to those to be joined, by the next Start or Stop.
  std::lock_guard<std::mutex> lock(mu_);
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  idle_.notify_all();
}

void Workers::JoinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (std::thread& t : ended) t.join();  // each has left its loop: a moment at most
  lock.lock();
}

bool Workers::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return busy_ == 0; });
}

void Workers::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  for (const auto& slot : idleSlots_) slot->wake.notify_one();
  idle_.wait(lock, [this] { return threads_.empty(); });
  JoinEnded(lock);
}

std::size_t Workers::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

std::size_t Workers::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

}  // namespace lr
