// Every sentence the user reads about an update, and the pack's reasons. An update run's stages
// return an `updateFailure`; `updateMessage` words it. Local file-system failures become complete
// messages, network failures short reasons placed inside the run's own messages. The pack's
// reasons are placed by their callers after their own first line.
//
// The rule: the low layers (pack, paths, text, the HTTP client) return a code, an errno or the
// client's GetFailure and never word a message; messages are made at the edges: here, in the
// update run, in main's fail() calls, in the command line's usage errors and in the tools' main
// (docs/ARCHITECTURE.md).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/client.h"
#include "pack/pack.h"

namespace tavin {

// A failure of an update run, with what is known of its cause.
struct UpdateError {
  enum class Kind {
    Path,     // a file-system operation on a named path (op, path, err)
    Network,  // a request to the update site (netKind, err when the system gave one)
    Other,
  };
  Kind kind = Kind::Other;
  std::string op;    // "open", "mkdir", "write", "close" ...
  std::string path;  // the path the operation was applied to
  int err = 0;       // the underlying errno, 0 when none
  // The HTTP client's sort of a network failure; `other` when none.
  http::GetFailure::Kind netKind = http::GetFailure::Kind::other;
  std::string text;  // the failure's own text

  // "<op> <path>: <system text>", the way file-system failures read.
  static UpdateError pathError(std::string op, std::string path, int err);
  static UpdateError network(http::GetFailure::Kind netKind, int err, std::string text);
  static UpdateError other(std::string text);
};

// Every way an update run ends without installing, and what its message names.
struct updateFailure {
  enum class Kind {
    unreachable,     // the manifest request got no reply
    unreadable,      // the manifest is missing, too large or not a manifest
    unverified,      // no valid signature under a listed key
    unavailable,     // no entry for this app and platform, or no usable base path
    unexpectedName,  // a listed name breaks the build file-name rule
    siteStatus,      // a file was answered with a status other than 200 (`status`, `file`)
    noReply,         // a file request got no reply (`file`, `cause`)
    interrupted,     // a download was cut short by the network (`file`, `cause`)
    checksum,        // a file's bytes are not the published ones (`file`)
    fileSystem,      // staging could not be made or written (`cause`)
    mismatch,        // the staged build.json names another app or another build
    incomplete,      // the staged build has no index.html
    replaceFailed,   // the installed build could not be swapped for the staged one
    readBackFailed,  // the build in place afterwards is not the one offered
    setAside,        // the offered build is the one set aside after failed starts (web.bad)
    launcherTooOld,  // the build offered needs a newer launcher (`detail`: the version it needs)
    expired,         // a signed manifest past its expiry
    replayed,        // a signed manifest issued before the newest one accepted
    unknownChannel,  // the install's channel is not offered (`detail`: the channel)
    invalidRelease,  // the app's entry breaks the release rules (`detail`: what is wrong)
  };
  // One named constructor per kind, so that a failure reads as what failed; `file` is the
  // manifest's name of the file concerned, `cause` the underlying failure.
  static updateFailure unreachable() { return updateFailure(Kind::unreachable); }
  static updateFailure unreadable() { return updateFailure(Kind::unreadable); }
  static updateFailure unverified() { return updateFailure(Kind::unverified); }
  static updateFailure unavailable() { return updateFailure(Kind::unavailable); }
  static updateFailure unexpectedName(std::string file) {
    return updateFailure(Kind::unexpectedName, std::move(file));
  }
  static updateFailure siteStatus(std::string file, int status) {
    return updateFailure(Kind::siteStatus, std::move(file), status);
  }
  static updateFailure noReply(std::string file, UpdateError cause) {
    return updateFailure(Kind::noReply, std::move(file), 0, std::move(cause));
  }
  static updateFailure interrupted(std::string file, UpdateError cause) {
    return updateFailure(Kind::interrupted, std::move(file), 0, std::move(cause));
  }
  static updateFailure checksum(std::string file) { return updateFailure(Kind::checksum, std::move(file)); }
  static updateFailure fileSystem(std::string file, UpdateError cause) {
    return updateFailure(Kind::fileSystem, std::move(file), 0, std::move(cause));
  }
  static updateFailure mismatch() { return updateFailure(Kind::mismatch); }
  static updateFailure incomplete() { return updateFailure(Kind::incomplete); }
  static updateFailure replaceFailed() { return updateFailure(Kind::replaceFailed); }
  static updateFailure readBackFailed() { return updateFailure(Kind::readBackFailed); }
  static updateFailure setAside() { return updateFailure(Kind::setAside); }
  static updateFailure launcherTooOld(std::string version) {
    return detailed(Kind::launcherTooOld, std::move(version));
  }
  static updateFailure expired() { return updateFailure(Kind::expired); }
  static updateFailure replayed() { return updateFailure(Kind::replayed); }
  static updateFailure unknownChannel(std::string channel) {
    return detailed(Kind::unknownChannel, std::move(channel));
  }
  static updateFailure invalidRelease(std::string fault) {
    return detailed(Kind::invalidRelease, std::move(fault));
  }

  updateFailure() = default;  // unreadable, naming nothing

  Kind kind = Kind::unreadable;
  std::string file;    // the manifest's name of the file concerned
  int status = 0;      // the site's status code
  UpdateError cause;   // the underlying failure
  std::string detail;  // what the newer kinds name (a version, a channel, a fault)

 private:
  explicit updateFailure(Kind k, std::string f = {}, int s = 0, UpdateError c = {})
      : kind(k), file(std::move(f)), status(s), cause(std::move(c)) {}
  static updateFailure detailed(Kind k, std::string detail) {
    updateFailure f(k);
    f.detail = std::move(detail);
    return f;
  }
};

// The message the user reads for a failed run; the overload names the update site `siteURL`
// instead of the build's (the publisher's site check).
std::string updateMessage(const updateFailure& f);
std::string updateMessage(const updateFailure& f, std::string_view siteURL);

// True when the failure came from the local file system.
bool isFS(const UpdateError& e);

// A complete message for a file-system failure; names dataDir, not the file that failed.
std::string fileError(const UpdateError& e);

// A short reason for a network failure, to be placed inside a longer message.
std::string netReason(const UpdateError& e);

// Why the pack in the file at path could not be opened: "no pack", "this copy has no app files
// inside (pack missing)", "pack offset is invalid", "zip: not a valid zip file", or the system's
// failure ("open /x: no such file or directory", "read /x: unexpected end of file").
std::string packFailure(const PackError& e, const std::string& path);

}  // namespace tavin
