// Update runs in-process against the HTTPS test site (started here, inside the test's own network
// namespace): the outcome table, with what each outcome leaves in web, web.new and web.old.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/settings.h"
#include "base/sha256.h"
#include "base/state.h"
#include "files.h"
#include "http/client.h"
#include "pack/pack.h"
#include "test_keys.h"
#include "test_pack.h"
#include "test_ports.h"
#include "updater/background.h"
#include "updater/build_digests.h"
#include "updater/build_info.h"
#include "updater/file_names.h"
#include "updater/progress.h"
#include "updater/release_state.h"
#include "updater/run.h"
#include "updater/trial.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TestKey;
using test::writeFile;

// The test site, and the same site in clear text (for redirects the run must not follow).
const std::string kSiteOrigin = "https://localhost:" + std::to_string(test::kSitePort);
const std::string kPlainOrigin = "http://localhost:" + std::to_string(test::kSitePlainPort);

using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes, in list order

std::string buildJson(int64_t build, const std::string& app = "lumero") {
  return R"({"app":")" + app + R"(","version":"v)" + std::to_string(build) + R"(","build":)" +
         std::to_string(build) + "}";
}

Files buildFiles(int64_t build) {
  return {{"index.html", "<h1>build " + std::to_string(build) + "</h1>"},
          {"app.js", std::string(300000, 'x') + std::to_string(build)},
          {"build.json", buildJson(build)}};
}

class UpdateRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    siteDir_ = std::make_unique<test::TempDir>("update-site");
    site_ = siteDir_->root();
    startSite();
  }
  static void TearDownTestSuite() {
    stopSite();
    siteDir_.reset();
  }
  static void startSite() {
    const std::string port = std::to_string(test::kSitePort);
    const std::string plainPort = std::to_string(test::kSitePlainPort);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    server_ = fork();
    if (server_ == 0) {
      dup2(out[1], 1);
      execlp("python3", "python3", TESTSITE_SERVER, "--root", (site_ + "/root").c_str(), "--certs",
             TESTSITE_CERTS, "--port", port.c_str(), "--http-port", plainPort.c_str(), "--rules",
             (site_ + "/rules.json").c_str(), "--log", (site_ + "/log").c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    char buf[16] = {};
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0) << "test site did not start";
    close(out[0]);
  }
  static void stopSite() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  void SetUp() override {
    dataDir = data_.root() + "/Lumero";
    fs::remove_all(site_ + "/root");
    fs::remove(site_ + "/log");
    rules("{}");
  }
  void TearDown() override { dataDir.clear(); }

  static void rules(const std::string& json) { writeFile(site_ + "/rules.json", json); }

  // Publishes files under /builds/N/ and a manifest offering them as build N, with every file's
  // size unless told otherwise.
  void publish(int64_t build, const Files& files, const std::string& extraApps = "", bool sizes = true) {
    std::string list;
    for (const auto& [name, bytes] : files) {
      // Names no file can have are served through the test's rules instead.
      const std::string path = site_ + "/root/builds/" + std::to_string(build) + "/" + name;
      if (isBuildFilePath(name) && name.size() <= NAME_MAX && !fs::is_directory(path)) writeFile(path, bytes);
      list += std::string(list.empty() ? "" : ",") + R"({"name":")" + name + R"(","sha256":")" +
              sha256Hex(bytes) + "\"" + (sizes ? R"(,"size":)" + std::to_string(bytes.size()) : "") + "}";
    }
    manifest(R"({"lumero":{"version":"v","build":)" + std::to_string(build) +
             R"(,"platforms":{"win":{"base":"/builds/)" + std::to_string(build) + R"(/","files":[)" + list +
             "]}}}" + extraApps + "}");
  }
  void manifest(const std::string& text) { writeFile(site_ + "/root/updates.json", text); }

  void install(const std::string& dir, int64_t build) {
    writeFile(dataDir + "/" + dir + "/index.html", "old");
    writeFile(dataDir + "/" + dir + "/build.json", buildJson(build));
  }
  std::optional<int64_t> buildIn(const std::string& dir) {
    if (!fs::exists(dataDir + "/" + dir)) return std::nullopt;
    return readBuildInfo(dataDir + "/" + dir + "/build.json").Build;
  }
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    std::ifstream in(site_ + "/log");
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"path\": \"") == std::string::npos) continue;
      const size_t p = line.find("\"path\": \"") + 9;
      paths.push_back(line.substr(p, line.find('"', p) - p));
    }
    return paths;
  }

  static inline std::unique_ptr<test::TempDir> siteDir_;
  static inline std::string site_;  // siteDir_'s root
  static inline pid_t server_ = -1;
  test::TempDir data_{"update-data"};
};

TEST_F(UpdateRun, FirstInstallThenUpToDate) {
  publish(5, buildFiles(5));
  const updateResult r = update();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.build, 5);
  EXPECT_EQ(buildIn("web"), 5);
  EXPECT_EQ(readFile(dataDir + "/web/app.js"), buildFiles(5)[1].second);
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  EXPECT_FALSE(fs::exists(dataDir + "/web.old"));
  const std::string log = readFile(site_ + "/log");
  EXPECT_NE(log.find(R"("query": "t=)"), std::string::npos);
  EXPECT_NE(log.find(R"("accept-encoding": "gzip")"), std::string::npos);
  EXPECT_EQ(log.find("user-agent"), std::string::npos);
  EXPECT_EQ(requested().size(), 4u);

  // The same offer again: the build in force answers and nothing is downloaded.
  const updateResult again = update();
  ASSERT_FALSE(again.error) << *again.error;
  EXPECT_EQ(again.build, 5);
  EXPECT_EQ(requested().size(), 5u);
}

TEST_F(UpdateRun, ReplacesInstalledBuildThroughRedirectGzipAndCapitalDigest) {
  install("web", 4);
  Files files = buildFiles(6);
  publish(6, files);
  std::string m = readFile(site_ + "/root/updates.json");
  const std::string digest = sha256Hex(files[0].second);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  m.replace(m.find(digest), digest.size(), upper);
  manifest(m);
  fs::rename(site_ + "/root/builds/6/app.js", site_ + "/root/moved.js");
  // A manifest answered 500 is still read; a file arrives through a redirect, another gzip-coded.
  rules(R"({"/updates.json": {"status": 500}, "/builds/6/app.js": {"redirect": "/moved.js"},
            "/builds/6/index.html": {"gzip": true}})");
  const updateResult r = update();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.build, 6);
  EXPECT_EQ(buildIn("web"), 6);
  EXPECT_EQ(readFile(dataDir + "/web/index.html"), files[0].second);
  EXPECT_FALSE(fs::exists(dataDir + "/web.old"));
}

