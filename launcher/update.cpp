#include "update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "build_info.h"
#include "curl_loader.h"
#include "error_wording.h"
#include "paths.h"
#include "reply_forms.h"
#include "settings.h"
#include "state.h"

namespace tavin {

const std::regex fileNameRE("^[A-Za-z0-9][A-Za-z0-9._-]*$");

// ---------------------------------------------------------------------------------------------
// Manifest decoding

namespace {

constexpr std::array<std::string_view, 3> kAppMembers = {"version", "build", "platforms"};
constexpr std::array<std::string_view, 2> kPlatformMembers = {"base", "files"};
constexpr std::array<std::string_view, 2> kFileMembers = {"name", "sha256"};

// What the value at the current position must be.
enum class Want { Any, Manifest, App, Platforms, Platform, Files, File, Text, Integer };

// SAX handler: a stack of the containers entered, each knowing what its values must be. Any
// value of the wrong type stops the parse; members that name no field are skipped whatever they hold.
class ManifestHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  updateManifest manifest;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) { return check(objectBegin(), ec); }
  bool objectBegin() {
    const Want w = want();
    switch (w) {
      case Want::Any:
        return push(Want::Any, nullptr);
      case Want::Manifest:
        return push(w, &manifest);
      case Want::App:
        return push(w, &((*top<updateManifest>())[key_] = appEntry{}));
      case Want::Platforms: {
        auto& platforms = top<appEntry>()->Platforms;
        platforms.clear();
        return push(w, &platforms);
      }
      case Want::Platform:
        return push(w, &((*top<std::map<std::string, platformEntry>>())[key_] = platformEntry{}));
      case Want::File:
        return push(w, &top<std::vector<fileEntry>>()->emplace_back());
      default:
        return false;
    }
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return pop(); }

  bool on_array_begin(boost::json::error_code& ec) { return check(arrayBegin(), ec); }
  bool arrayBegin() {
    const Want w = want();
    if (w == Want::Any) return push(Want::Any, nullptr);
    if (w != Want::Files) return false;
    auto& files = top<platformEntry>()->Files;
    files.clear();
    return push(w, &files);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return pop(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    Frame& f = stack_.back();
    f.field = -1;
    switch (f.kind) {
      case Want::Manifest:
        f.next = Want::App;
        break;
      case Want::Platforms:
        f.next = Want::Platform;
        break;
      case Want::App:
        f.field = matchMember(part_, kAppMembers);
        f.next = f.field == 0   ? Want::Text
                 : f.field == 1 ? Want::Integer
                 : f.field == 2 ? Want::Platforms
                                : Want::Any;
        break;
      case Want::Platform:
        f.field = matchMember(part_, kPlatformMembers);
        f.next = f.field == 0 ? Want::Text : f.field == 1 ? Want::Files : Want::Any;
        break;
      case Want::File:
        f.field = matchMember(part_, kFileMembers);
        f.next = f.field >= 0 ? Want::Text : Want::Any;
        break;
      default:
        f.next = Want::Any;
    }
    key_ = std::move(part_);
    part_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (want() == Want::Text) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    const Want w = want();
    if (w == Want::Any) return true;
    if (w != Want::Text) return check(false, ec);
    part_.append(s.data(), s.size());
    *textField() = std::move(part_);
    part_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t v, boost::json::string_view, boost::json::error_code& ec) {
    const Want w = want();
    if (w == Want::Integer) top<appEntry>()->Build = v;
    return check(w == Want::Any || w == Want::Integer, ec);
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::json::error_code& ec) { return anyOnly(ec); }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return anyOnly(ec); }
  bool on_bool(bool, boost::json::error_code& ec) { return anyOnly(ec); }

