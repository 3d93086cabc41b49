/*
 * Decodes a manifest while its bytes arrive, filling an updateManifest directly instead of
 * building a JSON tree first. ManifestDecoder passes chunks to a Boost.JSON parser whose handler
 * keeps a stack of open containers. Each key sets what kind of value must follow and where it
 * goes; the value's callback then checks the kind and stores through that pointer. Chunks must be
 * fed in order, and finish, called once after them, tells whether the whole text was good and
 * hands over the result.
 */
#include "updater/manifest.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>

#include "base/text.h"

namespace tavin {

namespace {

// Member names by the kind of object. The members after the first three of an app, a channel and a
// staged build are newer than the format: launchers that predate them skip them.
constexpr std::array<std::string_view, 10> kAppMembers = {
    "version",         "build",  "platforms", "notes",  "minimumBuild",
    "minimumLauncher", "staged", "channels",  "issued", "expires"};
// Order is meaningful in these tables: release() binds indices 0 to 5 alike for an app, a channel
// and a staged build, so those six must stay aligned. Index 6 is "staged" in the first two and
// "share" in the last.
constexpr std::array<std::string_view, 7> kChannelMembers = {
    "version", "build", "platforms", "notes", "minimumBuild", "minimumLauncher", "staged"};
constexpr std::array<std::string_view, 7> kStagedMembers = {
    "version", "build", "platforms", "notes", "minimumBuild", "minimumLauncher", "share"};
constexpr std::array<std::string_view, 2> kPlatformMembers = {"base", "files"};
constexpr std::array<std::string_view, 3> kFileMembers = {"name", "sha256", "size"};

// What the value at the current position must be.
enum class Want {
  // Accepts a value of any type and stores nothing. Containers met here are entered as Any too, so
  // everything below them is skipped.
  Any,
  Manifest,
  App,
  Platforms,
  Platform,
  Files,
  File,
  Text,
  Integer,
  Size,
  Share,
  Staged,
  Channels,
  Channel
};

// Where the members shared by an app, a channel and a staged build go.
struct ReleaseFields {
  std::string* version;
  int64_t* build;
  std::map<std::string, platformEntry>* platforms;
  std::string* notes;
  int64_t* minimumBuild;
  std::string* minimumLauncher;
};
// Works on any type with these six members. The pointers lead into `r`, which must stay in place
// until the value of the bound member has been stored.
template <class T>
ReleaseFields fieldsOf(T& r) {
  return {&r.Version, &r.Build, &r.Platforms, &r.Notes, &r.MinimumBuild, &r.MinimumLauncher};
}

// SAX handler: a stack of the containers entered, each knowing what its values must be and where
// they go. Any value of the wrong type stops the parse; members that name no field are skipped
// whatever they hold.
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
  // Picks the target for the object that opens here. Where a list, text or number is due, the
  // default case refuses it.
  bool objectBegin() {
    const Want w = want();
    switch (w) {
      case Want::Any:
        return push(Want::Any, nullptr);
      case Want::Manifest:
        return push(w, &manifest);
      case Want::App:
        // Assigning a fresh entry makes a repeated name replace the earlier one instead of merging
        // with it.
        return push(w, &((*top<updateManifest>())[key_] = appEntry{}));
      case Want::Platforms: {
        auto* platforms = slot<std::map<std::string, platformEntry>>();
        // A second "platforms" member starts from nothing, so the later one wins whole.
        platforms->clear();
        return push(w, platforms);
      }
      case Want::Platform:
        return push(w, &((*top<std::map<std::string, platformEntry>>())[key_] = platformEntry{}));
      case Want::File:
        // The pointer into the vector holds while this file is open: the next emplace_back, which
        // may move the elements, comes only after this frame is popped.
        return push(w, &top<std::vector<fileEntry>>()->emplace_back());
      case Want::Staged:
        return push(w, &slot<std::optional<releaseEntry>>()->emplace());
      case Want::Channels: {
        auto* channels = slot<std::map<std::string, channelEntry>>();
        channels->clear();
        return push(w, channels);
      }
      case Want::Channel:
        return push(w, &((*top<std::map<std::string, channelEntry>>())[key_] = channelEntry{}));
      default:
        return false;
    }
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return pop(); }

