/*
 * Maps file extensions to Content-Type values, from built-in entries, the system's MIME files and
 * types added at run time. Every entry goes through store, which checks the type, may add a
 * charset, and files it under both the extension as spelled and its lower-case form; lookup tries
 * them in that order. The free functions share one process-wide table that loads the system files
 * on first use, before it answers or accepts anything. Types added through them therefore replace
 * what those files said.
 */
#include "delivery/media_types.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "base/paths.h"
#include "base/text.h"

namespace tavin {

const std::vector<std::string> systemGlobFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
const std::vector<std::string> systemMimeTypesFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

namespace {

// Lines longer than this end the reading of a system file; what was read before is kept.
constexpr size_t maxLineLength = 65535;

// Blanks, control characters, DEL and non-ASCII bytes all end a token, as do the listed
// separators. The cast keeps bytes above 0x7f from comparing as negative.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Advances s past the token. An empty result means s did not start with a token character, and s
// is then unchanged.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string: returns its unescaped content, or nullopt when it is not closed.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  // Starts at 1 because the caller has already seen the opening quote at s[0]. s moves past the
  // closing quote only on success.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Skipping the backslash lets the next character in literally, so an escaped quote does not
    // end the string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;                           // "type/subtype", lower case
  std::map<std::string, std::string> params;  // names lower case, in ascending order
};

// type "/" subtype *( ";" name "=" ( token / quoted-string ) ), blanks allowed around the ";".
std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  v = trimSpace(v);
  std::string_view rest = v;
  std::string_view major = takeToken(rest);
  if (major.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  std::string_view minor = takeToken(rest);
  if (minor.empty()) return std::nullopt;
  mt.type = lowerASCII(major) + "/" + lowerASCII(minor);
  // Each round takes one parameter, and anything but ";" between parameters rejects the whole
  // value. Blanks around "=" are refused too: in "a/b; c = d" the name is followed by a blank, not
  // "=".
  for (rest = trimSpaceLeft(rest); !rest.empty(); rest = trimSpaceLeft(rest)) {
    if (rest.front() != ';') return std::nullopt;
    rest = trimSpaceLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string name = lowerASCII(takeToken(rest));
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = takeQuoted(rest);
      if (!quoted) return std::nullopt;
      value = *quoted;
    } else {
      value = std::string(takeToken(rest));
      if (value.empty()) return std::nullopt;
    }
    if (!mt.params.emplace(name, value).second) return std::nullopt;  // duplicate parameter
  }
  return mt;
}

std::string formatMediaType(const MediaType& mt) {
  std::string out = mt.type;
  for (const auto& [name, value] : mt.params) {
    out += "; " + name + "=";
    // An empty value has to be quoted, since parseMediaType rejects an empty unquoted one.
    bool token = !value.empty() && std::all_of(value.begin(), value.end(), isTokenChar);
    if (token) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Keeps empty fields, so "a::b" gives three parts and an empty string gives one. The parts are
// views into s and live no longer than its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Runs of blanks count as one separator, so no word returned is ever empty; loadMimeTypesFile
// relies on that when it calls front().
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Calls onLine for every line of the file (line feed and a final carriage return removed).
// Returns false when the file cannot be opened.
template <typename F>
bool forEachLine(const std::string& path, F onLine) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > maxLineLength) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The view points into a buffer that the next line overwrites, so onLine must copy whatever it
    // keeps.
    onLine(std::string_view(line));
  }
  return true;
}

// The C library's Unicode case tables, independent of the process locale.
locale_t unicodeLocale() {
  // Created once and kept for the life of the process. It is null if the C library lacks this
  // locale, which lowerExtension handles by lowering only A to Z.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

const std::pair<const char*, const char*> builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Registered over the process-wide table, so these replace whatever the system files gave for the
// same extensions.
const std::pair<const char*, const char*> launcherTypes[] = {
    {".woff", "font/woff"},         {".woff2", "font/woff2"},      {".cube", "text/plain; charset=utf-8"},
    {".hdr", "image/vnd.radiance"}, {".glb", "model/gltf-binary"}, {".json", "application/json"},
};

}  // namespace

std::string lowerExtension(std::string_view ext) {
  bool ascii =
      std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return lowerASCII(ext);
  std::string out;
  out.reserve(ext.size());
  locale_t loc = unicodeLocale();
  for (size_t i = 0; i < ext.size();) {
    char32_t cp;
    const size_t n = decodeUTF8(ext, i, cp);
    if (n == 0) {  // an invalid byte stays as it is
      out += ext[i++];
      continue;
    }
    i += n;
    char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    if (!loc && lower >= 'A' && lower <= 'Z') lower += 'a' - 'A';
    appendUTF8(out, lower);
  }
  return out;
}

