// A server on an ephemeral loopback port and a raw-socket client that reads replies byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/headers.h"
#include "http/server.h"

namespace wire {

// Runs the real serve loop on a thread of its own. The thread holds this object's address and
// reads fd_ through it, so the object must stay in place until its destructor has joined the
// thread.
class TestServer {
 public:
  explicit TestServer(tavin::http::Handler h,
                      std::chrono::milliseconds headLimit = std::chrono::milliseconds(2000)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one. Listening starts before the
    // thread does, so a client may connect as soon as the constructor returns and simply waits in
    // the backlog.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) {
      throw std::runtime_error("bind");
    }
    // Reads back the address to learn which port was picked.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, h = std::move(h), headLimit] { tavin::http::serve(fd_, h, headLimit); });
  }
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this ends the waiting accept so that serve can return. The descriptor is
    // closed only after the join, as its number could otherwise be reused while the thread still
    // works with it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::string statusLine;
  tavin::http::Headers headers;
  std::string body;
  // Tells how the body was framed; body itself holds the joined chunk data without sizes or line
  // ends.
  bool chunked = false;
};

// Bytes received beyond the current reply stay in buf_, so several replies can be read one after
// another from the same connection.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. With this
    // limit a silent server makes a read fail instead of hanging the test.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  void send(std::string_view data) {
    // A single call may accept only part of the data. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one reply; `head` for a reply to HEAD (never a body).
  Response read(bool head = false) {
    Response r;
    std::string h = until("\r\n\r\n");
    size_t eol = h.find("\r\n");
    r.statusLine = h.substr(0, eol);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t at = eol + 2;
    // The head still ends with its blank line; stopping two characters early keeps that from being
    // parsed as a header.
    while (at < h.size() - 2) {
      size_t end = h.find("\r\n", at);
      std::string line = h.substr(at, end - at);
      size_t colon = line.find(':');
      // Skips the colon and the one space expected after it.
      r.headers.add(line.substr(0, colon), line.substr(colon + 2));
      at = end + 2;
    }
    // These replies have no body whatever their headers say, so waiting for Content-Length bytes
    // would run into the timeout. An interim 1xx reply is returned by itself, and the final one
    // takes another read().
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.headers.has("Content-Length")) {
      r.body = take(std::stoul(std::string(r.headers.get("Content-Length"))));
    } else if (tavin::http::equalsIgnoreCase(r.headers.get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        // Chunk sizes are hexadecimal: "1a" means 26 bytes.
        size_t size = std::stoul(until("\r\n"), nullptr, 16);
        r.body += take(size);
        // Drops the line end after the chunk data. For the last, empty chunk this is the closing
        // blank line, which must go before the loop ends or it would spoil the next reply.
        take(2);
        if (size == 0) break;
      }
    } else {
      // With neither a length nor chunks, the end of the connection marks the end of the body.
      r.body = rest();
    }
    return r;
  }

  // Everything until the server closes (or the read times out).
  std::string rest() {
    std::string out = std::move(buf_);
    buf_.clear();
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      out.append(tmp, static_cast<size_t>(n));
    }
    return out;
  }

  // True when the server closed the connection with nothing more sent.
  bool closed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A reset counts as closed too, but a timeout does not, since the connection is then still
    // open.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  int fd() const { return fd_; }

 private:
  // Returns false for a closed connection, an error and a timeout alike.
  bool fillOnce() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Returns the text up to the delimiter and removes both from the buffer. A line end is cut off
  // the result, but the blank line after a head is kept because read() relies on it.
  std::string until(std::string_view delim) {
    size_t p;
    while ((p = buf_.find(delim)) == std::string::npos) {
      if (!fillOnce())
        throw std::runtime_error("connection ended before " +
                                 std::string(delim == "\r\n" ? "line end" : "head end"));
    }
    std::string out = buf_.substr(0, p + delim.size());
    buf_.erase(0, p + delim.size());
    if (delim == "\r\n") out.resize(out.size() - 2);
    return out;
  }
  // Returns exactly n bytes and leaves any surplus buffered for the next call.
  std::string take(size_t n) {
    while (buf_.size() < n) {
      if (!fillOnce()) throw std::runtime_error("body cut short");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buf_;
};

}  // namespace wire