  bool on_array_begin(boost::json::error_code& ec) { return check(arrayBegin(), ec); }
  // "files" is the one list the format knows; other arrays pass only inside skipped values.
  bool arrayBegin() {
    const Want w = want();
    if (w == Want::Any) return push(Want::Any, nullptr);
    if (w != Want::Files) return false;
    auto* files = slot<std::vector<fileEntry>>();
    files->clear();
    return push(w, files);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return pop(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    // A key occurs only inside an object, and each object accepted has pushed a frame, so the
    // stack is not empty. Resetting to Any first means an unknown member is skipped rather than
    // stored in the previous member's place.
    Frame& f = stack_.back();
    f.next = Want::Any;
    f.slot = nullptr;
    switch (f.kind) {
      case Want::Manifest:
        f.next = Want::App;
        break;
      case Want::Platforms:
        f.next = Want::Platform;
        break;
      case Want::Channels:
        f.next = Want::Channel;
        break;
      case Want::App: {
        auto* app = top<appEntry>();
        const int m = matchMember(part_, kAppMembers);
        // release() takes indices 0 to 5, and the rest are the app's own: "issued" is index 8 and
        // becomes a Text bound to app->Issued. An unmatched name gives -1, binds nothing and stays
        // Any.
        if (!release(f, m, fieldsOf(*app))) {
          if (m == 6) bind(f, Want::Staged, &app->Staged);
          if (m == 7) bind(f, Want::Channels, &app->Channels);
          if (m == 8) bind(f, Want::Text, &app->Issued);
          if (m == 9) bind(f, Want::Text, &app->Expires);
        }
        break;
      }
      case Want::Channel: {
        auto* channel = top<channelEntry>();
        const int m = matchMember(part_, kChannelMembers);
        // The six shared members live in the channel's Release, while Staged belongs to the
        // channel entry itself.
        if (!release(f, m, fieldsOf(channel->Release)) && m == 6) bind(f, Want::Staged, &channel->Staged);
        break;
      }
      case Want::Staged: {
        auto* staged = top<releaseEntry>();
        const int m = matchMember(part_, kStagedMembers);
        if (!release(f, m, fieldsOf(*staged)) && m == 6) bind(f, Want::Share, &staged->Share);
        break;
      }
      case Want::Platform: {
        auto* platform = top<platformEntry>();
        const int m = matchMember(part_, kPlatformMembers);
        if (m == 0) bind(f, Want::Text, &platform->Base);
        if (m == 1) bind(f, Want::Files, &platform->Files);
        break;
      }
      case Want::File: {
        auto* file = top<fileEntry>();
        const int m = matchMember(part_, kFileMembers);
        if (m == 0) bind(f, Want::Text, &file->Name);
        if (m == 1) bind(f, Want::Text, &file->SHA256);
        if (m == 2) bind(f, Want::Size, &file->Size);
        break;
      }
      default:
        break;
    }
    // Kept for Manifest, Platforms and Channels, where the key names a map entry. It is used as
    // soon as the value begins, before a nested key can overwrite it.
    key_ = std::move(part_);
    part_.clear();
    return true;
  }

  // Parts of a string in a wrong place are dropped here without an error; on_string refuses it
  // when the string ends.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (want() == Want::Text) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    const Want w = want();
    if (w == Want::Any) return true;
    if (w != Want::Text) return check(false, ec);
    // This is the last piece, or the whole string when it came in one; earlier pieces are already
    // in part_.
    part_.append(s.data(), s.size());
    *slot<std::string>() = std::move(part_);
    part_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t v, boost::json::string_view, boost::json::error_code& ec) {
    const Want w = want();
    if (w == Want::Integer) *slot<int64_t>() = v;
    // A size is a count of bytes: a negative one is as wrong as a text. A share out of range is
    // read as it is and refused with its own words by the release rules.
    if (w == Want::Size) {
      if (v < 0) return check(false, ec);
      *slot<std::optional<int64_t>>() = v;
    }
    if (w == Want::Share) *slot<std::optional<int64_t>>() = v;
    // Here a number due as a text or a container stops the parse. A negative "build" passes and is
    // stored as read.
    return check(w == Want::Any || w == Want::Integer || w == Want::Size || w == Want::Share, ec);
  }
  // Boost.JSON calls this only for integers above the signed 64-bit range: 9223372036854775807
  // still goes to on_int64, 9223372036854775808 comes here and is refused for "build".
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
        slot<std::map<std::string, platformEntry>>()->clear();
        break;
      case Want::Platform:
        (*top<std::map<std::string, platformEntry>>())[key_] = platformEntry{};
        break;
      case Want::Files:
        slot<std::vector<fileEntry>>()->clear();
        break;
      case Want::File:
        // A null in the list still adds an empty entry, so it counts as a file instead of
        // vanishing.
        top<std::vector<fileEntry>>()->emplace_back();
        break;
      case Want::Text:
        slot<std::string>()->clear();
        break;
      case Want::Integer:
        *slot<int64_t>() = 0;
        break;
      case Want::Size:
      case Want::Share:
        slot<std::optional<int64_t>>()->reset();
        break;
      case Want::Staged:
        slot<std::optional<releaseEntry>>()->reset();
        break;
      case Want::Channels:
        slot<std::map<std::string, channelEntry>>()->clear();
        break;
      case Want::Channel:
        (*top<std::map<std::string, channelEntry>>())[key_] = channelEntry{};
        break;
      case Want::Any:
        break;
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // `kind` also fixes the type behind `target`, as `next` does for `slot`. The casts in top() and
  // slot() are unchecked, so each push and bind must pair the kind with a pointer of the matching
  // type.
  struct Frame {
    Want kind;
    void* target;
    Want next = Want::Any;  // for the value of the member just named
    void* slot = nullptr;   // where that value goes
  };

