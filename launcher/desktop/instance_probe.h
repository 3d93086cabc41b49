// Asking the program that holds a loopback port, over a connection whose accepting socket is looked
// up first: a request goes out only when that socket belongs to this user, so nothing is ever
// sent to (or believed from) another account's program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavin {

struct instanceAnswer {
  enum Kind {
    nobody,     // nothing accepted the connection (refused, or no answer in time)
    otherUser,  // the socket that accepted it is another account's (or its owner cannot be told)
    noReply,    // this user's socket, but no reply came within the limit
    replied,    // this user's socket answered with a status line
  } kind = nobody;
  int status = 0;  // the reply's status code, when replied
};

// Receives the reply body as it comes; returning false ends the exchange early.
using BodySink = std::function<bool(std::string_view chunk)>;

// Sends `method path` (no body, Connection: close) to 127.0.0.1:port and reads the reply, within
// `limit` for the whole exchange. The body goes to `sink` (up to its Content-Length, or until the
// connection closes).
instanceAnswer askInstance(int port, std::string_view method, std::string_view path,
                           std::chrono::milliseconds limit, const BodySink& sink = {});

}  // namespace tavin
