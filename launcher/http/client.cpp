#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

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

// One running request of a batch: its heads, its error text, its CA file while it runs.
struct Slot {
  CURL* curl = nullptr;
  size_t index = 0;
  Transfer t;
  std::string caFile;
  curl_slist* conditions = nullptr;  // If-None-Match, If-Modified-Since
  char errbuf[CURL_ERROR_SIZE] = "";
};

GetFailure failureOf(const CurlAPI& c, CURL* curl, CURLcode code, const char* errbuf) {
  long osErrno = 0;
  c.easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  return GetFailure{kindOf(code), static_cast<int>(osErrno), errbuf[0] ? errbuf : c.easy_strerror(code)};
}

}  // namespace

Client::Client() : c_(loadCurl()) {
  if (!c_) return;
  multi_ = c_->multi_init();
  if (!multi_) return;
  // Several requests share one HTTP/2 connection where the server speaks it; otherwise they take
  // no more HTTP/1.1 connections to a host than requests run at once.
  c_->multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  c_->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxParallelGets));
  c_->multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxParallelGets));
}

Client::~Client() {
  if (!c_) return;
  for (void* curl : idle_) c_->easy_cleanup(curl);
  if (multi_) c_->multi_cleanup(multi_);
}

namespace {

// Collects the one result of get().
struct One {
  size_t operator()(size_t) const { return 1; }
};

}  // namespace

GetResult Client::get(const std::string& url, ReplySink& sink, const GetOptions& options) {
  std::vector<BatchGet> gets(1);
  gets[0].url = url;
  gets[0].sink = &sink;
  getAll(gets, options, 1, One{});
  return std::move(gets[0].result);
}

