#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/text.h"
#include "http/curl_loader.h"
#include "http/headers.h"

namespace tavin::http {
namespace {

// Follows the heads curl reports (redirects included) to find the final reply's.
struct Transfer {
  ReplySink* sink = nullptr;
  int status = 0;
  bool location = false;
  bool finalHead = false;
  std::string redirect;
  std::string etag, lastModified;  // of the head being read; the final head's once it is complete

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      const size_t sp = line.find(' ');
      t->status = sp == line.npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      t->location = false;
      t->etag.clear();
      t->lastModified.clear();
    } else if (line.size() > 5 && equalsIgnoreCase(line.substr(0, 5), "etag:")) {
      t->etag = std::string(trimSpace(line.substr(5)).substr(0, 1024));
    } else if (line.size() > 14 && equalsIgnoreCase(line.substr(0, 14), "last-modified:")) {
      t->lastModified = std::string(trimSpace(line.substr(14)).substr(0, 128));
    } else if (line.size() > 9 && equalsIgnoreCase(line.substr(0, 9), "location:")) {
      t->location = true;
      t->redirect = std::string(trimSpace(line.substr(9)).substr(0, 2048));
    } else if (line == "\r\n" || line == "\n") {
      const bool followed = t->status >= 300 && t->status < 400 && t->status != 304 && t->location;
      if (t->status >= 200 && !followed) {
        t->finalHead = true;
        if (!t->sink->begin(t->status)) return 0;
      }
    }
    return size * n;
  }
  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    return t->sink->body(data, size * n) ? size * n : 0;
  }
};

// Adds the CA file named by the request to the connection's trust store, beside the system's.
CURLcode addExtraCA(CURL*, void* sslctx, void* caFile) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  X509_STORE_load_file(store, static_cast<const std::string*>(caFile)->c_str());
  return CURLE_OK;
}

// The options of one GET that come from the caller: address, limits, redirects, codings, proxies.
void setRequestOptions(const CurlAPI& c, CURL* curl, const std::string& url, const GetOptions& options) {
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.stallLimit.count() > 0) {
    c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stallLimit.count()));
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallLimit.count()));
  }
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, options.acceptEncoding);
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.protocols);
  c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols);
  if (options.direct) {
    c.easy_setopt(curl, CURLOPT_PROXY, "");
    c.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (options.bufferSize > 0) c.easy_setopt(curl, CURLOPT_BUFFERSIZE, options.bufferSize);
}

// The failure's kind for a libcurl result other than CURLE_OK.
GetFailure::Kind kindOf(CURLcode code) {
  using Kind = GetFailure::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::nameNotResolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::proxyNotResolved;
    case CURLE_COULDNT_CONNECT:
      return Kind::couldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Kind::tlsVerification;
    case CURLE_SSL_CONNECT_ERROR:
      return Kind::tlsHandshake;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::tooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::refusedScheme;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Kind::cutShort;
    case CURLE_WRITE_ERROR:
      return Kind::stoppedByReceiver;
    default:
      return Kind::other;
  }
}

}  // namespace

Client::Client() : c_(loadCurl()) {
  if (c_) curl_ = c_->easy_init();
}

Client::~Client() {
  if (curl_) c_->easy_cleanup(curl_);
}

GetResult Client::get(const std::string& url, ReplySink& sink, const GetOptions& options) {
  GetResult out;
  if (!c_) {
    out.failure = GetFailure{GetFailure::Kind::libraryMissing, 0, loadCurlError()};
    return out;
  }
  if (!curl_) {
    out.failure = GetFailure{GetFailure::Kind::other, 0, c_->easy_strerror(CURLE_FAILED_INIT)};
    return out;
  }
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string caFile(options.extraCAFile);
  c_->easy_reset(curl_);
  setRequestOptions(*c_, curl_, url, options);
  c_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  c_->easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  c_->easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
  c_->easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  c_->easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
  if (!caFile.empty()) {
    c_->easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
    c_->easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &caFile);
  }
  curl_slist* conditions = nullptr;
  if (!options.ifNoneMatch.empty())
    conditions = c_->slist_append(conditions, ("If-None-Match: " + std::string(options.ifNoneMatch)).c_str());
  if (!options.ifModifiedSince.empty()) {
    conditions =
        c_->slist_append(conditions, ("If-Modified-Since: " + std::string(options.ifModifiedSince)).c_str());
  }
  if (conditions) c_->easy_setopt(curl_, CURLOPT_HTTPHEADER, conditions);
  const CURLcode code = c_->easy_perform(curl_);
  out.replied = t.finalHead;
  out.redirect = std::move(t.redirect);
  if (t.finalHead) {
    out.etag = std::move(t.etag);
    out.lastModified = std::move(t.lastModified);
  }
  if (code != CURLE_OK) {
    long osErrno = 0;
    c_->easy_getinfo(curl_, CURLINFO_OS_ERRNO, &osErrno);
    out.failure =
        GetFailure{kindOf(code), static_cast<int>(osErrno), errbuf[0] ? errbuf : c_->easy_strerror(code)};
  }
  // The handle outlives this call; none of its options may point into this frame.
  c_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  c_->easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, nullptr);
  c_->easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  if (conditions) c_->slist_free_all(conditions);
  return out;
}

}  // namespace tavin::http
