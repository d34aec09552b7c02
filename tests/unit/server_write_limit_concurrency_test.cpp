// The write limit on work that leaves the I/O thread: a reply not made
// within it is lost and its connection closed at the limit, while the work,
// running or still waiting for its turn, runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "server/server.h"
#include "support/gate.h"

namespace lr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::Eventually;
using test_support::Gate;

// What one client saw: the bytes before the server closed, and how long
// after the request began to go out the close came.
struct Seen {
  std::string bytes;
  Clock::duration closedAfter{};
};

Seen SendUntilClose(unsigned short port, const std::string& target) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  Seen seen;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return seen;
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  // Read before the write: the server may take the request, and start its
  // limit, before this thread runs again after the write.
  const auto sent = Clock::now();
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  char buf[4096];
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    seen.bytes.append(buf, n);
  }
  seen.closedAfter = Clock::now() - sent;
  return seen;
}

// Every request's work takes the turn of one key; "/hold" work waits at the
// gate. The records the observer was handed are kept.
class WriteLimitConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.router = [this](const HttpRequestHead& head) {
      const bool hold = head.target() == "/hold";
      HeadStep step;
      step.withBody = [this, hold](const HttpRequestHead&, RequestBody) {
        Outcome outcome(BlockingReply([this, hold](AppNote&) {
          ++started_;
          if (hold) gate_.Wait();
          ++finished_;
          return PlainTextReply(200, "done");
        }));
        outcome.turnKey = "one key";
        return outcome;
      };
      return step;
    };
    options.observer = [this](RequestRecord r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(std::move(r));
    };
    ServerStart start = StartHttpServer(options);
    ASSERT_TRUE(start.server) << start.error;
    server_ = std::move(start.server);
  }

  std::vector<RequestRecord> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

  Gate gate_;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  std::mutex mu_;
  std::vector<RequestRecord> records_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(WriteLimitConcurrencyTest, WorkRunningOrWaitingPastTheLimitLosesItsReplyAndStillRuns) {
  const unsigned short port = server_->Port();
  // Should the limit not close the connections, the gate opens late and
  // the replies arrive: the test fails instead of waiting for ever.
  std::promise<void> closed;
  std::thread watchdog([this, done = closed.get_future()] {
    if (done.wait_for(60s) == std::future_status::timeout) gate_.Open();
  });
  Seen running, waiting;
  std::thread first([&] { running = SendUntilClose(port, "/hold"); });
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  std::thread second([&] { waiting = SendUntilClose(port, "/"); });
  first.join();
  second.join();
  // Both closed at the write limit without a byte of reply; the second's
  // work has not started, as the first still holds the turn.
  EXPECT_EQ(running.bytes, "");
  EXPECT_EQ(waiting.bytes, "");
  EXPECT_GE(running.closedAfter, kWriteTimeout);
  EXPECT_GE(waiting.closedAfter, kWriteTimeout);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(Records().empty());  // neither is settled while its work is to come
  closed.set_value();
  watchdog.join();

  // The first work ends; the turn passes and the second runs too, since a
  // connection the write limit closed is no client gone.
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return finished_ == 2 && Records().size() == 2; }));
  for (const RequestRecord& r : Records()) {
    EXPECT_EQ(r.delivery, RequestRecord::Delivery::kLost);
    EXPECT_EQ(r.httpStatus, 200u);
    EXPECT_FALSE(r.Faulted);
  }
}

}  // namespace
}  // namespace lr
