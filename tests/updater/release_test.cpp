// The vendor's release rules: the new members of the manifest, the rules an entry must keep, the
// rollout buckets over many installs, versions and dates, and the choice of a build for an install
// (its channel, its bucket, a signed manifest's dates) with what the data folder keeps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/state.h"
#include "files.h"
#include "updater/manifest.h"
#include "updater/release_choice.h"
#include "updater/release_policy.h"
#include "updater/release_state.h"

namespace tavin {
namespace {

// The tests below rely on these numbers: build 12 with build 13 staged at share 1000, a tenth of
// installs, and on beta build 20 with build 21 held at share 0. The expected messages quote them
// too, so a change here must be carried through.
const char kReleases[] = R"({"lumero": {
  "version": "1.2", "build": 12, "platforms": {"win": {"base": "/b/12/", "files": []}},
  "notes": "Faster start.", "minimumBuild": 10, "minimumLauncher": "1.0",
  "issued": "2026-12-01T00:00:00Z", "expires": "2027-01-01T00:00:00Z",
  "staged": {"version": "1.3", "build": 13, "share": 1000, "notes": "New viewer.",
             "platforms": {"win": {"base": "/b/13/", "files": []}}},
  "channels": {"beta": {"version": "2.0b", "build": 20, "platforms": {"win": {"base": "/b/20/", "files": []}},
                        "staged": {"build": 21, "share": 0, "minimumLauncher": "3"}}}}})";

TEST(ReleaseManifest, ReadsChannelsStagesNotesAndDates) {
  const auto m = decodeManifest(kReleases);
  ASSERT_TRUE(m);
  const appEntry& a = m->at("lumero");
  EXPECT_EQ(a.Build, 12);
  EXPECT_EQ(a.Notes, "Faster start.");
  EXPECT_EQ(a.MinimumBuild, 10);
  EXPECT_EQ(a.MinimumLauncher, "1.0");
  EXPECT_EQ(a.Issued, "2026-12-01T00:00:00Z");
  EXPECT_EQ(a.Expires, "2027-01-01T00:00:00Z");
  ASSERT_TRUE(a.Staged);
  EXPECT_EQ(a.Staged->Build, 13);
  EXPECT_EQ(a.Staged->Share, 1000);
  EXPECT_EQ(a.Staged->Platforms.at("win").Base, "/b/13/");
  // A channel keeps its own build under Release, with the staged one beside it, whereas the app's
  // entry holds its main build's members directly.
  const channelEntry& beta = a.Channels.at("beta");
  EXPECT_EQ(beta.Release.Build, 20);
  ASSERT_TRUE(beta.Staged);
  EXPECT_EQ(beta.Staged->Share, 0);
  EXPECT_EQ(beta.Staged->MinimumLauncher, "3");
  // The streamed text is evaluated only when the expectation fails, so the empty optional is not
  // dereferenced on success. The true stands for a signed manifest, whose dates are checked as
  // well.
  EXPECT_FALSE(releaseProblem(a, true)) << *releaseProblem(a, true);
}

// A member is type-checked only where it has a meaning: a text share is skipped on a channel's own
// build but makes the manifest unreadable inside a stage, and a stage within a stage is ignored
// whatever it holds.
TEST(ReleaseManifest, NewMembersKeepTheTypeRule) {
  struct Case {
    const char* text;
    bool readable;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"lumero": {"staged": null, "channels": null, "notes": null, "issued": null}})", true},
      {R"({"lumero": {"channels": {"beta": {"share": "x", "later": [1]}}}})", true},  // no share on a channel's own build
      {R"({"lumero": {"staged": {"staged": "nested stages are not read"}}})", true},
      {R"({"lumero": {"Notes": "the member rule holds", "MINIMUMBUILD": 3}})", true},
      {R"({"lumero": {"staged": {"share": "10"}}})", false},
      {R"({"lumero": {"staged": {"share": 1.5}}})", false},
      {R"({"lumero": {"staged": []}})", false},
      {R"({"lumero": {"channels": []}})", false},
      {R"({"lumero": {"channels": {"beta": 3}}})", false},
      {R"({"lumero": {"notes": 5}})", false},
      {R"({"lumero": {"minimumBuild": "5"}})", false},
      {R"({"lumero": {"minimumLauncher": 2}})", false},
      {R"({"lumero": {"expires": 1767225600}})", false},
      {R"({"other": {"channels": {"beta": {"build": "x"}}}})", false},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(decodeManifest(c.text).has_value(), c.readable) << c.text;
}

