// Error wording: which side a failure came from, and the text the user sees.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/state.h"
#include "updater/messages.h"

namespace tavin {
namespace {

// Gives the tests a fixed data folder, because some of the expected messages quote its path. The
// errors are built by hand, so no real disk failure is needed to get the wording.
class WordingTest : public ::testing::Test {
 protected:
  void SetUp() override { dataDir = "/home/u/.local/share/tavin/Lumero"; }
  // dataDir is shared by the whole process, so it is emptied again for whichever test runs next.
  void TearDown() override { dataDir.clear(); }
};

// The message names the data folder and not the file that failed: the rows below pass the path of
// web.new/app.js, yet only the folder appears. EACCES and EPERM both lead to it.
const std::string kPermission =
    "TAVIN can't write to /home/u/.local/share/tavin/Lumero (permission denied). Check that folder's "
    "permissions.";
// One text serves a full disk (ENOSPC), a used-up quota (EDQUOT) and errors known only by their
// words. It quotes no path, so the last test can expect it for a file under /tmp as well.
const std::string kNoSpace = "There isn't enough free disk space to download the update.";

// Checks two separate answers for each error: isFS, whether it counts as a file system failure,
// and fileError, the sentence to show. They can disagree: "No space left for this" is not a file
// system failure to isFS, but fileError still reports too little disk space.
TEST_F(WordingTest, FileSystemFailures) {
  struct Case {
    UpdateError error;
    bool fs;
    std::string message;
  };
  // Lies inside the data folder, so the read-only row shows both parts of the general message: the
  // folder first, then the operation, this full path and the system's reason.
  const std::string file = "/home/u/.local/share/tavin/Lumero/web.new/app.js";
  // clang-format off
  const Case cases[] = {
      {UpdateError::pathError("open", file, EACCES), true, kPermission},
      {UpdateError::pathError("mkdir", file, EPERM), true, kPermission},
      {UpdateError::pathError("write", file, ENOSPC), true, kNoSpace},
      {UpdateError::pathError("write", file, EDQUOT), true, kNoSpace},
      {UpdateError::pathError("mkdir", file, EROFS), true, "TAVIN couldn't save the update in /home/u/.local/share/tavin/Lumero: mkdir " + file + ": read-only file system"},
      // The text test of isFS keeps letter case; fileError lower-cases first.
      {UpdateError::other("No space left for this"), false, kNoSpace},
      {UpdateError::other("disk: no space left"), true, kNoSpace},
      {UpdateError::other("Not Enough Space on volume"), false, kNoSpace},
      {UpdateError::other("something else"), false, "TAVIN couldn't save the update in /home/u/.local/share/tavin/Lumero: something else"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the row by its error text when one of the two checks fails, since the rows carry no
    // description of their own.
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(isFS(c.error), c.fs);
    EXPECT_EQ(fileError(c.error), c.message);
  }
}

// Network failures come down to three phrases: too slow, not reachable or dropped. A kind that
// settles the matter is used first, then words found in the text, and a text with none of those
// words is passed on unchanged.
TEST(NetReason, ByCodeAndByText) {
  using N = http::GetFailure::Kind;
  struct Case {
    // timedOut, nameNotResolved, couldNotConnect and cutShort each fix the reason whatever the
    // text says; "Empty reply from server" has no word about a dropped connection, yet cutShort
    // makes it one. Rows with other or tlsVerification depend on the text.
    http::GetFailure::Kind kind;
    // An errno value, or 0 where there is none. The cutShort rows give the same reason with 0 and
    // with ECONNRESET.
    int err;
    // For the kind other, letter case does not matter ("Connection Refused" matches) and neither
    // does the position: "reset" inside the URL of reset.js is enough for a dropped connection.
    std::string text;
    std::string reason;
  };
  // clang-format off
  const Case cases[] = {
      // libcurl's own words are not the group's: the client's kind decides.
      {N::timedOut, 0, "Operation timed out after 5000 milliseconds", "it took too long"},
      {N::timedOut, 0, "Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds", "it took too long"},
      {N::nameNotResolved, 0, "Could not resolve host: updates.example", "the server couldn't be reached"},
      {N::couldNotConnect, ECONNREFUSED, "Failed to connect to localhost port 47843", "the server couldn't be reached"},
      {N::cutShort, 0, "transfer closed with 7 bytes remaining to read", "the connection was dropped"},
      {N::cutShort, ECONNRESET, "Recv failure: Connection reset by peer", "the connection was dropped"},
      {N::cutShort, 0, "Empty reply from server", "the connection was dropped"},
      // Text groups, in order: timeout wins over reset.
      {N::other, 0, "read: connection reset after Timeout", "it took too long"},
      {N::other, 0, "context deadline exceeded", "it took too long"},
      {N::other, 0, "dial tcp: Connection Refused", "the server couldn't be reached"},
      {N::other, 0, "unexpected EOF", "the connection was dropped"},
      {N::other, 0, "Get \"https://x/base/reset.js\": bad", "the connection was dropped"},
      // No word of any group: the text itself, letter case kept.
      {N::tlsVerification, 0, "SSL certificate problem: unable to get local issuer certificate", "SSL certificate problem: unable to get local issuer certificate"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(netReason(UpdateError::network(c.kind, c.err, c.text)), c.reason);
  }
}

// Every message a run can end with, one line each (the test build's site is on localhost).
TEST_F(WordingTest, EveryRunMessage) {
  using F = updateFailure;
  // Its kind, cutShort, supplies the words in brackets, "the connection was dropped", for both
  // noReply and interrupted. The text "Recv failure" does not show up in either message.
  const UpdateError reset =
      UpdateError::network(http::GetFailure::Kind::cutShort, ECONNRESET, "Recv failure");
  // The fileSystem row gets its whole message from this error: ENOSPC selects the disk space text,
  // and neither this path nor the app.js passed beside it is quoted.
  const UpdateError full = UpdateError::pathError("write", "/tmp/web.new/a.js", ENOSPC);
  // Values given to a failure mostly return in its sentence, such as 404 and app.js for
  // siteStatus. unexpectedName is an exception: the message leaves the name .x out.
  struct Case {
    updateFailure failure;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {F::unreachable(), "TAVIN couldn't reach localhost. Check your connection and try again."},
      {F::unreadable(), "The update information couldn't be read. Try again later."},
      {F::unverified(), "The update information couldn't be verified. Try again later."},
      {F::unavailable(), "This update isn't available for this computer yet."},
      {F::unexpectedName(".x"), "The update has an unexpected file name and was not installed."},
      {F::siteStatus("app.js", 404), "The update server answered 404 for app.js. Try again in a few minutes."},
      {F::noReply("app.js", reset), "TAVIN couldn't download app.js (the connection was dropped). Check your connection and try again."},
      {F::interrupted("app.js", reset), "The download of app.js was interrupted (the connection was dropped). Try again."},
      {F::checksum("app.js"), "app.js didn't match its published checksum (it may have been changed on the way), so the update was not installed."},
      {F::fileSystem("app.js", full), kNoSpace},
      {F::mismatch(), "The update didn't match this app and was not installed."},
      {F::incomplete(), "The update is incomplete and was not installed."},
      {F::replaceFailed(), "TAVIN couldn't replace the old version. Close other TAVIN windows and try again."},
      {F::readBackFailed(), "The installed files couldn't be read back, so the previous version was kept."},
      {F::setAside(), "This update didn't start on this computer and was set aside. A newer one will be installed when it is published."},
      {F::launcherTooOld("2.1"), "This update needs version 2.1 or newer of Lumero itself, so nothing was installed. Update Lumero through your package manager (or download it again), then try again."},
      {F::expired(), "The update information has expired, so nothing was installed. Try again later; if this keeps happening, check this computer's date and time."},
      {F::replayed(), "The update information is older than information this computer has already used, so nothing was installed. Try again later."},
      {F::unknownChannel("nightly"), "The update channel \"nightly\" isn't offered for this app, so nothing was installed. Choose another channel."},
      {F::invalidRelease("the share of build 9 is -1; a share is 0 to 10000"), "The update information isn't valid (the share of build 9 is -1; a share is 0 to 10000), so nothing was installed. Try again later."},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(updateMessage(c.failure), c.message);
}

}  // namespace
}  // namespace tavin
