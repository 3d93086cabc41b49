// The guard, the router and the reply forms, driven over a real loopback connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/reply_forms.h"
#include "routes/guard.h"
#include "routes/router.h"
#include "wire.h"

using tavin::http::Reply;
using tavin::http::Request;
using wire::Client;
using wire::Response;
using wire::TestServer;

namespace {

// A handler that names its route and shows the path it was given.
tavin::http::Handler named(std::string name) {
  // The name is captured by value because the lambda outlives this call. The bar separates the
  // route from the decoded path, so a GET of /content/a%20b.png answers "/content/|/content/a
  // b.png".
  return [name](Reply& w, Request& r) { w.write(name + "|" + r.path); };
}

// Registering "/" makes it the fallback: a path that no other pattern takes, such as /x, lands
// there with status 200, so this router gives no 404 of its own. The two extra routes exist to
// send the reply forms through the guard and a real connection.
std::shared_ptr<tavin::Router> desktopRoutes() {
  auto router = std::make_shared<tavin::Router>();
  for (const char* p : {"/__version", "/__alive", "/__bye", "/__update", "/content/", "/"}) {
    router->handle(p, named(p));
  }
  // The keys are given out of order and the text holds characters that get escaped, so the reply
  // shows both the sorting and the escaping.
  router->handle("/__json", [](Reply& w, Request&) {
    tavin::writeJSON(w, 200, {{"ok", false}, {"error", std::string("a<b & 'c'")}, {"build", int64_t{7}}});
  });
  // The false length of 999 is set on purpose: writeError has to replace it, while the
  // Cache-Control set beside it has to survive.
  router->handle("/__error", [](Reply& w, Request&) {
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Content-Length", "999");
    tavin::writeError(w, 404, "404 page not found");
  });
  return router;
}

// There is no "/" here, so an unmatched path ends in the router's 404 instead of a fallback
// handler.
std::shared_ptr<tavin::Router> contentRoutes() {
  auto router = std::make_shared<tavin::Router>();
  router->handle("/content/", named("/content/"));
  router->handle("/__alive", named("/__alive"));
  return router;
}

// GoogleTest builds a new fixture for each TEST_F, so every test gets its own pair of servers on
// its own ports, and both are stopped when the test ends.
struct Web : ::testing::Test {
  TestServer desktop{tavin::secure(desktopRoutes())};
  TestServer content{tavin::secure(contentRoutes())};

  // Opens a new connection for each request. An empty host leaves the Host line out altogether,
  // which is different from sending one with an empty value. Pass head for a HEAD request, or the
  // client would wait for a body that never comes.
  static Response ask(const TestServer& s, const std::string& requestLine,
                      const std::string& host = "127.0.0.1", bool head = false) {
    Client c(s.port());
    c.send(requestLine + "\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n");
    return c.read(head);
  }
};

// A refusal still says nosniff: writeError itself sets that one.
void expectGuardHeaders(const Response& r, bool present, const std::string& what) {
  if (present) {
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "SAMEORIGIN") << what;
  } else {
    EXPECT_FALSE(r.headers.has("Referrer-Policy")) << what;
    EXPECT_FALSE(r.headers.has("X-Frame-Options")) << what;
  }
}

// The admitted names are matched exactly, in lower case, with any port or none. A refusal must
// come from the guard itself, with its own 403 text and without the headers an admitted reply
// carries.
TEST_F(Web, GuardAdmitsOnlyLoopbackNames) {
  struct Case {
    std::string requestLine, host;
    bool admitted;
  };
  // Brackets are taken off before the comparison, so "[localhost]:47816" passes, yet "[::1]" does
  // not because that address is not among the admitted names. In the last two rows the host inside
  // an absolute target decides and the Host header is ignored.
  const Case cases[] = {
      {"GET /__alive HTTP/1.1", "127.0.0.1:47816", true},
      {"GET /__alive HTTP/1.1", "localhost:47816", true},
      {"GET /__alive HTTP/1.1", "127.0.0.1", true},
      {"GET /__alive HTTP/1.1", "localhost", true},
      {"GET /__alive HTTP/1.1", "localhost:", true},
      {"GET /__alive HTTP/1.1", "127.0.0.1:1", true},
      {"GET /__alive HTTP/1.1", "[localhost]:47816", true},
      {"GET /__alive HTTP/1.1", "LOCALHOST:47816", false},
      {"GET /__alive HTTP/1.1", "[::1]:47816", false},
      {"GET /__alive HTTP/1.1", "localhost.:47816", false},
      {"GET /__alive HTTP/1.1", "127.1", false},
      {"GET /__alive HTTP/1.1", "evil.example", false},
      {"GET /__alive HTTP/1.1", "localhost:1:2", false},  // no clean split: the whole value is the host
      {"GET /__alive HTTP/1.1", "[127.0.0.1]x:1", false},
      {"GET /__alive HTTP/1.1", "", false},
      {"GET /__alive HTTP/1.0", "", false},  // no Host header at all
      {"GET http://localhost:47816/__alive HTTP/1.1", "evil.example", true},
      {"GET http://evil.example/__alive HTTP/1.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    std::string what = c.requestLine + " Host: " + c.host;
    Client cl(desktop.port());
    // The Host line is left out for the HTTP/1.0 case only. The HTTP/1.1 case with an empty host
    // still sends "Host: " with no value, which ask() cannot do.
    cl.send(c.requestLine + "\r\n" +
            (c.host.empty() && c.requestLine.ends_with("1.0") ? "" : "Host: " + c.host + "\r\n") + "\r\n");
    Response r = cl.read();
    expectGuardHeaders(r, c.admitted, what);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body, "/__alive|/__alive") << what;
    } else {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "Not allowed.\n") << what;
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
    }
  }
}