TEST_F(UpdateRun, FailuresLeaveTheInstalledBuild) {
  struct Case {
    const char* what;
    std::function<void(UpdateRun&)> arrange;
    std::string message;
  };
  const auto withFiles = [](Files f) { return [f](UpdateRun& t) { t.publish(7, f); }; };
  // Build 7 published whole, then served under `siteRules`.
  const auto withRules = [](std::string siteRules) {
    return [siteRules](UpdateRun& t) {
      t.publish(7, buildFiles(7));
      rules(siteRules);
    };
  };
  Files badName = buildFiles(7);
  badName.insert(badName.begin() + 2, {".hidden", "x"});
  Files noRecord = buildFiles(7);
  noRecord.pop_back();
  Files otherApp = buildFiles(7);
  otherApp.back().second = buildJson(7, "Lumero");
  Files noIndex = buildFiles(7);
  noIndex.erase(noIndex.begin());
  const auto sizeTooSmall = [](UpdateRun& t) {
    t.publish(7, buildFiles(7));
    std::string m = readFile(site_ + "/root/updates.json");
    const std::string size = R"("size":300001)";
    m.replace(m.find(size), size.size(), R"("size":299999)");
    t.manifest(m);
  };
  const auto manifestToClearText = [](UpdateRun& t) {
    t.publish(7, buildFiles(7));
    writeFile(site_ + "/root/plain/updates.json", readFile(site_ + "/root/updates.json"));
    rules(R"({"/updates.json": {"redirect": ")" + kPlainOrigin + R"(/plain/updates.json"}})");
  };
  // clang-format off
  const Case cases[] = {
      {"manifest 404, not JSON", [](UpdateRun&) { rules(R"({"/updates.json": {"status": 404, "body": "nope"}})"); }, "The update information couldn't be read. Try again later."},
      {"manifest cut short", withRules(R"({"/updates.json": {"cut": 20}})"), "The update information couldn't be read. Try again later."},
      {"another application's build as text", [](UpdateRun& t) { t.publish(7, buildFiles(7), R"(,"other":{"build":"3"})"); }, "The update information couldn't be read. Try again later."},
      {"no entry", [](UpdateRun& t) { t.manifest(R"({"other":{}})"); }, "This update isn't available for this computer yet."},
      {"base without slash", [](UpdateRun& t) { t.manifest(R"({"lumero":{"build":9,"platforms":{"win":{"base":"b/","files":[]}}}})"); }, "This update isn't available for this computer yet."},
      {"unexpected name", withFiles(badName), "The update has an unexpected file name and was not installed."},
      {"file 404", withRules(R"({"/builds/7/app.js": {"status": 404}})"), "The update server answered 404 for app.js. Try again in a few minutes."},
      {"digest differs", [](UpdateRun& t) { t.publish(7, buildFiles(7)); writeFile(site_ + "/root/builds/7/app.js", "changed"); }, "app.js didn't match its published checksum (it may have been changed on the way), so the update was not installed."},
      {"cut mid-body", withRules(R"({"/builds/7/app.js": {"cut": 1000}})"), "The download of app.js was interrupted (the connection was dropped). Try again."},
      {"reset mid-body", withRules(R"({"/builds/7/app.js": {"reset": 1000}})"), "The download of app.js was interrupted (the connection was dropped). Try again."},
      {"file request without a reply", withRules(R"({"/builds/7/app.js": {"redirect": "https://127.0.0.1:1/app.js"}})"), "TAVIN couldn't download app.js (the server couldn't be reached). Check your connection and try again."},
      {"no build.json listed", withFiles(noRecord), "The update didn't match this app and was not installed."},
      {"app differs in letter case", withFiles(otherApp), "The update didn't match this app and was not installed."},
      {"no index.html", withFiles(noIndex), "The update is incomplete and was not installed."},
      {"a body longer than its published size", sizeTooSmall, "app.js didn't match its published checksum (it may have been changed on the way), so the update was not installed."},
      {"a size given as text", [](UpdateRun& t) { t.manifest(R"({"lumero":{"build":7,"platforms":{"win":{"base":"/b/","files":[{"name":"a","size":"1"}]}}}})"); }, "The update information couldn't be read. Try again later."},
      {"manifest redirected to clear text", manifestToClearText, "TAVIN couldn't reach localhost. Check your connection and try again."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dataDir);
    fs::remove_all(site_ + "/root");
    rules("{}");
    install("web", 4);
    c.arrange(*this);
    const updateResult r = update();
    EXPECT_EQ(r.error.value_or("(success)"), c.message);
    EXPECT_EQ(r.build, 0);
    EXPECT_EQ(buildIn("web"), 4);
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
    EXPECT_FALSE(fs::exists(dataDir + "/web.old"));
  }
}

TEST_F(UpdateRun, FileRedirectedToClearTextIsNotFollowed) {
  install("web", 4);
  publish(7, buildFiles(7));
  writeFile(site_ + "/root/plain/app.js", buildFiles(7)[1].second);
  rules(R"({"/builds/7/app.js": {"redirect": ")" + kPlainOrigin + R"(/plain/app.js"}})");
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""),
            "TAVIN couldn't download app.js (Get \"" + kSiteOrigin + "/builds/7/app.js\": redirected to " +
                kPlainOrigin + "/plain/app.js, which is not https). Check your connection and try again.");
  EXPECT_EQ(buildIn("web"), 4);
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  for (const std::string& path : requested()) EXPECT_NE(path, "/plain/app.js");
}

// Bytes the test site sent for its endless replies (it logs the count when the client hangs up).
std::vector<long long> endlessBytesSent(const std::string& log) {
  std::vector<long long> sent;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (const size_t p = line.find("\"sent\": "); p != std::string::npos)
      sent.push_back(std::stoll(line.substr(p + 8)));
  }
  return sent;
}

