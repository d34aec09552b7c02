#include "server/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "server/listener.h"
#include "server/texts.h"

namespace lr {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Whether the rest of the request's body, of a known length, is all in the
// buffer already.
bool BodyIsBuffered(const RequestParser& parser, const beast::flat_buffer& buffer) {
  if (parser.is_done()) return true;
  if (parser.chunked()) return false;
  const auto left = parser.content_length_remaining();
  return left && *left <= buffer.size();
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, Listener& listener,
                         const std::optional<tcp::endpoint>& peer)
    : stream_(std::move(socket)),
      writeTimer_(stream_.get_executor()),
      readTimer_(stream_.get_executor()),
      listener_(listener),
      state_(listener.options().tls ? State::kDetecting : State::kIdle) {
  buffer_.max_size(kMaxReadBuffer);
  if (peer) {
    peerAddress_ = peer->address().to_string();
    peerPort_ = peer->port();
  }
}

std::string HttpSession::PeerText() const {
  if (peerAddress_.empty()) return {};
  return peerAddress_ + ":" + std::to_string(peerPort_);
}

HttpSession::~HttpSession() { listener_.Unregister(this); }

void HttpSession::Start() {
  net::dispatch(stream_.get_executor(),
                [self = shared_from_this()] { self->WaitForRequest(true); });
}

void HttpSession::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    // Work waiting for its turn will not start now: its client hears so at
    // once, by the close.
    if (self->state_ == State::kDetecting || self->state_ == State::kIdle || self->waitingTurn_) {
      self->Close();
    }
  });
}

bool HttpSession::RequestHasBody() const {
  if (parser_->chunked()) return true;
  const auto len = parser_->content_length();
  return len && *len > 0 && !parser_->is_done();
}

// Passes over the rest of the request's body when all of it is in the
// buffer already; true when the request is then complete.
bool HttpSession::SkipBufferedBody() {
  if (parser_->chunked()) return false;
  const auto left = parser_->content_length_remaining();
  if (!left || *left > buffer_.size()) return false;
  buffer_.consume(static_cast<std::size_t>(*left));
  return true;
}

// Waits for a request's first bytes with none in progress, so that a
// shutdown closes the connection at once. A new connection waits within its
// first request's read limit, which counts from the connection's start; a
// kept-alive one within the idle limit, and its next request's read limit
// counts from the first byte.
void HttpSession::WaitForRequest(bool first) {
  if (IsClosed()) return;
  if (state_ != State::kDetecting) state_ = State::kIdle;
  if (listener_.ShuttingDown()) return Close();
  const Clock::time_point now = Clock::now();
  if (buffer_.size() > 0) return ReadRequest(now + kReadTimeout);  // pipelined bytes
  const std::optional<Clock::time_point> fromStart =
      first ? std::optional<Clock::time_point>(now + kReadTimeout) : std::nullopt;
  AwaitFirstBytes(fromStart);
}

void HttpSession::AwaitFirstBytes(std::optional<Clock::time_point> fromStart) {
  stream_.expires_at(fromStart ? *fromStart : Clock::now() + kIdleTimeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this(), fromStart](
                                                           beast::error_code ec, std::size_t n) {
    if (ec) return self->Close();
    self->buffer_.commit(n);
    if (self->state_ == State::kDetecting) return self->OnFirstBytes(*fromStart);
    self->ReadRequest(fromStart ? *fromStart : Clock::now() + kReadTimeout);
  });
}

// The connection's first bytes tell TLS from plain HTTP. A TLS handshake
// runs within the first request's read limit and leaves the connection
// waiting for that request, as a new plain one waits; a shutdown closes it
// meanwhile like any connection with no request in progress.
void HttpSession::OnFirstBytes(Clock::time_point readDeadline) {
  const ServerTls& tls = *listener_.options().tls;
  const auto* first = static_cast<const unsigned char*>(buffer_.data().data());
  if (!StartsTlsHandshake(first[0])) {
    refusePlain_ = tls.only;
    return ReadRequest(readDeadline);
  }
  stream_.StartTls(*tls.context);
  stream_.expires_at(readDeadline);
  stream_.tls().async_handshake(
      net::ssl::stream_base::server, buffer_.data(),
      [self = shared_from_this(), readDeadline](beast::error_code ec, std::size_t used) {
        if (ec) return self->Close();
        self->stream_.AckNow();
        self->buffer_.consume(used);
        if (self->listener_.ShuttingDown()) return self->Close();
        self->state_ = State::kIdle;
        if (self->buffer_.size() > 0) return self->ReadRequest(readDeadline);
        self->AwaitFirstBytes(readDeadline);
      });
}

