#include <winsock2.h>

#include "platform/socket_peek.h"

namespace lr::platform {

// Windows has no flag that makes a single receive non-blocking: the socket
// is made non-blocking for the peek and blocking again after it.
bool SocketQuiet(NativeSocket socket) {
  const auto s = static_cast<SOCKET>(socket);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return false;
  char byte = 0;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  const bool quiet = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  u_long blocking = 0;
  return ::ioctlsocket(s, FIONBIO, &blocking) == 0 && quiet;
}

}  // namespace lr::platform
