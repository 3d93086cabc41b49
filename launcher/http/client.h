// The outgoing HTTP(S) client over libcurl (loaded on first use, see curl_loader.h): GET requests
// whose final reply is handed over as it arrives. One request at a time per client; connections
// are kept between its requests.
#pragma once

#include <chrono>
#include <cstddef>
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
};

// How a request ended: codes and the library's own words, never a message for the user (the
// caller words it). A sink that ended the transfer counts as a failure (code set), so callers that
// stop early look at `replied` and at their sink.
struct GetResult {
  bool replied = false;         // the head of a final reply arrived
  int code = 0;                 // the libcurl result (CURLE_*): 0 when the whole reply arrived
  int osErrno = 0;              // the system's errno behind a failure, 0 when none
  bool libraryMissing = false;  // libcurl could not be loaded (code CURLE_FAILED_INIT)
  std::string detail;           // a failure in libcurl's or the loader's words ("" on success)
  std::string redirect;         // the Location of the last redirect received, "" when none
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs url; never throws. Without libcurl every request fails with libraryMissing set and the
  // loader's reason in detail.
  GetResult get(const std::string& url, ReplySink& sink, const GetOptions& options);

 private:
  const CurlAPI* c_;
  void* curl_ = nullptr;  // the easy handle, kept for connection reuse
};

}  // namespace tavin::http