  // null fits every place and leaves what it names empty.
  bool on_null(boost::json::error_code&) {
    switch (want()) {
      case Want::Manifest:
        manifest.clear();
        break;
      case Want::App:
        (*top<updateManifest>())[key_] = appEntry{};
        break;
      case Want::Platforms:
        top<appEntry>()->Platforms.clear();
        break;
      case Want::Platform:
        (*top<std::map<std::string, platformEntry>>())[key_] = platformEntry{};
        break;
      case Want::Files:
        top<platformEntry>()->Files.clear();
        break;
      case Want::File:
        top<std::vector<fileEntry>>()->emplace_back();
        break;
      case Want::Text:
        textField()->clear();
        break;
      case Want::Integer:
        top<appEntry>()->Build = 0;
        break;
      case Want::Any:
        break;
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  struct Frame {
    Want kind;
    void* target;
    Want next = Want::Any;  // for the value of the member just named
    int field = -1;
  };

  // A handler that stops the parse must say why, or the parser takes it for success.
  static bool check(bool ok, boost::json::error_code& ec) {
    if (!ok) ec = boost::json::error::syntax;
    return ok;
  }
  bool anyOnly(boost::json::error_code& ec) const { return check(want() == Want::Any, ec); }

  Want want() const {
    if (stack_.empty()) return Want::Manifest;
    const Frame& f = stack_.back();
    if (f.kind == Want::Any) return Want::Any;
    if (f.kind == Want::Files) return Want::File;
    return f.next;
  }
  template <class T>
  T* top() const {
    return static_cast<T*>(stack_.back().target);
  }
  std::string* textField() const {
    const Frame& f = stack_.back();
    if (f.kind == Want::App) return &top<appEntry>()->Version;
    if (f.kind == Want::Platform) return &top<platformEntry>()->Base;
    return f.field == 0 ? &top<fileEntry>()->Name : &top<fileEntry>()->SHA256;
  }
  bool push(Want kind, void* target) {
    stack_.push_back({kind, target});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  std::string part_;
};

boost::json::parse_options manifestOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  return opts;
}

}  // namespace

struct ManifestDecoder::Impl {
  boost::json::basic_parser<ManifestHandler> parser{manifestOptions()};
  bool failed = false;
};

ManifestDecoder::ManifestDecoder() : impl_(new Impl) {}
ManifestDecoder::~ManifestDecoder() {
  delete impl_;
}

bool ManifestDecoder::feed(std::string_view chunk) {
  if (impl_->failed || impl_->parser.done()) return false;
  boost::json::error_code ec;
  impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
  if (ec) impl_->failed = true;
  return !impl_->failed && !impl_->parser.done();
}

std::optional<updateManifest> ManifestDecoder::finish() {
  if (!impl_->failed && !impl_->parser.done()) {
    boost::json::error_code ec;
    static const char none = 0;
    impl_->parser.write_some(false, &none, 0, ec);
    if (ec) impl_->failed = true;
  }
  if (impl_->failed || !impl_->parser.done()) return std::nullopt;
  return std::move(impl_->parser.handler().manifest);
}

std::optional<updateManifest> decodeManifest(std::string_view text) {
  ManifestDecoder d;
  d.feed(text);
  return d.finish();
}

// ---------------------------------------------------------------------------------------------
// The update site client

namespace {

// Receives the final reply of a request: its status once the head is complete, then the body.
// Returning false from either ends the transfer.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool begin(int status) = 0;
  virtual bool body(const char* data, size_t size) = 0;
};

struct Outcome {
  bool replied = false;  // the head of a final reply arrived
  CURLcode code = CURLE_OK;
  UpdateError error;  // the transfer's failure when code is not CURLE_OK
};

// Trusts the build's extra CA beside the system's trust store (test builds only).
CURLcode addExtraCA(CURL*, void* sslctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  X509_STORE_load_file(store, std::string(settings::extraCAFile).c_str());
  return CURLE_OK;
}

// One client per run, one request at a time; connections are reused between its requests.
class SiteClient {
 public:
  SiteClient() : c_(loadCurl()) {
    if (c_) curl_ = c_->easy_init();
  }
  ~SiteClient() {
    if (curl_) c_->easy_cleanup(curl_);
  }
  SiteClient(const SiteClient&) = delete;
  SiteClient& operator=(const SiteClient&) = delete;