TEST_F(UpdateRun, EndlessRepliesAreCutOff) {
  constexpr long long MiB = 1 << 20;
  struct Case {
    const char* what;
    const char* rules;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      // A member name that never ends: the decoder would keep every byte of it.
      {"manifest", R"({"/updates.json": {"body": "{\"", "endless": "abcdefgh"}})", "The update information couldn't be read. Try again later."},
      {"file with a size", R"({"/builds/7/app.js": {"endless": "x"}})", "app.js didn't match its published checksum (it may have been changed on the way), so the update was not installed."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(site_ + "/log");
    fs::remove_all(dataDir);
    install("web", 4);
    publish(7, buildFiles(7));
    rules(c.rules);
    const updateResult r = update();
    EXPECT_EQ(r.error.value_or("(success)"), c.message);
    EXPECT_EQ(buildIn("web"), 4);
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
    // Cut off near 8 MiB (manifest) or 300 kB (file), not at the time limit; socket buffers account
    // for the rest. The site notes the count once its next write fails.
    auto sent = endlessBytesSent(site_ + "/log");
    for (int i = 0; i < 100 && sent.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = endlessBytesSent(site_ + "/log");
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0], 24 * MiB);
  }
}

TEST_F(UpdateRun, LongFileNames) {
  const std::string part(250, 'n'), deep = part + "/" + part + "/" + part + "/" + part, flat(1000, 'n');
  struct Case {
    const char* what;
    std::string name;
    const char* rule;  // for the long name's path
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"the site has no such file", deep, R"({"status": 404})", "The update server answered 404 for " + deep + ". Try again in a few minutes."},
      {"a part no file system takes", flat, R"({"body": "x"})", "The update has an unexpected file name and was not installed."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dataDir);
    Files files = buildFiles(7);
    files.insert(files.begin(), {c.name, "x"});
    publish(7, files);
    rules(std::string(R"({"/builds/7/)") + c.name + "\": " + c.rule + "}");
    const updateResult r = update();
    EXPECT_EQ(r.error.value_or("(success)"), c.message);
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  }
}

TEST_F(UpdateRun, CopiesFilesAlreadyAtHand) {
  // The pack holds two of the new build's files (one stored, one deflated); the installed build
  // holds two more, a file of the same size with other bytes, and a FIFO named like a listed file.
  const std::string css = "body{}", logo(5000, 'L'), index = "<h1>same</h1>", app(70000, 'a');
  test::TempDir packDir;
  test::writePack(packDir.path("app.pack"), {{"web/style.css", css}, {"web/logo.png", logo, true}});
  PackError err;
  const auto pack = OpenPack(packDir.path("app.pack"), err);
  ASSERT_TRUE(pack);
  appPack = pack.get();
  const Files files = {{"index.html", index},       {"app.js", app},           {"style.css", css},
                       {"logo.png", logo},          {"same.bin", "new bytes"}, {"pipe.bin", "from the site"},
                       {"build.json", buildJson(5)}};
  for (const bool sizes : {true, false}) {
    SCOPED_TRACE(sizes ? "manifest with sizes" : "manifest without sizes");
    fs::remove_all(dataDir);
    fs::remove(site_ + "/log");
    writeFile(dataDir + "/web/index.html", index);
    writeFile(dataDir + "/web/app.js", app);
    writeFile(dataDir + "/web/same.bin", "old bytes");
    writeFile(dataDir + "/web/build.json", buildJson(4));
    ASSERT_EQ(mkfifo((dataDir + "/web/pipe.bin").c_str(), 0644), 0);
    publish(5, files, "", sizes);
    const updateResult r = update();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.build, 5);
    const std::vector<std::string> fetched = {"/updates.json", "/builds/5/same.bin", "/builds/5/pipe.bin",
                                              "/builds/5/build.json"};
    EXPECT_EQ(requested(), fetched);
    for (const auto& [name, bytes] : files) EXPECT_EQ(readFile(dataDir + "/web/" + name), bytes) << name;
  }
  appPack = nullptr;
}

TEST_F(UpdateRun, KeepsThePreviousBuildAndRefusesTheOneSetAside) {
  install("web", 4);
  install("web.bad", 5);
  publish(5, buildFiles(5));
  const updateResult refused = update();
  EXPECT_EQ(
      refused.error.value_or(""),
      "This update didn't start on this computer and was set aside. A newer one will be installed when it "
      "is published.");
  EXPECT_EQ(requested(), std::vector<std::string>{"/updates.json"}) << "nothing is downloaded";
  EXPECT_EQ(buildIn("web"), 4);
  EXPECT_FALSE(readTrial());

  // A newer build: installed on trial, the replaced one kept, the set-aside one gone.
  for (const int64_t build : {6, 7}) {
    SCOPED_TRACE(build);
    publish(build, buildFiles(build));
    const updateResult r = update();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(buildIn("web"), build);
    EXPECT_EQ(buildIn("web.prev"), build == 6 ? 4 : 6);
    EXPECT_FALSE(fs::exists(dataDir + "/web.bad"));
    EXPECT_FALSE(fs::exists(dataDir + "/web.old"));
    const auto record = readTrial();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->build, build);
    EXPECT_EQ(record->starts, 0);
  }
}

