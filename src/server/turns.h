// Turns: blocking work that must not overlap with other work of the same key
// runs one at a time, in the order it asked. The relay gives each voucher
// sync the key of its voucher (company and number), so that two syncs of
// one voucher never pass the duplicate check together; everything else has
// no key and never waits here.
//
// A request waiting for its turn holds no thread: its continuation is kept
// in the table and called when the turn comes (the session posts it to its
// own strand). An entry lives while its key is held, so the table's size is
// the number of keys in use, not the number of keys ever seen.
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
  using Continuation = std::function<void()>;

  // Takes the key's turn. Returns true when it was free: the caller holds
  // it now and next is dropped. Otherwise next is kept and called, from the
  // thread that ends the turn before it, once the turn passes to it.
  bool Take(const std::string& key, Continuation next);

  // Ends the holder's turn: hands it to the first waiting continuation, or
  // frees the key's entry when none waits.
  void Pass(const std::string& key);

  // Keys held (each with its waiting continuations, if any).
  size_t Size();

 private:
  std::mutex mu_;
  // Present while the key is held; the continuations that wait for it, in
  // arrival order.
  std::unordered_map<std::string, std::deque<Continuation>> held_;
};

}  // namespace lr
