/*
 * Sends one HTTP request to a loopback port and reports whose listener is there and what it
 * answered. askInstance connects, compares the owner of the accepting socket with the effective
 * user, and only then sends, so another user's program never receives the request. One deadline,
 * set at the start, is shared by all the waits instead of being renewed for each step. The
 * answer's kind is updated on the way, so an early return tells how far the exchange got.
 */
#include "desktop/instance_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/text.h"
#include "http/socket_owner.h"

namespace tavin {
namespace {

using Clock = std::chrono::steady_clock;

// The longest reply head read; the probe's replies have a handful of headers.
constexpr size_t kHeadLimit = 16384;

// Owns the descriptor; copying is off because two owners would close the same number twice. The
// constructor does not report failure, so fd() must be checked for a negative value.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as "wait forever".
  return left > 0 ? int(left) : 0;
}

// After a signal the remaining time is computed afresh, so interruptions do not extend the wait.
// poll also returns for an error or a hang-up, so true means "try the call again", not "it will
// succeed".
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, msLeft(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool connectTo(int fd, int port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only says that the connection attempt has ended; SO_ERROR says whether it
  // succeeded.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The local port the kernel chose at connect; together with the target port it identifies this
// connection for the owner lookup.
int ownPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The owner of the socket that accepted the connection. The kernel lists it once the handshake's
// last step has reached it, which on loopback may trail connect() by a moment.
std::optional<uid_t> acceptorOwner(int fd, int port, Clock::time_point deadline) {
  const int own = ownPort(fd);
  if (own < 0) return std::nullopt;
  for (int tries = 0;; ++tries) {
    if (auto uid = http::peerOwner(own, port)) return uid;
    // At most 40 pauses of 5 ms, about 200 ms in all, or less when the deadline comes first.
    if (tries >= 40 || msLeft(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool sendAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Up to `size` bytes; 0 at the end of the stream, -1 on an error or at the deadline.
ssize_t receive(int fd, char* buf, size_t size, Clock::time_point deadline) {
  while (true) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline)) return -1;
  }
}

// The status code of "HTTP/1.x SSS ..."; 0 when the head does not start with a status line.
int statusOf(std::string_view head) {
  // "HTTP/1.1 200" is 12 bytes, with the space at index 8 and the digits at 9 to 11.
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// The Content-Length of a head, or -1 when it has none that reads as a number.
int64_t contentLength(std::string_view head) {
  const std::string lower = lowerASCII(head);
  // The leading line break ties the match to the start of a header line, so "x-content-length:" is
  // not taken. The searched text is 17 bytes long, hence the offset below.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  const std::string_view value =
      trimSpace(std::string_view(head).substr(at + 17, head.find("\r\n", at + 2) - at - 17));
  int64_t n = 0;
  // Fifteen digits stay below 10^15, so n cannot overflow.
  if (value.empty() || value.size() > 15) return -1;
  for (const char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

instanceAnswer askInstance(int port, std::string_view method, std::string_view path,
                           std::chrono::milliseconds limit, const BodySink& sink) {
  const Clock::time_point deadline = Clock::now() + limit;
  instanceAnswer answer;
  Socket s;
  if (s.fd() < 0 || !connectTo(s.fd(), port, deadline)) return answer;
  const std::optional<uid_t> owner = acceptorOwner(s.fd(), port, deadline);
  // An owner that could not be determined is treated like another user.
  if (!owner || *owner != ::geteuid()) {
    answer.kind = instanceAnswer::otherUser;
    return answer;
  }
  answer.kind = instanceAnswer::noReply;
  const std::string request = std::string(method) + " " + std::string(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!sendAll(s.fd(), request, deadline)) return answer;
  std::string got;
  char buf[4096];
  size_t headEnd;
  while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so got may pass the limit by up to one buffer.
    if (got.size() > kHeadLimit) return answer;
    const ssize_t n = receive(s.fd(), buf, sizeof buf, deadline);
    if (n <= 0) return answer;
    got.append(buf, size_t(n));
  }
  answer.status = statusOf(got);
  if (answer.status == 0) return answer;
  answer.kind = instanceAnswer::replied;
  // The 2 keeps the line break of the last header, which contentLength needs to find the end of
  // the value.
  int64_t left = contentLength(std::string_view(got).substr(0, headEnd + 2));
  std::string_view body = std::string_view(got).substr(headEnd + 4);
  // Without a sink the body is not read. A negative left means no usable length: reading goes on
  // until the peer closes, an error or the deadline.
  while (sink && left != 0) {
    // Bytes beyond the announced length are dropped: with 5 left and 8 received, the sink gets 5.
    if (left > 0 && int64_t(body.size()) > left) body = body.substr(0, size_t(left));
    // The sink ends the transfer early by returning false; the answer still counts as replied.
    if (!body.empty() && !sink(body)) break;
    if (left > 0) left -= int64_t(body.size());
    if (left == 0) break;
    const ssize_t n = receive(s.fd(), buf, sizeof buf, deadline);
    if (n <= 0) break;
    body = std::string_view(buf, size_t(n));
  }
  return answer;
}

}  // namespace tavin
