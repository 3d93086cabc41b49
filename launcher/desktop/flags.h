// The command line: three flags, one or two leading dashes, values after "=" or as the next
// argument (the boolean only after "="), parsing stops at the first non-flag or after "--".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

struct Options {
  std::string serveContent;  // -serve-content: folder or pack to serve in content-server mode
  int64_t port = 0;          // -port: content-server mode only
  bool serve = false;        // -serve: no browser window, print the serving line
  // The first argument after the flags (after a lone "--" too), if any: a link to open.
  std::optional<std::string> firstArgument;
};

struct ParseOutcome {
  enum Kind { ok, help, bad } kind = ok;
  // For help: the usage text. For bad: the error line, a newline, then the usage text.
  std::string stderrText;
  int exitStatus() const { return kind == help ? 0 : 2; }
};

// Parses args (without the program name) into opts. program is the name shown in the usage text.
ParseOutcome parseFlags(const std::vector<std::string>& args, std::string_view program, Options& opts);

// "Usage of <program>:" and one entry per flag in name order.
std::string usageText(std::string_view program);

// The value in double quotes, with backslash escapes for quotes, backslashes and anything not
// printable (invalid UTF-8 bytes as \xNN).
std::string quote(std::string_view s);

// Integer text in decimal or with a 0x/0o/0b/0 prefix and an optional sign, into 64 bits.
// Returns "" on success, else the reason: "parse error" or "value out of range".
std::string parseInt64(std::string_view s, int64_t& out);

// 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
bool parseBool(std::string_view s, bool& out);

}  // namespace tavin
