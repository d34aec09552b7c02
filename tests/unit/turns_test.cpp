// The turn table's choice when a turn comes: work whose client has gone, and
// all waiting work once a stop has begun, is passed over without starting;
// and nothing a waiter throws leaves a turn held or escapes Pass.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/turns.h"

namespace lr {
namespace {

// How one waiter behaves when its turn comes.
enum class Wanted { kYes, kNo, kThrows };
enum class Call { kFine, kThrows };

struct Behaviour {
  std::string name;
  Wanted wanted = Wanted::kYes;
  Call start = Call::kFine;
  Call dropped = Call::kFine;
};

// Records what the table did with each waiter: "<name> started" or
// "<name> dropped" (a call that throws is recorded before it throws).
class Recorder {
 public:
  TurnTable::Waiter Make(const Behaviour& b) {
    TurnTable::Waiter w;
    w.wanted = [b] {
      if (b.wanted == Wanted::kThrows) throw std::runtime_error("wanted");
      return b.wanted == Wanted::kYes;
    };
    w.start = [this, b] {
      events.push_back(b.name + " started");
      if (b.start == Call::kThrows) throw std::bad_alloc();
    };
    w.dropped = [this, b] {
      events.push_back(b.name + " dropped");
      if (b.dropped == Call::kThrows) throw std::bad_alloc();
    };
    return w;
  }
  std::vector<std::string> events;
};

TEST(TurnTableTest, WhenTheTurnComes) {
  struct Case {
    const char* name;
    std::vector<Behaviour> waiters;  // behind a holder, in arrival order
    std::vector<std::string> after_pass;
    size_t keys_held;  // after that one Pass
  } cases[] = {
      {"the next is still wanted: it starts, the rest wait", {{"b"}, {"c"}}, {"b started"}, 1},
      {"clients gone: passed over until one still wanted",
       {{"b", Wanted::kNo}, {"c", Wanted::kNo}, {"d"}, {"e", Wanted::kNo}},
       {"b dropped", "c dropped", "d started"},
       1},
      {"every client gone: the key is free again",
       {{"b", Wanted::kNo}, {"c", Wanted::kNo}},
       {"b dropped", "c dropped"},
       0},
      {"a start that fails (no memory) is dropped and the turn goes on",
       {{"b", Wanted::kYes, Call::kThrows}, {"c"}},
       {"b started", "b dropped", "c started"},
       1},
      {"a failing start whose drop fails too still passes the turn",
       {{"b", Wanted::kYes, Call::kThrows, Call::kThrows}},
       {"b started", "b dropped"},
       0},
      {"a look at the client that throws counts as gone",
       {{"b", Wanted::kThrows}, {"c"}},
       {"b dropped", "c started"},
       1},
      {"a drop that throws does not hold the turn",
       {{"b", Wanted::kNo, Call::kFine, Call::kThrows}, {"c"}},
       {"b dropped", "c started"},
       1},
  };
  for (const auto& c : cases) {
    TurnTable turns;
    Recorder rec;
    ASSERT_TRUE(turns.Take("v", {})) << c.name;
    for (const auto& b : c.waiters) EXPECT_FALSE(turns.Take("v", rec.Make(b))) << c.name;
    turns.Pass("v");  // never throws, whatever the waiters do
    EXPECT_EQ(rec.events, c.after_pass) << c.name;
    EXPECT_EQ(turns.Size(), c.keys_held) << c.name;
  }
}

// A waiter whose client goes while the work before it runs is passed over
// when that work ends, even though it was wanted when it asked.
TEST(TurnTableTest, AClientThatGoesWhileWaitingIsPassedOver) {
  TurnTable turns;
  std::vector<std::string> events;
  bool gone = false;
  ASSERT_TRUE(turns.Take("v", {}));
  TurnTable::Waiter w;
  w.wanted = [&gone] { return !gone; };
  w.start = [&events] { events.push_back("started"); };
  w.dropped = [&events] { events.push_back("dropped"); };
  ASSERT_FALSE(turns.Take("v", std::move(w)));
  gone = true;
  turns.Pass("v");
  EXPECT_EQ(events, std::vector<std::string>{"dropped"});
  EXPECT_EQ(turns.Size(), 0u);
  EXPECT_TRUE(turns.Take("v", {})) << "the key is free for the client's retry";
}

// Once a stop has begun, no waiting work starts, wanted or not; work that
// holds a turn keeps it until it ends, and a free key is still taken (a
// request in progress finishes during the stop's grace).
TEST(TurnTableTest, AfterAStopNoWaitingWorkStarts) {
  TurnTable turns;
  Recorder rec;
  ASSERT_TRUE(turns.Take("v", {}));
  EXPECT_FALSE(turns.Take("v", rec.Make({"b"})));
  turns.Stop();
  EXPECT_FALSE(turns.Take("v", rec.Make({"c"})));
  EXPECT_TRUE(turns.Take("other", {}));
  EXPECT_TRUE(rec.events.empty()) << "the running work keeps its turn";
  turns.Pass("v");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"b dropped", "c dropped"}));
  turns.Pass("other");
  EXPECT_EQ(turns.Size(), 0u);
}

}  // namespace
}  // namespace lr
