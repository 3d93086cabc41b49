// Small text helpers shared by the launcher's units and the vendor tools: ASCII case, HTTP white
// space, UTF-8, the host of a URL, the system's error text, and JSON member-name matching.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tavin {

// ASCII letters to lower case; every other byte (UTF-8 included) stays as it is.
constexpr char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowerASCII(std::string_view s);

// Without leading (trimSpaceLeft) or leading and trailing (trimSpace) space, tab, CR and LF.
std::string_view trimSpaceLeft(std::string_view s);
std::string_view trimSpace(std::string_view s);

// The length of the valid UTF-8 sequence that starts at s[i], with its code point in cp; 0 when
// the bytes there are not one: overlong forms, surrogates and values above U+10FFFF are invalid.
// i must be below s.size().
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);
// Whether all of s is valid UTF-8 by the rule of decodeUTF8.
bool validUTF8(std::string_view s);
// Appends the UTF-8 form of a code point up to U+10FFFF.
void appendUTF8(std::string& out, char32_t cp);
// s as a message may show it on a terminal: control characters (C0, DEL and C1), backslashes and
// bytes that are not UTF-8 become escapes ("\x1b", "\u009b", "\\"); the rest stays as it is.
// With keepLineBreaks, "\n" stays too (a message of several lines).
std::string escapeControls(std::string_view s, bool keepLineBreaks = false);

// Bytes as lower-case hexadecimal, two digits each (digests, random boundaries).
std::string lowerHex(std::span<const unsigned char> bytes);

// The host name of a URL, without scheme, user, port or brackets ("https://[::1]:443/" -> "::1").
std::string hostOf(std::string_view url);

// The system's text for an errno value as it reads inside our messages: "no such file or
// directory". The first letter is lowered unless the text starts with an acronym ("RPC ...").
std::string errorText(int err);

// Which of `names` a JSON member name fills: the index of the name it equals exactly, else of the
// first name it equals without regard to letter case (Unicode simple folding, so the Kelvin sign
// matches "k" and the long s matches "s"), else -1. The rule of build.json and of the manifest.
int matchMember(std::string_view key, std::span<const std::string_view> names);

// The backslash escape of c in quoted text ("\\n" for a newline, "\\\"" for a double quote ...), or
// nullptr when c has none. JSON knows fewer of them than C: no "\\a" and no "\\v".
const char* backslashEscape(char c, bool json);

}  // namespace tavin
