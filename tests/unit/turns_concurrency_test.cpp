// The turn table under many threads: work of one key never overlaps and
// runs in arrival order, a key nobody holds never waits, and no entry
// outlives its last holder.
#include "server/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lr {
namespace {

// Many requests over a few keys from many threads at once; each holds its
// turn for a moment on a pool thread, as a sync holds it on its own thread.
TEST(TurnTableConcurrencyTest, OneKeyAtATimeAndTheTableEmptiesAtTheEnd) {
  constexpr int kKeys = 3;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  TurnTable turns;
  boost::asio::thread_pool pool(4);
  std::atomic<int> inside[kKeys] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};

  auto run = [&](int k) {
    const std::string key = "key-" + std::to_string(k);
    if (inside[k].fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside[k].fetch_sub(1);
    ++done;
    turns.Pass(key);
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int k = (t + i) % kKeys;
        const std::string key = "key-" + std::to_string(k);
        auto start = [&, k] { boost::asio::post(pool, [&, k] { run(k); }); };
        if (turns.Take(key, {[] { return true; }, start, {}})) start();
      }
    });
  }
  for (auto& c : clients) c.join();
  pool.join();  // every post has run, and with it every turn passed on
  EXPECT_EQ(done.load(), kThreads * kEach);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns.Size(), 0u);
}

// While one holds the key, those that come later wait and run in the order
// they came; a key nobody holds never waits.
TEST(TurnTableConcurrencyTest, WaitersRunInArrivalOrder) {
  TurnTable turns;
  std::vector<int> order;
  const auto always = [] { return true; };
  ASSERT_TRUE(turns.Take("v", {}));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(turns.Take("v", {always,
                                  [&order, &turns, i] {
                                    order.push_back(i);
                                    turns.Pass("v");
                                  },
                                  {}}));
  }
  EXPECT_TRUE(turns.Take("other", {}));
  EXPECT_EQ(turns.Size(), 2u);
  turns.Pass("v");  // each waiter passes on to the next in turn
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(turns.Size(), 1u);
  turns.Pass("other");
  EXPECT_EQ(turns.Size(), 0u);
}

}  // namespace
}  // namespace lr
