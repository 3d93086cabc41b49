/*
 * Checks the decisions made at startup: where data and the browser profile live, which browser
 * runs with which arguments, what a link opens, who holds a port and when to quit. Most of the
 * functions take their surroundings as parameters, such as environment values, a search path or
 * the text of a kernel socket table, so a case is just a row of strings. A few tests use the real
 * environment, working directory or file system instead. Those change state shared by the whole
 * process, so tests here can't run side by side in threads.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop/account_port.h"
#include "desktop/platform_other.h"
#include "files.h"
#include "http/socket_owner.h"

namespace tavin {
namespace {

using std::chrono::milliseconds;
using test::TempDir;

// The mode is set after the file exists, because the umask could remove bits from a mode given at
// creation. The qualified call reaches the two-argument helper instead of this function.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  test::writeFile(path, text);
  ::chmod(path.c_str(), mode);
}

// An absolute XDG folder wins, then .local/share under an absolute home folder, and otherwise the
// result is empty. The path is also tidied: "/srv//data/./x/.." becomes "/srv/data" before the
// application's folders are added.
TEST(DataDir, Rules) {
  struct Case {
    // Null stands for an unset variable; an empty value gives the same result.
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/srv/data", "/home/u", "/srv/data/tavin/Lumero"},
      {"/srv/data/", "/home/u", "/srv/data/tavin/Lumero"},
      {"/srv//data/./x/..", nullptr, "/srv/data/tavin/Lumero"},
      {"", "/home/u", "/home/u/.local/share/tavin/Lumero"},
      {nullptr, "/home/u/", "/home/u/.local/share/tavin/Lumero"},
      {"rel/data", "/home/u", "/home/u/.local/share/tavin/Lumero"},  // a relative XDG_DATA_HOME is ignored
      {"/srv/data", nullptr, "/srv/data/tavin/Lumero"},
      {nullptr, nullptr, ""},  // no absolute folder at all: no data folder
      {"", "", ""},
      {nullptr, "home/u", ""},
      {"rel", "rel", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dataDirFor(c.xdg, c.home), c.want) << c.want;
}

// The variables change between the two calls and both results must follow, so the folder can't be
// remembered from the first call.
TEST(DataDir, ReadsTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(findDataDir(), "/h/.local/share/tavin/Lumero");
  ::setenv("XDG_DATA_HOME", "/x/", 1);
  EXPECT_EQ(findDataDir(), "/x/tavin/Lumero");
  ::unsetenv("XDG_DATA_HOME");
}

// A browser counts as a snap only directly under /snap/bin/ or /var/lib/snapd/snap/bin/;
// /opt/snap/bin/ doesn't match. The snap's name is the file name up to its first dot, so
// "brave.browser" belongs to "brave".
TEST(BrowserProfile, SnapBrowsersGetAFolderTheyMayWrite) {
  struct Case {
    std::string browser;
    const char* home;
    // An empty snap means that the browser is not one, and the profile then stays at the default
    // passed in below.
    std::string snap, profile;
  } cases[] = {
      {"/snap/bin/chromium", "/home/u", "chromium", "/home/u/snap/chromium/common/tavin/Lumero/WebProfile"},
      {"/var/lib/snapd/snap/bin/chromium", "/home/u/", "chromium",
       "/home/u/snap/chromium/common/tavin/Lumero/WebProfile"},
      {"/snap/bin/brave.browser", "/home/u", "brave", "/home/u/snap/brave/common/tavin/Lumero/WebProfile"},
      {"/snap/bin/chromium", nullptr, "chromium", "/d/WebProfile"},  // nowhere to put it: unchanged
      {"/snap/bin/chromium", "rel", "chromium", "/d/WebProfile"},
      {"/usr/bin/chromium", "/home/u", "", "/d/WebProfile"},
      {"/opt/snap/bin/chromium", "/home/u", "", "/d/WebProfile"},
      {"/snap/bin/", "/home/u", "", "/d/WebProfile"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapOf(c.browser), c.snap) << c.browser;
    // The profile moves only when there is both a snap name and an absolute home folder; otherwise
    // the default path comes back as it was.
    EXPECT_EQ(profileForBrowser(c.browser, "/d/WebProfile", c.home), c.profile) << c.browser;
  }
}

// The first folder holds a directory and a non-executable file under names that are real programs
// in the second, so a search that accepted either would stop too early and return the wrong path.
TEST(LookPath, SearchRules) {
  TempDir t;
  const std::string a = t.root() + "/a", b = t.root() + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directories(a + "/dir-tool");  // a directory never counts
  writeFile(a + "/tool", "#!/bin/sh\n", 0755);
  writeFile(b + "/tool", "#!/bin/sh\n", 0755);
  writeFile(a + "/plain", "text", 0644);  // not executable
  writeFile(b + "/plain", "#!/bin/sh\n", 0755);
  writeFile(b + "/dir-tool", "#!/bin/sh\n", 0755);

  EXPECT_EQ(lookPath("tool", a + ":" + b), a + "/tool");
  EXPECT_EQ(lookPath("tool", b + ":" + a), b + "/tool");
  // An empty entry means the current directory, so this line relies on the tests starting in a
  // folder without an executable "tool".
  EXPECT_EQ(lookPath("tool", "/nonexistent::" + b), b + "/tool");  // the empty entry held no match
  EXPECT_EQ(lookPath("plain", a + ":" + b), b + "/plain");
  EXPECT_EQ(lookPath("dir-tool", a + ":" + b), b + "/dir-tool");
  EXPECT_EQ(lookPath("missing", a + ":" + b), std::nullopt);
  EXPECT_EQ(lookPath("tool", ""), std::nullopt);
  EXPECT_EQ(lookPath(a + "/tool", ""), a + "/tool");  // a name with "/" is a path by itself
  // A path with "/" is not searched for elsewhere: the file in the first folder isn't executable,
  // and the good one in the second folder is not tried.
  EXPECT_EQ(lookPath(a + "/plain", b), std::nullopt);

  // A match through a relative entry (the empty one included) fails the whole lookup.
  const std::string cwd = std::filesystem::current_path();
  // From here the entry "a" leads to a real match. The lookup must then give nothing, even though
  // the absolute entry after it holds a usable "tool".
  std::filesystem::current_path(t.root());
  EXPECT_EQ(lookPath("tool", "a:" + b), std::nullopt);
  EXPECT_EQ(lookPath("tool", "/nonexistent:./a:" + b), std::nullopt);
  // Now the current directory itself holds "tool", so the empty entry matches.
  std::filesystem::current_path(a);
  EXPECT_EQ(lookPath("tool", ":" + b), std::nullopt);
  // The order decides: the absolute match comes first and ends the search before the empty entry
  // is looked at.
  EXPECT_EQ(lookPath("tool", b + ":"), b + "/tool");
  EXPECT_EQ(lookPath("missing", "::" + b), std::nullopt);
  EXPECT_EQ(lookPath("plain", ":" + b), b + "/plain");  // the relative entry held no match
  // The working directory belongs to the whole process and a later test reads it, so it goes back
  // to where it was.
  std::filesystem::current_path(cwd);
}

TEST(BrowserArguments, SevenInOrder) {
  // The arguments are compared as a list, so both order and number matter. The class name holds a
  // space but no quotes, since each element is one complete argument and no shell splits it.
  EXPECT_EQ(
      browserArguments("http://127.0.0.1:1/", "/d/WebProfile"),
      (std::vector<std::string>{"--app=http://127.0.0.1:1/", "--user-data-dir=/d/WebProfile",
                                "--no-first-run", "--no-default-browser-check", "--window-size=1440,900",
                                "--class=TAVIN Lumero", "--disable-features=Translate"}));
  // Only the first, fifth and last names are pinned; others can move between them without failing
  // here.
  EXPECT_EQ(browsers.front(), "google-chrome");
  EXPECT_EQ(browsers[4], "/snap/bin/chromium");
  EXPECT_EQ(browsers.back(), "vivaldi-stable");
}

TEST(BrowserArguments, AWaylandSessionShowsTheWindowThroughXWhereItsClassHolds) {
  // The extra argument needs both display names to be non-empty. Forcing X without an X display
  // would leave the browser unable to open its window.
  const std::vector<std::string> none, x11 = {"--ozone-platform=x11"};
  EXPECT_EQ(sessionArguments(nullptr, ":0"), none);         // an X11 session
  EXPECT_EQ(sessionArguments("wayland-0", ":0"), x11);      // Wayland with XWayland
  EXPECT_EQ(sessionArguments("wayland-0", nullptr), none);  // Wayland alone: the window still opens
  EXPECT_EQ(sessionArguments("wayland-0", ""), none);
  EXPECT_EQ(sessionArguments("", ":0"), none);
}

TEST(ExecutablePath, MadeAbsoluteAgainstStartDirectory) {
  struct Case {
    // The name is joined to the folder as text and ".." is not resolved. One leading "./" is
    // dropped if something follows it, so "././lumero" keeps its second one.
    std::string handed, cwd, want;
  } cases[] = {
      {"/opt/lumero", "/home/u", "/opt/lumero"},
      {"lumero", "/home/u", "/home/u/lumero"},
      {"./lumero", "/home/u", "/home/u/lumero"},
      {"././lumero", "/home/u", "/home/u/./lumero"},  // one "./" only
      {"./", "/home/u", "/home/u/./"},                // too short to drop it
      {"../bin/lumero", "/home/u", "/home/u/../bin/lumero"},
      {"bin/lumero", "", "bin/lumero"},  // working directory unknown: unchanged
      {"", "/home/u", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(absoluteExecutablePath(c.handed, c.cwd), c.want) << c.handed;
}

TEST(ExecutablePath, OwnPathNamesThisTestBinary) {
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string cwd = std::filesystem::current_path();
  // The name passed in is no real path, so the result can match only if the path comes from the
  // system. Both sides are made canonical, so symbolic links don't cause a difference.
  EXPECT_EQ(std::filesystem::canonical(ownExecutablePath("ignored", cwd)), self);
}

// The whole text must be a decimal number, with a leading "+" allowed but no blanks, prefix or
// trailing letters. Zero also stands for unusable text, so a caller can't tell "0" from "47x".
TEST(PortFromSetting, DecimalOrZero) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {{"47816", 47816}, {"0", 0}, {"", 0}, {"47x", 0}, {"0x10", 0}, {" 1", 0}, {"+80", 80}};
  for (const Case& c : cases) EXPECT_EQ(portFromSetting(c.text), c.port) << c.text;
}

// What follows the scheme becomes the fragment of the window's address. Characters that don't
// belong there are percent-encoded, but a "%" followed by two hex digits is kept, so "%2F" stays
// and "%zz" becomes "%25zz".
TEST(Links, OpenTheWindowAtTheLinkedPlace) {
  const std::string base = "http://127.0.0.1:47816/";
  // The 7 is the length of "lumero:", which makes the argument exactly 2,000 bytes. The limit
  // counts the argument and not the result: the address made from it has 23 + 1 + 1,993 = 2,017
  // bytes and is still accepted.
  const std::string longest = "lumero:" + std::string(2000 - 7, 'a');
  struct Case {
    std::string argument;
    // No value means that the argument is refused as a link. An empty link is not refused:
    // "lumero:" opens the window with a bare "#".
    std::optional<std::string> url;
  } cases[] = {
      {"lumero:doc/42", base + "#doc/42"},
      {"LUMERO:doc/42", base + "#doc/42"},  // schemes ignore case
      {"lumero://open?file=a.glb&x=1", base + "#//open?file=a.glb&x=1"},
      {"lumero:", base + "#"},
      {"lumero:a b\"<>`#{}|^[]", base + "#a%20b%22%3C%3E%60%23%7B%7D%7C%5E%5B%5D"},
      {"lumero:caf\xc3\xa9", base + "#caf%C3%A9"},              // bytes beyond ASCII
      {"lumero:50%25%2Fx%zz%4", base + "#50%25%2Fx%25zz%254"},  // escapes kept, a stray "%" encoded
      {"lumero:!$&'()*+,;=:@-._~", base + "#!$&'()*+,;=:@-._~"},
      {longest, base + "#" + std::string(2000 - 7, 'a')},
      {longest + "a", std::nullopt},  // over 2,000 bytes
      {"lumero:a\tb", std::nullopt},  // control characters
      {"lumero:a\nb", std::nullopt},
      {std::string("lumero:a\0b", 10), std::nullopt},
      {"lumero:a\x7f", std::nullopt},
      {"lumerox:doc", std::nullopt},  // another scheme
      {"lumer:doc", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"lumero", std::nullopt},
      {"doc/42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkWindowURL(c.argument, "lumero", base), c.url) << c.argument;
  }
}

// Only the first JSON value counts, so a second object or stray text after it changes nothing.
// That value must be complete, though: without its closing brace the reply is refused even if the
// name was already read. The name must be a string and match in case.
TEST(VersionReply, OnlyAnObjectWithOurAppStringCounts) {
  struct Case {
    std::string body;
    bool ours;
  } cases[] = {
      {R"({"app":"lumero","build":3})", true},
      {" \n{\"app\":\"lumero\"} trailing bytes are never read", true},
      {R"({"app":"lumero"}{"app":"other"})", true},
      {R"({"app":"other"})", false},
      {R"({"app":"Lumero"})", false},
      {R"({"app":1})", false},
      {R"({"app":null})", false},
      {R"({"app":["lumero"]})", false},
      {R"({"name":"lumero"})", false},
      {R"(["lumero"])", false},
      {R"("lumero")", false},
      {R"({"app":"lumero")", false},  // cut short
      {"", false},
      {"<html>lumero</html>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOurVersionReply(c.body), c.ours) << c.body;
}

TEST(Watchdog, StrictLimits) {
  // Poll interval, idle limit and grace limit, written out here so that the table doesn't depend
  // on the shortened times of the test build.
  const WatchdogTimes t{milliseconds(5000), milliseconds(40000), milliseconds(120000)};
  struct Case {
    bool seen;
    // Only one of the two counts in each row. After a sign of life it is the time since the last
    // one, so 40001 ends the wait even with 0 since the start; before any, it is the time since
    // the start, so 500000 in the first column is ignored.
    int sinceLastSeen, sinceStart;  // milliseconds
    bool done;
  } cases[] = {
      {true, 40000, 500000, false},  // exactly the limit does not end it
      {true, 40001, 0, true},         {true, 39999, 500000, false},
      {false, 500000, 120000, false},  // without signs of life only the start counts
      {false, 0, 120001, true},       {false, 500000, 119000, false},
  };
  // The test build divides every interval by ten.
  const WatchdogTimes built = watchdogTimes();
  EXPECT_EQ(built.poll, milliseconds(500));
  EXPECT_EQ(built.idleLimit, milliseconds(4000));
  EXPECT_EQ(built.graceLimit, milliseconds(12000));
  for (const Case& c : cases) {
    EXPECT_EQ(watchdogDone(c.seen, milliseconds(c.sinceLastSeen), milliseconds(c.sinceStart), t), c.done)
        << c.seen << " " << c.sinceLastSeen << " " << c.sinceStart;
  }
}

}  // namespace
}  // namespace tavin

namespace tavin {
namespace {

// An address as the kernel lists it: 32-bit words in the machine's byte order, 8 hex digits each.
std::string tableAddress(std::initializer_list<unsigned char> bytes) {
  // The number of bytes must be a multiple of four, because the loop copies whole words.
  std::vector<unsigned char> b(bytes);
  std::string hex;
  for (size_t w = 0; w < b.size(); w += 4) {
    uint32_t word = 0;
    std::memcpy(&word, b.data() + w, 4);
    // Eight digits and the closing zero byte.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    hex += text;
  }
  return hex;
}

// Port and state are hex text, but the user id is decimal. Columns are separated by blanks, and
// the queue, timer and retransmit fields have to be present so that the id falls under its
// heading.
std::string tableLine(const std::string& address, const char* port, const char* state, const char* uid) {
  return "   0: " + address + ":" + port + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 123456 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortOwner, ListenersThatTakeLoopbackConnections) {
  // Only the first case includes this heading. The others start with a socket line, so a reader
  // that always skipped the first line would miss their listeners.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string loopback = tableAddress({127, 0, 0, 1}), any = tableAddress({0, 0, 0, 0});
  const std::string other = tableAddress({127, 0, 0, 2});
  const std::string any6 = tableAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::string mapped6 = tableAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
  const std::string loopback6 = tableAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct {
    const char* what;
    std::string table;
    // Tells which table the text comes from and so how long an address must be: an 8-digit one in
    // the IPv6 table is ignored.
    bool v6;
    // Every matching listener is listed, in table order, so a port shared by two users shows both.
    // An empty list means that none matched.
    std::vector<uid_t> owners;
  } cases[] = {
      {"127.0.0.1 listening", heading + tableLine(loopback, "BAC8", "0A", "1000"), false, {1000}},
      {"every address", tableLine(any, "BAC8", "0A", "0"), false, {0}},
      {"another port", tableLine(loopback, "BAC9", "0A", "1000"), false, {}},
      {"another loopback address", tableLine(other, "BAC8", "0A", "1000"), false, {}},
      {"connected, not listening", tableLine(loopback, "BAC8", "01", "1000"), false, {}},
      {"two listeners",
       tableLine(loopback, "BAC8", "0A", "1000") + tableLine(any, "BAC8", "0A", "65534"),
       false,
       {1000, 65534}},
      {"IPv6 every address", tableLine(any6, "BAC8", "0A", "1001"), true, {1001}},
      {"IPv6 mapped 127.0.0.1", tableLine(mapped6, "BAC8", "0A", "1001"), true, {1001}},
      {"IPv6 ::1", tableLine(loopback6, "BAC8", "0A", "1001"), true, {}},
      {"an IPv4 address in the IPv6 table", tableLine(loopback, "BAC8", "0A", "1001"), true, {}},
      {"damaged lines", "   0: zz:BAC8 0 0A 0 0 0 1000\n   1: " + loopback + ":BAC8 x 0A\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 0xBAC8 is port 47816, the number the rows carry as the text BAC8.
    EXPECT_EQ(http::listenerOwners(c.table, 0xBAC8, c.v6), c.owners);
  }
}

// With both ends on one machine, a connection has two rows that mirror each other. The owner
// wanted is that of the accepting end, whose local port is BAC8 and remote port D431; swapping the
// ports would name the asking side instead. The row must also be established, or the TIME_WAIT
// case would report user 0.
TEST(PortOwner, TheSocketAtTheOtherEndOfAConnection) {
  const std::string loopback = tableAddress({127, 0, 0, 1}), other = tableAddress({127, 0, 0, 2});
  const std::string mapped6 = tableAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
  const auto line = [](const std::string& local, const char* localPort, const std::string& remote,
                       const char* remotePort, const char* state, const char* uid) {
    return "   0: " + local + ":" + localPort + " " + remote + ":" + remotePort + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + uid + "        0 123456 1\n";
  };
  // clang-format off
  const struct { const char* what; std::string table; bool v6; std::optional<uid_t> owner; } cases[] = {
      {"accepted end, established", line(loopback, "BAC8", loopback, "D431", "01", "1000"), false, 1000},
      {"the asking end, not the accepting one", line(loopback, "D431", loopback, "BAC8", "01", "0"), false, {}},
      {"a listener", line(loopback, "BAC8", loopback, "0000", "0A", "1000"), false, {}},
      {"a connection in TIME_WAIT", line(loopback, "BAC8", loopback, "D431", "06", "0"), false, {}},
      {"another loopback address", line(other, "BAC8", loopback, "D431", "01", "1000"), false, {}},
      {"a dual-stack socket's end", line(mapped6, "BAC8", mapped6, "D431", "01", "1001"), true, 1001},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The local port of the wanted row comes first, then the remote one; 0xD431 is 54321.
    EXPECT_EQ(http::connectionOwner(c.table, 0xBAC8, 0xD431, c.v6), c.owner);
  }
}

// Accepts 1 to 65535 followed by a line break, and nothing else. Because the line break is
// required, a record cut off after "2345" isn't mistaken for a shorter port number.
TEST(AccountPort, RecordReadsOnlyAsOnePortAndANewline) {
  TempDir dir;
  // clang-format off
  const struct { const char* text; std::optional<int> port; } cases[] = {
      {"23456\n", 23456}, {"1\n", 1}, {"65535\n", 65535},
      {"0\n", {}}, {"65536\n", {}}, {"23456", {}}, {" 23456\n", {}}, {"2345x\n", {}}, {"\n", {}}, {"", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case overwrites the same file. The reader gets only the folder and adds the name "port"
    // itself, so the name here has to match.
    dir.write("port", c.text);
    EXPECT_EQ(readPortRecord(dir.root()), c.port) << c.text;
  }
}

}  // namespace
}  // namespace tavin
