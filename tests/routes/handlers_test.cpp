// The launcher's own endpoints in process, through the fake reply: status, headers and body of
// /__version, /__alive, /__bye, /__progress and /__update's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/state.h"
#include "fake_reply.h"
#include "files.h"
#include "pack/pack.h"
#include "routes/status.h"
#include "routes/update_routes.h"
#include "test_pack.h"
#include "updater/trial.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;

// The address handed to handleUpdate. A browser's Origin header carries the same scheme, host and
// port without the final slash.
constexpr char kBase[] = "http://127.0.0.1:47816/";

// Used for the pack and for the installed web folder alike, so the two differ only in build and
// version.
std::string buildJson(int64_t build, const std::string& version) {
  return R"({"app":")" + std::string(settings::appID) + R"(","version":")" + version + R"(","build":)" +
         std::to_string(build) + "}";
}

// A data folder and a pack of build 3 ("1.0") with content; web/ holds build 5 ("2.0") when asked.
class Handlers : public ::testing::Test {
 protected:
  // The handlers find the pack and the data folder through the globals appPack and dataDir, so
  // both must be set before a handler is called. The data folder starts empty, which leaves the
  // pack's build 3 in force.
  void SetUp() override {
    test::writePack(tmp_.path("app.pack"), {{"web/index.html", "<html>"},
                                            {"web/build.json", buildJson(3, "1.0")},
                                            {"content/index.json", "{}"}});
    PackError error;
    pack_ = OpenPack(tmp_.path("app.pack"), error);
    ASSERT_TRUE(pack_);
    // Only borrowed: pack_ keeps ownership, and TearDown clears the global before the fixture
    // destroys the pack.
    appPack = pack_.get();
    dataDir = tmp_.path("data");
    fs::create_directories(dataDir);
  }
  void TearDown() override {
    appPack = nullptr;
    dataDir.clear();
  }
  // Build 5 is higher than the pack's build 3, so the version handler reports it from the next
  // request on.
  void installWeb() {
    fs::create_directories(dataDir + "/web");
    test::writeFile(dataDir + "/web/index.html", "<html>");
    test::writeFile(dataDir + "/web/build.json", buildJson(5, "2.0"));
  }
  static http::Request request(const char* method, const char* origin = nullptr) {
    http::Request r;
    r.method = method;
    // A null pointer sends no Origin header at all, which differs from the header value "null"
    // used in the update cases.
    if (origin) r.headers.add("Origin", origin);
    return r;
  }

  test::TempDir tmp_{"handlers"};
  std::unique_ptr<Pack> pack_;
};

TEST_F(Handlers, VersionNamesTheBuildInForce) {
  const std::string app(settings::appID);
  {
    test::FakeReply w;
    http::Request r = request("GET");
    handleVersion(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"app":")" + app +
                          R"(","build":3,"content":true,"updater":1,"version":"1.0"})"
                          "\n");
  }
  // The pack stays open and no reload is called, so the second answer shows that the build in
  // force is looked up again. The content flag stays true.
  installWeb();
  test::FakeReply w;
  http::Request r = request("GET");
  handleVersion(w, r);
  EXPECT_EQ(w.body, R"({"app":")" + app +
                        R"(","build":5,"content":true,"updater":1,"version":"2.0"})"
                        "\n");
}

TEST_F(Handlers, AliveIsASignOfLifeAndEndsAServedTrial) {
  installWeb();
  // Starting the trial writes the record web.trial. Its presence or absence is how this test sees
  // whether the trial is still running.
  beginTrial(5);
  const std::string record = dataDir + "/web.trial";
  ASSERT_TRUE(fs::exists(record));

  // Before the trial build's page was served, a sign of life comes from the previous build's page.
  {
    std::lock_guard lock(activityMu);
    // Cleared first, so that finding it true afterwards can only be the handler's work.
    seen = false;
  }
  test::FakeReply w;
  http::Request r = request("GET");
  handleAlive(w, r);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(seen);
  EXPECT_TRUE(fs::exists(record));

  // Now the trial build's page counts as served, so the same request that left the record in place
  // before removes it.
  trialPageServed(5);
  test::FakeReply again;
  handleAlive(again, r);
  EXPECT_EQ(again.status(), 204);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Handlers, ByeMovesTheActivityClockBack) {
  // The step back is 25 seconds divided by the lifetime divisor; a divisor of 10, for example,
  // gives 2500 milliseconds.
  const auto back = std::chrono::milliseconds(25000 / settings::lifetimeDivisor);
  const Instant before = Instant::now();
  test::FakeReply w;
  http::Request r = request("GET");
  handleBye(w, r);
  const Instant after = Instant::now();
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body, "");
  std::lock_guard lock(activityMu);
  // The handler reads the clock somewhere between before and after, so the exact value is unknown.
  // Shifting both ends by the same step gives the range it must fall in.
  EXPECT_GE(lastSeen.mono, before.mono - back);
  EXPECT_LE(lastSeen.mono, after.mono - back);
}

TEST_F(Handlers, ProgressReadsTheRunAndRefusesOtherMethods) {
  test::FakeReply w;
  http::Request get = request("GET");
  handleProgress(w, get);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().get("Content-Type"), "application/json");
  EXPECT_EQ(
      w.body,
      R"({"active":false,"bytes":0,"file":"","files":0,"filesDone":0,"phase":"idle","ready":0,"required":0,"setAside":0,"total":0})"
      "\n");

  // HEAD is missing from this list because the Allow header names it as permitted beside GET.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    test::FakeReply refused;
    http::Request r = request(method);
    handleProgress(refused, r);
    EXPECT_EQ(refused.status(), 405) << method;
    EXPECT_EQ(refused.sent().get("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(refused.body, "405 method not allowed\n") << method;
  }
}

// A refused request runs nothing: the answer is the refusal, and no record of a trial appears.
TEST_F(Handlers, UpdateRefusesOtherMethodsAndOrigins) {
  const http::Handler update = handleUpdate(kBase);
  struct Case {
    const char* method;
    const char* origin;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:47816"}, {"HEAD", nullptr},
      {"PUT", "http://127.0.0.1:47816"}, {"POST", "http://localhost:47816"},
      {"POST", "http://evil.example"},   {"POST", "null"},
  };
  for (const Case& c : cases) {
    test::FakeReply w;
    http::Request r = request(c.method, c.origin);
    update(w, r);
    // A wrong method gets 403 here too, not the 405 of handleProgress, so the answer does not tell
    // which of the two checks failed.
    EXPECT_EQ(w.status(), 403) << c.method << " " << (c.origin ? c.origin : "(none)");
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"error\":\"Not allowed.\",\"ok\":false}\n");
    // Checked after every row, so a refusal that came only after the update had begun to write
    // would be caught.
    EXPECT_FALSE(fs::exists(dataDir + "/web.trial"));
    EXPECT_FALSE(fs::exists(dataDir + "/web.new"));
  }
}

}  // namespace
}  // namespace tavin
