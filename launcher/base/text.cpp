/*
 * Helpers that scan text byte by byte and build new strings or shortened views from it. decodeUTF8
 * is the one judge of whether bytes form a valid UTF-8 sequence; validUTF8 and escapeControls step
 * through their input by the length it returns. matchMember compares names through foldName, and
 * trimSpace finishes what trimSpaceLeft begins. No function here keeps state between calls.
 */
#include "base/text.h"

#include <system_error>

namespace tavin {
namespace {

// Folds one member name for the case-insensitive match: ASCII letters to lower case, and the two
// non-ASCII letters whose simple case folding lands on an ASCII letter (U+212A KELVIN SIGN -> k,
// U+017F LATIN SMALL LETTER LONG S -> s). Everything else is kept as it is.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      // The loop's own ++i steps over the last byte of the sequence, so only two of its three
      // bytes are skipped here.
      i += 2;
    } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// The result is a view into the caller's text, not a copy, so it must not outlive that text. Text
// of nothing but white space gives an empty view.
std::string_view trimSpaceLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimSpaceLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  char32_t v, min;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms. The lead byte gives the
  // length n, the first payload bits v, and min, the smallest code point that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end of s gives 0.
  // cp is left untouched whenever 0 is returned.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Example: E0 80 80 has well-formed continuation bytes but decodes to 0, below min 0x800, so it
  // is refused as overlong.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

bool validUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: U+20AC becomes E2 82 AC, its 16 bits split into 4, 6 and 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string escapeControls(std::string_view s, bool keepLineBreaks) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decodeUTF8(s, i, cp);
    // n is tested first because cp holds no value when decoding failed. Only one byte is escaped
    // and skipped, so decoding resumes at the very next byte and valid text after a stray byte
    // survives.
    if (n == 0 || (cp < 0x20 && !(keepLineBreaks && cp == '\n')) || cp == 0x7f) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp == '\\') {
      // Doubled so that a backslash already in the text cannot be mistaken for the start of an
      // escape made here.
      out += "\\\\";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string hostOf(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path, query and fragment go first, so that an '@' or ':' in them is not taken for the end
  // of the user part or the start of a port: "u:p@h:80/x@y" gives "h".
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url[0] == '[') {
    const size_t close = url.find(']');
    // An address in brackets contains colons itself, so it ends at the bracket and not at the
    // first colon. Without a closing bracket, everything after the opening one is returned.
    return std::string(url.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::string errorText(int err) {
  std::string text = std::generic_category().message(err);  // strerror_r: safe on any thread
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = lowerASCII(text[0]);
  }
  return text;
}

// Two passes, so an exact match wins over an earlier name that differs only in case: with names
// "Name" and "name", the key "name" gives 1, and "NAME" gives 0.
int matchMember(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  const std::string folded = foldName(key);
  for (size_t i = 0; i < names.size(); ++i) {
    if (folded == foldName(names[i])) return static_cast<int>(i);
  }
  return -1;
}

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A nullptr does not mean that c may stand unescaped: other control characters, such as 0x01, get
// it too, and the caller has to deal with them. The strings returned are literals, so nobody frees
// them.
const char* backslashEscape(char c, bool json) {
  // clang-format off
  switch (c) {
    case '"':  return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return json ? nullptr : "\\a";
    case '\v': return json ? nullptr : "\\v";
    default:   return nullptr;
  }
  // clang-format on
}

}  // namespace tavin
