// tavin-pack: the demo app round trip, determinism, the method choice and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "files.h"
#include "pack/pack.h"

namespace fs = std::filesystem;
using tavin::test::readFile;
using tavin::test::TempDir;
using tavin::test::writeFile;

namespace {

// Wraps a string in single quotes, inside which the shell expands nothing, so a path with blanks
// or a dollar sign reaches the tool as one argument. A single quote cannot stand inside such a
// string, so it closes the string, adds an escaped quote and opens the string again: a'b becomes
// 'a'\''b'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What one run of the tool left behind. tavinPack fills it by position, so the order status, err,
// out must match the initializer there; swapping err and out would compile and mix up the two
// streams.
struct Result {
  int status;
  std::string err, out;
};

// Runs tavin-pack with the arguments; returns its exit status, standard error and output.
Result tavinPack(const std::vector<std::string>& args, const fs::path& scratch) {
  // The line goes through a shell because the redirections need one. That is why the tool's path,
  // each argument and both file names are quoted.
  std::string cmd = quote(TAVIN_PACK_TOOL);
  for (const auto& a : args) cmd += " " + quote(a);
  fs::path errFile = scratch / "stderr.txt", outFile = scratch / "stdout.txt";
  cmd += " 2>" + quote(errFile.native()) + " >" + quote(outFile.native());
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code, so it is unpacked first; -1 stands for a
  // run that did not exit normally and equals none of the statuses the tests expect.
  Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(errFile), readFile(outFile)};
  // Only stderr.txt stays in the scratch folder. RefusesAndWritesNothing lists that folder after a
  // run and would take a leftover stdout.txt for a file the tool had left.
  fs::remove(outFile);
  return r;
}

// A copy of the bare launcher this build makes, so that tests may append to it or change it.
fs::path launcherCopy(const fs::path& to) {
  // Without an overwrite option copy_file throws when the target exists, so each copy in a test
  // needs a name of its own.
  fs::copy_file(TAVIN_LAUNCHER, to);
  return to;
}

// Reads a whole entry through the pack's reader in 4096-byte steps. A missing entry gives a marker
// text instead of a failure, so the caller's comparison reports it together with the expected
// bytes. A negative count ends the loop as 0 does, so a failed read yields only the bytes read up
// to then.
std::string contents(const tavin::Pack& pack, std::string_view name) {
  auto r = pack.Open(name);
  if (!r) return "<not found>";
  std::string out;
  char buf[4096];
  for (int64_t n; (n = r->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Every regular file under web/ and content/, by pack name.
std::map<std::string, std::string> folderFiles(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const char* top : {"web", "content"}) {
    // Either folder may be absent, and the iterator would throw on a missing one.
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top))
      if (e.is_regular_file()) files[fs::relative(e.path(), root).native()] = readFile(e.path());
  }
  // The keys are relative to root, such as web/index.html, which is the form entry names have in a
  // pack.
  return files;
}

// The build record every packed folder needs, naming this build's app.
const char kRecord[] = R"({"app":"lumero","version":"1.0.0","build":1})";

// Opens a pack and records a failure with its kind and errno. ASSERT cannot be used in a function
// that returns a value, so the test goes on after a failure and the caller must check for null
// before using the result.
std::unique_ptr<tavin::Pack> openPack(const fs::path& p) {
  tavin::PackError err;
  auto pack = tavin::OpenPack(p, err);
  EXPECT_TRUE(pack) << p << ": kind " << int(err.kind) << ", errno " << err.err;
  return pack;
}

