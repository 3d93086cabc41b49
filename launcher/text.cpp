#include "text.h"

#include <string>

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

}  // namespace tavin