// These entries all decode, since their types are right; it is their values that break a rule. The
// rows sit on the limits: shares -1 and 10001 fail, 4000 bytes of notes pass and 4001 do not, and
// a staged build 12 is not newer than build 12.
TEST(ReleaseRules, RefusesWhatNoLauncherMayActOn) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the entry above, in which Staged is set; the rows that change the
    // stage dereference it without asking.
    std::function<void(appEntry&)> change;
    const char* problem;  // "" for none
  };
  // clang-format off
  const Case cases[] = {
      {"as published", [](appEntry&) {}, ""},
      {"share above the whole", [](appEntry& a) { a.Staged->Share = 10001; }, "the share of build 13 is 10001; a share is 0 to 10000"},
      {"share below 0", [](appEntry& a) { a.Staged->Share = -1; }, "the share of build 13 is -1; a share is 0 to 10000"},
      {"stage without share", [](appEntry& a) { a.Staged->Share.reset(); }, "the staged build 13 has no share"},
      {"stage not newer", [](appEntry& a) { a.Staged->Build = 12; }, "the staged build 12 of the channel \"stable\" is not newer than its build 12"},
      {"notes too long", [](appEntry& a) { a.Notes.assign(kMaxNotesBytes + 1, 'n'); }, "the notes of build 12 are 4001 bytes; at most 4000 are allowed"},
      {"notes at the limit", [](appEntry& a) { a.Notes.assign(kMaxNotesBytes, 'n'); }, ""},
      {"minimum above the build", [](appEntry& a) { a.MinimumBuild = 13; }, "the minimum build 13 of build 12 is not between 0 and the build offered"},
      {"minimum in a channel", [](appEntry& a) { a.Channels["beta"].Release.MinimumBuild = 21; }, "the minimum build 21 of build 20 is not between 0 and the build offered"},
      {"launcher version", [](appEntry& a) { a.MinimumLauncher = "1.x"; }, "the minimum launcher version \"1.x\" of build 12 is not a version such as 1.2.0"},
      {"channel name", [](appEntry& a) { a.Channels["Beta"] = a.Channels["beta"]; }, "\"Beta\" cannot name a channel (lower-case letters, digits, '.', '_' and '-'; not \"stable\", the app's own)"},
      {"the main channel again", [](appEntry& a) { a.Channels["stable"] = a.Channels["beta"]; }, "\"stable\" cannot name a channel (lower-case letters, digits, '.', '_' and '-'; not \"stable\", the app's own)"},
      {"issue date", [](appEntry& a) { a.Issued = "2026-12-01 00:00:00"; }, "its date of issue \"2026-12-01 00:00:00\" is not a date such as 2026-12-18T06:00:00Z"},
      {"expiry", [](appEntry& a) { a.Expires = "2026-02-30T00:00:00Z"; }, "its expiry \"2026-02-30T00:00:00Z\" is not a date such as 2026-12-18T06:00:00Z"},
      {"no dates at all", [](appEntry& a) { a.Issued.clear(); a.Expires.clear(); }, ""},
      {"expires before issue", [](appEntry& a) { a.Expires = "2026-11-30T00:00:00Z"; }, "it expires (2026-11-30T00:00:00Z) before it was issued (2026-12-01T00:00:00Z)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Decoded anew for each row so that changes do not add up. The entry is copied because the
    // decoded manifest is a temporary that is gone after this statement; a reference into it would
    // dangle.
    appEntry a = decodeManifest(kReleases)->at("lumero");
    c.change(a);
    EXPECT_EQ(releaseProblem(a, true).value_or(""), c.problem) << c.what;
  }
  // Without a signature the dates are not read at all, as before they existed.
  appEntry undated = decodeManifest(kReleases)->at("lumero");
  undated.Issued = "whenever";
  // With true as the second argument this entry would be refused, as the "issue date" row shows
  // for another malformed date.
  EXPECT_FALSE(releaseProblem(undated, false));
}

