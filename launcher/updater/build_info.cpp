#include "updater/build_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>

#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "pack/pack.h"
#include "updater/data_folder.h"

namespace tavin {
namespace {

constexpr std::array<std::string_view, 3> kBuildMembers = {"app", "version", "build"};
enum Field { kApp = 0, kVersion = 1, kBuild = 2 };

// SAX handler: follows the depth so that only members of the top-level object count, and
// collects keys and strings that arrive in parts.
class BuildHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  buildInfo record;
  bool topIsObject = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return begin(); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0) {
      topIsObject = true;
      ++depth_;
      return true;
    }
    return begin();
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (memberValue()) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!memberValue()) return true;
    part_.append(s.data(), s.size());
    if (field_ == kApp) record.App = std::move(part_);
    if (field_ == kVersion) record.Version = std::move(part_);
    if (field_ == kBuild) record.Build = 0;
    part_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ != 1) return true;
    part_.append(s.data(), s.size());
    field_ = matchMember(part_, kBuildMembers);
    part_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t v, boost::json::string_view, boost::json::error_code&) {
    if (!memberValue()) return true;
    if (field_ == kBuild) {
      record.Build = v;
    } else {
      emptyField();
    }
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::json::error_code&) { return scalar(); }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return scalar(); }
  bool on_bool(bool, boost::json::error_code&) { return scalar(); }
  bool on_null(boost::json::error_code&) { return scalar(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // A value directly inside the top-level object, for a member that names a field.
  bool memberValue() const { return depth_ == 1 && field_ >= 0; }

  void emptyField() {
    if (field_ == kApp) record.App.clear();
    if (field_ == kVersion) record.Version.clear();
    if (field_ == kBuild) record.Build = 0;
  }
  // A value of the wrong type (or null): only its field becomes empty.
  bool scalar() {
    if (memberValue()) emptyField();
    return true;
  }
  bool begin() {
    if (memberValue()) emptyField();
    ++depth_;
    return true;
  }
  bool end() {
    --depth_;
    if (depth_ == 1) field_ = -1;  // the nested value is over; the next member names its own field
    return true;
  }

  int depth_ = 0;
  int field_ = -1;
  std::string part_;
};

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The whole file, or nothing when it cannot be opened or read or is not a regular file. Opened
// without blocking, so a FIFO or a device in its place cannot hold the caller. A file larger than
// kMaxBuildFile gives "" (the empty record).
std::optional<std::string> readBuildFile(const std::string& path) {
  struct stat st;
  const int fd = openRegularFile(path, &st);
  if (fd < 0) return std::nullopt;
  std::string data;
  if (st.st_size <= kMaxBuildFile) {
    char buf[16384];
    // One byte beyond the limit tells a file that grew past it since its status was read.
    while (static_cast<int64_t>(data.size()) <= kMaxBuildFile) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (static_cast<int64_t>(data.size()) > kMaxBuildFile) data.clear();
  }
  ::close(fd);
  return data;
}

buildInfo packDefault() {
  return buildInfo{std::string(settings::appID), "", 0};
}

}  // namespace

buildInfo decodeBuildInfo(std::string_view jsonText, std::string* notJSON) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;  // deep but valid members elsewhere in the file must not void the record
  boost::json::basic_parser<BuildHandler> parser(opts);
  boost::json::error_code ec;
  const size_t used = parser.write_some(false, jsonText.data(), jsonText.size(), ec);
  if (!ec && !parser.done()) ec = boost::json::error::incomplete;
  for (size_t i = used; !ec && i < jsonText.size(); ++i) {
    // anything after the value makes the text invalid
    if (!jsonSpace(jsonText[i])) ec = boost::json::error::extra_data;
  }
  if (ec) {
    if (notJSON) *notJSON = ec.message();
    return {};
  }
  if (!parser.handler().topIsObject) return {};
  return parser.handler().record;
}

buildInfo readBuildInfo(const std::string& path) {
  const auto text = readBuildFile(path);
  return text ? decodeBuildInfo(*text) : buildInfo{};
}

buildInfo bundledBuild() {
  if (appPack == nullptr) return packDefault();
  const auto src = appPack->Open("web/build.json");
  if (!src) return packDefault();
  if (src->seek(0, SEEK_END) > kMaxBuildFile || src->seek(0, SEEK_SET) != 0) return {};
  std::string data;
  if (const auto mem = src->memory()) {
    data.assign(mem->data(), mem->size());
  } else {
    char buf[16384];
    for (int64_t n; (n = src->read(buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  }
  return decodeBuildInfo(data);
}

std::optional<std::string> updatedWeb() {
  if (dataDir.empty()) return std::nullopt;  // no data directory, no installed build
  const std::string dir = dataFolder::path(dataFolder::kWeb);
  const auto text = readBuildFile(joinPath(dir, "build.json"));
  if (!text) return std::nullopt;
  const buildInfo installed = decodeBuildInfo(*text);
  if (installed.Build <= bundledBuild().Build) return std::nullopt;
  struct stat st;
  if (::stat(joinPath(dir, "index.html").c_str(), &st) != 0) return std::nullopt;
  return dir;
}

webInForce buildInForce() {
  buildInfo bundled = bundledBuild();
  if (dataDir.empty()) return {std::nullopt, std::move(bundled)};
  std::string dir = dataFolder::path(dataFolder::kWeb);
  const auto text = readBuildFile(joinPath(dir, "build.json"));
  if (!text) return {std::nullopt, std::move(bundled)};
  buildInfo installed = decodeBuildInfo(*text);
  struct stat st;
  if (installed.Build <= bundled.Build || ::stat(joinPath(dir, "index.html").c_str(), &st) != 0)
    return {std::nullopt, std::move(bundled)};
  return {std::move(dir), std::move(installed)};
}

buildInfo activeBuild() {
  if (const auto dir = updatedWeb()) return readBuildInfo(joinPath(*dir, "build.json"));
  return bundledBuild();
}

}  // namespace tavin