void HttpSession::ReadRequest(Clock::time_point readDeadline) {
  state_ = State::kReadingHeader;
  withBody_ = nullptr;
  started_ = Clock::now();
  startedAt_ = std::chrono::system_clock::now();
  record_.reset();
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);  // bounded by the read time limit alone
  readDeadline_ = readDeadline;
  stream_.expires_at(readDeadline_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void HttpSession::OnHeader(beast::error_code ec) {
  record_.emplace();  // a request to report, unless the connection merely ended
  state_ = State::kHandling;
  if (ec == http::error::header_limit) {
    keepAlive_ = false;
    writeDeadline_ = Clock::now() + kWriteTimeout;
    return SendServerReply(431, texts::kHeaderTooLarge, RequestRecord::Answer::kMalformed);
  }
  if (ec) {
    // End of stream, timeout, reset: nothing to answer. A malformed request
    // gets a plain 400 as a courtesy when the socket is still there.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      keepAlive_ = false;
      writeDeadline_ = Clock::now() + kWriteTimeout;
      return SendServerReply(400, texts::kBadRequest, RequestRecord::Answer::kMalformed);
    }
    record_.reset();
    return Close();
  }

  // The write limit runs from here. A reply made at once on this thread is
  // bounded by the stream's own deadline as it is written; the write timer
  // is armed only for work that leaves this thread or waits for its turn.
  writeDeadline_ = Clock::now() + kWriteTimeout;

  if (refusePlain_) {
    // TLS_ONLY: plain HTTP reaches neither the gate nor Tally, and its body
    // is not read.
    keepAlive_ = false;
    return SendServerReply(403, texts::kHttpsRequired, RequestRecord::Answer::kRefusedPlain);
  }

  const HttpRequestHead& head = parser_->get().base();
  keepAlive_ = parser_->get().keep_alive();

  if (head.method() == http::verb::options && head.target() == "*") {
    record_->ServerAnswer = RequestRecord::Answer::kOptionsAny;
    HttpResponse res{http::status::ok, head.version()};
    res.content_length(0);
    return SendReply(std::move(res));
  }

  HeadStep step;
  try {
    step = listener_.options().router(head);
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault(texts::kUnknownException);
  }
  record_->Note = std::move(step.Note);
  if (step.reply) return SendReply(std::move(*step.reply));
  withBody_ = std::move(step.withBody);

  // A body announced larger than the cap is never read, nor is "100
  // Continue" sent for it: the endpoint answers it as unreadable.
  if (const auto len = parser_->content_length(); len && *len > kMaxBodyBytes) {
    return OnBody(http::error::body_limit, false);
  }

  // A client that waits for "100 Continue" before sending its body gets it
  // now that the body is wanted.
  if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    stream_.expires_at(writeDeadline_);
    return http::async_write(stream_, *cont,
                             [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                               if (wec) return self->OnBody(wec, false);
                               self->ReadBody();
                             });
  }
  ReadBody();
}

// Armed once the body has been read (or refused), so no body read is in
// progress while it runs.
void HttpSession::ArmWriteTimer() {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;  // cancelled or moved: the reply went out in time
    // Expired just as the reply finished going out, its completion already
    // queued behind the write's: the request is over and the connection
    // may have moved on.
    if (!self->writeTimerArmed_ || Clock::now() < self->writeDeadline_) return;
    self->Close(State::kReplyLost);
  });
}

void HttpSession::CancelWriteTimer() {
  if (!writeTimerArmed_) return;
  writeTimerArmed_ = false;
  writeTimer_.cancel();
}