  Outcome get(const std::string& url, ReplySink& sink) {
    Outcome out;
    if (!c_) {
      out.code = CURLE_FAILED_INIT;
      out.error = UpdateError::network(
          out.code, 0, "Get \"" + url + "\": the network library couldn't be loaded: " + loadCurlError());
      return out;
    }
    if (!curl_) {
      out.code = CURLE_FAILED_INIT;
      out.error = UpdateError::network(out.code, 0, "Get \"" + url + "\": " + c_->easy_strerror(out.code));
      return out;
    }
    Transfer t{&sink};
    char errbuf[CURL_ERROR_SIZE] = "";
    c_->easy_reset(curl_);
    c_->easy_setopt(curl_, CURLOPT_URL, url.c_str());
    c_->easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    c_->easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    c_->easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(settings::updateRequestLimit.count() * 1000));
    c_->easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    c_->easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    c_->easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip");
    c_->easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https,http");
    c_->easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    c_->easy_setopt(curl_, CURLOPT_BUFFERSIZE, 128L * 1024);
    c_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    c_->easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    c_->easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    c_->easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    c_->easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    if (!settings::extraCAFile.empty()) c_->easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
    out.code = c_->easy_perform(curl_);
    out.replied = t.finalHead;
    if (out.code != CURLE_OK) {
      long osErrno = 0;
      c_->easy_getinfo(curl_, CURLINFO_OS_ERRNO, &osErrno);
      const std::string detail = errbuf[0] ? errbuf : c_->easy_strerror(out.code);
      out.error = UpdateError::network(out.code, static_cast<int>(osErrno), "Get \"" + url + "\": " + detail);
    }
    c_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    return out;
  }

 private:
  // Follows the heads curl reports (redirects included) to find the final reply's.
  struct Transfer {
    ReplySink* sink;
    int status = 0;
    bool location = false;
    bool finalHead = false;

    static size_t onHeader(char* data, size_t size, size_t n, void* p) {
      auto* t = static_cast<Transfer*>(p);
      const std::string_view line(data, size * n);
      if (line.starts_with("HTTP/")) {
        const size_t sp = line.find(' ');
        t->status = sp == line.npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t->location = false;
      } else if (line.size() > 9 && http::equalsIgnoreCase(line.substr(0, 9), "location:")) {
        t->location = true;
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

  const CurlAPI* c_;
  CURL* curl_ = nullptr;
};

// The host name of the update site, for the couldn't-reach message.
std::string siteHost() {
  std::string_view s = settings::siteURL;
  if (const size_t p = s.find("://"); p != s.npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (const size_t at = s.rfind('@'); at != s.npos) s.remove_prefix(at + 1);
  if (s.starts_with('[')) return std::string(s.substr(1, s.find(']') - 1));
  return std::string(s.substr(0, s.find(':')));
}

// The manifest reply, decoded as it arrives; the transfer ends once the first value is complete.
class ManifestSink : public ReplySink {
 public:
  ManifestDecoder decoder;
  bool begin(int) override { return true; }
  bool body(const char* data, size_t size) override { return decoder.feed(std::string_view(data, size)); }
};

// A file's reply, written to its staged file and hashed in the same pass.
class FileSink : public ReplySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)), md_(EVP_MD_CTX_new()) {}
  ~FileSink() override {
    closeFile();
    EVP_MD_CTX_free(md_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int status = 0;
  std::optional<UpdateError> createError;  // the file could not be created
  std::optional<UpdateError> writeError;   // writing to it failed

  bool begin(int s) override {
    status = s;
    if (s != 200) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      createError = UpdateError::pathError("open", path_, errno);
      return false;
    }
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
      writeError = UpdateError::other("SHA-256 is not available");
      return false;
    }
    return true;
  }

  bool body(const char* data, size_t size) override {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = UpdateError::pathError("write", path_, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md_, data, size);
    return true;
  }

