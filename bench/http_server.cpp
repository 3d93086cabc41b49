// A loopback server for load measurements: the real server, guard and router, one route answering
// a small fixed body. Usage: http_bench_server PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http/server.h"
#include "routes/guard.h"
#include "routes/router.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  // Bound to loopback, so only clients on the same machine can connect.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order matters: listen is tried only when bind succeeded, and a failure of either ends the
  // program with status 1 and the errno text.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("bind");
    return 1;
  }
  auto router = std::make_shared<tavin::Router>();
  // The content type is set before the first write, since a reply's headers precede its body. The
  // body is 62 bytes, the same for each request.
  router->handle("/", [](tavin::http::Reply& w, tavin::http::Request&) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write("The quick brown fox jumps over the lazy dog, again and again.\n");
  });
  tavin::http::serve(fd, tavin::secure(router), std::chrono::seconds(10));
  return 0;
}