// An install gets a staged build when its bucket, drawn from its ID and the build number, is below
// the share. The IDs are fixed, so the counts are the same on every run.
TEST(Rollout, SharesHoldOverTenThousandInstalls) {
  constexpr int kInstalls = 10000;
  std::vector<std::string> ids;
  for (int i = 0; i < kInstalls; ++i) ids.push_back("install-" + std::to_string(i * 7919));
  // Within one point (100 installs of 10,000) of each share.
  for (const int64_t share : {0, 1, 1000, 2500, 5000, 9999, 10000}) {
    int inside = 0;
    // Adds 1 for each install inside the share. With 10,000 installs and shares counted in
    // ten-thousandths, the count can be compared with the share itself: 2500 should give about
    // 2500.
    for (const std::string& id : ids) inside += rolloutBucket(id, 13) < share;
    EXPECT_NEAR(inside, share, 100) << "share " << share;
  }
  // Raising a share only adds installs; each release draws its own.
  int movedBack = 0, both = 0;
  for (const std::string& id : ids) {
    const int64_t bucket = rolloutBucket(id, 13);
    // The bucket must depend on nothing but its two arguments, or an install could drift in and
    // out of a stage between checks.
    EXPECT_EQ(bucket, rolloutBucket(id, 13));
    EXPECT_GE(bucket, 0);
    EXPECT_LT(bucket, kFullShare);
    bool was = false;
    // Walks the share upwards and remembers the previous answer. A bucket of 1200 is outside at 0,
    // 500 and 1000 and inside from 1500 on; going from inside to outside would count as moved
    // back.
    for (int64_t share = 0; share <= kFullShare; share += 500) {
      const bool now = bucket < share;
      movedBack += was && !now;
      was = now;
    }
    // Counts installs in the first tenth for both builds. Independent draws give about 10,000 x
    // 0.1 x 0.1 = 100, while a bucket that ignored the build would give about 1000, so the limit
    // of 300 tells them apart.
    both += bucket < 1000 && rolloutBucket(id, 14) < 1000;
  }
  EXPECT_EQ(movedBack, 0);
  EXPECT_LT(both, 300) << "the same tenth of installs would try every release";
}