  // Closes the file; the failure of closing, if any.
  std::optional<UpdateError> closeFile() {
    if (fd_ < 0) return std::nullopt;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return UpdateError::pathError("close", path_, errno);
    return std::nullopt;
  }

  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(hex[digest[i] >> 4]);
      out.push_back(hex[digest[i] & 15]);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  EVP_MD_CTX* md_;
};

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates dir and any missing parent with mode 0755; the failure of the step that failed.
std::optional<UpdateError> makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return UpdateError::pathError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = makeDirs(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return UpdateError::pathError("mkdir", dir, errno);
  return std::nullopt;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

updateResult failure(std::string message) {
  return {0, std::move(message)};
}

// Downloads every listed file into staging; the message of the first failure.
std::optional<std::string> download(SiteClient& client, const platformEntry& platform,
                                    const std::string& staging) {
  const std::string site(settings::siteURL);
  for (const fileEntry& f : platform.Files) {
    if (!std::regex_match(f.Name, fileNameRE)) {
      removeAll(staging);
      return "The update has an unexpected file name and was not installed.";
    }
    FileSink sink(joinPath(staging, f.Name));
    const Outcome out = client.get(site + platform.Base + f.Name, sink);
    if (sink.status != 0 && sink.status != 200) {
      removeAll(staging);
      return "The update server answered " + std::to_string(sink.status) + " for " + f.Name +
             ". Try again in a few minutes.";
    }
    if (sink.createError) {
      removeAll(staging);
      return fileError(*sink.createError);
    }
    if (!out.replied) {
      removeAll(staging);
      return "TAVIN couldn't download " + f.Name + " (" + netReason(out.error) +
             "). Check your connection and try again.";
    }
    std::optional<UpdateError> failed = sink.writeError;
    if (!failed && out.code != CURLE_OK) failed = out.error;
    const auto closeFailed = sink.closeFile();
    if (!failed) failed = closeFailed;
    if (failed) {
      removeAll(staging);
      if (isFS(*failed)) return fileError(*failed);
      return "The download of " + f.Name + " was interrupted (" + netReason(*failed) + "). Try again.";
    }
    if (sink.hexDigest() != lowerASCII(f.SHA256)) {
      removeAll(staging);
      return f.Name +
             " didn't match its published checksum (it may have been changed on the way), so the update "
             "was not installed.";
    }
  }
  return std::nullopt;
}

// Moves the staged build into place through web.old and reads it back.
updateResult exchange(const std::string& staging, int64_t build) {
  const std::string web = joinPath(dataDir, "web");
  const std::string old = joinPath(dataDir, "web.old");
  const char* replaceFailed =
      "TAVIN couldn't replace the old version. Close other TAVIN windows and try again.";
  removeAll(old);
  if (exists(web) && std::rename(web.c_str(), old.c_str()) != 0) {
    removeAll(staging);
    return failure(replaceFailed);
  }
  if (std::rename(staging.c_str(), web.c_str()) != 0) {
    std::rename(old.c_str(), web.c_str());
    return failure(replaceFailed);
  }
  if (readBuildInfo(joinPath(web, "build.json")).Build == build) {
    removeAll(old);
    return {build, std::nullopt};
  }
  removeAll(web);
  std::rename(old.c_str(), web.c_str());
  return failure("The installed files couldn't be read back, so the previous version was kept.");
}

updateResult runUpdate() {
  SiteClient client;
  ManifestSink manifestReply;
  const std::string url = std::string(settings::siteURL) +
                          "/updates.json?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
  const Outcome got = client.get(url, manifestReply);
  if (!got.replied) {
    return failure("TAVIN couldn't reach " + siteHost() + ". Check your connection and try again.");
  }
  const auto manifest = manifestReply.decoder.finish();
  if (!manifest) return failure("The update information couldn't be read. Try again later.");

  const auto app = manifest->find(std::string(settings::appID));
  const platformEntry* win = nullptr;
  if (app != manifest->end()) {
    if (const auto p = app->second.Platforms.find("win"); p != app->second.Platforms.end()) win = &p->second;
  }
  if (!win || win->Base.empty() || win->Base[0] != '/') {
    return failure("This update isn't available for this computer yet.");
  }
  const int64_t offered = app->second.Build;
  if (activeBuild().Build >= offered) return {activeBuild().Build, std::nullopt};

  const std::string staging = joinPath(dataDir, "web.new");
  removeAll(staging);
  if (auto e = makeDirs(staging)) return failure(fileError(*e));
  if (auto message = download(client, *win, staging)) return failure(std::move(*message));

  const buildInfo staged = readBuildInfo(joinPath(staging, "build.json"));
  if (staged.Build != offered || staged.App != settings::appID) {
    removeAll(staging);
    return failure("The update didn't match this app and was not installed.");
  }
  return exchange(staging, offered);
}

}  // namespace

updateResult update() {
  std::lock_guard<std::mutex> lock(activityMu);
  const bool seenBefore = seen;
  updateResult result = runUpdate();
  // A long run must not look like silence to the watchdog waiting behind it.
  if (seenBefore) lastSeen = Instant::now();
  return result;
}

http::Handler handleUpdate(std::string baseURL) {
  return [baseURL = std::move(baseURL)](http::Reply& w, http::Request& r) {
    if (r.method != "POST" || !sameOrigin(r, baseURL)) {
      writeJSON(w, 403, {{"error", std::string("Not allowed.")}, {"ok", false}});
      return;
    }
    const updateResult result = update();
    if (result.error) {
      writeJSON(w, 200, {{"error", *result.error}, {"ok", false}});
    } else {
      writeJSON(w, 200, {{"build", result.build}, {"ok", true}});
    }
  };
}

}  // namespace tavin
