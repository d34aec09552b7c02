#include "server/workers.h"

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
  if (waiting_ > 0) {
    handed_.push_back(std::move(task));
    --waiting_;
    ++busy_;
    wake_.notify_one();
    return;
  }
  // A thread of its own; its entry is made first, so that the thread finds
  // it, and taken back when the thread cannot start.
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  try {
    *self =
        std::thread([this, self, task = std::move(task)]() mutable { Run(self, std::move(task)); });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
  ++busy_;
}

void Workers::Run(std::list<std::thread>::iterator self, std::function<void()> task) {
  for (;;) {
    // A task's faults are its own to contain (the server's are): one that
    // escapes would end the process, as it would on a thread of its own.
    task();
    task = nullptr;  // what it holds goes before the thread waits
    std::unique_lock<std::mutex> lock(mu_);
    --busy_;
    idle_.notify_all();
    if (stopping_) break;
    ++waiting_;
    wake_.wait_for(lock, idleTime_, [this] { return !handed_.empty() || stopping_; });
    if (!handed_.empty()) {
      // Handed a task, even when the wait timed out at that moment: the one
      // who handed it counted on a waiting thread, and this one still waits.
      task = std::move(handed_.front());
      handed_.pop_front();
      continue;
    }
    --waiting_;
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
  wake_.notify_all();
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