void HttpSession::ReadBody() {
  // The read limit ends the body read without closing the connection, so
  // that the endpoint can still answer "Unable to read body".
  stream_.expires_never();
  parser_->body_limit(kMaxBodyBytes);  // a chunked body, counted as it comes
  // A body that came whole with its header, as most do, is parsed from the
  // buffer at once: no read to start and no read limit to arm and cancel.
  if (BodyIsBuffered(*parser_, buffer_)) {
    beast::error_code ec;
    std::size_t used = 1;
    while (!ec && used > 0 && !parser_->is_done()) {
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
    }
    if (ec == http::error::need_more) ec = {};
    if (ec || parser_->is_done()) return OnBody(ec, false);
  }
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::kReadingBody) return;  // the body arrived in time
    self->state_ = State::kBodyTimedOut;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  state_ = State::kReadingBody;
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     const bool timedOut = self->state_ == State::kBodyTimedOut;
                     if (self->state_ == State::kReadingBody || timedOut) {
                       self->state_ = State::kHandling;
                     }
                     self->readTimer_.cancel();
                     self->OnBody(ec, timedOut);
                   });
}

void HttpSession::OnBody(beast::error_code ec, bool timedOut) {
  if (IsClosed()) return Settle(RequestRecord::Delivery::kFailed);
  buffer_.shrink_to_fit();  // the body is in the parser: the room it took goes
  RequestBody body;
  body.ok = !ec;
  if (ec) {
    keepAlive_ = false;  // the stream is no longer in step with the requests
    if (timedOut) {
      // The read limit ends a few moments before the write limit (it counts
      // from the start of the request, the write limit from the end of its
      // header); give the "Unable to read body" reply the time to go out.
      writeDeadline_ = std::max(writeDeadline_, Clock::now() + std::chrono::seconds(1));
    }
  } else {
    body.bytes = std::move(parser_->get().body());
  }
  Outcome outcome;
  try {
    outcome = withBody_(parser_->get().base(), std::move(body));
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault(texts::kUnknownException);
  }
  RunOutcome(std::move(outcome));
}

void HttpSession::RunOutcome(Outcome outcome) {
  record_->Note = std::move(outcome.Note);
  if (outcome.reply) return SendReply(std::move(*outcome.reply));
  // From here the reply waits for work off this thread, which no deadline
  // of the stream bounds: the write limit's timer closes the connection if
  // the work outlives it.
  ArmWriteTimer();
  if (outcome.turnKey.empty()) return StartWork(std::move(outcome.work), {});
  // Work that must wait for the turn of its key holds no thread meanwhile:
  // its start is posted to this connection's strand when the turn comes.
  // The deadlines run on as for any request in progress.
  const std::string& key = outcome.turnKey;
  const Clock::time_point asked = Clock::now();
  bool free = false;
  try {
    // The waiter is made only when the key is held: a free key, as most
    // are, starts the work without one.
    waitingWork_ = std::move(outcome.work);
    waitingTurn_ = true;
    free = listener_.turns().TakeOrWait(key, [this, &key, asked] {
      auto self = shared_from_this();
      TurnTable::Waiter waiter;
      waiter.wanted = [self] { return !self->gone_.load(); };
      waiter.start = [self, key, asked] {
        net::post(self->stream_.get_executor(), [self, key, asked] { self->OnTurn(key, asked); });
      };
      waiter.dropped = [self, asked] {
        net::post(self->stream_.get_executor(), [self, asked] { self->OnTurnDropped(asked); });
      };
      return waiter;
    });
  } catch (const std::exception& e) {  // no memory to wait with: the turn was not taken
    waitingTurn_ = false;
    waitingWork_ = nullptr;
    return Fault(e.what());
  }
  if (free) {
    waitingTurn_ = false;
    BlockingReply work = std::move(waitingWork_);
    waitingWork_ = nullptr;
    return StartWork(std::move(work), key);
  }
  try {
    WatchWhileWaiting();
  } catch (const std::exception&) {  // unwatched, the work runs when its turn comes
  }
}

