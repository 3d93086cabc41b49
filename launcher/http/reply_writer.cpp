#include "http/reply_writer.h"

#include <charconv>
#include <ctime>

#include "base/text.h"
#include "http/http_date.h"
#include "http/server.h"
#include "http/status_text.h"

namespace tavin::http::detail {

namespace {

constexpr size_t kHoldBack = 4096;

// RFC 9110 IMF-fixdate of the current second, formatted once per second per thread.
std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    text = formatHTTPDate(now);
    cachedSecond = now;
  }
  return text;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (equalsIgnoreCase(trimSpace(item), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A header line with CR and LF in the value turned into blanks, so no value can start a new line.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  size_t at = out.size();
  out += value;
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

std::string hex(uint64_t n) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return {buf, r.ptr};
}

}  // namespace

int64_t ConnBody::remaining() const {
  auto left = parser_.content_length_remaining();
  return left ? static_cast<int64_t>(*left) : -1;
}

int64_t ConnBody::read(char* buf, int64_t n) {
  if (n <= 0 || parser_.is_done()) return 0;
  if (failed_) return -1;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    // Once a final status went out the client has its answer; it must not get an interim one.
    if (!reply_.committed() && !conn_.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = true;
      return -1;
    }
  }
  parser_.setOutput(buf, static_cast<size_t>(n));
  bool needMore = conn_.buffered().empty();
  for (;;) {
    if (needMore && conn_.fill(deadline_, 1 << 20) <= 0) {
      failed_ = true;
      return -1;
    }
    auto data = conn_.buffered();
    boost::beast::error_code ec;
    size_t used = parser_.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    conn_.consume(used);
    size_t got = parser_.outputLength();
    if (got > 0) return static_cast<int64_t>(got);
    if (ec == boost::beast::http::error::need_more) {
      needMore = true;
      continue;
    }
    if (ec) {
      failed_ = true;
      return -1;
    }
    if (parser_.is_done()) return 0;
    needMore = conn_.buffered().empty();
  }
}

bool ConnBody::drain(int64_t limit, std::chrono::milliseconds wait) {
  if (gaveUp_) return false;
  deadline_ = Clock::now() + wait;
  char sink[8192];
  int64_t total = 0;
  while (total <= limit) {
    int64_t n = read(sink, sizeof sink);
    if (n == 0) return true;
    if (n < 0) break;
    total += n;
  }
  gaveUp_ = true;
  return false;
}

ConnReply::ConnReply(Connection& c, const Request& r, bool keepAlive, std::chrono::milliseconds drainWait)
    : conn_(c),
      head_(r.method == "HEAD"),
      http10_(r.versionMajor == 1 && r.versionMinor == 0),
      keepAlive_(keepAlive),
      drainWait_(drainWait) {}

Headers& ConnReply::header() {
  if (status_ == 0) return headers_;
  // Copied only when a handler looks at the headers after the status, which few do.
  if (!late_) late_ = std::make_unique<Headers>(headers_);
  return *late_;
}

void ConnReply::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 200 || status > 999) status = 500;  // interim replies are the server's business
  status_ = status;
  Headers& sent = headers_;  // from now on header() hands out a copy, so these stay as sent
  bodyAllowed_ = status != 204 && status != 304;
  sent.remove("Transfer-Encoding");  // the framing is ours to choose
  if (sent.has("Content-Length")) {
    std::string_view v = sent.get("Content-Length");
    int64_t n = -1;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && n >= 0) {
      declared_ = n;
    } else {
      sent.remove("Content-Length");
    }
  }
  if (hasToken(sent.get("Connection"), "close")) keepAlive_ = false;
}

bool ConnReply::fail() {
  failed_ = true;
  keepAlive_ = false;
  return false;
}

