// Fuzzes the server's request reading (head, body, pipelined requests), the guard and the router:
// each input is sent as the raw bytes of one connection to a server listening on loopback, then
// the client half-closes and reads until the server closes. Every reply must be well formed, and
// the server must end the connection once the client has nothing more to send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "guard.h"
#include "http/server.h"
#include "reply_forms.h"
#include "router.h"

namespace {

uint16_t serverPort = 0;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "request_fuzz: %s (errno %d)\n", what, errno);
  std::abort();
}

// Routes shaped like the launcher's: an empty 204, a JSON reply, a body echo and a catch-all.
std::shared_ptr<const tavin::Router> makeRouter() {
  auto router = std::make_shared<tavin::Router>();
  router->handle("/__alive", [](tavin::http::Reply& w, tavin::http::Request&) { w.writeHeader(204); });
  router->handle("/__version", [](tavin::http::Reply& w, tavin::http::Request& r) {
    tavin::writeJSON(w, 200, {{"app", std::string("fuzz")}, {"host", r.host}, {"updater", int64_t{1}}});
  });
  router->handle("/content/", [](tavin::http::Reply& w, tavin::http::Request& r) {
    std::string body;
    char buf[4096];
    for (int64_t n; (n = r.body->read(buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
    w.header().set("Content-Length", std::to_string(body.size()));
    w.write(body);
  });
  router->handle("/", [](tavin::http::Reply& w, tavin::http::Request& r) {
    if (!tavin::sameOrigin(r, "http://127.0.0.1:47826/")) return tavin::writeError(w, 403, "cross-origin");
    w.header().set("Content-Type", "text/plain");
    w.write(r.method + " " + r.path + " " + r.rawQuery);
  });
  return router;
}

int listenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 128) != 0) die("bind/listen");
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  serverPort = ntohs(addr.sin_port);
  return fd;
}

int connectServer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(serverPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  timeval tv{5, 0};  // the server must close within its own limits; longer is a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int listenFd = listenLoopback();
  // The server lives as long as the process; the fuzzer never returns to tear it down.
  std::thread([listenFd] {
    tavin::http::serve(listenFd, tavin::secure(makeRouter()), std::chrono::milliseconds(2000));
  }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = connectServer();
  // Send what the server takes; it may close early (a refused head), which ends the sending.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        die("server kept the connection open after the client's end");
      die("recv");
    }
    if (reply.size() < 64) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!reply.empty() && !std::string_view(reply).starts_with("HTTP/1.")) {
    std::fprintf(stderr, "reply does not start with a status line: %.40s\n", reply.c_str());
    std::abort();
  }
  return 0;
}
