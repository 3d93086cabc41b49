/*
 * Turns the argument list into Options, or into the text to show when that fails. parseFlags walks
 * the arguments once, finds each name in flagDefs and converts the value with parseBool or
 * parseInt64; quote makes a refused value printable in the error line. usageText reads the same
 * table. Fields set before a bad argument stay set, and when a flag is repeated the last value
 * wins.
 */
#include "desktop/flags.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/settings.h"
#include "base/text.h"

namespace tavin {
namespace {

enum class FlagKind { text, integer, boolean };

// A row makes a flag known and documented, but parseFlags picks the Options field by kind alone. A
// second flag of the same kind would overwrite the first one's field unless the code there also
// looks at the name.
struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view usage;
};

// In name order, which is also the order of the usage text.
constexpr FlagDef flagDefs[] = {
    {"port", FlagKind::integer, "port for -serve-content"},
    {"serve", FlagKind::boolean,
     "serve the app for the @ desktop app window (no browser window); quit when the window stops "
     "pinging"},
    {"serve-content", FlagKind::text,
     "macOS: serve this folder at /content/ and exit when the parent app closes"},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : flagDefs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Whether a code point beyond ASCII is shown as it is: letters, marks, numbers, punctuation and
// symbols are; controls, separators, format characters, private use and non-characters are not.
bool printableNonASCII(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range hidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},
      {0x70F, 0x70F},   {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The last two code points of every plane are non-characters; the mask catches U+FFFE and
  // U+1FFFF alike.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return std::ranges::none_of(hidden, [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

std::string hexEscape(const char* prefix, unsigned long v, int width) {
  // The longest result is "\U" and eight digits, 10 characters and the NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
  return buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = decodeUTF8(s, i, cp);
    // A length of 0 marks a byte that does not decode. Only that byte is escaped, and decoding
    // resumes at the next one, so valid text after it survives.
    if (len == 0) {
      out += hexEscape("\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (len > 1) {
      if (printableNonASCII(cp)) {
        out.append(s.substr(i, len));
      } else if (cp < 0x10000) {
        out += hexEscape("\\u", cp, 4);
      } else {
        out += hexEscape("\\U", cp, 8);
      }
      i += len;
      continue;
    }
    const char c = s[i++];
    if (const char* escape = backslashEscape(c, false)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      out += hexEscape("\\x", static_cast<unsigned char>(c), 2);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// out is written only on success.
std::string parseInt64(std::string_view s, int64_t& out) {
  static const std::string syntax = "parse error", range = "value out of range";
  if (s.empty()) return syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone falls to the octal branch and fails
    // on the "x", "010" is 8, and "0" leaves no digits to read and gives 0.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Each digit is checked for syntax, then the 64-bit unsigned range; the sign's range comes last.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    // This is n * base + d > max, rearranged so that it cannot wrap. In base 10, n =
    // 1844674407370955161 may still take a 5 but not a 6.
    if (n > (max - d) / base) return range;
    n = n * base + d;
  }
  if (n > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return range;
  // Negating while unsigned handles the lowest value: for n = 2^63, 0 - n is 2^63 again, which
  // converts to the minimum of int64_t.
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return "";
}

bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : flagDefs) {
    text += "  -" + std::string(f.name);
    if (f.kind == FlagKind::integer) text += " int";
    if (f.kind == FlagKind::text) text += " string";
    std::string usage(f.usage);  // "@" stands for the maker's name
    if (const size_t at = usage.find('@'); at != std::string::npos) usage.replace(at, 1, settings::maker);
    text += "\n    \t" + usage + "\n";
  }
  return text;
}

ParseOutcome parseFlags(const std::vector<std::string>& args, std::string_view program, Options& opts) {
  auto bad = [&](const std::string& line) {
    return ParseOutcome{ParseOutcome::bad, line + "\n" + usageText(program)};
  };
  auto rest = [&](size_t first) {
    // After a trailing "--", first equals args.size() and firstArgument stays unset.
    if (first < args.size()) opts.firstArgument = args[first];
    return ParseOutcome{};
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as non-flags too.
    if (arg.size() < 2 || arg[0] != '-') return rest(i);  // the first non-flag ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return rest(i + 1);  // "--"
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Split at the first "=", so "-serve-content=a=b" has the value "a=b". "-port=" has an empty
    // value, which is refused, and does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* flag = findFlag(name);
    if (flag == nullptr) {
      // Asked only after the table, so help needs no row there.
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::help, usageText(program)};
      return bad("flag provided but not defined: -" + std::string(name));
    }
    const std::string nameText(name);
    if (flag->kind == FlagKind::boolean) {
      // A bare flag means true and never takes the next argument: in "-serve false", "false" is
      // the first non-flag and ends parsing.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return bad("invalid boolean value " + quote(value) + " for -" + nameText + ": parse error");
      }
      opts.serve = v;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return bad("flag needs an argument: -" + nameText);
      // The next argument is taken even when it starts with a dash: "-port -serve" fails on the
      // value "-serve".
      value = args[i++];
    }
    if (flag->kind == FlagKind::text) {
      opts.serveContent = std::string(value);
      continue;
    }
    int64_t n = 0;
    if (std::string reason = parseInt64(value, n); !reason.empty()) {
      return bad("invalid value " + quote(value) + " for flag -" + nameText + ": " + reason);
    }
    opts.port = n;
  }
  return {};
}

}  // namespace tavin
