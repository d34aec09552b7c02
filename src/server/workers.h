// The threads that run blocking work (a call that has no time limit), owned
// and counted by the server.
//
// Each task starts at once: on a thread that has finished its last task and
// waits idle for the next, or else on a new thread. There is no queue and no
// cap, since one slow task must never hold up another; an idle thread keeps
// waiting for a short while only (the idle time), so that a steady stream of
// requests pays no thread start each, and then ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lr {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idleTime);
  // Stop(), waiting however long the tasks still running take.
  ~Workers();

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the task at once. Throws when no thread can be had (no thread
  // started, no memory) or after Stop; the task is then not run.
  void Start(std::function<void()> task);

  // Waits until no task is running, or the deadline passed first (false).
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Ends the idle threads, refuses new tasks, waits for the tasks still
  // running and joins every thread.
  void Stop();

  // Threads alive (running a task or idle), and those running a task.
  std::size_t Threads();
  std::size_t Busy();

 private:
  // An idle thread's own place to be handed a task and woken: Start wakes
  // the one thread it hands to, after letting go of the lock, so that the
  // thread wakes to a free lock and no other thread stirs. Shared with
  // Start, which may still be waking the thread when it has run the task
  // and ended.
  struct Slot {
    std::condition_variable wake;
    std::function<void()> task;  // handed and not yet taken
  };

  void Run(std::list<std::thread>::iterator self, std::shared_ptr<Slot> slot,
           std::function<void()> task);
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idleTime_;
  std::mutex mu_;
  std::condition_variable idle_;  // WaitIdle and Stop: a task ended, or a thread
  // The idle threads' slots, the latest to become idle last: it is handed
  // the next task, while those idle longest run out their idle time.
  std::vector<std::shared_ptr<Slot>> idleSlots_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;  // alive, each thread's own entry
  std::vector<std::thread> ended_;  // ended or about to, to be joined
};

}  // namespace lr
