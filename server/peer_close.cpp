#include "server/peer_close.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorn::relay_server {

// A client that reads our answer and our end of stream and then closes sends
// its FIN after acknowledging ours, so by the time we see its end of stream
// our socket has left for TIME_WAIT (reported as CLOSE). A client that closed
// before our answer arrived sent its FIN first: our FIN is still unacknowledged
// (LAST_ACK or CLOSING) or its kernel has answered our data with a reset.
bool peer_received_everything(int native_socket) {
  int error = 0;
  socklen_t error_size = sizeof error;
  if (getsockopt(native_socket, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0)
    return false;
#ifdef __linux__
  tcp_info info{};
  socklen_t info_size = sizeof info;
  if (getsockopt(native_socket, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_TIME_WAIT;
#else
  return true;
#endif
}

}  // namespace vorn::relay_server