// While its work waits, the connection has no read in progress; a wait for
// it to become readable tells when the client closes it (or resets it).
// Bytes that come instead (a next request, TLS data) are left unread and
// mean the client is still there; the watch then ends.
void HttpSession::WatchWhileWaiting() {
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->waitingTurn_ || self->IsClosed()) return;
        tcp::socket& socket = self->stream_.socket();
        char byte = 0;
        beast::error_code peek;
        socket.non_blocking(true, peek);
        const std::size_t n =
            peek ? 0 : socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, peek);
        if (peek == net::error::would_block || peek == net::error::try_again) {
          return self->WatchWhileWaiting();
        }
        if (peek || n == 0) self->Close();  // the client has gone
      });
}

// The turn has come and the table found the work still wanted. It starts
// unless the client went, or a stop began, in the moment since; a
// connection the write limit closed still runs its work (its reply is lost).
void HttpSession::OnTurn(const std::string& key, Clock::time_point asked) {
  waitingTurn_ = false;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);  // the watch
  if (record_) {
    record_->waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  }
  if (state_ == State::kClosed || !waitingWork_ || listener_.ShuttingDown()) {
    listener_.turns().Pass(key);
    return DropWaiting();
  }
  BlockingReply work = std::move(waitingWork_);
  waitingWork_ = nullptr;
  StartWork(std::move(work), key);
}

// The turn came and went on without the work (see turns.h).
void HttpSession::OnTurnDropped(Clock::time_point asked) {
  waitingTurn_ = false;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
  if (record_) {
    record_->waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  }
  DropWaiting();
}

// Work dropped at its turn made no call to Tally; its request is logged as
// such, and its connection, if still open (a stop), closes without a reply.
void HttpSession::DropWaiting() {
  waitingWork_ = nullptr;
  if (record_) record_->ServerAnswer = RequestRecord::Answer::kDroppedWaiting;
  const auto delivery = state_ == State::kReplyLost ? RequestRecord::Delivery::kLost
                                                    : RequestRecord::Delivery::kFailed;
  Close();
  Settle(delivery);
}

// Blocking work on a worker thread, at once; the reply comes back to the
// strand. Whatever keeps the work from starting (no thread, no memory), the
// turn it holds passes on and this request alone fails.
void HttpSession::StartWork(BlockingReply work, std::string turnKey) {
  try {
    StartWorker(std::move(work), turnKey);
  } catch (const std::exception& e) {
    if (!turnKey.empty()) listener_.turns().Pass(turnKey);
    Fault(e.what());
  } catch (...) {
    if (!turnKey.empty()) listener_.turns().Pass(turnKey);
    Fault(texts::kUnknownException);
  }
}

// The work fills a copy of the request's note on its own thread; the copy
// comes back to the strand with the reply, so nothing is shared meanwhile.
// The turn, if the work holds one, passes on as soon as the work has ended.
// Nothing may escape the task, which would end the process: a reply that
// cannot be posted back (no memory) is lost, and the write limit closes its
// connection.
void HttpSession::StartWorker(BlockingReply work, std::string turnKey) {
  // Without an observer no one reads the record's note meanwhile (a reply
  // lost to the write limit is reported to the observer alone): the note
  // moves to the work instead of being copied.
  AppNote note = listener_.options().observer ? record_->Note : AppNote(std::move(record_->Note));
  listener_.workers().Start([self = shared_from_this(), work = std::move(work),
                             note = std::move(note), turnKey = std::move(turnKey)]() mutable {
    std::optional<HttpResponse> res;
    std::string fault;
    try {
      try {
        res = work(note);
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = texts::kUnknownException;
      }
    } catch (...) {  // no memory even for the fault's text
    }
    if (!turnKey.empty()) self->listener_.turns().Pass(turnKey);
    try {
      net::post(self->stream_.get_executor(), [self, res = std::move(res), fault = std::move(fault),
                                               note = std::move(note)]() mutable {
        if (self->record_) self->record_->Note = std::move(note);
        if (!res) return self->Fault(fault);
        self->SendReply(std::move(*res));
      });
    } catch (...) {
    }
  });
}

// A reply the server makes itself (431, 400, 403): plain text, which the
// record keeps.
void HttpSession::SendServerReply(unsigned status, std::string_view text,
                                  RequestRecord::Answer answer) {
  record_->ServerAnswer = answer;
  record_->ServerText.assign(text);
  SendReply(PlainTextReply(status, text));
}