// The server answers this request before the wrapped handler runs, so even a foreign host gets 200
// and none of the guard's headers. Any other method with the target "*" is tested by GET, which
// gets a bare 400 and a closed connection.
TEST_F(Web, OptionsStarBypassesTheGuard) {
  Response r = ask(desktop, "OPTIONS * HTTP/1.1", "evil.example");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "0");
  expectGuardHeaders(r, false, "OPTIONS *");
  // Checked separately because expectGuardHeaders leaves this header alone when it expects the
  // others to be absent.
  EXPECT_FALSE(r.headers.has("X-Content-Type-Options"));
  Response star = ask(desktop, "GET * HTTP/1.1");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.headers.get("Connection"), "close");
  EXPECT_EQ(star.body, "");
}

// A pattern ending in a slash takes everything below it and a pattern without one takes only that
// exact path, so /__version/ misses /__version and falls to "/". A path that needs cleaning is
// redirected rather than served.
TEST_F(Web, Dispatch) {
  struct Case {
    bool desktopMode;
    std::string target;
    int status;
    std::string bodyOrLocation;  // the handler's "name|path", or the redirect's Location
  };
  // Matching uses the decoded path, but cleaning looks at the path as sent: /content/%2e%2e/x
  // reaches the handler with its dots, while /a/../content is redirected. Cleaning and adding the
  // slash take one redirect, not two. The Location keeps the escapes and the query as sent, even a
  // malformed one such as q=%zz.
  const Case cases[] = {
      {true, "/", 200, "/|/"},
      {true, "/__version", 200, "/__version|/__version"},
      {true, "/%5F%5Fversion", 200, "/__version|/__version"},
      {true, "/__version/", 200, "/|/__version/"},
      {true, "/__Version", 200, "/|/__Version"},
      {true, "/x", 200, "/|/x"},  // "/" makes no other path a root: no redirect to /x/
      {true, "/content/", 200, "/content/|/content/"},
      {true, "/content/a%20b.png", 200, "/content/|/content/a b.png"},
      {true, "/content/a%2Fb.png", 200, "/content/|/content/a/b.png"},
      {true, "/content/%2e%2e/x", 200, "/content/|/content/../x"},  // handlers clean decoded dots
      {true, "/content", 301, "/content/"},
      {true, "/content?x=1", 301, "/content/?x=1"},
      {true, "/a/../content", 301, "/content/"},
      {true, "/cont%65nt", 301, "/content/"},
      {true, "/a/../content/x.png", 301, "/content/x.png"},
      {true, "//content/x.png", 301, "/content/x.png"},
      {true, "/content/./x.png", 301, "/content/x.png"},
      {true, "//content/a%20b.png", 301, "/content/a%20b.png"},
      {true, "//content/x.png?q=%zz", 301, "/content/x.png?q=%zz"},
      {true, "http://127.0.0.1", 301, "/"},  // absolute form without a path
      {false, "/content", 301, "/content/"},
      {false, "/content/deep/x.png", 200, "/content/|/content/deep/x.png"},
      {false, "/", 404, "404 page not found\n"},
      {false, "/__version", 404, "404 page not found\n"},
      {false, "/__alive/", 404, "404 page not found\n"},
      {false, "/__alive", 200, "/__alive|/__alive"},
  };
  for (const auto& c : cases) {
    Response r = ask(c.desktopMode ? desktop : content, "GET " + c.target + " HTTP/1.1");
    std::string what = (c.desktopMode ? "desktop " : "content ") + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    // The guard wraps the whole router, so its headers are expected on redirects and 404 replies
    // as well as on handler output.
    expectGuardHeaders(r, true, what);
    // Only the target is compared for a redirect; its body has a test of its own below.
    if (c.status == 301) {
      EXPECT_EQ(r.headers.get("Location"), c.bodyOrLocation) << what;
    } else {
      EXPECT_EQ(r.body, c.bodyOrLocation) << what;
    }
  }
}