std::string ConnReply::head(int64_t contentLength) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += statusText(status_);
  out += "\r\n";
  for (const auto& [name, value] : headers_.fields()) appendField(out, name, value);
  if (!headers_.has("Date")) appendField(out, "Date", httpDate());
  if (contentLength >= 0) appendField(out, "Content-Length", std::to_string(contentLength));
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive_ && !http10_ && !hasToken(headers_.get("Connection"), "close")) {
    out += "Connection: close\r\n";
  } else if (keepAlive_ && http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

bool ConnReply::commit(std::string_view extra, bool final, bool more) {
  int64_t length = -1;
  bool sendsBody = bodyAllowed_ && !head_;
  if (final && body_ && !body_->done()) {
    // Read what the handler left unread now, so the reply can tell whether the connection goes on.
    // A client that waits for "100 Continue" never sends the body: end the connection instead.
    if (body_->continuePending() || !body_->drain(kDrainLimit, drainWait_)) keepAlive_ = false;
  }
  // The tests go in this order; two of the outcomes leave the length as it is.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (declared_ >= 0) {
    // A Content-Length the handler set is kept as it is, also on HEAD, 204 and 304 replies.
  } else if (!bodyAllowed_) {
  } else if (head_) {
    if (final && headBytes_ > 0) length = headBytes_;
  } else if (final) {
    length = static_cast<int64_t>(pending_.size() + extra.size());
  } else if (!http10_) {
    chunked_ = true;
  } else {
    keepAlive_ = false;  // HTTP/1.0 without a length: the body ends when the connection does
  }
  std::string block = head(length);
  committed_ = true;
  std::string chunkHead;
  iovec iov[4];
  int n = 0;
  iov[n++] = {block.data(), block.size()};
  size_t bodyLen = sendsBody ? pending_.size() + extra.size() : 0;
  if (chunked_ && bodyLen > 0) {
    chunkHead = hex(bodyLen) + "\r\n";
    iov[n++] = {chunkHead.data(), chunkHead.size()};
  }
  if (bodyLen > 0) {
    if (!pending_.empty()) iov[n++] = {pending_.data(), pending_.size()};
    if (!extra.empty()) iov[n++] = {const_cast<char*>(extra.data()), extra.size()};
  }
  bool ok = conn_.sendAll(iov, n, more || (chunked_ && bodyLen > 0));
  if (ok && chunked_ && bodyLen > 0) ok = conn_.sendAll("\r\n", more);
  sentBody_ += static_cast<int64_t>(bodyLen);
  pending_.clear();
  pending_.shrink_to_fit();
  return ok ? true : fail();
}

bool ConnReply::sendChunk(std::string_view data) {
  if (data.empty()) return true;
  if (!chunked_) return conn_.sendAll(data) ? true : fail();
  std::string size = hex(data.size()) + "\r\n";
  iovec iov[3] = {
      {size.data(), size.size()}, {const_cast<char*>(data.data()), data.size()}, {(void*)"\r\n", 2}};
  return conn_.sendAll(iov, 3) ? true : fail();
}

bool ConnReply::write(std::string_view data) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_) return true;
  if (head_) {
    if (!committed_) headBytes_ += static_cast<int64_t>(data.size());
    return true;
  }
  int64_t already = sentBody_ + static_cast<int64_t>(pending_.size());
  if (declared_ >= 0 && already + static_cast<int64_t>(data.size()) > declared_) {
    return false;  // more than the Content-Length promised: refused, the reply stays consistent
  }
  if (!committed_) {
    if (pending_.size() + data.size() <= kHoldBack) {
      pending_.append(data);
      return true;
    }
    return commit(data, false, false);
  }
  sentBody_ += static_cast<int64_t>(data.size());
  return sendChunk(data);
}

bool ConnReply::sendFile(int fd, int64_t offset, int64_t length) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_ || length <= 0) return true;
  if (head_) {
    if (!committed_) headBytes_ += length;
    return true;
  }
  if (declared_ >= 0 && sentBody_ + static_cast<int64_t>(pending_.size()) + length > declared_) return false;
  if (!committed_ && !commit({}, false, true)) return false;
  std::string size;
  if (chunked_) {
    size = hex(static_cast<uint64_t>(length)) + "\r\n";
    if (!conn_.sendAll(size, true)) return fail();
  }
  if (!conn_.sendFile(fd, offset, length)) return fail();
  sentBody_ += length;
  if (chunked_ && !conn_.sendAll("\r\n")) return fail();
  return true;
}

bool ConnReply::finish() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  if (!committed_) {
    if (!commit({}, true, false)) return false;
  } else if (chunked_ && !conn_.sendAll("0\r\n\r\n")) {
    return fail();
  }
  // A body shorter than its Content-Length leaves the client waiting: end the connection.
  if (declared_ >= 0 && bodyAllowed_ && !head_ && sentBody_ < declared_) return false;
  return keepAlive_;
}

}  // namespace tavin::http::detail