void Client::run(std::vector<BatchGet>& gets, const GetOptions& options, size_t parallel, EndedFn& ended) {
  const auto failAll = [&](const GetFailure& why) {
    for (size_t i = 0; i < gets.size(); ++i) {
      gets[i].started = true;
      gets[i].result.failure = why;
      if (ended(i) <= i + 1) return;
    }
  };
  if (gets.empty()) return;
  if (!c_) return failAll(GetFailure{GetFailure::Kind::libraryMissing, 0, loadCurlError()});
  if (!multi_) return failAll(GetFailure{GetFailure::Kind::other, 0, c_->easy_strerror(CURLE_FAILED_INIT)});
  auto* multi = static_cast<CURLM*>(multi_);
  parallel = std::clamp<size_t>(parallel, 1, kMaxParallelGets);
  std::vector<std::unique_ptr<Slot>> running;
  size_t next = 0, wanted = gets.size();

  // Hands a finished or abandoned slot's handle back for the next request.
  const auto release = [&](std::unique_ptr<Slot>& slot) {
    c_->multi_remove_handle(multi, slot->curl);
    // The handle outlives this request; none of its options may point into the slot.
    c_->easy_setopt(slot->curl, CURLOPT_ERRORBUFFER, nullptr);
    c_->easy_setopt(slot->curl, CURLOPT_SSL_CTX_DATA, nullptr);
    c_->easy_setopt(slot->curl, CURLOPT_HEADERDATA, nullptr);
    c_->easy_setopt(slot->curl, CURLOPT_WRITEDATA, nullptr);
    c_->easy_setopt(slot->curl, CURLOPT_HTTPHEADER, nullptr);
    if (slot->conditions) c_->slist_free_all(slot->conditions);
    idle_.push_back(slot->curl);
    slot.reset();
  };
  // Starts request `i`; false when it could not be (its result then says why).
  const auto start = [&](size_t i) {
    BatchGet& g = gets[i];
    g.started = true;
    CURL* curl = nullptr;
    if (!idle_.empty()) {
      curl = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
      c_->easy_reset(curl);
    } else {
      curl = c_->easy_init();
    }
    if (!curl) {
      g.result.failure = GetFailure{GetFailure::Kind::other, 0, c_->easy_strerror(CURLE_FAILED_INIT)};
      return false;
    }
    auto slot = std::make_unique<Slot>();
    slot->curl = curl;
    slot->index = i;
    slot->t.sink = g.sink;
    slot->caFile = std::string(options.extraCAFile);
    setRequestOptions(*c_, curl, g.url, options);
    c_->easy_setopt(curl, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    // Wait for a connection that may carry several requests rather than open one more at once.
    c_->easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    c_->easy_setopt(curl, CURLOPT_PRIVATE, slot.get());
    c_->easy_setopt(curl, CURLOPT_ERRORBUFFER, slot->errbuf);
    c_->easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    c_->easy_setopt(curl, CURLOPT_HEADERDATA, &slot->t);
    c_->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    c_->easy_setopt(curl, CURLOPT_WRITEDATA, &slot->t);
    if (!slot->caFile.empty()) {
      c_->easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
      c_->easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &slot->caFile);
    }
    if (!options.ifNoneMatch.empty()) {
      slot->conditions =
          c_->slist_append(slot->conditions, ("If-None-Match: " + std::string(options.ifNoneMatch)).c_str());
    }
    if (!options.ifModifiedSince.empty()) {
      slot->conditions = c_->slist_append(
          slot->conditions, ("If-Modified-Since: " + std::string(options.ifModifiedSince)).c_str());
    }
    if (slot->conditions) c_->easy_setopt(curl, CURLOPT_HTTPHEADER, slot->conditions);
    if (const CURLMcode mc = c_->multi_add_handle(multi, curl); mc != CURLM_OK) {
      g.result.failure = GetFailure{GetFailure::Kind::other, 0, c_->multi_strerror(mc)};
      c_->easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      if (slot->conditions) c_->slist_free_all(slot->conditions);
      idle_.push_back(curl);
      return false;
    }
    running.push_back(std::move(slot));
    return true;
  };
  // Records that request `i` ended and learns how many are still wanted; stops the unwanted.
  const auto finish = [&](size_t i) {
    wanted = std::min(wanted, ended(i));
    for (auto& slot : running) {
      if (slot && slot->index >= wanted) {
        gets[slot->index].stopped = true;
        release(slot);
      }
    }
    std::erase(running, nullptr);
  };

  for (;;) {
    while (next < wanted && running.size() < parallel) {
      const size_t i = next++;
      if (!start(i)) finish(i);
    }
    if (running.empty()) break;
    int still = 0;
    CURLMcode mc = c_->multi_perform(multi, &still);
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = c_->multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* done = nullptr;
      c_->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &done);
      auto it = std::find_if(running.begin(), running.end(), [&](const auto& s) { return s.get() == done; });
      if (it == running.end()) continue;
      GetResult& out = gets[done->index].result;
      out.replied = done->t.finalHead;
      out.redirect = std::move(done->t.redirect);
      if (done->t.finalHead) {
        out.etag = std::move(done->t.etag);
        out.lastModified = std::move(done->t.lastModified);
      }
      if (const CURLcode code = msg->data.result; code != CURLE_OK)
        out.failure = failureOf(*c_, done->curl, code, done->errbuf);
      const size_t i = done->index;
      release(*it);
      std::erase(running, nullptr);
      finish(i);
      ended = true;
    }
    // A request that ended makes room: the next ones are sent before anything is waited for.
    if (mc == CURLM_OK && ended && next < wanted) continue;
    if (mc == CURLM_OK && !running.empty()) mc = c_->multi_wait(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      // The multi handle itself failed: every running request ends with its words.
      const GetFailure why{GetFailure::Kind::other, 0, c_->multi_strerror(mc)};
      while (!running.empty()) {
        const size_t i = running.front()->index;
        gets[i].result.failure = why;
        release(running.front());
        std::erase(running, nullptr);
        finish(i);
      }
    }
  }
}

}  // namespace tavin::http
