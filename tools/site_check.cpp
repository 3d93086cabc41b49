#include "site_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "sha256.h"
#include "text.h"
#include "updater/build_info.h"
#include "updater/manifest.h"
#include "updater/update_site.h"

namespace tavin {
namespace {

constexpr size_t kKeptBody = 1 << 20;  // bytes of a body kept to explain it (manifest, build.json)

// The findings, one line each, and how many of them are faults.
struct Report {
  std::ostream& out;
  int problems = 0;

  void ok(const std::string& line) { out << "ok: " << line << "\n"; }
  void note(const std::string& line) { out << "note: " << line << "\n"; }
  void problem(const std::string& line) {
    ++problems;
    out << "problem: " << line << "\n";
  }
};

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "host:port" of a URL, for messages about connections.
std::string hostPort(std::string_view url) {
  if (const size_t p = url.find("://"); p != url.npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != url.npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Why a request got no complete reply, in plain words followed by libcurl's own reason.
std::string failureWords(const http::GetResult& got, const std::string& url) {
  std::string words;
  switch (got.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      words = "the host name of " + hostPort(url) + " could not be resolved";
      break;
    case CURLE_COULDNT_CONNECT:
      words = "nothing accepts connections at " + hostPort(url) +
              " (a stopped server, a wrong port or a firewall)";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      words = "TLS verification failed: launchers will not trust the certificate of " + hostPort(url) +
              " (checked against the system's trust store)";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      words = "the TLS handshake with " + hostPort(url) + " failed";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      words = "no complete answer within the launcher's time limit for one request";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      words = "more than 10 redirects in a row";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      words = "an address (or a redirect) that is neither https nor http";
      break;
    default:
      words = got.replied ? "the transfer broke off" : "no reply";
      break;
  }
  return words + " (libcurl: " + got.detail + ")";
}

// A reply's status and body, hashed as it arrives; the first bytes are kept when asked.
class CheckSink : public http::ReplySink {
 public:
  explicit CheckSink(bool keep, ManifestDecoder* decoder = nullptr) : keep_(keep), decoder_(decoder) {}

  int status = 0;
  uint64_t bytes = 0;
  std::string kept;
  bool decoded = false;  // the decoder has what it needs (a whole value, or enough to refuse it)

  bool begin(int s) override {
    status = s;
    return true;
  }
  bool body(const char* data, size_t size) override {
    bytes += size;
    digest_.update(data, size);
    if (keep_ && kept.size() < kKeptBody) kept.append(data, std::min(size, kKeptBody - kept.size()));
    // The decoder stops where the launcher would; the body goes on to be kept for explaining a
    // manifest the decoder refused, up to kKeptBody.
    if (decoder_ && !decoded && !decoder_->feed(std::string_view(data, size))) decoded = true;
    return !(decoded && kept.size() >= kKeptBody);
  }
  std::string hexDigest() { return digest_.hex(); }

 private:
  bool keep_;
  ManifestDecoder* decoder_;
  Sha256 digest_;
};

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Why a body that the manifest decoder refused is no manifest.
std::string unreadableWords(const std::string& body, bool whole) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return "its body is empty";
  boost::json::error_code ec;
  boost::json::parse(body, ec);
  if (ec && whole) return "its body is not JSON (" + ec.message() + ")";
  if (ec) return "its first " + std::to_string(body.size()) + " bytes are not JSON (" + ec.message() + ")";
  return "it is JSON, but not a manifest as the launcher reads it: the top level must be an object of apps, "
         "and "
         "every member must have its type, in every app's entry (\"build\" an integer, \"platforms\" an "
         "object, "
         "\"files\" a list of {\"name\", \"sha256\"} texts)";
}

template <typename Map>
std::string namesOf(const Map& map) {
  if (map.empty()) return "none";
  std::string names;
  for (const auto& [name, value] : map) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  return names;
}

// Fetches and checks the manifest; the app's "win" entry and its build when they are usable.
std::optional<std::pair<appEntry, platformEntry>> checkManifest(http::Client& client,
                                                                const std::string& origin,
                                                                const std::string& app, Report& report) {
  const std::string url = manifestURL(origin);
  ManifestDecoder decoder;
  CheckSink sink(true, &decoder);
  const http::GetResult got = client.get(url, sink, updateSiteOptions());
  if (!got.replied) {
    report.problem("updates.json: " + failureWords(got, url));
    return std::nullopt;
  }
  const auto manifest = decoder.finish();
  if (!manifest) {
    if (got.code != CURLE_OK && !sink.decoded) {
      report.problem("updates.json: " + failureWords(got, url));
    } else {
      report.problem("updates.json (status " + std::to_string(sink.status) +
                     ") cannot be read: " + unreadableWords(sink.kept, sink.bytes == sink.kept.size()));
    }
    return std::nullopt;
  }
  if (sink.status != 200) {
    report.note("updates.json answered status " + std::to_string(sink.status) +
                "; launchers read its body anyway, and it is a manifest");
  }
  const auto entry = manifest->find(app);
  if (entry == manifest->end()) {
    report.problem("updates.json has no entry for the app \"" + app + "\" (it has " + namesOf(*manifest) +
                   ")");
    return std::nullopt;
  }
  const auto win = entry->second.Platforms.find("win");
  if (win == entry->second.Platforms.end()) {
    report.problem("updates.json: the entry of \"" + app +
                   "\" has no \"win\" platform, the one launchers read " + "on every system (it has " +
                   namesOf(entry->second.Platforms) + ")");
    return std::nullopt;
  }
  const platformEntry& p = win->second;
  if (p.Base.empty() || p.Base[0] != '/') {
    report.problem("updates.json: the \"base\" of \"" + app + "\" is \"" + p.Base +
                   "\"; it must begin with \"/\"");
    return std::nullopt;
  }
  report.ok("updates.json offers " + app + " build " + std::to_string(entry->second.Build) + " (version \"" +
            entry->second.Version + "\"): " + plural(p.Files.size(), "file", "files") + " under " + p.Base);
  return std::make_pair(entry->second, p);
}

// Fetches one file as the launcher would and compares its digest; its kept body for build.json.
std::optional<std::string> checkFile(http::Client& client, const std::string& origin, const platformEntry& p,
                                     const fileEntry& f, Report& report) {
  if (!isBuildFileName(f.Name)) {
    report.problem(
        "updates.json lists the file name \"" + f.Name +
        "\", which launchers refuse (letters, digits, '.', '_' and '-' only, not starting with a dot)");
    return std::nullopt;
  }
  const std::string url = origin + p.Base + f.Name;
  const bool isRecord = f.Name == "build.json";
  CheckSink sink(isRecord);
  const http::GetResult got = client.get(url, sink, updateSiteOptions());
  if (!got.replied) {
    report.problem(f.Name + ": " + failureWords(got, url));
    return std::nullopt;
  }
  if (sink.status != 200) {
    report.problem(f.Name + ": the server answered status " + std::to_string(sink.status) + " for " + url);
    return std::nullopt;
  }
  if (got.code != CURLE_OK) {
    report.problem(f.Name + ": " + failureWords(got, url));
    return std::nullopt;
  }
  const std::string digest = sink.hexDigest();
  if (digest != lowerASCII(f.SHA256)) {
    report.problem(f.Name + ": its SHA-256 is " + digest + " (" + plural(sink.bytes, "byte", "bytes") +
                   "), but updates.json says \"" + f.SHA256 + "\"");
    return std::nullopt;
  }
  report.ok(f.Name + " (" + plural(sink.bytes, "byte", "bytes") + ") matches its SHA-256");
  if (isRecord) return sink.kept;
  return std::nullopt;
}

}  // namespace

bool checkSite(std::string origin, const std::string& app, std::ostream& out) {
  while (origin.ends_with('/')) origin.pop_back();
  Report report{out};
  out << "Checking " << origin << " for " << app << ", as a launcher reads it.\n";
  http::Client client;
  if (const auto found = checkManifest(client, origin, app, report)) {
    const auto& [entry, platform] = *found;
    std::optional<std::string> record;
    bool hasIndex = false, hasRecord = false;
    if (platform.Files.empty()) report.problem("updates.json lists no files for \"" + app + "\"");
    for (const fileEntry& f : platform.Files) {
      hasIndex = hasIndex || f.Name == "index.html";
      hasRecord = hasRecord || f.Name == "build.json";
      if (auto kept = checkFile(client, origin, platform, f, report)) record = std::move(kept);
    }
    if (!hasIndex && !platform.Files.empty())
      report.problem("the build has no index.html: launchers refuse it as incomplete");
    if (!hasRecord)
      report.problem("the build has no build.json: launchers refuse it as not matching the app");
    if (record) {
      const buildInfo b = decodeBuildInfo(*record);
      if (b.App != app) report.problem("build.json names the app \"" + b.App + "\", not \"" + app + "\"");
      if (b.Build != entry.Build)
        report.problem("build.json says build " + std::to_string(b.Build) +
                       ", but updates.json offers build " + std::to_string(entry.Build));
      if (b.App == app && b.Build == entry.Build)
        report.ok("build.json names " + app + " build " + std::to_string(b.Build));
    }
    if (report.problems == 0) {
      out << "No problems: a launcher of " << app << " with an older build would install build "
          << entry.Build << ".\n";
      return true;
    }
  }
  out << plural(static_cast<size_t>(report.problems), "problem", "problems")
      << ": a launcher would not install an update from this site.\n";
  return false;
}

}  // namespace tavin
