/*
 * Turns the failures of an update run and of opening a pack into text. A failure's kind selects
 * the sentence, and where the reason lies deeper its UpdateError is passed on to fileError or
 * netReason. Those two look at the error codes first and search the failure's own text as a
 * fallback, so an error that carries only text can still get a friendly wording. packFailure
 * stands apart and gives short reasons rather than full sentences.
 */
#include "updater/messages.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"

namespace tavin {
namespace {

// The comparison is case-sensitive, so callers pass text already in lower case along with
// lower-case words.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool permissionDenied(const UpdateError& e) {
  return e.err == EACCES || e.err == EPERM;
}

// Network failures sorted by kind, for the texts that would not carry the group's words.
using NetKind = http::GetFailure::Kind;

// This and the two tests below accept either the client's kind or an errno, because a failure may
// carry just one of them.
bool tookTooLong(const UpdateError& e) {
  return e.netKind == NetKind::timedOut || e.err == ETIMEDOUT;
}

bool unreachable(const UpdateError& e) {
  return e.netKind == NetKind::nameNotResolved || e.netKind == NetKind::proxyNotResolved ||
         e.netKind == NetKind::couldNotConnect || e.err == ECONNREFUSED || e.err == ENETUNREACH ||
         e.err == EHOSTUNREACH;
}

bool dropped(const UpdateError& e) {
  return e.netKind == NetKind::cutShort || e.err == ECONNRESET || e.err == EPIPE || e.err == ECONNABORTED;
}

}  // namespace

UpdateError UpdateError::pathError(std::string op, std::string path, int err) {
  UpdateError e;
  e.kind = Kind::Path;
  // The text is put together before op and path are moved from; after the moves below they could
  // no longer be relied on.
  e.text = op + " " + path + ": " + errorText(err);
  e.op = std::move(op);
  e.path = std::move(path);
  e.err = err;
  return e;
}

UpdateError UpdateError::network(http::GetFailure::Kind netKind, int err, std::string text) {
  UpdateError e;
  e.kind = Kind::Network;
  e.netKind = netKind;
  e.err = err;
  e.text = std::move(text);
  return e;
}

// kind, err and netKind keep their defaults, so the functions below can sort such an error by its
// text alone.
UpdateError UpdateError::other(std::string text) {
  UpdateError e;
  e.text = std::move(text);
  return e;
}

bool isFS(const UpdateError& e) {
  // A permission errno counts whatever the kind, so an error that was not built by pathError can
  // still be recognised as local.
  return e.kind == UpdateError::Kind::Path || permissionDenied(e) ||
         e.text.find("no space left") != std::string::npos;
}

std::string fileError(const UpdateError& e) {
  // Permission is settled first, by errno alone; the later branches deal with space and then with
  // everything else.
  if (permissionDenied(e)) {
    return std::string(settings::maker) + " can't write to " + dataDir +
           " (permission denied). Check that folder's permissions.";
  }
  // A used-up disk quota (EDQUOT) reads the same as a full disk, since the user's way out is to
  // free space in both cases.
  const bool noSpace = e.err == ENOSPC || e.err == EDQUOT;
  if (noSpace || containsAny(lowerASCII(e.text), {"no space left", "not enough space"})) {
    return "There isn't enough free disk space to download the update.";
  }
  // Here the failure's own text is shown, so the path that failed can appear after dataDir.
  return std::string(settings::maker) + " couldn't save the update in " + dataDir + ": " + e.text;
}

std::string netReason(const UpdateError& e) {
  // The lower-case copy serves the searches only; the fallback at the end returns the text with
  // its original letters.
  const std::string text = lowerASCII(e.text);
  // The first group that matches wins, so the order matters: "connection reset after timeout"
  // gives "it took too long", not a dropped connection.
  if (tookTooLong(e) || containsAny(text, {"timeout", "deadline"})) return "it took too long";
  if (unreachable(e) || containsAny(text, {"connection refused", "no such host", "network is unreachable"})) {
    return "the server couldn't be reached";
  }
  if (dropped(e) || containsAny(text, {"eof", "reset", "broken pipe", "closed"})) {
    return "the connection was dropped";
  }
  // No group matched, so the raw text becomes the reason. It may be empty, and the callers put it
  // in parentheses as it is.
  return e.text;
}