TEST_F(UpdateRun, DiscardedCopyDoesNotCountInProgress) {
  // The installed build's same.bin has the new one's size and other bytes: copied, found wrong,
  // discarded, then downloaded slowly enough to be watched.
  const std::string fresh(2 << 20, 'n');
  writeFile(dataDir + "/web/same.bin", std::string(fresh.size(), 'o'));
  writeFile(dataDir + "/web/index.html", "old");
  writeFile(dataDir + "/web/build.json", buildJson(4));
  const Files files = {{"index.html", "<h1>5</h1>"}, {"same.bin", fresh}, {"build.json", buildJson(5)}};
  publish(5, files);
  rules(R"({"/builds/5/same.bin": {"rate": 4000000}})");
  int64_t total = 0;
  for (const auto& f : files) total += int64_t(f.second.size());
  std::atomic<bool> done{false};
  int64_t most = 0, readings = 0;
  std::thread poller([&] {
    while (!done) {
      const progressReport p = updateProgress.read();
      if (p.phase == "download" && p.file == "same.bin" && p.bytes > 0) ++readings;
      most = std::max(most, p.bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const updateResult r = update();
  done = true;
  poller.join();
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_GT(readings, 0) << "no reading during the download of same.bin";
  EXPECT_LE(most, total);
  EXPECT_GT(most, int64_t(fresh.size()) / 2);
}

TEST_F(UpdateRun, BuildsInFolders) {
  // Folders are made inside web.new; the next build's unchanged file in a folder is copied from the
  // installed build under the same relative path rather than downloaded.
  const Files five = {{"index.html", "<h1>5</h1>"},
                      {"assets/app-3f2a.js", "app"},
                      {"assets/img/logo.svg", "<svg/>"},
                      {"build.json", buildJson(5)}};
  publish(5, five);
  updateResult r = update();
  ASSERT_FALSE(r.error) << *r.error;
  for (const auto& [name, bytes] : five) EXPECT_EQ(readFile(dataDir + "/web/" + name), bytes) << name;

  fs::remove(site_ + "/log");
  Files six = five;
  six[0].second = "<h1>6</h1>";
  six[2].second = "<svg>6</svg>";
  six[3].second = buildJson(6);
  publish(6, six);
  r = update();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(requested(), (std::vector<std::string>{"/updates.json", "/builds/6/index.html",
                                                   "/builds/6/assets/img/logo.svg", "/builds/6/build.json"}));
  for (const auto& [name, bytes] : six) EXPECT_EQ(readFile(dataDir + "/web/" + name), bytes) << name;

  // Names that would leave web.new, or put a file where a folder is, are refused before any write.
  for (const std::string bad : {"../escape.js", "/tmp/escape.js", "assets/../../escape.js", "assets"}) {
    SCOPED_TRACE(bad);
    Files seven = six;
    seven.back().second = buildJson(7);
    seven.push_back({bad, "x"});
    publish(7, seven);
    r = update();
    EXPECT_EQ(r.error.value_or("(success)"), "The update has an unexpected file name and was not installed.");
    EXPECT_EQ(buildIn("web"), 6);
    EXPECT_FALSE(fs::exists(dataDir + "/escape.js"));
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  }
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(UpdateRun, UnchangedFilesAreLinkedTamperedOnesAreNot) {
  // Build 5 is installed by a run, so it has its digests record; build 6 changes only its page.
  const std::string app(300000, 'a'), edited(4000, 'e'), reset(4000, 'r'), kept(500, 'k');
  const Files five = {{"index.html", "<h1>5</h1>"}, {"app.js", app},    {"edited.bin", edited},
                      {"reset.bin", reset},         {"kept.bin", kept}, {"build.json", buildJson(5)}};
  publish(5, five);
  ASSERT_FALSE(update().error);
  const std::string web = dataDir + "/web";
  const auto record = buildDigests::read(web);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), five.size()) << "every staged file is recorded";
  ASSERT_TRUE(record->find("app.js"));
  EXPECT_EQ(record->find("app.js")->sha256, sha256Hex(app));

  // edited.bin: other bytes of the same size, its modification time moved by the write as any
  // write does. reset.bin: the same, then the modification time set back as it was.
  struct stat before {};
  ASSERT_EQ(::stat((web + "/reset.bin").c_str(), &before), 0);
  for (const char* name : {"edited.bin", "reset.bin"}) {
    const int fd = ::open((web + "/" + name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XY", 2, 100), 2);
    ::close(fd);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (web + "/reset.bin").c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat((web + "/reset.bin").c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_size, before.st_size);

  // Build 6 lists kept.bin twice: first with build 5's bytes (linked), then with new ones, which
  // must replace the link rather than be written through it into build 5's file.
  Files six = five;
  six[0].second = "<h1>6</h1>";
  six[5].second = buildJson(6);
  six.push_back({"kept.bin", "kept, then replaced"});
  fs::remove(site_ + "/log");
  publish(6, six);
  const updateResult r = update();
  ASSERT_FALSE(r.error) << *r.error;
  const std::string prev = dataDir + "/web.prev";
  EXPECT_EQ(inodeOf(web + "/app.js"), inodeOf(prev + "/app.js")) << "unchanged: one copy, shared";
  for (const char* name : {"edited.bin", "reset.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(inodeOf(web + "/" + name), inodeOf(prev + "/" + name));
    EXPECT_TRUE(readFile(web + "/" + name) == (name == std::string("edited.bin") ? edited : reset))
        << "the published bytes";
  }
  EXPECT_EQ(readFile(web + "/kept.bin"), "kept, then replaced");
  EXPECT_EQ(readFile(prev + "/kept.bin"), kept);
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/updates.json", "/builds/6/index.html", "/builds/6/edited.bin",
                                      "/builds/6/reset.bin", "/builds/6/build.json", "/builds/6/kept.bin"}));
  // The record moved with build 5 and build 6 has its own.
  EXPECT_TRUE(buildDigests::read(prev));
  EXPECT_TRUE(buildDigests::read(web));
}

TEST_F(UpdateRun, EveryUpdateInARowSharesTheUnchangedFiles) {
  // Each install drops the build kept before (web.prev), whose names of the shared files go: the
  // record of the build installed must still vouch for them at the next update.
  const std::string app(300000, 'a');
  for (const int64_t build : {5, 6, 7, 8}) {
    SCOPED_TRACE(build);
    publish(build, {{"index.html", "<h1>" + std::to_string(build) + "</h1>"},
                    {"app.js", app},
                    {"build.json", buildJson(build)}});
    ASSERT_FALSE(update().error);
    if (build > 5) {
      EXPECT_EQ(inodeOf(dataDir + "/web/app.js"), inodeOf(dataDir + "/web.prev/app.js"));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dataDir + "/web/app.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "one copy in web and web.prev, none left elsewhere";
}

// A build installed at start (staged in the background) has no listing at hand when the build kept
// before it goes: its record is kept true across that removal, for files untouched before it only.
TEST_F(UpdateRun, RecordKeptTrueAcrossTheRemovalOfSharedNames) {
  const std::string app(300000, 'a'), other(4000, 'o');
  const Files five = {
      {"index.html", "<h1>5</h1>"}, {"app.js", app}, {"other.bin", other}, {"build.json", buildJson(5)}};
  publish(5, five);
  ASSERT_FALSE(update().error);
  platformEntry listing;
  for (const auto& [name, bytes] : five)
    listing.Files.push_back({name, sha256Hex(bytes), int64_t(bytes.size())});
  const std::string web = dataDir + "/web", shared = dataDir + "/shared";
  const auto linkBoth = [&] {
    fs::remove_all(shared);
    fs::create_directories(shared);
    for (const char* name : {"app.js", "other.bin"}) {
      ASSERT_EQ(::link((web + "/" + name).c_str(), (shared + "/" + name).c_str()), 0);
    }
  };
  const auto vouched = [&](const char* name) {
    const auto record = buildDigests::read(web);
    struct stat st {};
    return record && record->find(name) && ::lstat((web + "/" + name).c_str(), &st) == 0 &&
           record->find(name)->identity == identityOf(st);
  };
  ASSERT_TRUE(writeBuildDigests(web, listing));
  linkBoth();
  ASSERT_TRUE(writeBuildDigests(web, listing));
  ASSERT_TRUE(vouched("app.js"));

  // A plain removal leaves the record stale for the shared files.
  fs::remove_all(shared);
  EXPECT_FALSE(vouched("app.js"));

  ASSERT_TRUE(writeBuildDigests(web, listing));
  linkBoth();
  ASSERT_TRUE(writeBuildDigests(web, listing));
  // other.bin changes before the removal: it must not come out vouched for.
  const int fd = ::open((web + "/other.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XY", 2, 10), 2);
  ::close(fd);
  EXPECT_TRUE(keepDigestsAcross(web, [&] { fs::remove_all(shared); }));
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(vouched("app.js"));
  EXPECT_TRUE(vouched("index.html"));
  EXPECT_FALSE(vouched("other.bin"));
  EXPECT_FALSE(keepDigestsAcross(dataDir + "/nowhere", [] {})) << "no record to keep";
}

TEST_F(UpdateRun, WithoutAUsableRecordFilesAtHandAreHashed) {
  const std::string app(300000, 'a');
  const Files five = {{"index.html", "<h1>5</h1>"}, {"app.js", app}, {"build.json", buildJson(5)}};
  // What the record says, each case a way for it to be of no use.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"no record", [](const std::string& file) { fs::remove(file); }},
      {"cut short",
       [](const std::string& file) {
         const std::string text = readFile(file);
         writeFile(file, text.substr(0, text.rfind("end ")));
       }},
      {"another digest",
       [&](const std::string& file) {
         std::string text = readFile(file);
         const std::string digest = sha256Hex(app);
         text.replace(text.find(digest), digest.size(), sha256Hex("other"));
         writeFile(file, text);
       }},
      {"not a record", [](const std::string& file) { writeFile(file, "\x01\x02"); }},
  };
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(dataDir);
    publish(5, five);
    ASSERT_FALSE(update().error);
    spoil(dataDir + "/web/.digests");
    Files six = five;
    six[0].second = "<h1>6</h1>";
    six[2].second = buildJson(6);
    fs::remove(site_ + "/log");
    publish(6, six);
    const updateResult r = update();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(readFile(dataDir + "/web/app.js"), app);
    EXPECT_NE(inodeOf(dataDir + "/web/app.js"), inodeOf(dataDir + "/web.prev/app.js"))
        << "copied, not linked";
    EXPECT_EQ(requested(),
              (std::vector<std::string>{"/updates.json", "/builds/6/index.html", "/builds/6/build.json"}));
  }
}

TEST_F(UpdateRun, SignedManifests) {
  const TestKey older, newer, unlisted;
  const std::string keys = older.publicText() + "," + newer.publicText();
  const auto signWith = [](const TestKey& key) {
    return [&key](UpdateRun& t) {
      t.publish(7, buildFiles(7));
      writeFile(site_ + "/root/updates.json.sig",
                "\n" + key.sign(readFile(site_ + "/root/updates.json")) + "\n");
    };
  };
  const auto changedAfterSigning = [&](UpdateRun& t) {
    signWith(newer)(t);
    std::string m = readFile(site_ + "/root/updates.json");
    m[m.find("v")] = 'w';
    t.manifest(m);
  };
  struct Case {
    const char* what;
    std::function<void(UpdateRun&)> arrange;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"one byte changed after signing", changedAfterSigning, "The update information couldn't be verified. Try again later."},
      {"signed by an unlisted key", signWith(unlisted), "The update information couldn't be verified. Try again later."},
      {"no signature file", [](UpdateRun& t) { t.publish(7, buildFiles(7)); }, "The update information couldn't be verified. Try again later."},
      {"signature answered 500", [&](UpdateRun& t) { signWith(newer)(t); rules(R"({"/updates.json.sig": {"status": 500}})"); }, "The update information couldn't be verified. Try again later."},
      {"signed by the newer key, gzip-coded", [&](UpdateRun& t) { signWith(newer)(t); rules(R"({"/updates.json": {"gzip": true}, "/updates.json.sig": {"gzip": true}})"); }, ""},
      {"signed by the older key", signWith(older), ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dataDir);
    fs::remove_all(site_ + "/root");
    fs::remove(site_ + "/log");
    rules("{}");
    install("web", 4);
    c.arrange(*this);
    const updateResult r = update(keys);
    EXPECT_EQ(r.error.value_or(""), c.message);
    const auto paths = requested();
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[1], "/updates.json.sig");
    if (c.message.empty()) {
      EXPECT_EQ(buildIn("web"), 7);
      // The signature is asked for with the manifest's own query.
      const std::string log = readFile(site_ + "/log");
      const size_t q = log.find(R"("query": ")");
      const std::string query = log.substr(q, log.find('"', q + 10) - q);
      EXPECT_NE(log.find(query, q + 1), std::string::npos) << query;
    } else {
      EXPECT_EQ(paths.size(), 2u) << "nothing is downloaded";
      EXPECT_EQ(buildIn("web"), 4);
      EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
    }
  }
}

// A signed manifest's dates: an expired one and one issued before the newest accepted install
// nothing and say why; a stage held at share 0 gives the fallback build.
TEST_F(UpdateRun, SignedDatesAndStages) {
  const TestKey key;
  const auto offer = [&](int64_t build, const std::string& members) {
    publish(build, buildFiles(build));
    std::string m = readFile(site_ + "/root/updates.json");
    m.replace(m.find(R"("version":"v",)"), 14, R"("version":"v",)" + members + ",");
    manifest(m);
    writeFile(site_ + "/root/updates.json.sig", key.sign(m) + "\n");
  };
  const std::string longAgo = R"("issued":"2020-01-01T00:00:00Z","expires":"2020-02-01T00:00:00Z")";
  const std::string recent = R"("issued":"2026-01-02T00:00:00Z","expires":"2099-01-01T00:00:00Z")";
  const std::string older = R"("issued":"2026-01-01T00:00:00Z","expires":"2099-01-01T00:00:00Z")";
  install("web", 4);

  offer(7, longAgo);
  EXPECT_EQ(update(key.publicText()).error.value_or(""),
            "The update information has expired, so nothing was installed. Try again later; if this keeps "
            "happening, check this computer's date and time.");
  EXPECT_EQ(buildIn("web"), 4);

  offer(7, recent);
  const updateResult accepted = update(key.publicText());
  ASSERT_FALSE(accepted.error) << *accepted.error;
  EXPECT_EQ(accepted.build, 7);

  // An older signed manifest served again, offering a build the vendor has since withdrawn.
  fs::remove(site_ + "/log");
  offer(8, older);
  EXPECT_EQ(update(key.publicText()).error.value_or(""),
            "The update information is older than information this computer has already used, so nothing was "
            "installed. Try again later.");
  EXPECT_EQ(buildIn("web"), 7);
  EXPECT_EQ(requested().size(), 2u) << "nothing is downloaded";

  // Build 9 staged at share 0: the fallback, build 8, is installed; the stage's files are never asked for.
  publish(9, buildFiles(9));
  const std::string nine = readFile(site_ + "/root/updates.json");
  std::string stage = nine.substr(10, nine.size() - 11);  // {"lumero":<this>}
  stage.insert(1, R"("share":0,)");
  offer(8, recent + R"(,"staged":)" + stage);
  fs::remove(site_ + "/log");
  const updateResult fallback = update(key.publicText());
  ASSERT_FALSE(fallback.error) << *fallback.error;
  EXPECT_EQ(fallback.build, 8);
  for (const std::string& path : requested()) EXPECT_EQ(path.find("/builds/9/"), std::string::npos) << path;
}

// An install on a channel gets that channel's build; back on the default channel it keeps the
// newer build it has, and nothing is downloaded.
TEST_F(UpdateRun, LeavingAChannelNeverGoesBack) {
  publish(6, buildFiles(6));
  const std::string six = readFile(site_ + "/root/updates.json");
  const std::string beta = six.substr(10, six.size() - 11);  // {"lumero":<this>}
  publish(5, buildFiles(5));
  std::string m = readFile(site_ + "/root/updates.json");
  m.insert(m.size() - 2, R"(,"channels":{"beta":)" + beta + "}");
  manifest(m);
  ASSERT_TRUE(chooseChannel("beta"));
  const updateResult onBeta = update();
  ASSERT_FALSE(onBeta.error) << *onBeta.error;
  EXPECT_EQ(onBeta.build, 6);
  ASSERT_TRUE(chooseChannel("stable"));
  const size_t before = requested().size();
  const updateResult back = update();
  ASSERT_FALSE(back.error) << *back.error;
  EXPECT_EQ(back.build, 6);
  EXPECT_EQ(buildIn("web"), 6);
  EXPECT_EQ(requested().size(), before + 1) << "only the manifest";
}

TEST_F(UpdateRun, ReportsProgress) {
  const Files files = buildFiles(5);
  publish(5, files);
  rules(R"({"/updates.json": {"delay": 0.2}, "/builds/5/app.js": {"rate": 600000}})");
  std::vector<progressReport> seen;
  std::atomic<bool> done{false};
  bool readWhileLocked = false;
  std::thread poller([&] {
    while (!done) {
      const bool locked = !activityMu.try_lock();
      if (!locked) activityMu.unlock();
      const progressReport p = updateProgress.read();
      if (p.active) {
        seen.push_back(p);
        readWhileLocked = readWhileLocked || locked;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const updateResult r = update();
  done = true;
  poller.join();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(readWhileLocked);
  int64_t total = 0;
  for (const auto& f : files) total += int64_t(f.second.size());
  const progressReport* mid = nullptr;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i].bytes, seen[i - 1].bytes);
    }
    if (seen[i].phase == "download" && seen[i].file == "app.js" && seen[i].bytes > 0) mid = &seen[i];
  }
  ASSERT_NE(mid, nullptr) << "no reading during app.js";
  EXPECT_EQ(mid->files, 3);
  EXPECT_EQ(mid->filesDone, 1);
  EXPECT_EQ(mid->total, total);
  EXPECT_LT(mid->bytes, total);
  EXPECT_EQ(seen.front().phase, "manifest");
  const progressReport after = updateProgress.read();
  EXPECT_FALSE(after.active);
  EXPECT_EQ(after.phase, "idle");
  EXPECT_EQ(after.bytes, 0);
}

TEST_F(UpdateRun, StalledFileTakesTooLong) {
  publish(7, buildFiles(7));
  rules(R"({"/builds/7/app.js": {"stall": 30, "stallAfter": 100}})");
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""), "The download of app.js was interrupted (it took too long). Try again.");
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  EXPECT_FALSE(fs::exists(dataDir + "/web"));
}

