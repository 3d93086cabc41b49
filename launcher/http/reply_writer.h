// The Reply and BodyReader of one request on a connection: framing (Content-Length, chunked or
// close-delimited), Date, HEAD and bodiless statuses, 100-continue, and draining unread bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/connection.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/request_parser.h"

namespace tavin::http::detail {

class ConnReply;

class ConnBody final : public BodyReader {
 public:
  ConnBody(Connection& c, RequestParser& p, const ConnReply& w, bool expectContinue)
      : conn_(c), parser_(p), reply_(w), expectContinue_(expectContinue) {}

  int64_t read(char* buf, int64_t n) override;

  // Reads and drops the rest of the body, at most `limit` bytes and within `wait` from now (a
  // client that announces a body and never sends it holds its connection no longer than a head
  // may take); true when the body ended.
  bool drain(int64_t limit, std::chrono::milliseconds wait);

  bool done() const { return parser_.is_done(); }
  // The client waits for "100 Continue" before it sends the body, and never got it.
  bool continuePending() const { return expectContinue_ && !continueSent_ && !parser_.is_done(); }
  // Bytes of a length-delimited body still unread; -1 when unknown (chunked).
  int64_t remaining() const;

 private:
  Connection& conn_;
  RequestParser& parser_;
  const ConnReply& reply_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool failed_ = false;
  bool gaveUp_ = false;                        // a drain ended before the body did
  std::optional<Clock::time_point> deadline_;  // while draining
};

// Request bodies a handler left unread are read and dropped up to this size so the connection can go
// on; longer ones end it.
constexpr int64_t kDrainLimit = 256 * 1024;

class ConnReply final : public Reply {
 public:
  // `drainWait` bounds the wait for an unread body the reply drains before it is sent.
  ConnReply(Connection& c, const Request& r, bool keepAlive,
            std::chrono::milliseconds drainWait = std::chrono::milliseconds(10000));

  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool sendFile(int fd, int64_t offset, int64_t length) override;
  bool statusSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  bool failed() const override { return failed_; }
  bool mayWait() const override { return !onLoop_; }
  void deferToPool() override {
    if (onLoop_ && !committed_) deferred_ = true;
  }

  // The handler runs on an event loop: mayWait() is false.
  void runOnLoop() { onLoop_ = true; }
  // The handler asked to run again on a pool thread; nothing has been sent.
  bool deferred() const { return deferred_; }

  void setBody(ConnBody* body) { body_ = body; }
  // Whether any byte of the reply has gone to the client.
  bool committed() const { return committed_; }
  // Completes the reply after the handler returned; true when the connection may carry another
  // request.
  bool finish();

 private:
  bool commit(std::string_view extra, bool final, bool more);
  std::string head(int64_t contentLength);
  bool sendChunk(std::string_view data);
  bool fail();

  Connection& conn_;
  ConnBody* body_ = nullptr;
  bool head_;       // a HEAD request: never a body
  bool http10_;     // no chunked framing available
  bool keepAlive_;  // the connection carries another request after this one
  std::chrono::milliseconds drainWait_;
  bool onLoop_ = false;
  bool deferred_ = false;
  Headers headers_;                // set by the handler; once the status is sent, the headers that go out
  std::unique_ptr<Headers> late_;  // handed out by header() after the status: changes go nowhere
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;  // Content-Length the handler set, -1 when none
  int64_t sentBody_ = 0;   // body bytes sent or held back
  int64_t headBytes_ = 0;  // body bytes a HEAD handler wrote, for its Content-Length
  std::string pending_;    // body held back so short replies go out whole with a length
};

}  // namespace tavin::http::detail
