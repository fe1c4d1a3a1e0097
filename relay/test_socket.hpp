#pragma once
// Plain blocking POSIX socket pieces for tests and benchmarks: a loopback
// listener on a free port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/unique_fd.hpp"

namespace vorn::posix {

/// 127.0.0.1 at `port`.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

/// A listening TCP socket on 127.0.0.1 with a port the system chose.
inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener listener{UniqueFd(::socket(AF_INET, SOCK_STREAM, 0))};
  const int on = 1;
  ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (listener.fd.get() < 0 ||
      ::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd.get(), backlog) != 0 ||
      ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace vorn::posix