// The result keeps its dot: "a/b.tar.gz" gives ".gz". A dot in a directory name does not count,
// because only the last path element is searched.
std::string_view extensionOfName(std::string_view name) {
  const std::string_view last = baseName(name);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

MediaTable::MediaTable() {
  for (const auto& [ext, type] : builtinTypes) store(ext, type);
}

// Overwrites any earlier entry for the extension; a caller that wants the first one to win must
// check beforehand. An invalid type leaves both maps untouched.
bool MediaTable::store(std::string_view ext, std::string_view type) {
  auto parsed = parseMediaType(type);
  if (!parsed) return false;
  std::string value(type);
  // Only a type spelled with a lower-case "text/" prefix gets the default charset.
  auto charset = parsed->params.find("charset");
  // "text/css" is stored as "text/css; charset=utf-8". A type that already names a charset keeps
  // its original spelling, because value is rebuilt only in this branch.
  if (type.starts_with("text/") && (charset == parsed->params.end() || charset->second.empty())) {
    parsed->params["charset"] = "utf-8";
    value = formatMediaType(*parsed);
  }
  exact_[std::string(ext)] = value;
  // Spellings that differ only in case share this slot and the last one stored holds it, while
  // exact_ keeps them apart.
  lower_[lowerExtension(ext)] = value;
  return true;
}

bool MediaTable::add(std::string_view ext, std::string_view type, std::string& error) {
  if (!ext.starts_with(".")) {
    error = "mime: extension \"" + std::string(ext) + "\" missing leading dot";
    return false;
  }
  if (!store(ext, type)) {
    error = "mime: invalid media type \"" + std::string(type) + "\"";
    return false;
  }
  return true;
}

// ".PNG" misses exact_ when only ".png" was stored, then matches through lower_. An empty string
// means the type is unknown.
std::string MediaTable::lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(lowerExtension(ext)); it != lower_.end()) return it->second;
  return {};
}

bool MediaTable::loadGlobFile(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    auto fields = split(line, ':');
    // A line such as "50:image/png:*.png" splits into three fields, of which the second is the
    // type and the third the pattern.
    if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '#') return;
    std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    std::string_view ext = glob.substr(1);
    // Only plain suffix patterns can become table keys, so one with a further wildcard is dropped.
    if (ext.find_first_of("?*[") != std::string_view::npos) return;
    // The built-in types are already in exact_ at this point, so a glob file cannot replace them
    // either.
    if (exact_.contains(std::string(ext))) return;  // the first type named for an extension wins
    store(ext, fields[1]);
  });
}

// Each line is a type followed by extensions without dots: "image/jpeg jpeg jpg" stores ".jpeg"
// and ".jpg". Unlike the glob files, a later line replaces an earlier or built-in entry.
bool MediaTable::loadMimeTypesFile(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    auto w = words(line);
    if (w.size() < 2 || w[0].front() == '#') return;
    // A word starting with "#" begins a comment that runs to the end of the line.
    for (size_t i = 1; i < w.size() && w[i].front() != '#'; ++i) store("." + std::string(w[i]), w[0]);
  });
}

void MediaTable::loadSystemFiles(const std::vector<std::string>& globFiles,
                                 const std::vector<std::string>& mimeTypesFiles) {
  // The first glob file that opens ends the loading, even if it yielded no entries. The mime.types
  // files are a fallback, and all of them are read, with later ones overriding earlier ones.
  for (const auto& path : globFiles)
    if (loadGlobFile(path)) return;
  for (const auto& path : mimeTypesFiles) loadMimeTypesFile(path);
}

namespace {

// The process-wide table, built on first use by exactly one thread.
MediaTable& processTable() {
  static std::once_flag once;
  static std::optional<MediaTable> table;
  std::call_once(once, [] {
    // The table is constructed inside call_once, so the built-in entries and the system files are
    // in place before another caller gets past this point.
    table.emplace();
    table->loadSystemFiles(systemGlobFiles, systemMimeTypesFiles);
  });
  return *table;
}

}  // namespace

std::string typeByExtension(std::string_view ext) {
  return processTable().lookup(ext);
}

bool addExtensionType(std::string_view ext, std::string_view type, std::string& error) {
  return processTable().add(ext, type, error);
}

void registerLauncherTypes() {
  for (const auto& [ext, type] : launcherTypes) {
    std::string error;
    addExtensionType(ext, type, error);  // fixed, well-formed entries: cannot fail
  }
}

}  // namespace tavin
