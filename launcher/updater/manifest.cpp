#include "updater/manifest.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>

#include "base/text.h"

namespace tavin {

namespace {

constexpr std::array<std::string_view, 3> kAppMembers = {"version", "build", "platforms"};
constexpr std::array<std::string_view, 2> kPlatformMembers = {"base", "files"};
constexpr std::array<std::string_view, 3> kFileMembers = {"name", "sha256", "size"};

// What the value at the current position must be.
enum class Want { Any, Manifest, App, Platforms, Platform, Files, File, Text, Integer, Size };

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
        f.next = f.field == 2 ? Want::Size : f.field >= 0 ? Want::Text : Want::Any;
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
    // A size is a count of bytes: a negative one is as wrong as a text.
    if (w == Want::Size) {
      if (v < 0) return check(false, ec);
      top<fileEntry>()->Size = v;
    }
    return check(w == Want::Any || w == Want::Integer || w == Want::Size, ec);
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
      case Want::Size:
        top<fileEntry>()->Size.reset();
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

ManifestDecoder::ManifestDecoder() : impl_(std::make_unique<Impl>()) {}
ManifestDecoder::~ManifestDecoder() = default;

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

}  // namespace tavin