// The Location header carries the query byte for byte, while the same address inside the HTML link
// is escaped, so a quote in the query cannot end the href attribute.
TEST_F(Web, RedirectReplyForm) {
  Response get = ask(content, "GET /content?a=<'\"&> HTTP/1.1");
  EXPECT_EQ(get.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(get.headers.get("Location"), "/content/?a=<'\"&>");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/content/?a=&lt;&#39;&#34;&amp;&gt;\">Moved Permanently</a>.\n\n");

  // HEAD gets the same headers as GET, and the client is told not to expect a body.
  Response head = ask(content, "HEAD /content HTTP/1.1", "127.0.0.1", true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.headers.get("Location"), "/content/");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");

  // Redirects for methods other than GET and HEAD are covered by POST, which gets neither a body
  // nor a Content-Type.
  Response post = ask(content, "POST /content HTTP/1.1");
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.headers.has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(Web, ReplyForms) {
  Response json = ask(desktop, "GET /__json HTTP/1.1");
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(json.body, "{\"build\":7,\"error\":\"a\\u003cb \\u0026 'c'\",\"ok\":false}\n");

  Response err = ask(desktop, "GET /__error HTTP/1.1");
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "404 page not found\n");  // the handler's stale Content-Length is gone
  // The text has 18 characters and a newline, which makes 19.
  EXPECT_EQ(err.headers.get("Content-Length"), "19");
  EXPECT_EQ(err.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(err.headers.get("Content-Type"), "text/plain; charset=utf-8");
  expectGuardHeaders(err, true, "writeError");
}

TEST(JsonText, Escapes) {
  // The control character row passes an explicit length because its first byte is NUL and would
  // end a C string. The literal "a\xFF" is split from "b" because b is a hex digit and would be
  // read as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<>&'", "\"\\u003c\\u003e\\u0026'\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},
      {"\xC3", "\"\\ufffd\""},                        // cut short
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tavin::jsonString(in), want) << in;
  EXPECT_EQ(tavin::jsonText({}), "{}\n");
  // Sorting is by byte value, so the capital in "Zeta" puts it before "build". An empty string is
  // still written as a member.
  EXPECT_EQ(tavin::jsonText({{"ok", true}, {"build", int64_t{-3}}, {"Zeta", std::string()}}),
            "{\"Zeta\":\"\",\"build\":-3,\"ok\":true}\n");
}

// The comparison is exact after one trailing slash is taken off the base. A base ending in two
// slashes therefore keeps one and matches nothing here, and port 4781 does not pass as a prefix of
// 47816. A request without an Origin header counts as the same origin.
TEST(SameOrigin, Table) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* base;
    bool same;
  };
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:47816/", true},
      {"http://127.0.0.1:47816", "http://127.0.0.1:47816/", true},
      {"http://127.0.0.1:47816", "http://127.0.0.1:47816", true},
      {"http://127.0.0.1:47816/", "http://127.0.0.1:47816/", false},
      {"http://localhost:47816", "http://127.0.0.1:47816/", false},
      {"null", "http://127.0.0.1:47816/", false},
      {"HTTP://127.0.0.1:47816", "http://127.0.0.1:47816/", false},
      {"http://127.0.0.1:4781", "http://127.0.0.1:47816/", false},
      {"http://127.0.0.1:47816", "http://127.0.0.1:47816//", false},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.origin) r.headers.add("Origin", c.origin);
    EXPECT_EQ(tavin::sameOrigin(r, c.base), c.same) << (c.origin ? c.origin : "(none)") << " vs " << c.base;
  }
  // Repeated headers are kept in the order they were added, which lets this request carry two
  // conflicting origins.
  Request two;
  two.headers.add("Origin", "http://127.0.0.1:47816");
  two.headers.add("Origin", "http://evil.example");
  EXPECT_TRUE(tavin::sameOrigin(two, "http://127.0.0.1:47816/"));  // the first value decides
}

}  // namespace
