// The outgoing HTTP(S) client over libcurl (loaded on first use, see curl_loader.h): GET requests
// whose final reply is handed over as it arrives, one at a time or several at once. Connections are
// kept between a client's requests; several at once share one HTTP/2 connection where the server
// speaks it, else they take a few HTTP/1.1 connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavin::http {

struct CurlAPI;

// Receives the final reply of a request (after any redirect followed): its status once the head
// is complete, then the body, decoded. Returning false from either ends the transfer.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool begin(int status) = 0;
  virtual bool body(const char* data, size_t size) = 0;
};

// How one request is made. Redirects are always followed, at most 10.
struct GetOptions {
  std::chrono::milliseconds timeout{0};  // the whole request; 0: no limit
  // A request that receives nothing for this long ends as timed out: connecting (TLS included)
  // takes at most this long, and then less than a byte a second over this long ends it; 0: no limit.
  std::chrono::seconds stallLimit{0};
  const char* protocols = "http,https";  // schemes allowed for the URL and for redirects
  const char* acceptEncoding = "";       // Accept-Encoding offered; "" offers every one known
  bool direct = false;                   // never through a proxy, whatever the environment says
  std::string_view extraCAFile;          // a CA trusted besides the system's store; empty: none
  long bufferSize = 0;                   // receive buffer in bytes; 0: the library's default
  // A conditional request: sent as If-None-Match and If-Modified-Since when not empty. A server that
  // has nothing newer answers 304, which is the final reply (begin(304), no body).
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
};

// Why a request did not bring the whole final reply, sorted here so that nothing above the client
// sees libcurl's codes. Never a message for the user: the caller words it.
struct GetFailure {
  enum class Kind {
    libraryMissing,     // libcurl could not be loaded
    nameNotResolved,    // the host name could not be resolved
    proxyNotResolved,   // the proxy's name could not be resolved
    couldNotConnect,    // nothing accepted the connection
    timedOut,           // the time limit or the stall limit ran out
    tlsVerification,    // the server's certificate was not trusted
    tlsHandshake,       // the TLS handshake failed
    tooManyRedirects,   // more than 10 redirects in a row
    refusedScheme,      // the address or a redirect uses a scheme not allowed (GetOptions::protocols)
    cutShort,           // the connection ended, or failed, before the reply was complete
    stoppedByReceiver,  // the ReplySink ended the transfer
    other,              // anything else (detail says what)
  };
  Kind kind = Kind::other;
  int osErrno = 0;     // the system's errno behind it, 0 when none
  std::string detail;  // the library's (or the loader's) own words
};

// How a request ended. A sink that ended the transfer counts as a failure (stoppedByReceiver), so
// callers that stop early look at `replied` and at their sink.
struct GetResult {
  bool replied = false;               // the head of a final reply arrived
  std::optional<GetFailure> failure;  // none when the whole reply arrived
  std::string redirect;               // the Location of the last redirect received, "" when none
  std::string etag;                   // the final reply's ETag, "" when none
  std::string lastModified;           // the final reply's Last-Modified, "" when none
};

// One request of a batch (Client::getAll): its address and sink; how it ended once it has.
struct BatchGet {
  std::string url;
  ReplySink* sink = nullptr;
  bool started = false;  // it was sent; a request never started has no result
  bool stopped = false;  // the caller gave it up while it ran (see Client::getAll); its result says nothing
  GetResult result;      // when started and not stopped
};

// Requests a client runs at once at most: the streams of one HTTP/2 connection, or as many
// HTTP/1.1 connections to one host.
inline constexpr size_t kMaxParallelGets = 6;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs url; never throws. Without libcurl every request fails as libraryMissing, with the
  // loader's reason in detail.
  GetResult get(const std::string& url, ReplySink& sink, const GetOptions& options);

  // GETs every request of `gets`, each with `options` and its own sink, up to `parallel` (at most
  // kMaxParallelGets) at once, started in list order. As each ends, `ended(i)` is called with its
  // result filled in and returns how many requests from the front of the list are still wanted:
  // those at or past that index are stopped if running (stopped) and never started. Sinks are
  // called on this thread only. Returns once nothing wanted is left; never throws.
  template <typename Ended>
  void getAll(std::vector<BatchGet>& gets, const GetOptions& options, size_t parallel, Ended ended) {
    struct Adapter final : EndedFn {
      Ended* fn;
      explicit Adapter(Ended* f) : fn(f) {}
      size_t operator()(size_t i) override { return (*fn)(i); }
    } adapter(&ended);
    run(gets, options, parallel, adapter);
  }

 private:
  struct EndedFn {
    virtual size_t operator()(size_t i) = 0;

   protected:
    ~EndedFn() = default;
  };
  void run(std::vector<BatchGet>& gets, const GetOptions& options, size_t parallel, EndedFn& ended);

  const CurlAPI* c_;
  void* multi_ = nullptr;    // the multi handle: the connections kept between requests
  std::vector<void*> idle_;  // easy handles ready for the next requests
};

}  // namespace tavin::http
