#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_peek.h"

namespace lr::platform {

// MSG_DONTWAIT makes this one call non-blocking, leaving the socket's own
// mode (and whatever a library keeps of it) alone.
bool SocketQuiet(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  char byte = 0;
  while (true) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;  // a byte waits, or the peer closed
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace lr::platform