// A site that accepts and never answers is given up once nothing has come for the stall limit,
// long before the request's overall limit, with the wording of a request that got no reply.
TEST_F(UpdateRun, SiteThatNeverAnswersIsGivenUpAtTheStallLimit) {
  publish(7, buildFiles(7));
  for (const char* rule : {R"({"/updates.json": {"delay": 20}})", R"({"/builds/7/app.js": {"delay": 20}})"}) {
    SCOPED_TRACE(rule);
    rules(rule);
    const auto start = std::chrono::steady_clock::now();
    const updateResult r = update();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error.value_or(""),
              std::string_view(rule).find("updates") != std::string_view::npos
                  ? "TAVIN couldn't reach localhost. Check your connection and try again."
                  : "TAVIN couldn't download app.js (it took too long). Check your "
                    "connection and try again.");
    EXPECT_LT(took, settings::updateRequestLimit);
    EXPECT_FALSE(fs::exists(dataDir + "/web"));
  }
}

TEST_F(UpdateRun, SiteNotListening) {
  stopSite();
  const updateResult r = update();
  startSite();
  EXPECT_EQ(r.error.value_or(""), "TAVIN couldn't reach localhost. Check your connection and try again.");
  EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(UpdateRun, TwoRunsAtOnceDownloadOnce) {
  publish(5, buildFiles(5));
  updateResult a, b;
  std::thread t1([&] { a = update(); });
  std::thread t2([&] { b = update(); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(a.build, 5);
  EXPECT_EQ(b.build, 5);
  EXPECT_EQ(requested().size(), 5u);  // two manifests, the three files once
}

// The background check: a part of a download in web.next is resumed keeping only what matches the
// listing; the build is marked ready; an unchanged manifest then costs one conditional request, and
// a build no longer newer than the one in force is dropped with its record.
TEST_F(UpdateRun, BackgroundCheckResumesMarksReadyAndAsksOnlyIfChanged) {
  const Files files = {{"index.html", "<h1>5</h1>"},
                       {"app.js", std::string(300000, 'a')},
                       {"assets/site.css", "body{}"},
                       {"build.json", buildJson(5)}};
  publish(5, files);
  const std::string next = dataDir + "/web.next";
  writeFile(next + "/index.html", "<h1>5</h1>");              // checked: kept
  writeFile(next + "/app.js", std::string(1000, 'a'));        // cut short: fetched again
  writeFile(next + "/build.json", buildJson(4));              // other bytes: fetched again
  writeFile(next + "/assets", "a file where a folder goes");  // removed
  writeFile(next + "/stale.txt", "not listed");               // removed
  fs::create_symlink("/etc/passwd", next + "/link");          // removed, never followed

  EXPECT_EQ(checkInBackground(false, {}), backgroundOutcome::ready);
  const std::vector<std::string> fetched = {"/updates.json", "/builds/5/app.js", "/builds/5/assets/site.css",
                                            "/builds/5/build.json"};
  EXPECT_EQ(requested(), fetched);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(next))
    if (!e.is_directory()) names.push_back(e.path().lexically_relative(next).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".digests", "app.js", "assets/site.css", "build.json", "index.html"}))
      << "the listed files and their digests record";
  for (const auto& [name, bytes] : files) EXPECT_EQ(readFile(next + "/" + name), bytes) << name;
  const auto ready = readReadyRecord();
  ASSERT_TRUE(ready);
  EXPECT_EQ((std::tuple{ready->app, ready->build, ready->channel}), (std::tuple{"lumero", 5, "stable"}));
  EXPECT_EQ(readyBuild(), 5);
  EXPECT_FALSE(buildIn("web"));  // nothing installed while running

  EXPECT_EQ(checkInBackground(false, {}), backgroundOutcome::unchanged);
  EXPECT_EQ(requested().size(), fetched.size() + 1);

  // The build in force changes: the manifest is read whole again, and the ready build, no longer
  // newer, goes.
  install("web", 5);
  EXPECT_EQ(checkInBackground(false, {}), backgroundOutcome::current);
  EXPECT_EQ(requested().size(), fetched.size() + 2);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_FALSE(readReadyRecord());
  EXPECT_EQ(readyBuild(), 0);
}

