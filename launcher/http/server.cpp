#include "http/server.h"
#include "http/status_text.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "http/connection.h"
#include "http/registry.h"
#include "http/reply_writer.h"
#include "http/request_parser.h"
#include "http/url.h"

namespace tavin::http {

namespace {

using detail::Clock;
using detail::ConnBody;
using detail::Connection;
using detail::ConnReply;
using detail::Registry;
using detail::RequestParser;
namespace beasthttp = boost::beast::http;

constexpr uint32_t kMaxHead = 1 << 20;
// Like the limit itself, a little slack is read before a head is refused as too large.
constexpr uint32_t kHeadSlack = 4096;
constexpr size_t kMaxBuffer = kMaxHead + kHeadSlack + 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 4 << 20;  // instrumented code needs far deeper stacks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStack = 4 << 20;
#else
constexpr size_t kThreadStack = 256 << 10;
#endif
#else
constexpr size_t kThreadStack = 256 << 10;
#endif

struct ConnectionStart {
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Registry> registry;
  std::chrono::milliseconds headLimit;
  int fd;
  Clock::time_point accepted;
  std::string remote;
};

// Large blocks go back to the system when they are freed: a fixed threshold, so that one large
// head or body buffer does not raise it for good (malloc raises it after freeing such a block,
// and memory then stays with the process after a storm of large heads).
constexpr int kMmapThreshold = 128 * 1024;

// A reply the server makes by itself to a head it will not serve, then the end of the connection.
void refuse(Connection& c, int status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!reason.empty()) body += ": " + std::string(reason);
  Request none;
  none.method = "GET";
  ConnReply w(c, none, false);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
  w.finish();
  c.lingerClose();
}

struct HeadCheck {
  int status = 0;
  std::string_view reason;
};

// The version of a request line that splits into exactly method, target and version at single
// spaces, when that version is well formed ("HTTP/" digit "." digit); empty otherwise.
std::string_view lineVersion(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == 0 || first == std::string_view::npos) return {};
  const size_t second = line.find(' ', first + 1);
  if (second == first + 1 || second == std::string_view::npos) return {};
  std::string_view v = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return {};
  return v;
}

// A request line of a later HTTP/1 minor version is served as HTTP/1.1, which the parser takes:
// its minor digit is rewritten in place. Returns false while the line is not complete yet.
bool normaliseVersion(Connection& c) {
  std::string_view data = c.buffered();
  const size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view v = lineVersion(data.substr(0, end));
  if (!v.empty() && v[5] == '1' && v[7] > '1') c.bufferedData()[end - 1] = '1';
  return true;
}

HeadCheck protocolError(const boost::beast::error_code& ec, std::string_view head) {
  if (ec == beasthttp::error::header_limit) return {431, ""};
  // Only a line of exactly three parts has a version; anything else is malformed (400).
  const std::string_view version = lineVersion(head.substr(0, head.find("\r\n")));
  if (ec == beasthttp::error::bad_version && !version.empty() && version[5] != '1')
    return {505, "unsupported protocol version"};
  if (ec == beasthttp::error::bad_field) return {400, "invalid header name"};
  if (ec == beasthttp::error::bad_value) return {400, "invalid header value"};
  if (ec == beasthttp::error::bad_version) return {400, "malformed request line"};
  if (ec == beasthttp::error::bad_content_length) return {400, "invalid Content-Length"};
  if (ec == beasthttp::error::bad_transfer_encoding) return {400, "invalid Transfer-Encoding"};
  return {400, "malformed request"};
}

// The checks a complete head must pass before any handler sees it.
HeadCheck checkHead(Request& req, bool* expectContinue) {
  if (req.versionMajor != 1) return {505, "unsupported protocol version"};
  Target t;
  if (!parseTarget(req.method, req.target, t)) return {400, "malformed request target"};
  bool http11 = req.versionMinor >= 1;
  auto hosts = req.headers.values("Host");
  if (http11 && hosts.empty() && req.method != "CONNECT") return {400, "missing required Host header"};
  if (hosts.size() > 1) return {400, "too many Host headers"};
  if (hosts.size() == 1 && !validHostHeader(hosts[0])) return {400, "malformed Host header"};
  auto codings = req.headers.values("Transfer-Encoding");
  if (codings.size() > 1) return {501, "too many transfer encodings"};
  if (codings.size() == 1 && !equalsIgnoreCase(codings[0], "chunked")) {
    return {501, "unsupported transfer encoding"};
  }
  std::string_view expect = req.headers.get("Expect");
  *expectContinue = false;
  if (req.headers.has("Expect")) {
    if (!equalsIgnoreCase(expect, "100-continue")) return {417, ""};
    *expectContinue = http11;
  }
  req.path = std::move(t.path);
  req.rawPath = std::move(t.rawPath);
  req.rawQuery = std::move(t.rawQuery);
  req.hasQuery = t.hasQuery;
  req.host = !t.host.empty() ? std::move(t.host) : std::string(hosts.empty() ? "" : hosts[0]);
  return {};
}

