// Runs in a network namespace of its own (tests/netns.sh): it binds loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/account_port.h"
#include "desktop/instance_probe.h"
#include "desktop/startup.h"
#include "files.h"
#include "http/listen.h"
#include "http/socket_owner.h"

namespace tavin {
namespace {

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Accepts one connection, reads the request head and answers with `reply`, then (unless `hold`)
// closes. With hold, the connection stays open until the client goes.
class CannedServer {
 public:
  CannedServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    fd_ = http::listenLoopback(0);
    port_ = localPort(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    stop();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request head received; waits for the server thread first, so reading it is ordered after it.
  const std::string& request() {
    stop();
    return request_;
  }

 private:
  void run() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
    if (hold_) {
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  }

  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1, port_ = 0;
  std::string request_;
  std::thread thread_;
};

std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(BindLoopback, SecondBindOfAPortFails) {
  const int first = http::listenLoopback(0);
  ASSERT_GE(first, 0);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ::getsockopt(first, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_NE(reuse, 0);
  sockaddr_in addr{};
  len = sizeof addr;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(http::listenLoopback(localPort(first)), -1);
  EXPECT_EQ(http::listenLoopback(70000), -1);
  EXPECT_EQ(http::listenLoopback(-1), -1);
  ::close(first);
}

TEST(AlreadyRunning, AnswersFromTheHolderOfThePort) {
  struct Case {
    std::string reply;
    bool running;
  } cases[] = {
      {http("200 OK", R"({"app":"lumero","build":1,"content":true,"updater":1,"version":"1.0"})"), true},
      {http("500 Internal Server Error", R"({"app":"lumero"})"), true},  // whatever the status
      {http("200 OK", R"({"app":"other"})"), false},
      {http("200 OK", R"({"app":7})"), false},
      {http("404 Not Found", "404 page not found\n"), false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"app\":\"lumero\"}", true},  // body until the connection closes
      {"garbage that is not HTTP\r\n\r\n", false},
      {"", false},  // closed without a reply
  };
  for (const Case& c : cases) {
    CannedServer server(c.reply);
    EXPECT_EQ(alreadyRunning(server.port()), c.running) << c.reply;
    EXPECT_EQ(server.request().rfind("GET /__version HTTP/1.1\r\n", 0), 0u) << server.request();
  }
}

TEST(AlreadyRunning, StopsReadingAfterTheFirstValue) {
  // The body never ends; the answer is known once its first JSON value is complete.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"app\":\"lumero\"}", true);
  EXPECT_TRUE(alreadyRunning(server.port()));
}

TEST(AlreadyRunning, SilentHolderAndNobodyMeanNotRunning) {
  {
    CannedServer silent("", true);  // accepts, never answers: the 2-second limit ends the probe
    EXPECT_FALSE(alreadyRunning(silent.port()));
  }
  const int fd = http::listenLoopback(0);
  const int port = localPort(fd);
  ::close(fd);  // nothing listens there now
  EXPECT_FALSE(alreadyRunning(port));
}

TEST(PortHolder, OwnListenerIsThisUsersAndAFreePortIsNobodys) {
  const int fd = http::listenLoopback(0);
  ASSERT_GE(fd, 0);
  const int port = localPort(fd);
  EXPECT_EQ(http::portHolder(port), http::PortHolder::thisUser);
  ::close(fd);
  EXPECT_EQ(http::portHolder(port), http::PortHolder::none);
}

TEST(AskInstance, AsksThisUsersSocketAndReadsTheBody) {
  CannedServer server(http("200 OK", R"({"app":"lumero"})"), true);
  std::string body;
  const instanceAnswer a = askInstance(server.port(), "POST", "/__join", std::chrono::milliseconds(2000),
                                       [&body](std::string_view chunk) { return body.append(chunk), true; });
  EXPECT_EQ(a.kind, instanceAnswer::replied);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, R"({"app":"lumero"})");
  EXPECT_EQ(server.request().rfind("POST /__join HTTP/1.1\r\n", 0), 0u) << server.request();
}

TEST(AccountPort, OfTwoClaimsAtOnceTheFirstRecordWins) {
  test::TempDir dir;
  const ownPort first = claimOwnPort(dir.root(), 0, 0);
  ASSERT_GE(first.listenFd, 0);
  EXPECT_GE(first.port, kOwnPortLow);
  EXPECT_LE(first.port, kOwnPortHigh);
  EXPECT_EQ(readPortRecord(dir.root()), first.port);
  const ownPort second = claimOwnPort(dir.root(), 0, 0);  // found the record there: takes that port
  EXPECT_EQ(second.port, first.port);
  EXPECT_EQ(second.listenFd, -1);
  ::close(first.listenFd);
}

}  // namespace
}  // namespace tavin
