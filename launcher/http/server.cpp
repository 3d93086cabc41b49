#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <csignal>

#include <mutex>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/event_loop.h"
#include "http/exchange.h"

namespace tavin::http {

namespace {

using detail::Clock;
using detail::Connection;
using detail::Exchange;
using detail::HeadRead;
using detail::Outcome;

// Large blocks go back to the system when they are freed: a fixed threshold, so that one large
// head or body buffer does not raise it for good (malloc raises it after freeing such a block,
// and memory then stays with the process after a storm of large heads).
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

void serveConnection(int fd, const Handler& handler, std::chrono::milliseconds headLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  Clock::time_point deadline = Clock::now() + headLimit;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const std::string remote =
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? detail::peerName(addr) : "";
  Connection c(fd);
  for (bool first = true;; first = false) {
    if (!first) {
      // An idle kept-alive connection waits without limit; the head's clock starts with its bytes.
      bool open = true;
      while (open && c.buffered().size() < 4) open = c.fill(std::nullopt, detail::kMaxBuffer) > 0;
      if (!open) return;
      deadline = Clock::now() + headLimit;
    }
    Exchange ex;
    const HeadRead read = detail::readHead(c, ex, deadline);
    if (read == HeadRead::refused) c.lingerClose();
    if (read != HeadRead::complete) return;
    c.shrink();
    if (!detail::acceptHead(c, ex, remote)) {
      c.lingerClose();
      return;
    }
    const Outcome outcome = detail::answer(c, ex, handler, nullptr, headLimit);
    if (outcome == Outcome::linger) c.lingerClose();
    if (outcome != Outcome::keep) return;
  }
}

void serve(int listenFd, Handler handler, std::chrono::milliseconds headLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  static std::once_flag memoryPolicy;
  std::call_once(memoryPolicy, [] { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
  // The loops share the socket: whichever wakes takes the connection, and none may block on it.
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  const size_t loops = std::max(1u, std::thread::hardware_concurrency());
  detail::ServerCore core(listenFd, std::move(handler), headLimit, loops);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops; ++i) threads.emplace_back([&core, i] { core.loops[i]->run(); });
  core.loops[0]->run();
  for (std::thread& t : threads) t.join();
}

}  // namespace tavin::http
