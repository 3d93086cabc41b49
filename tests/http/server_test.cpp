// The server on the wire: raw request bytes in, status lines, headers and bodies checked exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

using tavin::http::Reply;
using tavin::http::Request;
using wire::Client;
using wire::Response;
using wire::TestServer;

namespace {

std::string readAll(Request& r) {
  std::string out;
  char buf[1000];
  for (int64_t n; (n = r.body->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

constexpr int64_t kPatternSize = 4 << 20;

std::string patternText(int64_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

// A temporary file holding `text` (by default "0123456789") for sendFile.
struct TempFile {
  explicit TempFile(const std::string& text = "0123456789") {
    char name[] = "/tmp/http_test_XXXXXX";
    fd = ::mkstemp(name);
    ::unlink(name);
    (void)!::write(fd, text.data(), text.size());
  }
  ~TempFile() { ::close(fd); }
  int fd;
};

struct Fixture : ::testing::Test {
  TempFile file;
  TempFile pattern{patternText(kPatternSize)};
  std::atomic<int> calls{0};
  std::atomic<int> deferred{0};
  TestServer server{[this](Reply& w, Request& r) { route(w, r); }};

  void route(Reply& w, Request& r) {
    ++calls;
    const std::string& p = r.path;
    if (p == "/hello") {
      w.write("hello");
    } else if (p.starts_with("/info")) {
      w.write(r.method + "|" + r.path + "|" + r.rawPath + "|" + (r.hasQuery ? "?" : "") + r.rawQuery + "|" +
              r.host);
    } else if (p == "/echo") {
      w.write("got:" + readAll(r));
    } else if (p == "/big") {
      w.write(std::string(5000, 'a'));
      w.write(std::string(3000, 'b'));
    } else if (p == "/cl") {
      w.header().set("Content-Length", "5");
      w.write("abcde");
    } else if (p == "/short") {
      w.header().set("Content-Length", "10");
      w.write("abcde");
    } else if (p == "/file") {
      w.header().set("Content-Length", "4");
      w.sendFile(file.fd, 3, 4);
    } else if (p == "/file-open") {
      w.sendFile(file.fd, 6, 4);
    } else if (p == "/204") {
      w.writeHeader(204);
      w.write("dropped");
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/throw-late") {
      w.write(std::string(8000, 'x'));
      throw std::runtime_error("boom");
    } else if (p == "/late-header") {
      w.writeHeader(202);
      w.header().set("X-Late", "1");  // after the status: no effect
    } else if (p == "/close") {
      w.header().set("Connection", "close");
      w.write("bye");
    } else if (p == "/pool") {
      // A handler that would wait: it runs again where it may.
      if (tavin::http::movedToPool(w)) {
        ++deferred;
        return;
      }
      w.write(w.mayWait() ? "waited" : "on a loop");
    } else if (p == "/pattern") {
      // 8 MiB a client may leave unread: from a file, then from memory.
      w.sendFile(pattern.fd, 0, kPatternSize);
      w.write(patternText(kPatternSize));
    }
    // anything else: nothing written
  }

  Response roundTrip(const std::string& request, bool head = false) {
    Client c(server.port());
    c.send(request);
    return c.read(head);
  }
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST_F(Fixture, RepliesCarryDateAndLength) {
  Response r = roundTrip(get("/hello"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.get("Content-Length"), "5");
  EXPECT_EQ(r.headers.get("Date").size(), 29u);
  EXPECT_TRUE(r.headers.get("Date").ends_with(" GMT"));
  EXPECT_FALSE(r.headers.has("Transfer-Encoding"));
}

TEST_F(Fixture, HandlerWritingNothingGets200Empty) {
  Response r = roundTrip(get("/nothing"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(Fixture, RequestFields) {
  struct Case {
    std::string request, info;  // info: method|path|rawPath|?query|host
  };
  const Case cases[] = {
      {get("/info"), "GET|/info|/info||127.0.0.1"},
      {get("/info?"), "GET|/info|/info|?|127.0.0.1"},
      {get("/in%66o?a=%zz&b"), "GET|/info|/in%66o|?a=%zz&b|127.0.0.1"},
      {get("/info/{x}"), "GET|/info/{x}|||127.0.0.1"},  // not a valid encoding as sent
      // An absolute-form target names the host; the Host header is then ignored.
      {"GET http://localhost:47816/info?x HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "GET|/info|/info|?x|localhost:47816"},
      {"POST /info HTTP/1.0\r\n\r\n", "POST|/info|/info||"},
  };
  for (const auto& c : cases) {
    Response r = roundTrip(c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body, c.info) << c.request;
  }
}

TEST_F(Fixture, ProtocolErrorsCloseTheConnection) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", 400},                            // no Host on 1.1
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},      // two Hosts
      {"GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400},               // malformed Host
      {"GET /hello HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},  // invalid field name
      {"GET /hello HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},    // invalid field value
      {"GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET /hello HTTP/0.9\r\nHost: a\r\n\r\n", 505},
      {"GET /hello HTTP/9.1\r\nHost: a\r\n\r\n", 505},
      // A line that is not exactly method, target and version is malformed, whatever it ends in.
      {"GET /he llo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /he llo HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"GET  /hello HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /hello HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"GET /hello HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"GET /hello HTTP/12.0\r\nHost: a\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
      {"GET /a%zzb HTTP/1.1\r\nHost: a\r\n\r\n", 400},  // malformed escape
      {"GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET http://h:x/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},  // bad port in target
      {"GET nonsense HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(c.request);
    Response r = client.read();
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.headers.get("Connection"), "close") << c.request;
    EXPECT_TRUE(r.headers.has("Date"));
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(client.closed()) << c.request;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(Fixture, LaterHttp1MinorVersionsAreServedAsHttp11) {
  Client c(server.port());
  // Kept alive like 1.1, and a 1.1 request without Host would be refused just the same.
  c.send("GET /hello HTTP/1.2\r\nHost: a\r\n\r\nGET /info HTTP/1.9\r\nHost: b\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.headers.has("Connection"));
  EXPECT_EQ(c.read().body, "GET|/info|/info||b");
  EXPECT_EQ(roundTrip("GET /hello HTTP/1.2\r\n\r\n").status, 400);
}

TEST_F(Fixture, OptionsStarIsAnsweredByTheServer) {
  Client c(server.port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: anything.example\r\n\r\n" + get("/hello"));
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "0");
  EXPECT_FALSE(r.headers.has("X-Frame-Options"));
  EXPECT_EQ(c.read().body, "hello");  // the connection stays open
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Fixture, KeptAliveConnectionCarriesManyRequests) {
  Client c(server.port());
  // Pipelined: a length-delimited body, a chunked body, an unread body, a plain GET.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"
      "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\nignored"
      "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nskip\r\n0\r\n\r\n" +
      get("/info"));
  EXPECT_EQ(c.read().body, "got:hello");
  EXPECT_EQ(c.read().body, "got:abcde");
  EXPECT_EQ(c.read().body, "hello");
  EXPECT_EQ(c.read().body, "hello");
  EXPECT_EQ(c.read().body, "GET|/info|/info||127.0.0.1");
  // Still open, and an idle pause does not end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.send(get("/hello"));
  EXPECT_EQ(c.read().body, "hello");
}

TEST_F(Fixture, HandlersThatWouldWaitRunAgainOnThePoolInOrder) {
  Client c(server.port());
  // Pipelined: the server answers some on a loop, others (a body, a deferral) on the pool.
  c.send(get("/pool") + get("/hello") + "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi" +
         get("/pool") + get("/info"));
  EXPECT_EQ(c.read().body, "waited");
  EXPECT_EQ(c.read().body, "hello");
  EXPECT_EQ(c.read().body, "got:hi");
  EXPECT_EQ(c.read().body, "waited");
  EXPECT_EQ(c.read().body, "GET|/info|/info||127.0.0.1");
  EXPECT_EQ(deferred.load(), 2);  // each deferred once, from its loop
  EXPECT_EQ(calls.load(), 7);
}

TEST_F(Fixture, UnreadRepliesWaitWhileOthersAreServed) {
  // Clients that read nothing of 8 MiB replies leave them queued on their loops...
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    idle.back()->send(get("/pattern"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // ...while other clients are answered, on every loop.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(roundTrip(get("/hello")).body, "hello");
  // The queued replies then arrive whole, and the connections carry on.
  const std::string text = patternText(kPatternSize);
  for (auto& c : idle) {
    Response r = c->read();
    ASSERT_EQ(r.body.size(), size_t{2 * kPatternSize});
    EXPECT_TRUE(r.body == text + text);
    c->send(get("/hello"));
    EXPECT_EQ(c->read().body, "hello");
  }
}

TEST_F(Fixture, Http10Persistence) {
  {
    Client c(server.port());
    c.send("GET /hello HTTP/1.0\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.body, "hello");
    EXPECT_FALSE(r.headers.has("Connection"));
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(server.port());
    c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.headers.get("Connection"), "keep-alive");
    c.send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = c.read();  // open length on 1.0: the body ends with the connection
    EXPECT_FALSE(r.headers.has("Content-Length"));
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.body, std::string(5000, 'a') + std::string(3000, 'b'));
  }
}

TEST_F(Fixture, Framing) {
  Response big = roundTrip(get("/big"));
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.body, std::string(5000, 'a') + std::string(3000, 'b'));

  Response cl = roundTrip(get("/cl"));
  EXPECT_EQ(cl.headers.values("Content-Length").size(), 1u);
  EXPECT_EQ(cl.body, "abcde");

  Response part = roundTrip(get("/file"));
  EXPECT_EQ(part.body, "3456");
  Response open = roundTrip(get("/file-open"));
  EXPECT_EQ(open.body, "6789");
  EXPECT_TRUE(open.headers.has("Content-Length") || open.chunked);
  // sendFile never moves the descriptor's own position.
  EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 10);

  Response nc = roundTrip(get("/204"));
  EXPECT_EQ(nc.status, 204);
  EXPECT_FALSE(nc.headers.has("Content-Length"));

  Response late = roundTrip(get("/late-header"));
  EXPECT_EQ(late.status, 202);
  EXPECT_FALSE(late.headers.has("X-Late"));
}

TEST_F(Fixture, HeadNeverGetsABody) {
  Client c(server.port());
  c.send("HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\nHEAD /big HTTP/1.1\r\nHost: a\r\n\r\n" + get("/hello"));
  Response small = c.read(true);
  EXPECT_EQ(small.headers.get("Content-Length"), "5");
  c.read(true);
  // If any body byte had been sent, this reply would not parse.
  Response after = c.read();
  EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(after.body, "hello");
}

TEST_F(Fixture, ShortOrFailingHandlersEndOnlyTheirConnection) {
  {
    Client c(server.port());
    c.send(get("/throw"));
    Response r = c.read();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(server.port());
    c.send(get("/throw-late"));
    std::string all = c.rest();  // the status went out: the connection just ends
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos);
  }
  {
    Client c(server.port());
    c.send(get("/short"));
    std::string all = c.rest();
    EXPECT_TRUE(all.ends_with("\r\n\r\nabcde"));  // no more than promised, then the close
  }
  {
    Client c(server.port());
    c.send(get("/close"));
    Response r = c.read();
    EXPECT_EQ(r.headers.get("Connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  // The server itself goes on.
  EXPECT_EQ(roundTrip(get("/hello")).body, "hello");
}

TEST_F(Fixture, ExpectContinue) {
  {
    Client c(server.port());
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    Response interim = c.read();
    EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
    c.send("xyz");
    EXPECT_EQ(c.read().body, "got:xyz");
  }
  {
    // A handler that never reads: no 100, the reply, and the connection ends unread.
    Client c(server.port());
    c.send("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Connection"), "close");
  }
}

TEST_F(Fixture, HeadSizeLimit) {
  auto withHeadOf = [](size_t total) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  Response under = roundTrip(withHeadOf((1 << 20) - 10));
  EXPECT_EQ(under.status, 200);
  EXPECT_EQ(under.body, "hello");
  Response over = roundTrip(withHeadOf((1 << 20) + 8192));
  EXPECT_EQ(over.status, 431);
  // Far more fields than a browser sends are refused too, however short the head.
  auto withFields = [](int n) {
    std::string head = "GET /hello HTTP/1.1\r\nHost: a\r\n";
    for (int i = 1; i < n; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  EXPECT_EQ(roundTrip(withFields(1000)).status, 200);
  EXPECT_EQ(roundTrip(withFields(1001)).status, 431);
}

struct Deadline : ::testing::Test {
  TestServer server{[](Reply& w, Request&) { w.write("ok"); }, std::chrono::milliseconds(300)};
};

TEST_F(Deadline, SlowHeadsAreDroppedWithoutReply) {
  Client silent(server.port());
  Client half(server.port());
  half.send("GET / HTTP/1.1\r\nHost: a\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  half.send("X-More: 1\r\n");
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(half.closed());
}

TEST_F(Deadline, BodyThatNeverComesEndsTheConnection) {
  Client c(server.port());
  c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly ten..");
  Response r = c.read();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.headers.get("Connection"), "close");
  EXPECT_TRUE(c.closed());
}

TEST_F(Deadline, IdleKeptAliveConnectionIsNotTimed) {
  Client c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read().body, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // A later head is timed from its first bytes, so sending it in two slow halves still works.
  c.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  c.send("Host: a\r\n\r\n");
  EXPECT_EQ(c.read().body, "ok");
}

TEST(Server, ManyConnectionsAtOnce) {
  TestServer server([](Reply& w, Request& r) { w.write(r.path); });
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      Client c(server.port());
      for (int i = 0; i < 50; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        c.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        if (c.read().body == path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 16 * 50);
}

TEST(Server, StopsWithOpenConnections) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  auto server =
      std::make_unique<TestServer>([owned](Reply& w, Request&) { w.write(std::to_string(*owned)); });
  owned.reset();
  Client idle(server->port());
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(idle.read().body, "7");
  server.reset();  // returns only after every connection thread let go of the handler
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(idle.closed());
}

TEST(Server, ServeConnectionServesOneSocketOnTheCallingThread) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string requests = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::write(fds[0], requests.data(), requests.size()), ssize_t(requests.size()));
  ::shutdown(fds[0], SHUT_WR);
  // Both pipelined requests are answered, then the peer's end returns control to the caller.
  tavin::http::serveConnection(
      fds[1], [](Reply& w, Request& r) { w.write(r.path + "@" + r.remoteAddr); }, std::chrono::seconds(2));
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // still open: the caller closes it
  ::close(fds[1]);
  std::string replies;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) replies.append(buf, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(replies.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(replies.find("\r\n\r\n/a@"), std::string::npos);
  EXPECT_NE(replies.find("\r\n\r\n/b@"), std::string::npos);
}

}  // namespace
