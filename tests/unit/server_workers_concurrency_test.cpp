// The server's worker threads: each task starts at once, a finished thread
// takes the next task, idle threads end, and a shutdown waits for the work
// within its deadline and then tears the server down.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "server/workers.h"
#include "support/gate.h"

namespace lr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::Eventually;
using test_support::Gate;

TEST(WorkersConcurrencyTest, ATaskStartsAtOnceWhileAnotherIsBlocked) {
  Workers workers(10s);
  Gate gate;
  std::atomic<int> done{0};
  workers.Start([&] {
    gate.Wait();
    ++done;
  });
  Gate second;
  workers.Start([&] {
    ++done;
    second.Open();
  });
  second.Wait();  // the second task ran while the first was still blocked
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(workers.Threads(), 2u);
  EXPECT_TRUE(Eventually([&] { return workers.Busy() == 1; }));
  gate.Open();
  EXPECT_TRUE(workers.WaitIdle(Clock::now() + 30s));
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkersConcurrencyTest, AFinishedThreadTakesTheNextTask) {
  Workers workers(10s);
  std::vector<std::thread::id> ran(3);
  for (auto& id : ran) {
    Gate finished;
    workers.Start([&] {
      id = std::this_thread::get_id();
      finished.Open();
    });
    finished.Wait();
    ASSERT_TRUE(workers.WaitIdle(Clock::now() + 30s));
  }
  EXPECT_EQ(ran[1], ran[0]);
  EXPECT_EQ(ran[2], ran[0]);
  EXPECT_EQ(workers.Threads(), 1u);
}

TEST(WorkersConcurrencyTest, IdleThreadsEndAndTheCountGoesBackToZero) {
  Workers workers(50ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) workers.Start([&] { gate.Wait(); });
  EXPECT_EQ(workers.Threads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return workers.Threads() == 0; }));
  EXPECT_EQ(workers.Busy(), 0u);
  // And the set serves on after that.
  Gate again;
  workers.Start([&] { again.Open(); });
  again.Wait();
}

// A thread whose idle time runs out just as a task is handed to it must run
// that task, not end: tasks spaced around the idle time make the two meet
// again and again. A task lost there never runs and leaves Busy() above 0.
TEST(WorkersConcurrencyTest, ATaskHandedAsTheIdleTimeRunsOutStillRuns) {
  Workers workers(1ms);
  constexpr int kTasks = 400;
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    workers.Start([&] { ++ran; });
    // 0.6 to 1.4 ms: about as long as the thread waits before it ends.
    std::this_thread::sleep_for(std::chrono::microseconds(600 + (i * 37) % 800));
  }
  ASSERT_TRUE(workers.WaitIdle(Clock::now() + 30s));
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_TRUE(Eventually([&] { return workers.Threads() == 0; }));
}

TEST(WorkersConcurrencyTest, StopWaitsForTheTasksRunningAndRefusesNewOnes) {
  Workers workers(10s);
  Gate gate;
  std::atomic<bool> finished{false};
  workers.Start([&] {
    gate.Wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  workers.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(workers.Threads(), 0u);
  EXPECT_THROW(workers.Start([] {}), std::exception);
  opener.join();
}

// A server on a port of the system's choice whose one route's work waits at
// the gate, and a client of it.
class ServerShutdownConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.router = [this](const HttpRequestHead&) {
      HeadStep step;
      step.withBody = [this](const HttpRequestHead&, RequestBody) {
        return Outcome(BlockingReply([this](AppNote&) {
          ++started_;
          gate_.Wait();
          return PlainTextReply(200, "done");
        }));
      };
      return step;
    };
    ServerStart start = StartHttpServer(options);
    ASSERT_TRUE(start.server) << start.error;
    server_ = std::move(start.server);
  }

  // Sends a request on a thread of its own; its reply's body, or "" when
  // none came.
  std::thread Send(std::string& reply) {
    return std::thread([this, &reply] {
      namespace http = boost::beast::http;
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket socket(ioc);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()}, ec);
      if (ec) return;
      http::request<http::string_body> req{http::verb::post, "/", 11};
      req.body() = "{}";
      req.prepare_payload();
      http::write(socket, req, ec);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(socket, buffer, res, ec);
      if (!ec) reply = res.body();
    });
  }

  Gate gate_;
  std::atomic<int> started_{0};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerShutdownConcurrencyTest, WorkBusyWithinTheGraceIsWaitedForThenAllIsTornDown) {
  std::string reply;
  std::thread client = Send(reply);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  EXPECT_EQ(server_->WorkerThreads(), 1u);
  std::thread opener([this] {
    std::this_thread::sleep_for(200ms);
    gate_.Open();
  });
  EXPECT_EQ(server_->Shutdown(Clock::now() + 30s), std::nullopt);
  // Torn down: no worker is left, and the port no longer answers.
  EXPECT_EQ(server_->WorkerThreads(), 0u);
  client.join();
  opener.join();
  EXPECT_EQ(reply, "done\n");
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket probe(ioc);
  boost::system::error_code ec;
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerShutdownConcurrencyTest, WorkBusyPastTheGraceIsReportedAndStillServed) {
  std::string reply;
  std::thread client = Send(reply);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  EXPECT_EQ(server_->Shutdown(Clock::now() + 100ms), "context deadline exceeded");
  // The work goes on, and its reply still reaches its client.
  EXPECT_EQ(server_->WorkerThreads(), 1u);
  gate_.Open();
  client.join();
  EXPECT_EQ(reply, "done\n");
  // A later shutdown finds it ended; the handle's end tears it down.
  EXPECT_EQ(server_->Shutdown(Clock::now() + 30s), std::nullopt);
  EXPECT_EQ(server_->WorkerThreads(), 0u);
  server_.reset();
}

TEST_F(ServerShutdownConcurrencyTest, DestroyingTheHandleWaitsForTheWork) {
  std::string reply;
  std::thread client = Send(reply);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  std::thread opener([this] {
    std::this_thread::sleep_for(100ms);
    gate_.Open();
  });
  server_.reset();
  client.join();
  opener.join();
  EXPECT_EQ(reply, "done\n");
}

}  // namespace
}  // namespace lr