// A listed file that fails its digest keeps the download from being marked ready; the files
// checked before it stay for the next check.
TEST_F(UpdateRun, BackgroundCheckNeverMarksABadDownloadReady) {
  publish(5, buildFiles(5));
  writeFile(site_ + "/root/builds/5/app.js", "changed on the way");
  EXPECT_EQ(checkInBackground(false, {}), backgroundOutcome::failed);
  EXPECT_FALSE(readReadyRecord());
  EXPECT_EQ(readFile(dataDir + "/web.next/index.html"), buildFiles(5)[0].second);
  EXPECT_FALSE(fs::exists(dataDir + "/manifest.validator"));  // the next check reads it whole
}

// With update keys the background check takes only a manifest a run would take: one under an
// unlisted key downloads nothing; a verified one is downloaded, and while unchanged it costs one
// conditional request (its signature is not asked for again).
TEST_F(UpdateRun, BackgroundCheckVerifiesAsARunDoes) {
  const TestKey listed, unlisted;
  const std::vector<ed25519Key> keys = parseUpdateKeys(listed.publicText());
  publish(5, buildFiles(5));
  const auto sign = [&](const TestKey& key) {
    writeFile(site_ + "/root/updates.json.sig", key.sign(readFile(site_ + "/root/updates.json")) + "\n");
  };
  sign(unlisted);
  EXPECT_EQ(checkInBackground(true, keys), backgroundOutcome::failed);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/updates.json", "/updates.json.sig"}));
  EXPECT_FALSE(fs::exists(dataDir + "/web.next"));
  sign(listed);
  EXPECT_EQ(checkInBackground(true, keys), backgroundOutcome::ready);
  EXPECT_EQ(requested().size(), 2u + 2u + 3u);
  EXPECT_EQ(checkInBackground(true, keys), backgroundOutcome::unchanged);
  EXPECT_EQ(requested().size(), 2u + 2u + 3u + 1u);
  EXPECT_EQ(requested().back(), "/updates.json");
}