  // A handler that stops the parse must say why, or the parser takes it for success.
  static bool check(bool ok, boost::json::error_code& ec) {
    if (!ok) ec = boost::json::error::syntax;
    return ok;
  }
  bool anyOnly(boost::json::error_code& ec) const { return check(want() == Want::Any, ec); }

  static void bind(Frame& f, Want next, void* field) {
    f.next = next;
    f.slot = field;
  }
  // The six members an app, a channel and a staged build share, by their place in each table.
  static bool release(Frame& f, int member, const ReleaseFields& r) {
    switch (member) {
      case 0:
        bind(f, Want::Text, r.version);
        return true;
      case 1:
        bind(f, Want::Integer, r.build);
        return true;
      case 2:
        bind(f, Want::Platforms, r.platforms);
        return true;
      case 3:
        bind(f, Want::Text, r.notes);
        return true;
      case 4:
        bind(f, Want::Integer, r.minimumBuild);
        return true;
      case 5:
        bind(f, Want::Text, r.minimumLauncher);
        return true;
      default:
        return false;
    }
  }

  // An empty stack means the top-level value is due. List elements have no key, so Files answers
  // File itself; elsewhere the last key decides. For an app's unknown member {"build": "x"}, the
  // Any frame wins and the text is skipped instead of refused.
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
  template <class T>
  T* slot() const {
    return static_cast<T*>(stack_.back().slot);
  }
  bool push(Want kind, void* target) {
    stack_.push_back({kind, target});
    return true;
  }
  // The parent's `next` and `slot` still describe the value just closed; its next key resets them.
  bool pop() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  // Shared by keys and string values, so each must leave it empty for the other.
  std::string part_;
};

boost::json::parse_options manifestOptions() {
  boost::json::parse_options opts;
  // Skipped members are still parsed, so their nesting counts against the limit; a low one would
  // let a deep unknown member fail the whole manifest.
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

// False means that further chunks are of no use, either after an error or because the value is
// complete. Only finish tells the two apart.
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
    // An empty write with `more` false tells the parser that the input has ended, so a text cut
    // off midway becomes an error here.
    impl_->parser.write_some(false, &none, 0, ec);
    if (ec) impl_->failed = true;
  }
  if (impl_->failed || !impl_->parser.done()) return std::nullopt;
  // The manifest is moved out of the handler, so a second call would not return it again. After a
  // failure the fields read so far are never handed out.
  return std::move(impl_->parser.handler().manifest);
}

std::optional<updateManifest> decodeManifest(std::string_view text) {
  ManifestDecoder d;
  // The result can be ignored, since a failure is remembered and finish reports it.
  d.feed(text);
  return d.finish();
}

}  // namespace tavin