TEST(TavinPack, DemoAppRoundTripsByteForByte) {
  TempDir t;
  fs::path launcher = launcherCopy(t.path("bare"));
  // Sets the mode explicitly so that the 0755 expected of the output below does not depend on how
  // the build left the launcher.
  fs::permissions(launcher, fs::perms(0755));
  // Kept for two checks: the output must begin with these bytes, and their count is where the pack
  // must start.
  const std::string bare = readFile(launcher);
  fs::path out = t.path("lumero");
  auto r = tavinPack({launcher, TAVIN_WEBAPP_DIR, out}, t.root());
  ASSERT_EQ(r.status, 0) << r.err;

  // The launcher's bytes come first, untouched; the output stays executable.
  std::string packed = readFile(out);
  EXPECT_EQ(packed.substr(0, bare.size()), bare);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto pack = openPack(out);
  ASSERT_TRUE(pack);
  // The base is the offset of the pack within the file. With a launcher of N bytes in front it is
  // N; with --pack-only it is 0, as SameInputSameBytes checks.
  EXPECT_EQ(pack->base(), int64_t(bare.size()));
  auto files = folderFiles(TAVIN_WEBAPP_DIR);
  // What was packed, in one line.
  uint64_t bytes = 0;
  // Sums the sizes of the source files, so the line the tool prints must count bytes before
  // compression, not the size of the pack.
  for (const auto& [name, data] : files) bytes += data.size();
  EXPECT_EQ(r.out, "Packed lumero 1.0.0, build 1: " + std::to_string(files.size()) + " files, " +
                       std::to_string(bytes) + " bytes, into " + out.native() + "\n");
  ASSERT_TRUE(files.count("web/index.html"));
  ASSERT_TRUE(files.count("content/index.json"));
  // Equal counts together with the lookup of each name below show that the pack holds these files
  // and no others.
  EXPECT_EQ(pack->entries().size(), files.size());
  for (const auto& [name, data] : files) EXPECT_EQ(contents(*pack, name), data) << name;

  // Already-compressed types are stored, the rest deflated.
  for (const auto& e : pack->entries()) {
    // Everything else in the demo app is expected as 8, so this holds only while deflate can
    // shrink each of those files. A very short or random file added to the app would be stored
    // instead, as MethodFlag shows, and would fail here.
    bool compressed = e.name.ends_with(".png") || e.name.ends_with(".glb") || e.name.ends_with(".hdr");
    EXPECT_EQ(e.method, compressed ? 0 : 8) << e.name;
  }

  // Repacking the packed launcher replaces its pack rather than stacking a second one.
  fs::path again = t.path("again");
  // The input is now the launcher with its pack. Comparing whole files proves two things at once:
  // the old pack was dropped before the new one was written, and the same content gave the same
  // bytes.
  ASSERT_EQ(tavinPack({out, TAVIN_WEBAPP_DIR, again}, t.root()).status, 0);
  EXPECT_EQ(readFile(again), packed);
}

TEST(TavinPack, SameInputSameBytes) {
  TempDir t;
  fs::path app = t.path("app");
  // The files are written out of order on purpose, so that the sorted entry list expected below
  // cannot come from the order of creation.
  writeFile(app / "web/index.html", "<h1>x</h1>");
  writeFile(app / "web/build.json", kRecord);
  writeFile(app / "web/b/z.js", "z");
  writeFile(app / "web/a.js", "a");
  writeFile(app / "content/index.json", "{}");
  ASSERT_EQ(tavinPack({"--pack-only", app, t.path("one.pack")}, t.root()).status, 0);
  // Different times and file modes must not show in the output.
  ::sleep(1);
  // The same bytes written again after the pause give the file a modification time at least a
  // second later, enough to show even in a format that keeps whole seconds.
  writeFile(app / "web/a.js", "a");
  fs::permissions(app / "web/a.js", fs::perms(0600));
  ASSERT_EQ(tavinPack({"--pack-only", app, t.path("two.pack")}, t.root()).status, 0);
  EXPECT_EQ(readFile(t.path("one.pack")), readFile(t.path("two.pack")));

  auto pack = openPack(t.path("one.pack"));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->base(), 0);
  std::vector<std::string> names;
  for (const auto& e : pack->entries()) names.emplace_back(e.name);
  // Names are ordered by byte value over the whole path, not folder by folder: web/b/z.js comes
  // before web/build.json because "/" (0x2F) is less than "u" (0x75).
  EXPECT_EQ(names, (std::vector<std::string>{"content/index.json", "web/a.js", "web/b/z.js", "web/build.json",
                                             "web/index.html"}));
}

