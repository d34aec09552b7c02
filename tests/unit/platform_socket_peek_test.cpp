// The look at a kept connection before it carries a request, on a real
// loopback connection (under Wine for the Windows build).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/socket_peek.h"

namespace lr::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on the loopback: ours (the relay's end) and the peer's.
class SocketPeekTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    ours_.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }

  bool Quiet() { return SocketQuiet(static_cast<NativeSocket>(ours_.native_handle())); }

  // The peer's end is shut down for sending, and the FIN has reached ours.
  void PeerCloses() {
    peer_.shutdown(tcp::socket::shutdown_send);
    WaitUntilNotQuiet();
  }

  // Data on the loopback arrives at once, but not within the call that sent
  // it on every system: wait until the peek sees it.
  void WaitUntilNotQuiet() {
    for (int i = 0; i < 500 && Quiet(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  asio::io_context io_;
  tcp::socket ours_{io_};
  tcp::socket peer_{io_};
};

TEST_F(SocketPeekTest, QuietOnlyWhileNothingWaitsAndThePeerKeepsItOpen) {
  EXPECT_TRUE(Quiet()) << "an open connection with nothing sent";
  EXPECT_TRUE(Quiet()) << "looking again changes nothing";

  asio::write(peer_, asio::buffer(std::string("x")));
  WaitUntilNotQuiet();
  EXPECT_FALSE(Quiet()) << "a byte waits";
  // The byte is looked at, not taken (else the read below would wait).
  ASSERT_FALSE(Quiet()) << "the byte was taken";
  char byte = 0;
  asio::read(ours_, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(Quiet()) << "the byte was read";

  PeerCloses();
  EXPECT_FALSE(Quiet()) << "the peer closed";
}

// The system's own receive, past the library (which would wait on its own
// for a socket left non-blocking), shows the socket's mode.
TEST_F(SocketPeekTest, TheSocketIsLeftBlocking) {
  EXPECT_TRUE(Quiet());
  asio::write(peer_, asio::buffer(std::string("y")));
  WaitUntilNotQuiet();
  ASSERT_FALSE(Quiet());
  char byte = 0;
  ASSERT_EQ(::recv(ours_.native_handle(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_TRUE(Quiet());
  // Nothing waits now: a blocking receive waits for the next byte.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(peer_, asio::buffer(std::string("z")));
  });
  const auto got = ::recv(ours_.native_handle(), &byte, 1, 0);
  later.join();
  EXPECT_EQ(got, 1) << "the receive did not wait";
  EXPECT_EQ(byte, 'z');
}

TEST_F(SocketPeekTest, NotQuietWhenItCannotBeLookedAt) {
  ours_.close();
  peer_.close();
  ours_.open(tcp::v4());
  EXPECT_FALSE(Quiet()) << "a socket that is not connected";
}

}  // namespace
}  // namespace lr::platform
