// Fuzzes the server's request reading (head, body, pipelined requests), the guard and the router:
// each input is sent as the raw bytes of one connection (a socket pair, served by serveConnection on
// a server thread), then the client half-closes and reads until the server closes. Every reply must be well
// formed, and the server must end the connection once the client has nothing more to send.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/reply_forms.h"
#include "http/server.h"
#include "routes/guard.h"
#include "routes/router.h"

namespace {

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

// Feeds `data` to the client end and collects the reply until the server closes, both at once
// so that neither side can block the other on a full socket buffer. Returns the reply's start.
std::string talk(int fd, const uint8_t* data, size_t size) {
  std::string reply;
  size_t sent = 0;
  bool writing = size > 0;
  if (!writing) shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int r = poll(&p, 1, 5000);  // the server must close within its own limits; longer is a hang
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("poll");
    if (r == 0) die("server kept the connection open after the client's end");
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The server may close early (a refused head), which ends the sending.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == size) {
        writing = false;
        shutdown(fd, SHUT_WR);
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == ECONNRESET) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        die("recv");
      }
      if (reply.size() < 64) reply.append(buf, static_cast<size_t>(n));
    }
  }
  return reply;
}

// One server thread for the whole run (a thread per input costs more than the input itself):
// it takes the server end of each input's socket pair, serves it, closes it and reports back.
struct ServerThread {
  std::mutex mu;
  std::condition_variable changed;
  int fd = -1;  // the connection to serve next
  bool busy = false;

  void run(const tavin::http::Handler& handler) {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return fd >= 0; });
      int conn = fd;
      lock.unlock();
      tavin::http::serveConnection(conn, handler, std::chrono::milliseconds(2000));
      close(conn);
      lock.lock();
      fd = -1;
      busy = false;
      changed.notify_all();
    }
  }

  void start(int conn) {
    std::lock_guard lock(mu);
    fd = conn;
    busy = true;
    changed.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return !busy; });
  }
};

ServerThread* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both live as long as the process; the fuzzer never returns to tear them down.
  server = new ServerThread;
  auto* handler = new tavin::http::Handler(tavin::secure(makeRouter()));
  std::thread([handler] { server->run(*handler); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  server->start(fds[1]);
  std::string reply = talk(fds[0], data, size);
  server->wait();
  close(fds[0]);
  if (!reply.empty() && !std::string_view(reply).starts_with("HTTP/1.")) {
    std::fprintf(stderr, "reply does not start with a status line: %.40s\n", reply.c_str());
    std::abort();
  }
  return 0;
}
