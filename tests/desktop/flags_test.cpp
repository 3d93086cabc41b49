/*
 * Checks the command-line parser by comparing its outcome kind, exit status, error text and filled
 * options with exact expected values. Calls go through one helper that fixes the program name, so
 * the usage text can be compared byte for byte. Help requests, refused command lines and accepted
 * ones are tested in turn, each case with fresh options. The last test covers the quoting whose
 * escapes also show in the messages about refused values.
 */
#include "desktop/flags.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavin {
namespace {

// The first line holds the program name that parse() passes, so the two must change together. Each
// description sits on its own line after four spaces and a tab.
const char* const kUsage =
    "Usage of ./lumero:\n"
    "  -port int\n"
    "    \tport for -serve-content\n"
    "  -serve\n"
    "    \tserve the app for the TAVIN desktop app window (no browser window); quit when the window stops "
    "pinging\n"
    "  -serve-content string\n"
    "    \tmacOS: serve this folder at /content/ and exit when the parent app closes\n";

ParseOutcome parse(const std::vector<std::string>& args, Options& opts) {
  return parseFlags(args, "./lumero", opts);
}

TEST(Flags, HelpPrintsUsageWithStatusZero) {
  // Arguments are read from left to right: in the last case "-serve" is accepted and "-help" ends
  // parsing before the unknown "-x" could be reported.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-serve", "-help", "-x"}}) {
    Options opts;
    const ParseOutcome out = parse(args, opts);
    EXPECT_EQ(out.kind, ParseOutcome::help) << args[0];
    EXPECT_EQ(out.exitStatus(), 0);
    // The usage comes back as error-stream text even when it was asked for and the status is 0.
    EXPECT_EQ(out.stderrText, kUsage);
  }
}

// Numbers are also read from left to right, so 99999999999999999999x is out of range rather than a
// parse error: it overflows before the "x" is reached. A leading 0 means octal, which is why "08"
// fails.
TEST(Flags, BadCommandLinesGiveOneLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    // Without the line break. Messages about a known or unknown flag name it with one dash however
    // it was typed, so "--nope=1" gives "-nope"; a syntax error repeats the argument as it stands.
    std::string line;
  } cases[] = {
      // clang-format off
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-serve-content=a", "-y"}, "flag provided but not defined: -y"},
      {{"---serve"}, "bad flag syntax: ---serve"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--="}, "bad flag syntax: --="},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--serve-content"}, "flag needs an argument: -serve-content"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port=-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-0x8000000000000001"}, "invalid value \"-0x8000000000000001\" for flag -port: value out of range"},
      {{"-port=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-serve=yes"}, "invalid boolean value \"yes\" for -serve: parse error"},
      {{"-serve="}, "invalid boolean value \"\" for -serve: parse error"},
      {{"-serve=tRUE"}, "invalid boolean value \"tRUE\" for -serve: parse error"},
      {{"-port", "a\"b\\c\n"}, "invalid value \"a\\\"b\\\\c\\n\" for flag -port: parse error"},
  };
  // clang-format on
  for (const Case& c : cases) {
    Options opts;
    const ParseOutcome out = parse(c.args, opts);
    EXPECT_EQ(out.kind, ParseOutcome::bad) << c.line;
    EXPECT_EQ(out.exitStatus(), 2);
    EXPECT_EQ(out.stderrText, c.line + "\n" + kUsage);
  }
}

TEST(Flags, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string serveContent;
    // Any 64-bit value is accepted at this stage, negative ones too; nothing here limits it to
    // real port numbers. The prefix picks the base: 0x1F is 31 and 017 is 15.
    int64_t port;
    // A boolean flag takes a value only after "=". In "-serve false" the flag is simply on, and
    // "false" is left over as the first argument.
    bool serve;
    // No value means that nothing followed the flags, which differs from an empty argument:
    // {"-serve", "", "x"} gives "". A "--" ends the flags and is dropped, but a lone "-" is itself
    // the first argument.
    std::optional<std::string> first = std::nullopt;  // the first argument after the flags
  } cases[] = {
      {{}, "", 0, false},
      {{"-port=47000"}, "", 47000, false},
      {{"--port", "12"}, "", 12, false},
      {{"-port=0x1F"}, "", 31, false},
      {{"-port=0X1f"}, "", 31, false},
      {{"-port=0o17"}, "", 15, false},
      {{"-port=017"}, "", 15, false},
      {{"-port=0b101"}, "", 5, false},
      {{"-port", "-0b101"}, "", -5, false},
      {{"-port=+10"}, "", 10, false},
      {{"-port=0"}, "", 0, false},
      {{"-port=-9223372036854775808"}, "", INT64_MIN, false},
      {{"-port=9223372036854775807"}, "", INT64_MAX, false},
      {{"-port=1", "--port=2"}, "", 2, false},  // the last value wins
      {{"-serve"}, "", 0, true},
      {{"--serve=T"}, "", 0, true},
      {{"-serve", "-serve=False"}, "", 0, false},
      {{"-serve=0"}, "", 0, false},
      {{"-serve", "false", "-port=3"}, "", 0, true, "false"},  // "false" is the first non-flag: parsing stops
      {{"-serve-content", "/srv/c", "-port", "9"}, "/srv/c", 9, false},
      {{"-serve-content=a=b"}, "a=b", 0, false},
      {{"-serve-content="}, "", 0, false},
      {{"-serve-content", "-port"}, "-port", 0, false},  // a value may start with "-"
      {{"--", "-x"}, "", 0, false, "-x"},
      {{"-port=4", "--", "-port=5"}, "", 4, false, "-port=5"},
      {{"-serve", "--"}, "", 0, true},
      {{"-", "-x"}, "", 0, false, "-"},
      {{"-serve", "", "x"}, "", 0, true, ""},
      {{"-serve", "lumero:doc/42", "other:x"}, "", 0, true, "lumero:doc/42"},
      {{"app", "-port=5", "-x"}, "", 0, false, "app"},
  };
  for (const Case& c : cases) {
    Options opts;
    const ParseOutcome out = parse(c.args, opts);
    // The first case has no arguments at all, so args[0] can't be read without this check.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(out.kind, ParseOutcome::ok) << what << ": " << out.stderrText;
    EXPECT_EQ(opts.serveContent, c.serveContent) << what;
    EXPECT_EQ(opts.port, c.port) << what;
    EXPECT_EQ(opts.serve, c.serve) << what;
    EXPECT_EQ(opts.firstArgument, c.first) << what;
  }
}

TEST(Flags, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n\a\b\f\v", "\"\\t\\r\\n\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},                  // invalid UTF-8, byte by byte
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable letters stay as they are
      {"\xc2\xa0", "\"\\u00a0\""},                     // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                 // zero-width space
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},         // private use, beyond 16 bits
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                  // overlong form
      {"\xe2\x82", "\"\\xe2\\x82\""},                  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tavin
