// One request on a connection, in the steps every way of serving shares: reading and checking the
// head, the server's own refusals, and answering through the handler. Private to the server.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/request_parser.h"

namespace tavin::http::detail {

class Registry;

// The largest head, and the read buffer that may hold one with the bytes after it.
inline constexpr uint32_t kMaxHead = 1 << 20;
// Like the limit itself, a little slack is read before a head is refused as too large.
inline constexpr uint32_t kHeadSlack = 4096;
inline constexpr size_t kMaxBuffer = kMaxHead + kHeadSlack + 64 * 1024;
// What a connection that does not wait reads of its head at one turn; the rest is read when the
// socket is reported readable again.
inline constexpr size_t kLoopReadShare = 128 * 1024;

// A request from its first byte to its reply: the request, its parser, and what the head said.
struct Exchange {
  Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request req;
  RequestParser parser{req};
  bool lineSeen = false;        // the request line was complete (and its version normalised)
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
};

enum class HeadRead {
  complete,  // the head is parsed
  more,      // no more bytes yet on a connection that does not wait
  refused,   // the head was refused and the refusal written: linger, then close
  ended,     // the connection ended, failed or missed `deadline`: close without a word
};

// Feeds what is buffered and what arrives to the parser until the head is complete. Waits until
// `deadline` when the connection waits; returns `more` when it does not and needs more bytes, or
// has read its share (kLoopReadShare) of them.
HeadRead readHead(Connection& c, Exchange& ex, std::optional<Clock::time_point> deadline);

// Checks a complete head and fills the request's target fields and remote address; false when
// it was refused (the refusal written: linger, then close).
bool acceptHead(Connection& c, Exchange& ex, const std::string& remote);

// "127.0.0.1:54321" or "[::1]:54321"; "" for other families.
std::string peerName(const sockaddr_storage& addr);

// A reply the server makes by itself to a head it will not serve; the caller lingers and closes.
void refuse(Connection& c, int status, std::string_view reason);

enum class Outcome {
  keep,      // the connection carries the next request
  close,     // the connection ends now
  linger,    // the connection ends after reading what the peer still sends for a while
  deferred,  // (on a loop only) the handler asked for a pool thread; nothing was sent
};

// Answers an accepted head through `handler` where the connection may wait: the handler, then the
// rest of the body read and dropped within `headLimit` (while `registry`, when given, may close
// the connection to make room), then the end of the reply.
Outcome answer(Connection& c, Exchange& ex, const Handler& handler, Registry* registry,
               std::chrono::milliseconds headLimit);

// Answers a bodiless request on an event loop: the connection does not wait, its writes queue.
Outcome answerOnLoop(Connection& c, Exchange& ex, const Handler& handler);

}  // namespace tavin::http::detail
