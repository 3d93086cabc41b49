/*
 * Opens a TCP socket on the IPv4 loopback address, reachable only from this machine; the caller
 * owns the descriptor returned.
 */
#include "http/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavin::http {

int listenLoopback(int64_t port) {
  // Port 0 is let through: the system then picks a free port.
  if (port < 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tavin::http
