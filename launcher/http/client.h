// The outgoing HTTP(S) client over libcurl (loaded on first use, see curl_loader.h): GET requests
// whose final reply is handed over as it arrives. One request at a time per client; connections
// are kept between its requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs url; never throws. Without libcurl every request fails as libraryMissing, with the
  // loader's reason in detail.
  GetResult get(const std::string& url, ReplySink& sink, const GetOptions& options);

 private:
  const CurlAPI* c_;
  void* curl_ = nullptr;  // the easy handle, kept for connection reuse
};

}  // namespace tavin::http
