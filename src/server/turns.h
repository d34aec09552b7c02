// Turns: blocking work that must not overlap with other work of the same key
// runs one at a time, in the order it asked. The relay gives each voucher
// sync the key of its voucher (company and number), so that two syncs of
// one voucher never pass the duplicate check together; everything else has
// no key and never waits here.
//
// A request waiting for its turn holds no thread: what starts it is kept in
// the table and called when the turn comes (the session posts it to its own
// strand). An entry lives while its key is held, so the table's size is the
// number of keys in use, not the number of keys ever seen.
//
// Work that has waited has made no call to Tally yet. When its turn comes
// and it is no longer wanted (its client has gone) or a stop has begun, it
// never starts: the turn goes straight on to the next, as running it could
// only make an import that nobody hears of.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lr {

class TurnTable {
 public:
  // What waits for a turn. Each is called at most once, outside the table's
  // lock, on the thread that passes the turn on; none may block.
  struct Waiter {
    // Whether the work is still wanted now that its turn has come.
    std::function<bool()> wanted;
    // Starts the work, which holds the turn from here until it calls Pass.
    // When it throws, the work is dropped instead.
    std::function<void()> start;
    // The turn came but the work will not run; the turn has already gone
    // on.
    std::function<void()> dropped;
  };

  // Takes the key's turn. Returns true when it was free: the caller holds it
  // now and the waiter is dropped unused. Otherwise the waiter is kept until
  // the turn passes to it.
  bool Take(const std::string& key, Waiter waiter);

  // As Take, with the waiter made by make() only when the key is held, so
  // that a free key (the common case) costs no waiter. make runs under the
  // table's lock: it must neither take nor pass turns. When it throws, the
  // turn is not taken and nothing is kept.
  template <typename MakeWaiter>
  bool TakeOrWait(const std::string& key, MakeWaiter&& make) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto [it, inserted] = held_.try_emplace(key);
    if (inserted) return true;
    it->second.push_back(make());
    return false;
  }

  // Ends the holder's turn: hands it to the first waiter that is still
  // wanted (dropping, in order, those that are not), or frees the key's
  // entry when none is left. Never throws: whatever a waiter's calls throw
  // is contained here, so a turn is never left held.
  void Pass(const std::string& key) noexcept;

  // A stop has begun: from now on no waiter starts; each is dropped when
  // its turn comes. Work already running keeps its turn until it ends.
  void Stop();

  // Keys held (each with its waiters, if any).
  size_t Size();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  // Present while the key is held; the waiters, in arrival order.
  std::unordered_map<std::string, std::deque<Waiter>> held_;
};

}  // namespace lr
