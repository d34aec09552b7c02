// A look at a connected socket that never waits.
#pragma once

#include <cstdint>

namespace lr::platform {

// A socket's native handle (a SOCKET on Windows, a file descriptor
// elsewhere), in an integer wide enough for either.
using NativeSocket = std::uintptr_t;

// Whether nothing waits to be read on a connected, blocking socket and its
// peer has not closed it: one byte is peeked at without waiting. False too
// when the socket cannot be looked at. The socket is left blocking.
bool SocketQuiet(NativeSocket socket);

}  // namespace lr::platform