TEST_F(UpdateRun, EndOfRunIsASignOfLifeOnlyAfterOne) {
  publish(5, buildFiles(5));
  const Instant before = Instant::now().minus(std::chrono::seconds(30));
  {
    std::lock_guard<std::mutex> l(activityMu);
    lastSeen = before;
    seen = false;
  }
  update();
  {
    std::lock_guard<std::mutex> l(activityMu);
    EXPECT_EQ(lastSeen.mono, before.mono);
    seen = true;
  }
  update();
  std::lock_guard<std::mutex> l(activityMu);
  EXPECT_GT(lastSeen.mono, before.mono);
}

// The most requests the test site was answering at once, by its log.
int mostAtOnce(const std::string& log) {
  int most = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (const size_t p = line.find("\"active\": "); p != std::string::npos)
      most = std::max(most, std::stoi(line.substr(p + 10)));
  }
  return most;
}

// Build 8: `n` small files "f0.bin" ... in list order, then index.html and build.json.
Files manyFiles(int n) {
  Files files;
  for (int i = 0; i < n; ++i)
    files.push_back({"f" + std::to_string(i) + ".bin", std::string(size_t(1000 + i), char('a' + i % 26))});
  files.push_back({"index.html", "<h1>8</h1>"});
  files.push_back({"build.json", buildJson(8)});
  return files;
}

