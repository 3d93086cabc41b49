/*
 * Turns a request target into path, query and host, and checks, encodes and normalises paths.
 * parseTarget picks the target's form, cuts the query off before anything is decoded, then hands
 * the path to setPath and an authority to parseAuthorityHost; both decode through unescape.
 * Nothing is kept between calls. The parsing functions report malformed text by returning false,
 * and their output may then be partly filled.
 */
#include "http/url.h"

#include <algorithm>
#include <vector>

namespace tavin::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Explicit ASCII ranges keep the answer independent of the locale and false for bytes from 0x80
// up.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes a path keeps unescaped when it is encoded anew.
bool keptInPath(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Bytes a host may hold inside an authority (before percent-decoding).
bool allowedInHost(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::ranges::all_of(p.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks and decodes the host of an authority; escapes are allowed only for non-ASCII bytes and "%".
bool parseAuthorityHost(std::string_view authority, std::string& host) {
  // Drops any user information, up to the last "@".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    // In a bracketed IPv6 host the colons inside are not port separators, so only the text after
    // "]" is checked as a port.
    auto close = authority.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(authority.substr(close + 1))) return false;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(authority.substr(colon))) return false;
  }
  for (size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    if (c == '%') {
      if (authority.size() - i < 3) return false;
      int hi = hexValue(authority[i + 1]), lo = hexValue(authority[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // A high digit below 8 means an ASCII byte: "%41" is refused and "%25" passes, while "%C3"
      // has high digit 12 and is accepted.
      if (hi < 8 && !(hi == 2 && lo == 5)) return false;
      i += 2;
    } else if (!allowedInHost(c)) {
      return false;
    }
  }
  // The host keeps its port and brackets: "u@[::1]:80" gives "[::1]:80".
  return unescape(authority, host);
}

// The scheme of an absolute URI: a letter, then letters, digits, "+", "-" or "."; then ":".
size_t schemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (i > 0 && c == ':') return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

bool setPath(std::string_view raw, Target& out) {
  if (!unescape(raw, out.path)) return false;
  // rawPath keeps what decoding loses: "/a%2Fb" has path "/a/b" but rawPath "/a%2Fb". For "/a b"
  // the path is still set and rawPath is empty, because a bare space is not validly encoded.
  out.rawPath = validEncodedPath(raw) ? std::string(raw) : std::string();
  return true;
}

// Splits at the first "?", so later ones stay in the query; "/a?" sets hasQuery with an empty
// rawQuery. The caller's view is shortened to what precedes the "?".
void splitQuery(std::string_view& rest, Target& out) {
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
}

}  // namespace

// Decodes each escape once and leaves "+" as it is. `out` is cleared first, so `in` must not view
// it; on failure it holds the part decoded so far.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs three characters, so a trailing "%4" fails here before the digits are read.
    if (in.size() - i < 3) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Expects decoded text: "%" is itself escaped, so passing "%20" gives "%2520".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (keptInPath(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that a byte such as 0xE9 indexes the digits with 14 and 9 instead of a
      // negative number.
      auto b = static_cast<unsigned char>(c);
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// Accepts some characters that escapePath would escape, such as "!" and "[", since a sender may
// leave them bare. "%" passes the loop, and the final unescape checks that two hex digits follow
// it.
bool validEncodedPath(std::string_view raw) {
  for (char c : raw) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (!keptInPath(c)) return false;
    }
  }
  std::string decoded;
  return unescape(raw, decoded);
}

// Resolves "." and ".." and merges repeated slashes, without decoding: "/a/./b//../c/" becomes
// "/a/c/". An escaped "%2e%2e" is an ordinary element here.
std::string canonicalPath(std::string_view escaped) {
  if (escaped.empty()) return "/";
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= escaped.size()) {
    size_t j = escaped.find('/', i);
    if (j == std::string_view::npos) j = escaped.size();
    std::string_view e = escaped.substr(i, j - i);
    if (e == "..") {
      // ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  // Only a literal final slash is kept: "/a/b/" stays as it is, but "/a/b/.." becomes "/a".
  if (escaped.back() == '/') out += '/';
  return out;
}

namespace {

bool hostHeaderChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '[':
    case ']':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Checks characters only, not the port or the escapes; an empty host passes, and non-ASCII bytes
// do not.
bool validHostHeader(std::string_view host) {
  return std::ranges::all_of(host, hostHeaderChar);
}

bool parseTarget(std::string_view method, std::string_view target, Target& out) {
  out = Target{};
  if (target.empty()) return false;
  if (target == "*") {
    out.path.assign(1, '*');
    return true;
  }
  // Tested before the other forms, so "//h/x" is a path and not an authority.
  if (target[0] == '/') {
    splitQuery(target, out);
    return setPath(target, out);
  }
  // Must come before the scheme test, which would read "localhost:443" as scheme "localhost" and
  // leave the host empty.
  if (method == "CONNECT") {
    // Authority form: host and port only.
    return target.find('/') == std::string_view::npos && parseAuthorityHost(target, out.host);
  }
  size_t colon = schemeEnd(target);
  if (colon == std::string_view::npos) return false;
  std::string_view rest = target.substr(colon + 1);
  splitQuery(rest, out);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parseAuthorityHost(authority, out.host)) return false;
  } else if (rest.empty() || rest[0] != '/') {
    // An opaque URI ("http:x") names no path.
    return true;
  }
  return setPath(rest, out);
}

}  // namespace tavin::http