void HttpSession::SendReply(HttpResponse res) {
  if (record_) record_->httpStatus = res.result_int();
  if (IsClosed()) {  // the write limit passed: the reply is dropped
    return Settle(state_ == State::kReplyLost ? RequestRecord::Delivery::kLost
                                              : RequestRecord::Delivery::kFailed);
  }
  state_ = State::kWriting;
  // A body left unread would be taken for the next request: close instead,
  // unless all of it came in with the header (a refused request's small
  // body, mostly); the reply is settled, so passing over it reads nothing
  // that could change it, and the connection stays open.
  if (parser_ && parser_->is_header_done() && !parser_->is_done() && RequestHasBody() &&
      !SkipBufferedBody()) {
    keepAlive_ = false;
  }
  if (listener_.ShuttingDown()) keepAlive_ = false;
  if (parser_ && parser_->is_header_done()) res.version(parser_->get().version());
  res.keep_alive(keepAlive_);
  res.set(http::field::date, HttpDateCached(std::chrono::system_clock::now()));
  reply_.emplace(std::move(res));
  stream_.expires_at(writeDeadline_);
  http::async_write(
      stream_, *reply_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void HttpSession::OnWritten(beast::error_code ec) {
  reply_.reset();
  CancelWriteTimer();
  // The stream's expiry, set to the write limit, ended a write the client
  // did not take in time: the reply was lost to the write limit, as when
  // the write timer ends it.
  if (ec == beast::error::timeout) Close(State::kReplyLost);
  using Delivery = RequestRecord::Delivery;
  Settle(!ec ? Delivery::kSent : state_ == State::kReplyLost ? Delivery::kLost : Delivery::kFailed);
  if (ec) return Close();
  if (!keepAlive_) return LingeringClose();
  // Nothing of the finished request stays with the connection: not its
  // parser, which holds every header field, nor the buffer's room beyond
  // the bytes of a next request already in it.
  parser_.reset();
  withBody_ = nullptr;
  buffer_.shrink_to_fit();
  WaitForRequest(false);
}

// Closing a socket with unread input makes the system reset the connection,
// and a reset can destroy the reply before the client reads it (a 431 sent
// while the client still uploads its header, say). So: stop sending, read
// and drop what still comes for a moment, then close.
void HttpSession::LingeringClose() {
  if (IsClosed()) return;
  state_ = State::kLingering;
  parser_.reset();
  withBody_ = nullptr;
  buffer_.clear();  // what still comes is dropped unread
  buffer_.shrink_to_fit();
  if (stream_.is_tls()) {
    // TLS ends with its close_notify both ways; the wait for the client's
    // is the same moment of grace.
    stream_.expires_after(kLingerTime);
    return stream_.tls().async_shutdown(
        [self = shared_from_this()](beast::error_code) { self->Close(); });
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  Drain();
}

void HttpSession::Drain() {
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Drain();
                          });
}

void HttpSession::Fault(std::string_view what) {
  LogLine(Format(texts::kFaultServing, {PeerText(), what}));
  if (record_) record_->Faulted = true;  // no reply was made, so there is no verdict to show
  Settle(RequestRecord::Delivery::kFailed);
  Close();
}

// Hands the request to the observer once its fate is settled.
void HttpSession::Settle(RequestRecord::Delivery delivery) {
  if (!record_) return;
  RequestRecord r = std::move(*record_);
  record_.reset();
  const RequestObserver& observer = listener_.options().observer;
  if (!observer) return;
  r.start = startedAt_;
  r.PeerAddress = peerAddress_;
  r.PeerPort = peerPort_;
  r.delivery = delivery;
  r.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  observer(std::move(r));
}

void HttpSession::Close(State why) {
  if (IsClosed()) return;
  state_ = why;
  if (waitingTurn_ && why == State::kClosed) {
    // Its work will never run: the memory it holds (the body) goes now.
    gone_ = true;
    waitingWork_ = nullptr;
  }
  CancelWriteTimer();
  readTimer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

}  // namespace lr
