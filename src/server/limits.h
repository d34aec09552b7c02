// The server's fixed limits: times, sizes and counts. Apart from the rest of
// the server so that the program can relate its own timing to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lr {

// 10 s to read a whole request (from the start of reading it), 10 s from the
// end of its header to the end of its reply, 30 s idle between kept-alive
// requests, 1 MiB of header (431 beyond).
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kReadChunk = 16 * 1024;
// The largest request body read. The read time limit alone would let a
// client with the key fill the memory in 10 seconds on a fast link (and a
// body is read whole, then copied while it is decoded), or end the process
// at once by announcing a length that cannot be reserved. A larger body is
// answered like any other unreadable body: 400 "Unable to read body".
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
// How long a closing connection still reads and drops what comes in.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most header fields one request may carry (431 beyond). A client's
// request has a dozen or so; each field costs the parser an allocation of
// its own, so without a count 1 MiB of tiny fields would hold some 20 MB.
inline constexpr std::size_t kMaxHeaderFields = 100;
// The most a connection's read buffer holds: the header limit and one read
// of the HTTP reader (64 KiB). Only bytes not yet parsed stay in it, so
// nothing valid needs more; a chunk's size line whose extension never ends
// is refused as an unreadable body when it fills the buffer.
inline constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 64 * 1024;
// Open connections: at most this many in all, and at most this many from
// one client address. An ERP may send all its traffic from one address, so
// that cap is well above any ERP's parallel syncs (the soak and the stalled
// Tally bench hold 1,000 from one address), and the total leaves room for
// another address when one holds its cap. A connection past either is
// closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 2048;
inline constexpr std::size_t kMaxConnectionsPerAddress = 1024;
// Refused connections are logged at most this often.
inline constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// How long a worker thread that has finished its task waits for the next
// before it ends (see workers.h): long enough to carry a steady stream of
// requests without a thread start each, short enough that a burst's threads
// are soon gone.
inline constexpr auto kWorkerIdleTime = std::chrono::seconds(2);

}  // namespace lr