TEST_F(UpdateRun, DownloadsSeveralFilesAtOnceWithinTheBound) {
  const Files files = manyFiles(16);
  publish(8, files);
  // Every answer waits a little, so requests sent together are answered together.
  rules(R"({"*": {"delay": 0.3}})");
  const updateResult r = update();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.build, 8);
  for (const auto& [name, bytes] : files) EXPECT_EQ(readFile(dataDir + "/web/" + name), bytes) << name;
  EXPECT_EQ(requested().size(), files.size() + 1);
  const int most = mostAtOnce(site_ + "/log");
  EXPECT_GT(most, 1) << "the files were fetched one after another";
  EXPECT_LE(most, int(http::kMaxParallelGets));
}

// Whatever fails first in time, the run reports the first failing file of the list, as a run that
// fetched one file after another would, and installs nothing.
TEST_F(UpdateRun, TheFirstFailingFileInListOrderIsReported) {
  struct Case {
    const char* what;
    Files files;
    std::string rules;
    std::string message;
  };
  Files fileWhereAFolderIs = manyFiles(3);
  fileWhereAFolderIs.insert(fileWhereAFolderIs.begin() + 1, {"assets/y.js", "y"});
  fileWhereAFolderIs.insert(fileWhereAFolderIs.begin() + 2, {"assets", "x"});
  // clang-format off
  const Case cases[] = {
      {"an early file fails after a later one", manyFiles(8), R"({"/builds/8/f1.bin": {"delay": 0.5, "status": 404}, "/builds/8/f5.bin": {"status": 500}})", "The update server answered 404 for f1.bin. Try again in a few minutes."},
      {"a cut while other files arrive", manyFiles(8), R"({"*": {"rate": 4000}, "/builds/8/f2.bin": {"cut": 100}})", "The download of f2.bin was interrupted (the connection was dropped). Try again."},
      {"a checksum while other files arrive", manyFiles(8), R"({"*": {"rate": 4000}, "/builds/8/f3.bin": {"body": "other bytes"}})", "f3.bin didn't match its published checksum (it may have been changed on the way), so the update was not installed."},
      {"a download before a name that cannot be staged", fileWhereAFolderIs, R"({"/builds/8/f0.bin": {"delay": 0.3, "status": 404}})", "The update server answered 404 for f0.bin. Try again in a few minutes."},
      {"a name that cannot be staged after good downloads", fileWhereAFolderIs, "{}", "The update has an unexpected file name and was not installed."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dataDir);
    fs::remove_all(site_ + "/root");
    install("web", 4);
    publish(8, c.files);
    rules(c.rules);
    const updateResult r = update();
    EXPECT_EQ(r.error.value_or("(success)"), c.message);
    EXPECT_EQ(buildIn("web"), 4);
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
    EXPECT_FALSE(fs::exists(dataDir + "/web.old"));
  }
}

TEST_F(UpdateRun, AFailureStopsTheFilesAfterIt) {
  const Files files = manyFiles(30);
  publish(8, files);
  rules(R"({"*": {"delay": 0.5}, "/updates.json": {}, "/builds/8/f0.bin": {"status": 404}})");
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""), "The update server answered 404 for f0.bin. Try again in a few minutes.");
  // The manifest, and no more files than were on their way when f0.bin failed.
  EXPECT_LE(requested().size(), 1 + http::kMaxParallelGets);
  EXPECT_FALSE(fs::exists(dataDir + "/web"));
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
}

// File-system failures need their own mounts: a private mount namespace keeps them to this process.
class UpdateRunOnMounts : public UpdateRun {
 protected:
  void SetUp() override {
    UpdateRun::SetUp();
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "needs root for a mount namespace";
    }
    fs::create_directories(dataDir);
  }
  void TearDown() override {
    umount2(dataDir.c_str(), MNT_DETACH);
    UpdateRun::TearDown();
  }
};

TEST_F(UpdateRunOnMounts, DiskFull) {
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=64k"), 0);
  publish(7, buildFiles(7));
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""), "There isn't enough free disk space to download the update.");
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
}

TEST_F(UpdateRunOnMounts, KeepsSixtyFourMiBFree) {
  // 10 MiB would fit in 72 MiB, but not above the 64 MiB floor.
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=72m"), 0);
  Files files = buildFiles(7);
  files.push_back({"big.bin", std::string(10 << 20, 'b')});
  publish(7, files);
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""), "There isn't enough free disk space to download the update.");
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
}

TEST_F(UpdateRunOnMounts, ReadOnly) {
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  publish(7, buildFiles(7));
  const updateResult r = update();
  EXPECT_EQ(r.error.value_or(""), "TAVIN couldn't save the update in " + dataDir + ": mkdir " + dataDir +
                                      "/web.new: read-only file system");
}

TEST_F(UpdateRun, PermissionDeniedWithoutPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  publish(7, buildFiles(7));
  fs::create_directories(dataDir);
  chmod(dataDir.c_str(), 0555);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    // A process of its own without any capability, for good: the file modes bind it as they bind
    // an ordinary user, while it keeps its user id and so can still read the test site's CA
    // wherever the build folder lies.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) _exit(2);
    const std::string message = update().error.value_or("");
    (void)!write(out[1], message.data(), message.size());
    _exit(0);
  }
  close(out[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) message.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message,
            "TAVIN can't write to " + dataDir + " (permission denied). Check that folder's permissions.");
  EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
}

}  // namespace
}  // namespace tavin
