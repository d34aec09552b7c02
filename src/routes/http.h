// The HTTP vocabulary shared by the router and the server.
//
// Handling a request goes in two steps so that the body is read only when the
// endpoint runs: a HeadHandler decides on the request header alone, giving
// either a reply at once or a BodyHandler; the server then reads the body and
// hands it over. A BodyHandler may in turn defer blocking work (a call to
// Tally, which has no time limit); the server runs that on a thread of its own
// so that no request ever holds up another.
#pragma once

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

// What a request became, for the request log: which part of the surface
// answered it and, once its body was decoded, the fields that name the
// voucher (trimmed). Never the key or the body.
struct RequestNote {
  enum class Kind {
    kMalformed,      // not a readable HTTP request (400, 431)
    kRefusedPlain,   // plain HTTP on a server that serves HTTPS only (403)
    kRefusedRoute,   // another path, or one not in clean form (404, 301)
    kRefusedMethod,  // another method (405)
    kOptions,        // OPTIONS, answered without the key
    kRefusedGate,    // the key did not match
    kIntakeError,    // an unreadable body, bad JSON or a missing field
    kMastersImport,  // a masters request
    kVoucherSync,    // a voucher sync
    // Work that waited for its turn (Outcome::turn_key) and never ran,
    // making no call to Tally: when the turn came its client had gone or a
    // stop had begun. Set by the server.
    kDroppedWaiting,
  };
  Kind kind = Kind::kMalformed;
  std::string uuid, voucher_number, voucher_type, company;
};

// One request, as the request log shows it. The router and the endpoint
// fill what the request became and what its reply says (note, status,
// error, tally_calls) as they make the reply; the server adds the rest when
// the request's fate is settled and hands the record to its observer.
struct RequestRecord {
  RequestNote note;
  // The reply's verdict: a result map's "status" and "error", or a
  // plain-text reply's text as the error with no status; neither for an
  // empty reply or none.
  std::optional<int64_t> status;
  std::string error;
  int tally_calls = 0;  // calls made to Tally for this request

  // Filled by the server.
  std::chrono::system_clock::time_point start;  // its first bytes arrived
  std::string client;                           // "address:port"
  unsigned http_status = 0;                     // 0: no reply was made
  enum class Delivery { kSent, kLost, kFailed };
  // kLost: the write limit passed before the reply went out; kFailed: the
  // connection broke or the handler failed.
  Delivery delivery = Delivery::kSent;
  int64_t duration_ms = 0;
  // How long the work waited for its turn (see Outcome::turn_key); only for
  // work that had to wait.
  std::optional<int64_t> waited_ms;
};

// Work that may block for as long as Tally takes; its result is the reply.
// It notes in the record it is given what the reply says and how many
// calls to Tally it made.
using BlockingReply = std::function<HttpResponse(RequestRecord&)>;

// A reply now, or blocking work whose result is the reply.
struct Outcome {
  Outcome() = default;
  Outcome(HttpResponse r) : reply(std::move(r)) {}  // NOLINT: implicit by design
  Outcome(BlockingReply w) : work(std::move(w)) {}  // NOLINT: implicit by design
  std::optional<HttpResponse> reply;
  BlockingReply work;
  // Blocking work with the same non-empty key never overlaps: each waits,
  // holding no thread, until the one before it has ended, in arrival order.
  std::string turn_key;
  RequestRecord record;
};

using BodyHandler = std::function<Outcome(const HttpRequestHead&, RequestBody)>;

// What the header alone decides: a reply, or the handler that wants the body.
struct HeadStep {
  std::optional<HttpResponse> reply;
  BodyHandler with_body;
  RequestRecord record;  // the kind and verdict of a reply made here; the endpoint's come later
};

using HeadHandler = std::function<HeadStep(const HttpRequestHead&)>;

// A plain-text reply: "text/plain; charset=utf-8", "nosniff", message + "\n".
HttpResponse PlainTextReply(unsigned status, std::string_view message);

// PlainTextReply, with its text noted in the request's record as the error.
HttpResponse TextReply(unsigned status, std::string_view message, RequestRecord& record);

}  // namespace lr
