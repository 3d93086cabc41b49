/*
 * Checks a published update site from the outside by running the launcher's own steps against it:
 * read the manifest, stage the files, check the staged build. checkSite leads the way:
 * checkManifest finds the app's offer, checkBuild fetches and checks its files, checkRules judges
 * the entry and its dates, and only if that passes does checkOtherOffers send the other channels
 * and staged builds through checkBuild. All of them write to one Report, whose count of problems
 * decides the result. The Checked map is shared between builds, and each checkBuild points the
 * global dataDir at its own scratch folder.
 */
#include "site_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "http/client.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/file_names.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"
#include "updater/release_policy.h"
#include "updater/run.h"
#include "updater/staging.h"
#include "updater/update_site.h"

namespace tavin {
namespace {

// The findings, one line each (names escaped), how many of them are faults, and the first fault in
// the order a launcher meets them, whose message launchers would show.
struct Report {
  std::ostream& out;
  int problems = 0;
  // Set once and then kept, so the order in which the checks run decides which message is shown as
  // the launcher's.
  std::optional<updateFailure> first;

  void ok(const std::string& line) { out << "ok: " << escapeControls(line) << "\n"; }
  void note(const std::string& line) { out << "note: " << escapeControls(line) << "\n"; }
  void warn(const std::string& line) { out << "warning: " << escapeControls(line) << "\n"; }
  // Counts a fault without a launcher message, for findings such as a missing scratch folder,
  // which say nothing about what a launcher would show.
  void problem(const std::string& line) {
    ++problems;
    out << "problem: " << escapeControls(line) << "\n";
  }
  void problem(const std::string& line, const updateFailure& launcherSees) {
    problem(line);
    if (!first) first = launcherSees;
  }
  // A problem of several lines, all of them ours (what they quote is escaped already).
  void problemLines(const std::string& lines, const updateFailure& launcherSees) {
    ++problems;
    out << "problem: " << lines << "\n";
    if (!first) first = launcherSees;
  }
};

using Kind = updateFailure::Kind;

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "host:port" of a URL, for messages about connections.
std::string hostPort(std::string_view url) {
  if (const size_t p = url.find("://"); p != url.npos) url.remove_prefix(p + 3);
  // The path is cut off before the '@' is looked for, so an '@' in the path is not taken for the
  // end of a user name: "u@host:8443/a@b" becomes "u@host:8443", then "host:8443".
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != url.npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Why a request got no complete reply, in plain words followed by libcurl's own reason.
std::string failureWords(http::GetFailure::Kind kind, bool replied, const std::string& detail,
                         const std::string& redirect, const std::string& url) {
  using NetKind = http::GetFailure::Kind;
  std::string words;
  switch (kind) {
    case NetKind::nameNotResolved:
      words = "the host name of " + hostPort(url) + " could not be resolved";
      break;
    case NetKind::couldNotConnect:
      words = "nothing accepts connections at " + hostPort(url) +
              " (a stopped server, a wrong port or a firewall)";
      break;
    case NetKind::tlsVerification:
      words = "TLS verification failed: launchers will not trust the certificate of " + hostPort(url) +
              " (checked against the system's trust store)";
      break;
    case NetKind::tlsHandshake:
      words = "the TLS handshake with " + hostPort(url) + " failed";
      break;
    case NetKind::timedOut:
      words = "no complete answer within the launcher's time limit for one request";
      break;
    case NetKind::tooManyRedirects:
      words = "more than 10 redirects in a row";
      break;
    case NetKind::refusedScheme:
      // An empty `redirect` means that the address asked for was itself refused; otherwise the
      // site sent the request on to a refused one.
      words = redirect.empty() ? "launchers use https only, and this address is not https"
                               : "launchers use https only, and the site redirects to " + redirect;
      break;
    default:
      // For the remaining kinds, only whether a reply had begun tells a broken transfer from
      // silence.
      words = replied ? "the transfer broke off" : "no reply";
      break;
  }
  return words + " (libcurl: " + detail + ")";
}

// A request that ended without its whole reply (r.failure is set).
std::string failureWords(const siteReply& r, const std::string& url) {
  const http::GetFailure failed = r.failure.value_or(http::GetFailure{});
  return failureWords(failed.kind, r.replied, failed.detail, r.redirect, url);
}

// The words of a file's network failure from the staging step's cause ("Get \"<url>\": <detail>").
std::string failureWords(const updateFailure& f, const std::string& url) {
  std::string detail = f.cause.text;
  // Drops everything up to the first quote, colon and space, which leaves libcurl's detail. A text
  // without that mark is kept whole.
  if (const size_t at = detail.find("\": "); at != std::string::npos) detail.erase(0, at + 3);
  return failureWords(f.cause.netKind, f.kind != Kind::noReply, detail, "", url);
}

// Why a body that the manifest decoder refused is no manifest.
std::string unreadableWords(const std::string& body, bool whole) {
  // The tests go from the plainest cause to the subtlest: an empty body, then a JSON error, and
  // only when the body parses is the shape of the manifest to blame.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return "its body is empty";
  boost::json::error_code ec;
  // Parsed only for the error code; the value is thrown away. This overload reports bad input
  // through `ec` instead of throwing.
  boost::json::parse(body, ec);
  if (ec && whole) return "its body is not JSON (" + ec.message() + ")";
  if (ec) return "its first " + std::to_string(body.size()) + " bytes are not JSON (" + ec.message() + ")";
  return "it is JSON, but not a manifest as the launcher reads it: the top level must be an object of apps, "
         "and every member must have its type, in every app's entry (\"build\" an integer, \"platforms\" an "
         "object, \"files\" a list of {\"name\", \"sha256\"} texts)";
}

template <typename Map>
std::string namesOf(const Map& map) {
  if (map.empty()) return "none";
  std::string names;
  // The first name gets only an opening quote and later ones a comma before it, so two names read
  // "a", "b".
  for (const auto& [name, value] : map) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  return names;
}

std::string keyText(const ed25519Key& key) {
  // An Ed25519 public key has 32 bytes, which Base64 turns into 44 characters; EVP_EncodeBlock
  // adds a closing NUL, 45 in all, so 48 are enough. The count it returns leaves out the NUL.
  unsigned char text[48];
  const int n = EVP_EncodeBlock(text, key.data(), int(key.size()));
  return {reinterpret_cast<const char*>(text), size_t(n)};
}

// Says which of the listed keys verify the signature file (useful while a key is being replaced).
void reportKeys(const manifestReading& read, const std::vector<ed25519Key>& keys, Report& report) {
  // Two passes, because what is said of a key that fails depends on whether another key verifies.
  // With two keys and a signature made with the second, key 1 gets a note and key 2 an ok.
  std::vector<size_t> verifying;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each key is tried alone, since a list would only show that some key in it verifies.
    if (manifestSigned(read.body, read.signatures, {keys[i]})) verifying.push_back(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool verifies = std::find(verifying.begin(), verifying.end(), i) != verifying.end();
    const std::string which =
        "key " + std::to_string(i + 1) + " of " + std::to_string(keys.size()) + " (" + keyText(keys[i]) + ")";
    if (verifies) {
      report.ok("updates.json.sig verifies updates.json under " + which);
    } else if (!verifying.empty()) {
      report.note("updates.json.sig has no line that verifies updates.json under " + which +
                  ": launchers that hold only that key refuse it");
    }
  }
}

// Reads and checks the manifest as a launcher does; the app's "win" entry and its build when usable.
std::optional<std::pair<appEntry, platformEntry>> checkManifest(http::Client& client,
                                                                const std::string& origin,
                                                                const std::string& app,
                                                                std::string_view keysText, Report& report) {
  // Decided by the text, not by the parsed list: anything besides spaces, tabs and commas asks for
  // verification, even if no key could be parsed from it. checkSite uses the same test for
  // `dated`, and the two must agree.
  const bool verify = keysText.find_first_not_of(" \t,") != std::string_view::npos;
  const std::vector<ed25519Key> keys = parseUpdateKeys(keysText);
  const std::string url = manifestURL(origin);
  const manifestReading read = readManifest(client, origin, verify, keys, true);
  // The failures are told apart in the order they arise: no reply, too large, not verified,
  // unreadable. Each returns at once, because the later tests need what the earlier ones
  // established.
  if (!read.reply.replied) {
    report.problem("updates.json: " + failureWords(read.reply, url), read.failed);
    return std::nullopt;
  }
  if (read.tooLarge) {
    report.problem("updates.json is larger than " + std::to_string(kManifestLimit) +
                       " bytes, the most launchers read: they refuse it as unreadable",
                   read.failed);
    return std::nullopt;
  }
  // Three causes share this kind: the signature file did not arrive whole, the server answered
  // with another status, or the file arrived but none of its lines verifies the manifest.
  if (read.failed.kind == Kind::unverified) {
    const std::string sigURL = origin + "/updates.json.sig";
    if (!read.signatureReply.replied || !read.signatureReply.complete()) {
      report.problem("updates.json.sig: " + failureWords(read.signatureReply, sigURL), read.failed);
    } else if (read.signatureStatus != 200) {
      report.problem("updates.json.sig: the server answered status " + std::to_string(read.signatureStatus) +
                         " for " + sigURL + ", and launchers built with update keys install nothing unsigned",
                     read.failed);
    } else {
      report.problem(
          "updates.json.sig has no line that verifies this updates.json under any of the " +
              plural(keys.size(), "key", "keys") +
              " launchers hold (a signature file left from an older manifest, or made with another "
              "key): launchers answer that the update information couldn't be verified",
          read.failed);
    }
    return std::nullopt;
  }
  if (!read.manifest) {
    // A reply that broke off with nothing decoded is blamed on the transfer. Otherwise the body is
    // at fault, and complete() decides whether unreadableWords speaks of the whole body or of its
    // first bytes.
    if (!read.reply.complete() && !read.decoded) {
      report.problem("updates.json: " + failureWords(read.reply, url), read.failed);
    } else {
      report.problem("updates.json (status " + std::to_string(read.status) +
                         ") cannot be read: " + unreadableWords(read.body, read.reply.complete()),
                     read.failed);
    }
    return std::nullopt;
  }
  // Only a note: the body was decoded and, where keys are given, verified, so the status does not
  // stop a launcher.
  if (read.status != 200) {
    report.note("updates.json answered status " + std::to_string(read.status) +
                "; launchers read its body anyway, and it is a manifest");
  }
  if (verify) {
    reportKeys(read, keys, report);
  } else {
    report.note(
        "launchers of this build take updates.json without a signature (no update keys in its "
        "settings; give --public-key KEY.pem to check the signature that launchers with keys need)");
  }
  const updateManifest& manifest = *read.manifest;
  const auto entry = manifest.find(app);
  // A missing app, a missing "win" platform and a bad base all look the same to a launcher, so
  // they share this failure; the problem line tells them apart.
  const updateFailure unavailable = updateFailure::unavailable();
  if (entry == manifest.end()) {
    report.problem("updates.json has no entry for the app \"" + app + "\" (it has " + namesOf(manifest) + ")",
                   unavailable);
    return std::nullopt;
  }
  const auto win = entry->second.Platforms.find("win");
  if (win == entry->second.Platforms.end()) {
    report.problem("updates.json: the entry of \"" + app +
                       "\" has no \"win\" platform, the one launchers read on every system (it has " +
                       namesOf(entry->second.Platforms) + ")",
                   unavailable);
    return std::nullopt;
  }
  // The "win" entry is known to exist here, so a null result is put down to its base.
  const platformEntry* p = offeredPlatform(manifest, app);
  if (!p) {
    report.problem("updates.json: the \"base\" of \"" + app + "\" is \"" + win->second.Base +
                       "\"; it must begin with \"/\"",
                   unavailable);
    return std::nullopt;
  }
  report.ok("updates.json offers " + app + " build " + std::to_string(entry->second.Build) + " (version \"" +
            entry->second.Version + "\"): " + plural(p->Files.size(), "file", "files") + " under " + p->Base);
  // Returned as copies, since the manifest they come from belongs to `read`, which ends with this
  // function.
  return std::make_pair(entry->second, *p);
}

// Reports one file staged as the launcher would (size limit and digest), without the copies at
// hand a launcher may use: the check is about the site. True when it is staged and matches.
bool checkFile(const std::string& origin, const platformEntry& p, const fileEntry& f,
               const fileOutcome& outcome, Report& report) {
  const std::string url = fileURL(origin, p, f.Name);
  const stagedFile& staged = outcome.staged;
  const auto& failed = outcome.failed;
  if (!failed) {
    report.ok(f.Name + " (" + plural(size_t(staged.bytes), "byte", "bytes") + ") matches its SHA-256");
    return true;
  }
  switch (failed->kind) {
    case Kind::unexpectedName:
      // A name the rule refuses was reported with all the others before any file was fetched.
      if (isBuildFilePath(f.Name)) {
        // A name can be valid by itself and still clash with another: with both "js" and
        // "js/app.js" listed, "js" would have to be a file and a folder at once.
        report.problem("updates.json lists \"" + f.Name +
                           "\" where another listed name puts a folder or a file: launchers refuse the build",
                       *failed);
      }
      break;
    case Kind::siteStatus:
      report.problem(
          f.Name + ": the server answered status " + std::to_string(failed->status) + " for " + url, *failed);
      break;
    case Kind::checksum:
      // The download stopped at the published size, so the excess is reported rather than a
      // digest.
      if (staged.tooLong) {
        report.problem(f.Name + ": the server sends more than its published size of " +
                           plural(size_t(f.Size.value_or(0)), "byte", "bytes") +
                           "; launchers stop the download there and refuse the update",
                       *failed);
      } else {
        report.problem(f.Name + ": its SHA-256 is " + staged.sha256 + " (" +
                           plural(size_t(staged.bytes), "byte", "bytes") + "), but updates.json says \"" +
                           f.SHA256 + "\"",
                       *failed);
      }
      break;
    case Kind::noReply:
    case Kind::interrupted:
      report.problem(f.Name + ": " + failureWords(*failed, url), *failed);
      break;
    default:
      // The kinds not handled above are taken as trouble on this machine, not on the site, so
      // updateMessage describes them.
      report.problem(f.Name + ": the check's scratch folder failed: " + updateMessage(*failed, origin),
                     *failed);
      break;
  }
  // Also reached for a refused name that is not reported again here, so that checkBuild still
  // learns that the build is not fully staged.
  return false;
}

// A scratch folder for the staged files, removed on every way out.
struct Scratch {
  // Empty when no folder could be made; checkBuild tests for that, and the destructor then removes
  // nothing.
  std::string path;
  Scratch() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavin-check-XXXXXX";
    // mkdtemp replaces the X characters inside `pattern` itself, so the buffer must be writable,
    // and `path` takes its value only after the call succeeds.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Scratch() {
    if (!path.empty()) removeAll(path);
  }
};

// Files already fetched and found to match, by address, digest and size: a file that several
// offers list is read once. build.json is always read again (each build's record is checked
// where it is staged).
using Checked = std::map<std::string, fileOutcome>;

std::string checkedKey(const std::string& url, const fileEntry& f) {
  // The digest is lowered so that hex written in either case gives the same key. A missing size
  // adds an empty text, which stays distinct from a size of 0.
  return url + "\n" + lowerASCII(f.SHA256) + "\n" + (f.Size ? std::to_string(*f.Size) : "");
}

// Stages the files of one offer in a fresh scratch folder, reports on each file, then on the build
// as a whole. `names`, `keys`, `known` and `outcomes` all follow the order of platform.Files and
// are matched by index. Of the entry only Build is used.
void checkBuild(http::Client& client, const std::string& origin, const std::string& app,
                const std::pair<appEntry, platformEntry>& found, Checked& checked, Report& report) {
  const auto& [entry, platform] = found;
  Scratch scratch;
  if (scratch.path.empty()) {
    report.problem("no scratch folder could be made for the files (" + errorText(errno) + "); set TMPDIR");
    return;
  }
  // Has to be set before dataFolder::path is asked for the staging folder, and again for each
  // build, because the previous scratch folder is gone by then.
  dataDir = scratch.path;  // the data folder of this run: messages about writing name it
  const std::string staging = dataFolder::path(dataFolder::kStaging);
  std::string failedDir;
  if (const int err = makeDirectories(staging, 0700, failedDir)) {
    report.problem("no scratch folder could be made for the files (" + failedDir + ": " + errorText(err) +
                   ")");
    return;
  }
  bool hasIndex = false, hasRecord = false, allStaged = true, recordStaged = false;
  // Counted without a launcher message. For an empty list the missing index.html is not reported
  // as well, but the missing build.json is, and that supplies the message.
  if (platform.Files.empty()) report.problem("updates.json lists no files for \"" + app + "\"");
  std::vector<std::string> names;
  for (const fileEntry& f : platform.Files) names.push_back(f.Name);
  if (const auto refused = refusedBuildNames(names); !refused.empty()) {
    report.problemLines(
        "updates.json: " + refusedNamesMessage(refused) + "\nLaunchers refuse the whole build.",
        updateFailure::unexpectedName(refused.front().name));
  }
  const std::vector<fileEntry>& files = platform.Files;
  std::vector<std::string> keys;
  std::vector<bool> known;
  for (const fileEntry& f : files) {
    // The key is added before `known` is worked out, because the next line looks it up as
    // keys.back().
    keys.push_back(checkedKey(fileURL(origin, platform, f.Name), f));
    known.push_back(f.Name != "build.json" && checked.contains(keys.back()));
  }
  // The filter is given the index of a file and leaves out those already found to match in an
  // earlier offer.
  std::vector<fileOutcome> outcomes =
      stageEachFile(client, origin, platform, staging, [&known](size_t i) { return !known[i]; });
  for (size_t i = 0; i < files.size(); ++i) {
    const fileEntry& f = files[i];
    // Tested before `known`, so that a failure that belongs to this build, such as a name clash,
    // is not overwritten by an earlier build's good outcome for the same file.
    if (outcomes[i].failed) continue;
    if (known[i]) {
      // The earlier outcome stands in for the skipped download, so checkFile reports the file as
      // matching in this build too.
      outcomes[i] = checked.at(keys[i]);
    } else if (isBuildFilePath(f.Name)) {
      // Only outcomes without a failure get this far, so a file that failed is tried again when
      // another offer lists it.
      checked.emplace(keys[i], outcomes[i]);
    }
  }
  for (size_t i = 0; i < platform.Files.size(); ++i) {
    const fileEntry& f = platform.Files[i];
    // These two ask whether the name is listed, not whether its download succeeded: a listed file
    // that failed already has its own problem line.
    hasIndex = hasIndex || f.Name == "index.html";
    hasRecord = hasRecord || f.Name == "build.json";
    const bool staged = checkFile(origin, platform, f, outcomes[i], report);
    allStaged = allStaged && staged;
    if (f.Name == "build.json") recordStaged = staged;
  }
  // Taken after the files are reported, so the comparison further down sees only the problems of
  // the build as a whole; file failures are covered by `allStaged`.
  const auto before = size_t(report.problems);
  if (!hasIndex && !platform.Files.empty())
    report.problem("the build has no index.html: launchers refuse it as incomplete",
                   updateFailure::incomplete());
  if (!hasRecord)
    report.problem("the build has no build.json: launchers refuse it as not matching the app",
                   updateFailure::mismatch());
  // The record is read only when it was staged with the right digest. If it was not, its contents
  // would add misleading mismatches to a problem already reported.
  if (recordStaged) {
    const buildInfo b = readBuildInfo(joinPath(staging, "build.json"));
    if (b.App != app)
      report.problem("build.json names the app \"" + b.App + "\", not \"" + app + "\"",
                     updateFailure::mismatch());
    if (b.Build != entry.Build)
      report.problem("build.json says build " + std::to_string(b.Build) + ", but updates.json offers build " +
                         std::to_string(entry.Build),
                     updateFailure::mismatch());
    if (b.App == app && b.Build == entry.Build)
      report.ok("build.json names " + app + " build " + std::to_string(b.Build));
  }
  // The launcher's own final check of the staged build, so that nothing it refuses goes unsaid.
  if (allStaged && size_t(report.problems) == before) {
    // Runs only when nothing above found a fault, so whatever it refuses is new and does not
    // repeat an earlier line.
    if (const auto refused = checkStaged(staging, app, entry.Build))
      report.problem("launchers refuse the staged build: " + updateMessage(*refused, origin), *refused);
  }
}

// A signed manifest is refreshed before this many seconds are left.
constexpr int64_t kExpiryWarning = 7 * 86400;

// The app's entry by the launchers' release rules, and a signed manifest's dates against the clock.
bool checkRules(const appEntry& entry, bool dated, Report& report) {
  // Returning false here also keeps checkSite from going on to the other channels and staged
  // builds.
  if (const auto problem = releaseProblem(entry, dated)) {
    report.problem("updates.json breaks the release rules: " + *problem,
                   updateFailure::invalidRelease(*problem));
    return false;
  }
  // Without update keys the dates are not looked at.
  if (!dated) return true;
  if (entry.Expires.empty()) {
    report.note(
        "updates.json never expires: whoever keeps a copy can serve it again; publish with "
        "--sign-key to date it");
    return true;
  }
  const int64_t left = *parseManifestTime(entry.Expires) - int64_t(std::time(nullptr));
  // Exactly 0 seconds left already counts as expired. The hours in the warning are rounded down:
  // 90000 seconds left reads as 25 hours.
  if (left <= 0) {
    report.problem("updates.json expired at " + entry.Expires + ": run tavin-publish --refresh",
                   updateFailure::expired());
  } else if (left < kExpiryWarning) {
    report.warn("updates.json expires at " + entry.Expires + ", in " + std::to_string(left / 3600) +
                " hours: run tavin-publish --refresh --sign-key KEY.pem SITE_FOLDER and upload it");
  } else {
    report.ok("updates.json expires at " + entry.Expires);
  }
  // A manifest close to its end gives a warning but still passes; only an expired one fails.
  return left > 0;
}

// Every build on offer besides the default channel's own: each channel's, and staged ones.
std::vector<std::pair<std::string, releaseEntry>> otherOffers(const appEntry& entry) {
  // Holds copies of the releases. A default channel with a staged build, plus a channel "beta"
  // with its own build and a staged one, gives three offers in this order: the default's staged
  // build, beta's build, beta's staged build.
  std::vector<std::pair<std::string, releaseEntry>> offers;
  const auto add = [&](const std::string& channel, const channelOffer& c) {
    // The default channel's own build is left out because checkSite has already sent it through
    // checkBuild; its staged build is still added below.
    if (channel != kMainChannel) offers.emplace_back("the channel \"" + channel + "\"", c.release);
    if (c.staged) {
      offers.emplace_back("the staged build of the channel \"" + channel + "\" (share " +
                              std::to_string(c.staged->Share.value_or(0)) + " of 10000)",
                          *c.staged);
    }
  };
  add(std::string(kMainChannel), *channelOf(entry, kMainChannel));
  for (const auto& [name, c] : entry.Channels) add(name, *channelOf(entry, name));
  return offers;
}

// Goes through the offers one by one, and a fault in one does not stop the rest. `checked` still
// holds the files of the default build, so those listed again are not fetched twice.
void checkOtherOffers(http::Client& client, const std::string& origin, const std::string& app,
                      const appEntry& entry, Checked& checked, Report& report) {
  for (const auto& [what, release] : otherOffers(entry)) {
    const platformEntry* p = releasePlatform(release.Platforms);
    if (!p) {
      report.problem("updates.json: " + what + " has no \"win\" platform with a base beginning with \"/\"",
                     updateFailure::unavailable());
      continue;
    }
    report.ok("updates.json offers " + app + " build " + std::to_string(release.Build) + " in " + what +
              ": " + plural(p->Files.size(), "file", "files") + " under " + p->Base);
    if (!release.MinimumLauncher.empty()) {
      report.note("build " + std::to_string(release.Build) + " needs launcher version " +
                  release.MinimumLauncher +
                  " or newer; older launchers install nothing and tell users to update the app");
    }
    appEntry offered;
    offered.Version = release.Version;
    offered.Build = release.Build;
    checkBuild(client, origin, app, {offered, *p}, checked, report);
  }
}

}  // namespace

bool checkSite(std::string origin, const std::string& app, std::string_view updateKeys, std::ostream& out) {
  while (origin.ends_with('/')) origin.pop_back();
  Report report{out, 0, std::nullopt};
  out << "Checking " << escapeControls(origin) << " for " << escapeControls(app)
      << ", as a launcher reads it.\n";
  http::Client client;
  std::optional<std::pair<appEntry, platformEntry>> found =
      checkManifest(client, origin, app, updateKeys, report);
  if (found) {
    // Lives for the whole run, so that files found good in the first build count for the later
    // offers.
    Checked checked;
    checkBuild(client, origin, app, *found, checked, report);
    const bool dated = updateKeys.find_first_not_of(" \t,") != std::string_view::npos;
    // Comes after checkBuild, so the files of the default build are reported even when the entry
    // breaks a rule or has expired.
    if (checkRules(found->first, dated, report))
      checkOtherOffers(client, origin, app, found->first, checked, report);
  }
  // Notes and warnings do not count, so a site whose manifest expires within days still passes.
  if (report.problems == 0 && found) {
    out << "No problems: a launcher of " << escapeControls(app) << " with an older build would install build "
        << found->first.Build << ".\n";
    return true;
  }
  // May be unset although there are problems, for instance when the only one was that no scratch
  // folder could be made; no launcher message is printed then.
  if (report.first)
    out << "Launchers say: \"" << escapeControls(updateMessage(*report.first, origin)) << "\"\n";
  out << plural(static_cast<size_t>(report.problems), "problem", "problems")
      << ": a launcher would not install an update from this site.\n";
  return false;
}

}  // namespace tavin