std::string updateMessage(const updateFailure& f) {
  return updateMessage(f, settings::siteURL);
}

std::string updateMessage(const updateFailure& f, std::string_view siteURL) {
  using Kind = updateFailure::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // that has no sentence yet.
  switch (f.kind) {
    case Kind::unreachable:
      // This is the one message that uses siteURL, and it shows the result of hostOf rather than
      // the URL itself.
      return std::string(settings::maker) + " couldn't reach " + hostOf(siteURL) +
             ". Check your connection and try again.";
    case Kind::unreadable:
      return "The update information couldn't be read. Try again later.";
    case Kind::unverified:
      return "The update information couldn't be verified. Try again later.";
    case Kind::unavailable:
      return "This update isn't available for this computer yet.";
    case Kind::unexpectedName:
      return "The update has an unexpected file name and was not installed.";
    // With status 503 and file "a.js" this reads "The update server answered 503 for a.js. Try
    // again in a few minutes."
    case Kind::siteStatus:
      return "The update server answered " + std::to_string(f.status) + " for " + f.file +
             ". Try again in a few minutes.";
    case Kind::noReply:
      return std::string(settings::maker) + " couldn't download " + f.file + " (" + netReason(f.cause) +
             "). Check your connection and try again.";
    case Kind::interrupted:
      return "The download of " + f.file + " was interrupted (" + netReason(f.cause) + "). Try again.";
    case Kind::checksum:
      return f.file +
             " didn't match its published checksum (it may have been changed on the way), so the update was "
             "not installed.";
    case Kind::fileSystem:
      // fileError already returns a whole sentence, so nothing is put around it, and f.file is not
      // mentioned.
      return fileError(f.cause);
    case Kind::mismatch:
      return "The update didn't match this app and was not installed.";
    case Kind::incomplete:
      return "The update is incomplete and was not installed.";
    case Kind::replaceFailed:
      return std::string(settings::maker) + " couldn't replace the old version. Close other " +
             std::string(settings::maker) + " windows and try again.";
    case Kind::readBackFailed:
      return "The installed files couldn't be read back, so the previous version was kept.";
    case Kind::setAside:
      return "This update didn't start on this computer and was set aside. A newer one will be installed "
             "when it "
             "is published.";
    // detail changes its meaning with the kind: a version here, a channel name for unknownChannel
    // and the fault found for invalidRelease.
    case Kind::launcherTooOld:
      return "This update needs version " + f.detail + " or newer of " + std::string(settings::appName) +
             " itself, so nothing was installed. Update " + std::string(settings::appName) +
             " through your package manager (or download it again), then try again.";
    case Kind::expired:
      return "The update information has expired, so nothing was installed. Try again later; if this keeps "
             "happening, check this computer's date and time.";
    case Kind::replayed:
      return "The update information is older than information this computer has already used, so nothing "
             "was installed. Try again later.";
    case Kind::unknownChannel:
      return "The update channel \"" + f.detail +
             "\" isn't offered for this app, so nothing was installed. Choose another channel.";
    case Kind::invalidRelease:
      return "The update information isn't valid (" + f.detail +
             "), so nothing was installed. Try again later.";
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return "";
}

std::string packFailure(const PackError& e, const std::string& path) {
  switch (e.kind) {
    case PackError::Kind::none:
      return "";
    // Only this kind uses path and the operation's name. An err of 0 means the system reported no
    // error, and the data simply ended too early.
    case PackError::Kind::system:
      return std::string(e.op) + " " + path + ": " +
             (e.err == 0 ? "unexpected end of file" : errorText(e.err));
    case PackError::Kind::tooShort:
      return "no pack";
    case PackError::Kind::noTrailer:
      return "this copy has no app files inside (pack missing)";
    case PackError::Kind::badOffset:
      return "pack offset is invalid";
    case PackError::Kind::notZip:
      return "zip: not a valid zip file";
    case PackError::Kind::multiDisk:
      return "zip: multi-disk archives are not supported";
  }
  return "";
}

}  // namespace tavin