TEST(TavinPack, MethodFlag) {
  TempDir t;
  fs::path app = t.path("app");
  // Deflate shrinks the page and the picture's bytes, and cannot shrink the short or random files.
  std::string noise(4096, '\0');
  uint32_t x = 12345;
  // A linear congruential generator with a fixed start gives the same bytes on each run, and
  // unsigned arithmetic wraps without undefined behaviour. The top eight bits are taken because
  // the low bits of such a generator repeat after a short period, which deflate could exploit.
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  // The capitals in pic.PNG check that the extension is matched in either case: its 1000 equal
  // bytes would deflate well, yet auto must store them. The empty file covers an entry with no
  // data under both methods.
  const std::map<std::string, std::string> files = {{"web/index.html", std::string(1000, 'h')},
                                                    {"web/pic.PNG", std::string(1000, 'p')},
                                                    {"web/build.json", kRecord},
                                                    {"web/ab.txt", "ab"},
                                                    {"web/empty.txt", ""},
                                                    {"web/noise.bin", noise}};
  for (const auto& [name, data] : files) writeFile(app / name, data);
  // Per flag, the method of each entry: 0 stored, 8 deflated (build.json: not checked).
  const std::map<std::string, std::map<std::string, int>> want = {
      {"auto",
       {{"web/index.html", 8},
        {"web/pic.PNG", 0},
        {"web/ab.txt", 0},
        {"web/empty.txt", 0},
        {"web/noise.bin", 0}}},
      {"store",
       {{"web/index.html", 0},
        {"web/pic.PNG", 0},
        {"web/ab.txt", 0},
        {"web/empty.txt", 0},
        {"web/noise.bin", 0}}},
      {"deflate",
       {{"web/index.html", 8},
        {"web/pic.PNG", 8},
        {"web/ab.txt", 8},
        {"web/empty.txt", 8},
        {"web/noise.bin", 8}}},
  };
  for (const auto& [flag, methods] : want) {
    // Each flag gets its own output file. The one named auto.pack is compared again after the
    // loop.
    fs::path out = t.path(flag + ".pack");
    auto r = tavinPack({"--method", flag, "--pack-only", app, out}, t.root());
    ASSERT_EQ(r.status, 0) << flag << ": " << r.err;
    auto pack = openPack(out);
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->entries().size(), files.size());
    for (const auto& e : pack->entries()) {
      const std::string name(e.name);
      // web/build.json has no expected method in the tables, so for it only the content is
      // compared.
      if (methods.count(name)) {
        EXPECT_EQ(e.method, methods.at(name)) << flag << " " << name;
      }
      // Reading back must give the source bytes whichever method was used. With at(), an entry
      // name that was never written throws instead of comparing against an empty string.
      EXPECT_EQ(contents(*pack, name), files.at(name)) << flag << " " << name;
    }
  }
  // The stored-instead entries still leave the output a function of the input alone.
  ASSERT_EQ(tavinPack({"--pack-only", app, t.path("again.pack")}, t.root()).status, 0);
  // This run names no method, so equality with auto.pack also pins auto as the default.
  EXPECT_EQ(readFile(t.path("again.pack")), readFile(t.path("auto.pack")));
}