TEST(Rollout, VersionsAndDates) {
  struct Versions {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers, not text, so 1.10 is above 1.9 and 2 is below 10. A missing part
  // counts as 0, which makes 1.2 equal to 1.2.0.
  const Versions versions[] = {{"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"2", "10", -1}, {"1.0.1", "1.0", 1}};
  for (const Versions& v : versions) {
    const int c = compareVersions(v.a, v.b);
    // Reduces the result to -1, 0 or 1, as only its sign is being tested.
    EXPECT_EQ((c > 0) - (c < 0), v.order) << v.a << " " << v.b;
  }
  // Every part needs at least one digit and may hold nothing else, so empty parts, a leading
  // letter and a suffix are all refused.
  for (const char* bad : {"", ".1", "1.", "1..2", "v1", "1.2-beta"})
    EXPECT_FALSE(isLauncherVersion(bad)) << bad;
  // Times are seconds since the start of 1970 in UTC, so one day later is 86400.
  EXPECT_EQ(parseManifestTime("1970-01-02T00:00:00Z"), 86400);
  // 2028 is a leap year, so its 29 February must survive the way there and back; the same day in
  // 2027 is refused below.
  EXPECT_EQ(formatManifestTime(*parseManifestTime("2028-02-29T23:59:59Z")), "2028-02-29T23:59:59Z");
  for (const char* bad :
       {"2027-02-29T00:00:00Z", "2026-12-18T24:00:00Z", "2026-12-18T06:00:00", "2026-12-18"})
    EXPECT_FALSE(parseManifestTime(bad)) << bad;
}

// The install ID, the chosen channel and the newest accepted issue date are kept under dataDir, so
// each test gets a new folder and starts with none of them. The Lumero folder is not made here;
// the code under test has to create it.
class ReleaseChoice : public ::testing::Test {
 protected:
  void SetUp() override { dataDir = data_.root() + "/Lumero"; }
  void TearDown() override { dataDir.clear(); }
  test::TempDir data_{"release-data"};
};

TEST_F(ReleaseChoice, ChannelStageAndKeptID) {
  appEntry a = decodeManifest(kReleases)->at("lumero");
  const int64_t now = *parseManifestTime("2026-12-10T00:00:00Z");
  const auto id = installID();
  ASSERT_TRUE(id);
  EXPECT_EQ(installID(), id) << "made once and kept";
  // The line break belongs to the file only and is not part of the ID that installID returns.
  EXPECT_EQ(test::readFile(dataDir + "/install.id"), *id + "\n");

  // The stage at the whole share and at none: the staged build, then the fallback.
  a.Staged->Share = kFullShare;
  EXPECT_EQ(chooseRelease(a, false, now).release.Build, 13);
  a.Staged->Share = 0;
  EXPECT_EQ(chooseRelease(a, false, now).release.Build, 12);
  // The smallest share that includes this install. Membership is bucket < share, so a bucket of
  // 4321 gets build 13 at share 4322 and build 12 at 4321. Buckets stay below kFullShare, so
  // adding 1 cannot pass the whole share.
  a.Staged->Share = rolloutBucket(*id, 13) + 1;
  EXPECT_EQ(chooseRelease(a, false, now).release.Build, 13);
  a.Staged->Share = rolloutBucket(*id, 13);
  EXPECT_EQ(chooseRelease(a, false, now).release.Build, 12);

  EXPECT_EQ(installChannel(), "stable");
  // chooseRelease has no channel argument: it uses the choice kept here, so every later call in
  // this test depends on the last channel that was accepted.
  ASSERT_TRUE(chooseChannel("beta"));
  const releaseChoice beta = chooseRelease(a, false, now);
  EXPECT_EQ(beta.channel, "beta");
  EXPECT_EQ(beta.release.Build, 20) << "its staged build is held at share 0";
  EXPECT_FALSE(chooseChannel("../x"));
  // A well-formed name is accepted without knowing whether the manifest offers it. The failure
  // comes from chooseRelease, which does not fall back to the app's main channel.
  ASSERT_TRUE(chooseChannel("nightly"));
  const releaseChoice unknown = chooseRelease(a, false, now);
  ASSERT_TRUE(unknown.failed);
  EXPECT_EQ(updateMessage(*unknown.failed),
            "The update channel \"nightly\" isn't offered for this app, so nothing was installed. Choose "
            "another channel.");

  releaseEntry needs;
  needs.MinimumLauncher = "1.0.1";
  // launcherFits returns the failure, so a value means that the launcher is too old and an empty
  // result means that it fits. The launcher built with this test therefore lies at or above 1.0
  // and below 1.0.1.
  ASSERT_TRUE(launcherFits(needs));
  EXPECT_EQ(launcherFits(needs)->detail, "1.0.1");
  needs.MinimumLauncher = "1.0";
  EXPECT_FALSE(launcherFits(needs));
}

// The order of the calls matters: each signed manifest that is accepted leaves its issue date
// behind, and the calls after it are judged against that date.
TEST_F(ReleaseChoice, SignedDatesRefuseExpiredAndReplayed) {
  const appEntry a = decodeManifest(kReleases)->at("lumero");
  const int64_t during = *parseManifestTime("2026-12-10T00:00:00Z");
  // Turns the outcome into a number that a failed comparison can print, with -1 for no failure.
  const auto kindOf = [](const releaseChoice& c) { return c.failed ? int(c.failed->kind) : -1; };
  using K = updateFailure::Kind;

  // The time given is exactly the expiry, which already counts as expired.
  EXPECT_EQ(kindOf(chooseRelease(a, true, *parseManifestTime("2027-01-01T00:00:00Z"))), int(K::expired));
  EXPECT_FALSE(acceptedIssued()) << "an expired manifest is not accepted";
  EXPECT_EQ(kindOf(chooseRelease(a, true, during)), -1);
  EXPECT_EQ(acceptedIssued(), parseManifestTime(a.Issued));

  appEntry newer = a;
  newer.Issued = "2026-12-05T00:00:00Z";
  // Moves the newest accepted issue date from 1 to 5 December, which is what makes the first
  // manifest a replay on the next line.
  EXPECT_EQ(kindOf(chooseRelease(newer, true, during)), -1);
  EXPECT_EQ(kindOf(chooseRelease(a, true, during)), int(K::replayed)) << "the older one served again";
  // Only a strictly older date is refused; an equal one must pass, since an unchanged manifest is
  // read again at each check.
  EXPECT_EQ(kindOf(chooseRelease(newer, true, during)), -1) << "the same one again is fine";
  EXPECT_EQ(kindOf(chooseRelease(a, false, during)), -1) << "unsigned manifests carry no dates that count";
  appEntry undated = a;
  undated.Issued.clear();
  undated.Expires.clear();
  // Having no dates breaks no rule by itself, but once a dated manifest was accepted, a signed one
  // without an issue date is treated as older.
  EXPECT_EQ(kindOf(chooseRelease(undated, true, during)), int(K::replayed)) << "undated after dated";

  appEntry bad = a;
  // A bad stage refuses the whole entry, even though its main build 12 is sound and could have
  // been offered, and it does so for an unsigned manifest too.
  bad.Staged->Share = 20000;
  const releaseChoice refused = chooseRelease(bad, false, during);
  ASSERT_TRUE(refused.failed);
  EXPECT_EQ(refused.failed->kind, K::invalidRelease);
}

}  // namespace
}  // namespace tavin
