// The only channel to Tally (127.0.0.1:2000, plain HTTP, path "/"). The
// requests it carries are built in requests.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/reply_limits.h"

namespace lr {

// A reply comes in pieces of at most this size: each read of it takes up to
// this much, and a reply held whole is handed on in pieces of the same size,
// as if it arrived so.
inline constexpr size_t kReplyPieceBytes = size_t{64} << 10;

// The outcome of one call to Tally.
struct TallyCallResult {
  std::string Body;                // the complete reply body; empty when Err is set
  std::optional<std::string> Err;  // the call failed: the HTTP client's error text
  std::string ContentType;         // the reply's Content-Type header, when it had one
};

class ReplySink;

// A connection that Tally leaves open after a reply read whole (HTTP/1.1,
// no "Connection: close") is kept for two seconds, and a later call may
// take it instead of opening its own. A kept connection is used only while
// Tally has not closed it; a request Tally provably did not take (it could
// not be written whole, or the connection was reset before a byte of the
// reply) goes out again once on a new connection. When Tally is seen to
// close a kept connection after its first reply, or without answering the
// request sent on it, none is kept for the next minute.
//
// Posts xmlContent as TallyNetworkCall does and hands the reply's body to
// sink piece by piece as it arrives, keeping none of it. Returns the call's
// error, if any (what the sink was given is then to be ignored). Never
// throws (a sink's exception ends the call as an error). Safe to call from
// many threads at once, each with its own sink. limits.httpLineBytes caps
// each line of the reply's HTTP framing.
std::optional<std::string> TallyStreamCall(std::string_view xmlContent, ReplySink& sink,
                                           const ReplyLimits& limits = kDefaultReplyLimits);

// Posts xmlContent byte for byte with Content-Type "application/xml" and
// returns the whole reply body, whatever the status code. No time limit.
// Never throws. Safe to call from many threads at once. For small replies
// (and tests); the sync's readers use TallyStreamCall.
TallyCallResult TallyNetworkCall(std::string_view xmlContent,
                                 const ReplyLimits& limits = kDefaultReplyLimits);

// Closes the kept connections and keeps them again from now on, as at the
// process's start. For tests, which meet many Tallies in one process.
void ForgetKeptTallyConnections();

}  // namespace lr