TEST(TavinPack, OutputFolderIsMadeAndErrorsNameTheUsersPaths) {
  TempDir t;
  fs::path app = t.path("app");
  writeFile(app / "web/index.html", "<h1>x</h1>");
  writeFile(app / "web/build.json", kRecord);
  fs::path launcher = launcherCopy(t.path("bare"));

  // Neither dist nor dist/linux exists yet, so the tool has to create both levels.
  fs::path out = t.path("dist/linux/lumero");
  auto r = tavinPack({launcher, app, out}, t.root());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(openPack(out));
  // Counts the entries in the output's folder: 1 is the output alone, and a temporary file left
  // behind would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);

  // A file where the output's folder should be: the message names the output, no temporary name.
  writeFile(t.path("blocker"), "");
  // blocker is a regular file, so no folder of that name can be made and the output cannot be
  // created under it.
  fs::path blocked = t.path("blocker/lumero");
  r = tavinPack({launcher, app, blocked}, t.root());
  EXPECT_EQ(r.status, 1);
  // The colon shows that the message gives the whole output path as its subject, not just the
  // parent that failed.
  EXPECT_NE(r.err.find(blocked.native() + ":"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".zip"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;

  // A refused folder creates no output folder either.
  fs::remove(app / "web/build.json");
  // Without its build record the folder is refused. The missing new folder shows that the input is
  // checked before anything is created for the output.
  EXPECT_EQ(tavinPack({launcher, app, t.path("new/lumero")}, t.root()).status, 1);
  EXPECT_FALSE(fs::exists(t.path("new")));
}

// Folders 0 to n under dir, each holding two links to the next: 2^n names for the last one if each
// link were walked again.
void doublingLinks(const fs::path& dir, int n) {
  // Link targets are relative to the folder holding the link, so ../1 in folder 0 means its
  // neighbour. A link may be made before its target exists. With n = 2 the last folder has four
  // names: 0/a/a, 0/a/b, 0/b/a and 0/b/b. The n = 24 used below gives 16,777,216, so a walk that
  // followed each link again would not end in reasonable time.
  for (int i = 0; i < n; ++i) {
    fs::create_directories(dir / std::to_string(i));
    for (const char* link : {"a", "b"})
      fs::create_directory_symlink("../" + std::to_string(i + 1), dir / std::to_string(i) / link);
  }
  fs::create_directories(dir / std::to_string(n));
}

TEST(TavinPack, RefusesAndWritesNothing) {
  // One way to spoil a folder that would otherwise be accepted. make changes the finished app
  // folder, and message is a part of the error text, so a case cannot pass by being refused for
  // another reason.
  struct Case {
    const char* what;
    std::function<void(const fs::path& app, const fs::path& outside)> make;
    const char* message;
  } cases[] = {
      // clang-format off
      {"no root page", [](auto& app, auto&) { fs::remove(app / "web/index.html"); }, "web/index.html is missing"},
      {"no build record", [](auto& app, auto&) { fs::remove(app / "web/build.json"); }, "web/build.json is missing"},
      {"build record of another app", [](auto& app, auto&) { writeFile(app / "web/build.json", R"({"app":"lumera","build":3})"); }, "\"app\" is \"lumera\", but this launcher is built for \"lumero\""},
      {"build record not JSON", [](auto& app, auto&) { writeFile(app / "web/build.json", "app=lumero"); }, "\"app\" is missing or unreadable"},
      {"build number 0", [](auto& app, auto&) { writeFile(app / "web/build.json", R"({"app":"lumero","build":0})"); }, "web/build.json: \"build\" must be a whole number above 0"},
      {"no build number", [](auto& app, auto&) { writeFile(app / "web/build.json", R"({"app":"lumero"})"); }, "web/build.json: \"build\" must be a whole number above 0"},
      {"root page is a folder", [](auto& app, auto&) { fs::remove(app / "web/index.html"); fs::create_directories(app / "web/index.html"); }, "web/index.html is missing"},
      {"name not UTF-8", [](auto& app, auto&) { writeFile(app / "content/caf\xe9.txt", "x"); }, "not valid UTF-8"},
      {"overlong UTF-8", [](auto& app, auto&) { writeFile(app / "web/\xc0\xaf.js", "x"); }, "not valid UTF-8"},
      {"backslash", [](auto& app, auto&) { writeFile(app / "web/a\\b.js", "x"); }, "backslash"},
      {"control character", [](auto& app, auto&) { writeFile(app / "web/a\tb.js", "x"); }, "control character"},
      // The message shows the name escaped: it reaches a terminal as text, not as a colour change.
      {"escape sequence", [](auto& app, auto&) { writeFile(app / "web/a\x1b[31mb\x07.js", "x"); }, "\"a\\x1b[31mb\\x07.js\": it holds a control character"},
      {"content escape sequence", [](auto& app, auto&) { writeFile(app / "content/a\x1b[31m.txt", "x"); }, "content/a\\x1b[31m.txt: its name holds a control character"},
      // The build follows the rule its updates follow, all refused names in one message.
      {"hidden files of the build", [](auto& app, auto&) { writeFile(app / "web/.DS_Store", ""); writeFile(app / "web/sub/.env", ""); }, "web: 2 file names are not allowed in a build:\n  \".DS_Store\": a part starts with \".\" (a hidden file or folder)\n  \"sub/.env\": a part starts"},
      {"symlink to a file outside", [](auto& app, auto& outside) { fs::create_symlink(outside / "secret", app / "web/secret"); }, "symbolic link leads outside"},
      {"symlink to a folder outside", [](auto& app, auto& outside) { fs::create_directory_symlink(outside, app / "content/out"); }, "symbolic link leads outside"},
      {"dangling symlink", [](auto& app, auto&) { fs::create_symlink("nowhere", app / "web/gone"); }, "cannot be followed"},
      {"folder loop", [](auto& app, auto&) { fs::create_directory_symlink("..", app / "web/sub/up"); }, "loop"},
      {"folder reached twice", [](auto& app, auto&) { fs::create_directory_symlink("../web/sub", app / "content/sub"); }, "is reached a second time"},
      {"links that double at each level", [](auto& app, auto&) { doublingLinks(app / "web/l", 24); }, "is reached a second time"},
      {"special file", [](auto& app, auto&) { ASSERT_EQ(::mkfifo((app / "web/pipe").c_str(), 0600), 0); }, "not a regular file"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new folder for each case, since the changes are never undone and the listing at the end
    // must show this run alone.
    TempDir t;
    fs::path app = t.path("app"), outside = t.path("outside");
    writeFile(app / "web/index.html", "<h1>x</h1>");
    writeFile(app / "web/build.json", kRecord);
    // Several cases place their link or hidden file in web/sub or point to it, so this folder must
    // exist before make runs.
    writeFile(app / "web/sub/s.js", "s");
    writeFile(app / "content/index.json", "{}");
    // Lies beside the app folder, not below it, so a link to it leaves the folder being packed.
    writeFile(outside / "secret", "secret");
    c.make(app, outside);
    fs::path out = t.path("out.pack");
    auto r = tavinPack({"--pack-only", app, out}, t.root());
    // Status 1 means the input was refused; a wrong command line gives 2, see BadCommandLines.
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Checked for each case, not only those with an escape in a name: no message may hold the raw
    // byte.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // Nothing left beside the output either (no temporary files).
    for (const auto& e : fs::directory_iterator(t.root()))
      EXPECT_TRUE(e.path().filename() == "app" || e.path().filename() == "outside" ||
                  e.path().filename() == "stderr.txt")
          << c.what << ": " << e.path();
  }
}

TEST(TavinPack, PacksNamesAsBundlersWriteThem) {
  TempDir t;
  fs::path app = t.path("app");
  writeFile(app / "web/index.html", "<h1>x</h1>");
  writeFile(app / "web/build.json", kRecord);
  // content/.keep passes although web/.DS_Store is refused above: the rule against hidden names
  // covers web/ and not content/. The brackets, blanks, plus and at signs, leading underscores and
  // non-ASCII letters are all valid in names under web/.
  const std::vector<std::string> names = {"web/_next/static/chunks/_app-1.js", "web/@scope/pkg/index.js",
                                          "web/routes/[id]/+page.js",          "web/my file (1).png",
                                          "web/caf\xC3\xA9/\xE6\x96\x87.js",   "content/.keep"};
  // Each file holds its own name, so two entries with their contents swapped would be noticed.
  for (const std::string& n : names) writeFile(app / n, n);
  fs::path out = t.path("out.pack");
  auto r = tavinPack({"--pack-only", app, out}, t.root());
  ASSERT_EQ(r.status, 0) << r.err;
  auto pack = openPack(out);
  ASSERT_TRUE(pack);
  for (const std::string& n : names) EXPECT_EQ(contents(*pack, n), n) << n;
}

TEST(TavinPack, SymlinksInsideTheFolderAreFollowed) {
  TempDir t;
  fs::path app = t.path("app");
  writeFile(app / "web/index.html", "<h1>x</h1>");
  writeFile(app / "web/build.json", kRecord);
  // lib/ is neither web/ nor content/, so its file gets into the pack only through the link. The
  // link is allowed because its target is still inside the app folder.
  writeFile(app / "lib/shared/a.txt", "shared");
  fs::create_directory_symlink("../lib/shared", app / "web/shared");
  fs::create_symlink("index.html", app / "web/home.html");
  ASSERT_EQ(tavinPack({"--pack-only", app, t.path("out.pack")}, t.root()).status, 0);
  auto pack = openPack(t.path("out.pack"));
  ASSERT_TRUE(pack);
  // The entry carries the path through the link, not lib/shared/a.txt, and holds the target's
  // bytes.
  EXPECT_EQ(contents(*pack, "web/shared/a.txt"), "shared");
  EXPECT_EQ(contents(*pack, "web/home.html"), "<h1>x</h1>");
}

// The launcher's build writes its app into it; packing another app's build into it is refused, and
// so is a file that carries no identity at all.
TEST(TavinPack, PacksOnlyIntoTheLauncherOfTheSameApp) {
  TempDir t;
  fs::path app = t.path("app");
  writeFile(app / "web/index.html", "<h1>x</h1>");
  writeFile(app / "web/build.json", kRecord);
  fs::path own = launcherCopy(t.path("own"));
  // Another app's launcher: the same executable with the app in its note changed.
  std::string other = readFile(own);
  // Searching with the line break matches the whole line. find returns the first match, and the
  // assertion stops the test if the launcher holds none, since replace would throw on npos.
  const size_t at = other.find("app=lumero\n");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 11 bytes long, so nothing after them moves and the executable's offsets stay
  // valid.
  other.replace(at, 11, "app=prisma\n");
  writeFile(t.path("other"), other);
  writeFile(t.path("script"), "#!/bin/sh\n");

  // The first message still says Lumero in the brackets because only the app line was changed, not
  // the title. It stops before the port's digits, so the test does not depend on their value.
  const struct {
    fs::path launcher;
    std::string message;
  } refused[] = {
      {t.path("other"), "web/build.json: \"app\" is \"lumero\", but " + t.path("other") +
                            " is the launcher of \"prisma\" (Lumero, port "},
      {t.path("script"), t.path("script") + ": not a launcher executable of this project"},
  };
  for (const auto& c : refused) {
    auto r = tavinPack({c.launcher, app, t.path("out")}, t.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(t.path("out")));
  }
  // Now the record names the app in the changed launcher, so the launcher refused above is
  // accepted. This shows that the mismatch, not the change to the executable, caused the refusal.
  writeFile(app / "web/build.json", R"({"app":"prisma","build":7})");
  auto r = tavinPack({t.path("other"), app, t.path("out")}, t.root());
  EXPECT_EQ(r.status, 0) << r.err;
  // The page <h1>x</h1> is 10 bytes and the record is measured, which gives the sum for the 2
  // files. The record has no version, so the line says so in brackets.
  EXPECT_EQ(r.out, "Packed prisma (no version), build 7: 2 files, " +
                       std::to_string(10 + readFile(app / "web/build.json").size()) + " bytes, into " +
                       t.path("out") + "\n");
}

TEST(TavinPack, BadCommandLines) {
  TempDir t;
  // In turn: no arguments, a path too few, a path too many for --pack-only, an unknown method, an
  // unknown option, and an option without its value.
  std::vector<std::vector<std::string>> cases = {{},
                                                 {"a", "b"},
                                                 {"--pack-only", "a", "b", "c"},
                                                 {"--method", "zstd", "a", "b", "c"},
                                                 {"--bogus", "a", "b", "c"},
                                                 {"--method"}};
  for (const auto& args : cases) {
    auto r = tavinPack(args, t.root());
    // Status 2 keeps a wrong command line apart from a refused folder, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tavin-pack"), std::string::npos);
  }
  EXPECT_EQ(tavinPack({"--help"}, t.root()).status, 0);
}

}  // namespace
