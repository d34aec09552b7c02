// One connection, from its first bytes to its close, on a strand of its own.
//
// A request is routed on its header alone; the body is read only when the
// endpoint wants it. Work that may block (a call to Tally has no time limit)
// starts at once on a worker thread (workers.h: never queued, never capped),
// so one slow request never holds up another and there is no pool that slow
// requests could exhaust.
//
// Deadlines: the stream's own expiry for each read and write (the first
// request's read limit counting from the connection's start, the idle limit
// between kept-alive requests); a read timer that ends a body read without
// closing the connection, so "Unable to read body" can still be answered;
// and, while a request's work runs on a worker thread or waits for its
// turn, a write timer at the limit counted from the end of the header,
// which closes the connection when it passes and so loses the reply while
// the work runs to its end. A reply made at once is bounded by the stream's
// expiry alone, set to the same write limit when it is written.
//
// Memory: the read buffer holds at most kMaxReadBuffer, and after each reply
// a kept-alive connection keeps neither the finished request's parser (its
// header fields) nor the buffer's room, so an idle connection holds only
// its next read.
//
// Work that waits for its turn (turns.h) watches its connection meanwhile:
// when the client closes it, the work is dropped and its memory freed at
// once, and when the turn comes it passes straight on. A connection closed
// by the write limit is no client gone: its work still runs, as one that
// had started would.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/conn_stream.h"
#include "server/handler.h"
#include "server/http_parts.h"

namespace lr {

class Listener;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // peer: the socket's remote end, as the listener read it (none when it
  // could not).
  HttpSession(boost::asio::ip::tcp::socket socket, Listener& listener,
              const std::optional<boost::asio::ip::tcp::endpoint>& peer);
  ~HttpSession();

  // Runs on the connection's own strand, as everything else it does, so a
  // shutdown's look at the state never races the first read.
  void Start();

  // Called on shutdown: a connection with no request in progress is closed
  // now; one in progress is closed after its reply.
  void CloseIfIdle();

 private:
  using Clock = std::chrono::steady_clock;

  // Where the connection stands. Only kDetecting and kIdle have no request
  // in progress; kClosed and kReplyLost are final.
  enum class State {
    kDetecting,      // TLS is on: the first bytes or the handshake are to come
    kIdle,           // waiting for a request's first bytes
    kReadingHeader,  // a request's header is being read
    kReadingBody,    // its body is being read
    kBodyTimedOut,   // the read limit passed while the body was read
    kHandling,       // the endpoint, or its blocking work, is making the reply
    kWriting,        // the reply is going out
    kLingering,      // the reply went out and the connection is closing
    kClosed,         // closed: the client went, a read or write failed, or a stop
    kReplyLost,      // closed because the write limit passed before the reply
  };
  bool IsClosed() const { return state_ == State::kClosed || state_ == State::kReplyLost; }

  void WaitForRequest(bool first);
  void AwaitFirstBytes(std::optional<Clock::time_point> fromStart);
  void OnFirstBytes(Clock::time_point readDeadline);
  void ReadRequest(Clock::time_point readDeadline);
  void OnHeader(boost::beast::error_code ec);
  void ArmWriteTimer();
  void CancelWriteTimer();
  void ReadBody();
  void OnBody(boost::beast::error_code ec, bool timedOut);
  void RunOutcome(Outcome outcome);
  void WatchWhileWaiting();
  void OnTurn(const std::string& key, Clock::time_point asked);
  void OnTurnDropped(Clock::time_point asked);
  void DropWaiting();
  void StartWork(BlockingReply work, std::string turnKey);
  void StartWorker(BlockingReply work, std::string turnKey);
  void SendReply(HttpResponse res);
  void SendServerReply(unsigned status, std::string_view text, RequestRecord::Answer answer);
  // "address:port" of the client, for a log line; empty when unknown.
  std::string PeerText() const;
  void OnWritten(boost::beast::error_code ec);
  void LingeringClose();
  void Drain();
  void Fault(std::string_view what);
  void Close(State why = State::kClosed);
  bool RequestHasBody() const;
  bool SkipBufferedBody();
  void Settle(RequestRecord::Delivery delivery);

  ConnStream stream_;
  boost::asio::steady_timer writeTimer_;
  bool writeTimerArmed_ = false;  // a wait on writeTimer_ may be pending
  boost::asio::steady_timer readTimer_;
  Listener& listener_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<HttpResponse> reply_;  // the reply being written, kept here for the write
  BodyHandler withBody_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  State state_;
  bool refusePlain_ = false;  // TLS_ONLY and this connection is plain HTTP
  bool keepAlive_ = false;    // the reply in progress leaves the connection open
  // Work waiting for its turn, and whether there is any; the work is freed
  // when the client goes meanwhile.
  BlockingReply waitingWork_;
  bool waitingTurn_ = false;
  // The client went (or a stop closed the connection) while its work
  // waited; read by the turn table from other threads.
  std::atomic<bool> gone_{false};
  std::string peerAddress_;  // empty when the system could not tell it
  unsigned short peerPort_ = 0;
  // The request in progress as the observer will see it; nullopt when there
  // is none to report (none yet, or the connection merely ended).
  std::optional<RequestRecord> record_;
  Clock::time_point started_;
  std::chrono::system_clock::time_point startedAt_;
};

}  // namespace lr
