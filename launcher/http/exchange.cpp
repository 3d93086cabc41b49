#include "http/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "http/registry.h"
#include "http/reply_writer.h"
#include "http/status_text.h"
#include "http/url.h"

namespace tavin::http::detail {

namespace beasthttp = boost::beast::http;

Exchange::Exchange() {
  parser.header_limit(kMaxHead + kHeadSlack);
  parser.body_limit(boost::none);
  parser.eager(false);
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
}

namespace {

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

}  // namespace

HeadRead readHead(Connection& c, Exchange& ex, std::optional<Clock::time_point> deadline) {
  RequestParser& parser = ex.parser;
  size_t received = 0;
  for (;;) {
    if (!ex.lineSeen) ex.lineSeen = normaliseVersion(c);
    auto data = c.buffered();
    if (!data.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
      c.consume(used);
      if (!ec && parser.is_header_done()) return HeadRead::complete;
      if (ec && ec != beasthttp::error::need_more) {
        HeadCheck e = protocolError(ec, c.buffered());
        refuse(c, e.status, e.reason);
        return HeadRead::refused;
      }
      if (!ec && !c.buffered().empty()) continue;
    }
    // A loop reads a large head in shares, so the other connections' turns come in between.
    if (!c.waits() && received >= kLoopReadShare) return HeadRead::more;
    const ssize_t n = c.fill(deadline, kMaxBuffer);
    if (n > 0) received += static_cast<size_t>(n);
    if (n == Connection::kWouldBlock) return HeadRead::more;
    if (n == Connection::kNoBufferSpace) {
      // The heads pending on all connections hold all the memory they may: this one is refused.
      refuse(c, 431, "no room for the request head");
      return HeadRead::refused;
    }
    if (n <= 0) return HeadRead::ended;
  }
}

bool acceptHead(Connection& c, Exchange& ex, const std::string& remote) {
  HeadCheck check = checkHead(ex.req, &ex.expectContinue);
  if (check.status != 0) {
    refuse(c, check.status, check.reason);
    return false;
  }
  ex.req.remoteAddr = remote;
  return true;
}

namespace {

// Runs the handler, or the server's own answer to "OPTIONS *"; false when it threw.
bool runHandler(ConnReply& w, Request& req, const Handler& handler) {
  if (req.method == "OPTIONS" && req.target == "*") {
    // The server's own answer: no guard, no router.
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
    return true;
  }
  try {
    handler(w, req);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Outcome answer(Connection& c, Exchange& ex, const Handler& handler, Registry* registry,
               std::chrono::milliseconds headLimit) {
  Request& req = ex.req;
  ConnReply w(c, req, ex.parser.keep_alive(), headLimit);
  ConnBody body(c, ex.parser, w, ex.expectContinue);
  w.setBody(&body);
  req.body = &body;
  if (!runHandler(w, req, handler)) {
    if (w.committed()) return Outcome::close;
    refuse(c, 500, "");
    return Outcome::linger;
  }
  if (!w.committed() && !body.done() && !body.continuePending()) {
    // The handler left its body unread: read it now, so the reply can say whether the connection
    // goes on. Meanwhile the connection waits on its client like a head, and may be closed to
    // make room like one.
    if (registry) registry->waiting(c.fd());
    body.drain(kDrainLimit, headLimit);
    if (registry && !registry->busy(c.fd())) return Outcome::close;
  }
  if (!w.finish()) return body.done() ? Outcome::close : Outcome::linger;
  if (body.done()) return Outcome::keep;
  return !body.continuePending() && body.drain(kDrainLimit, headLimit) ? Outcome::keep : Outcome::close;
}

Outcome answerOnLoop(Connection& c, Exchange& ex, const Handler& handler) {
  Request& req = ex.req;
  ConnReply w(c, req, ex.parser.keep_alive());
  ConnBody body(c, ex.parser, w, ex.expectContinue);
  w.setBody(&body);
  w.runOnLoop();
  req.body = &body;
  if (!runHandler(w, req, handler)) {
    if (w.committed()) return Outcome::close;
    refuse(c, 500, "");
    return Outcome::linger;
  }
  if (w.deferred()) return Outcome::deferred;
  if (!w.finish()) return body.done() ? Outcome::close : Outcome::linger;
  return body.done() ? Outcome::keep : Outcome::close;
}

}  // namespace tavin::http::detail