// Reads one request head into `parser`; false when the connection ended or the deadline passed
// first (then nothing is sent), or when the head was refused (then the refusal was sent).
bool readHead(Connection& c, RequestParser& parser, Clock::time_point deadline) {
  parser.header_limit(kMaxHead + kHeadSlack);
  parser.body_limit(boost::none);
  parser.eager(false);
  bool lineSeen = false;
  for (;;) {
    if (!lineSeen) lineSeen = normaliseVersion(c);
    auto data = c.buffered();
    if (!data.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
      c.consume(used);
      if (!ec && parser.is_header_done()) return true;
      if (ec && ec != beasthttp::error::need_more) {
        HeadCheck e = protocolError(ec, c.buffered());
        refuse(c, e.status, e.reason);
        return false;
      }
      if (!ec && !c.buffered().empty()) continue;
    }
    const ssize_t n = c.fill(deadline, kMaxBuffer);
    if (n == Connection::kNoBufferSpace) {
      // The heads pending on all connections hold all the memory they may: this one is refused.
      refuse(c, 431, "no room for the request head");
      return false;
    }
    if (n <= 0) return false;
  }
}

// Serves one request; true when the connection may carry the next one.
bool serveRequest(Connection& c, const Handler& handler, Clock::time_point deadline,
                  const std::string& remote, Registry* registry) {
  Request req;
  RequestParser parser(req);
  if (!readHead(c, parser, deadline)) return false;
  if (registry && !registry->busy(c.fd())) return false;
  c.shrink();
  bool expectContinue = false;
  HeadCheck check = checkHead(req, &expectContinue);
  if (check.status != 0) {
    refuse(c, check.status, check.reason);
    return false;
  }
  req.remoteAddr = remote;
  ConnReply w(c, req, parser.keep_alive());
  ConnBody body(c, parser, w, expectContinue);
  w.setBody(&body);
  req.body = &body;
  if (req.method == "OPTIONS" && req.target == "*") {
    // The server's own answer: no guard, no router.
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
  } else {
    try {
      handler(w, req);
    } catch (...) {
      if (!w.committed()) refuse(c, 500, "");
      return false;
    }
  }
  if (!w.finish()) {
    if (!body.done()) c.lingerClose();
    return false;
  }
  if (body.done()) return true;
  return !body.continuePending() && body.drain(detail::kDrainLimit);
}

// `registry` is null for a connection served on its own (serveConnection).
void serveRequests(int fd, const Handler& handler, std::chrono::milliseconds headLimit,
                   Clock::time_point accepted, const std::string& remote, Registry* registry) {
  Connection c(fd);
  Clock::time_point deadline = accepted + headLimit;
  for (bool first = true;; first = false) {
    if (!first) {
      // An idle kept-alive connection waits without limit; the head's clock starts with its bytes.
      if (registry) registry->idle(fd);
      bool open = true;
      while (open && c.buffered().size() < 4) open = c.fill(std::nullopt, kMaxBuffer) > 0;
      if (registry && !registry->awaitingHead(fd)) return;
      if (!open) return;
      deadline = Clock::now() + headLimit;
    }
    if (!serveRequest(c, handler, deadline, remote, registry)) return;
  }
}

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> s(static_cast<ConnectionStart*>(arg));
  serveRequests(s->fd, *s->handler, s->headLimit, s->accepted, s->remote, s->registry.get());
  s->handler.reset();  // let go of the handler before serve() can see this connection gone
  s->registry->remove(s->fd);
  return nullptr;
}

std::string peerName(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "";
}

bool temporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM || e == ETIMEDOUT;
}

bool startConnection(std::unique_ptr<ConnectionStart> s) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int r = ::pthread_create(&thread, &attr, connectionThread, s.get());
  ::pthread_attr_destroy(&attr);
  if (r != 0) return false;
  static_cast<void>(s.release());  // the thread owns it now
  return true;
}

}  // namespace

void serveConnection(int fd, const Handler& handler, std::chrono::milliseconds headLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  Clock::time_point start = Clock::now();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  std::string remote = ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? peerName(addr) : "";
  serveRequests(fd, handler, headLimit, start, remote, nullptr);
}

void serve(int listenFd, Handler handler, std::chrono::milliseconds headLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  static std::once_flag memoryPolicy;
  std::call_once(memoryPolicy, [] { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
  auto registry = std::make_shared<Registry>();
  std::chrono::milliseconds pause{0};
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd p{listenFd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (!temporaryAcceptError(e)) break;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: free one by closing the longest-idle connection (or the longest
        // waiting head), then retry.
        registry->makeRoom();
      }
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", std::strerror(e),
                   static_cast<long long>(pause.count()));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto start = std::make_unique<ConnectionStart>(
        ConnectionStart{shared, registry, headLimit, fd, Clock::now(), peerName(addr)});
    // Keeps descriptors for the requests to come: another connection may make room.
    registry->add(fd);
    if (!startConnection(std::move(start))) registry->remove(fd);
  }
  // Serving ends: wake every connection and wait until no thread holds the handler any more.
  registry->closeAll();
}

}  // namespace tavin::http
