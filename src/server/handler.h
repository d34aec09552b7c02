// The server's API for what it serves: the handler types a router implements.
//
// Handling a request goes in two steps so that the body is read only when the
// endpoint runs: a HeadHandler decides on the request header alone, giving
// either a reply at once or a BodyHandler; the server then reads the body and
// hands it over. A BodyHandler may in turn defer blocking work (a call that
// has no time limit); the server runs that on a worker thread at once, so that
// no request ever holds up another.
#pragma once

#include <any>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lr {

using HttpRequestHead = boost::beast::http::request_header<>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The request body as the server managed to read it.
struct RequestBody {
  bool ok = false;  // false: the client broke off, the read limit passed, a bad encoding
  std::string bytes;
};

// A note the application keeps about one request (what the request became,
// what its reply says): filled by the handlers as they make the reply,
// carried by the server from the request's header to its observer, and
// never read by the server. Empty when no handler noted anything.
using AppNote = std::any;

// One request as the server saw it, handed to the observer once its fate is
// settled: the server's own facts, and the application's note.
struct RequestRecord {
  AppNote Note;

  // What the server made of the request itself, without a handler.
  enum class Answer {
    kNone,          // the handlers answered it, or were to
    kMalformed,     // not a readable HTTP request (400, 431)
    kRefusedPlain,  // plain HTTP on a server that serves HTTPS only (403)
    kOptionsAny,    // "OPTIONS *", answered with an empty 200
    // Work that waited for its turn (Outcome::turn_key) and never ran: when
    // the turn came its client had gone or a stop had begun.
    kDroppedWaiting,
  };
  Answer ServerAnswer = Answer::kNone;
  std::string ServerText;  // the text of a plain-text reply the server made itself
  // The request's handler or its work failed (threw), so no reply was made
  // from it; what its note says of a verdict never went out.
  bool Faulted = false;

  std::chrono::system_clock::time_point start;  // its first bytes arrived
  // The client's address as the system gives it (an IPv4 client of the
  // dual-stack listener as "::ffff:a.b.c.d"), empty when it could not be
  // told, and its port.
  std::string PeerAddress;
  unsigned short PeerPort = 0;
  unsigned httpStatus = 0;  // 0: no reply was made
  enum class Delivery { kSent, kLost, kFailed };
  // kLost: the write limit passed before the reply went out; kFailed: the
  // connection broke or the handler failed.
  Delivery delivery = Delivery::kSent;
  int64_t durationMs = 0;
  // How long the work waited for its turn (see Outcome::turn_key); only for
  // work that had to wait.
  std::optional<int64_t> waitedMs;
};

// Work that may block for as long as the application takes; its result is
// the reply. It may note in the request's note what the reply says.
using BlockingReply = std::function<HttpResponse(AppNote&)>;

// A reply now, or blocking work whose result is the reply.
struct Outcome {
  Outcome() = default;
  Outcome(HttpResponse r) : reply(std::move(r)) {}  // NOLINT: implicit by design
  Outcome(BlockingReply w) : work(std::move(w)) {}  // NOLINT: implicit by design
  std::optional<HttpResponse> reply;
  BlockingReply work;
  // Blocking work with the same non-empty key never overlaps: each waits,
  // holding no thread, until the one before it has ended, in arrival order.
  std::string turnKey;
  AppNote Note;
};

using BodyHandler = std::function<Outcome(const HttpRequestHead&, RequestBody)>;

// What the header alone decides: a reply, or the handler that wants the body.
struct HeadStep {
  std::optional<HttpResponse> reply;
  BodyHandler withBody;
  AppNote Note;  // what the header made of the request; the endpoint adds to it
};

using HeadHandler = std::function<HeadStep(const HttpRequestHead&)>;

// A plain-text reply: "text/plain; charset=utf-8", "nosniff", message + "\n".
HttpResponse PlainTextReply(unsigned status, std::string_view message);

}  // namespace lr
