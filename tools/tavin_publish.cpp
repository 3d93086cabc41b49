// tavin-publish: turns a build folder (build.json among its files) into an update site tree:
// the files under the build's base path and updates.json with this build's entry, merged into an
// existing manifest when one is given. Every file is copied and hashed in one pass, once: a file
// that an earlier build published already is linked to the copy the site holds. With signing
// keys it also writes updates.json.sig: one Ed25519 signature of the manifest's bytes per key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "base/text.h"
#include "build_tree.h"
#include "release_edit.h"
#include "site_check.h"
#include "site_writer.h"
#include "tool_failure.h"
#include "updater/build_info.h"
#include "updater/file_names.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/release_policy.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const char kUsage[] =
    "usage: tavin-publish [--base PATH] [--manifest FILE] [--sign-key KEY.pem]... BUILD_FOLDER SITE_FOLDER\n"
    "       tavin-publish --public-key KEY.pem\n"
    "\n"
    "Publishes the build in BUILD_FOLDER (its files, in folders or not, build.json among them, naming\n"
    "the application and its build number) to SITE_FOLDER: its files go to SITE_FOLDER/PATH and\n"
    "SITE_FOLDER/updates.json gets the application's entry (version, build, platforms.win with the\n"
    "base path and every file's SHA-256 and size). Other applications' entries and other platforms\n"
    "are kept. Publishing exactly what is already published changes nothing. Upload the files first,\n"
    "then updates.json.sig, then updates.json.\n"
    "\n"
    "  --base PATH          path on the site the file names are appended to (default /APP/builds/BUILD/)\n"
    "  --manifest FILE      manifest to merge into (default SITE_FOLDER/updates.json when it exists)\n"
    "  --channel NAME       publish to this update channel (default stable, the one every install\n"
    "                       follows unless its page chose another)\n"
    "  --share N            stage the build: offer it to N of 10000 installs (0 holds it back); the\n"
    "                       others, and launchers that know no stages, keep the channel's build\n"
    "  --notes TEXT         release notes, plain text (at most 4000 bytes); --notes-file FILE reads them\n"
    "  --minimum-build N    installs below build N must update (the page is told so)\n"
    "  --minimum-launcher V this build needs launcher version V or newer; older launchers install\n"
    "                       nothing and tell the user to update the app through the package manager\n"
    "  --lifetime DAYS      a signed manifest expires this many days after it is issued (default 30)\n"
    "  --force              publish even a build number not above the one already published for the\n"
    "                       application, over files of the same names with other bytes, or an\n"
    "                       application that the manifest does not list and this tool is not built for\n"
    "  --sign-key KEY.pem   Ed25519 private key (PEM, as `openssl genpkey -algorithm ed25519` writes it);\n"
    "                       writes SITE_FOLDER/updates.json.sig with one signature line per key given\n"
    "  --public-key KEY.pem prints the key's public half as the launcher's TAVIN_UPDATE_KEYS expects it\n"
    "  --help               show this text\n"
    "\n"
    "usage: tavin-publish --share N [--channel NAME] [--sign-key KEY.pem]... SITE_FOLDER\n"
    "       tavin-publish --refresh --sign-key KEY.pem... [--lifetime DAYS] SITE_FOLDER\n"
    "\n"
    "--share with the site alone changes the share of the channel's staged build: 0 halts the rollout,\n"
    "10000 completes it (the build becomes the channel's own). --refresh signs the manifest again with\n"
    "new dates (issued now, expiring after the lifetime) and changes nothing else.\n";

const char kCheckUsage[] =
    "\n"
    "usage: tavin-publish --check SITE_URL [--app ID] [--public-key KEY.pem]...\n"
    "\n"
    "Reads the update site at SITE_URL (https://host[:port], as the launcher's TAVIN_SITE_URL) with the\n"
    "launcher's own update steps: updates.json within the launcher's size limit, its signature in\n"
    "updates.json.sig, then every file of the app's \"win\" entry, staged into a scratch folder within\n"
    "its published size and checked against its SHA-256, then the staged index.html and build.json;\n"
    "with the launcher's HTTPS settings and the system's trust store. Prints what it finds, every\n"
    "problem in plain words and what launchers would say, and exits with 0 only when a launcher\n"
    "would install the build.\n"
    "\n"
    "  --app ID             the application to check (default: this build's TAVIN_APP_ID)\n"
    "  --public-key KEY.pem check the signature as launchers holding these keys do (default: this\n"
    "                       build's TAVIN_UPDATE_KEYS; no keys, no signature check); says which\n"
    "                       keys verify it\n";

using Failure = tavin::ToolFailure;
using ShownFailure = tavin::ShownToolFailure;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path + ": " + tavin::errorText(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Copied {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
};

// Copies src to `relative` under the site folder (never through a link there), returning the
// SHA-256 of the bytes and their count.
Copied copyAndHash(const std::string& src, const std::string& site, const std::string& relative) {
  const std::string dst = site + "/" + relative;
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Failure("cannot read " + src + ": " + tavin::errorText(errno));
  int out = -1;
  try {
    out = tavin::createSiteFile(site, relative);
  } catch (...) {
    ::close(in);
    throw;
  }
  tavin::Sha256 digest;
  std::vector<char> buf(1 << 20);
  std::string failure;
  int64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "cannot read " + src + ": " + tavin::errorText(errno);
    if (n <= 0) break;
    size += n;
    digest.update(buf.data(), static_cast<size_t>(n));
    if (!tavin::writeAll(out, buf.data(), static_cast<size_t>(n))) {
      failure = "cannot write " + dst + ": " + tavin::errorText(errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = "cannot write " + dst + ": " + tavin::errorText(errno);
  if (!failure.empty()) throw Failure(failure);
  return {digest.hex(), size};
}

// ---------------------------------------------------------------------------------------------
// Signing keys. Key material never reaches an error message or the output, only the public half.

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(
      static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size))));
  return out;
}

// Never asks for a passphrase: an encrypted key fails to load instead of waiting on the terminal.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loads an Ed25519 key from PEM: a private key, or (when allowPublic) a public one.
KeyPtr loadKey(const std::string& path, bool allowPublic) {
  const std::string text = readFile(path);
  const auto read = [&](bool pub) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k = pub ? PEM_read_bio_PUBKEY(bio, nullptr, &noPassphrase, nullptr)
                      : PEM_read_bio_PrivateKey(bio, nullptr, &noPassphrase, nullptr);
    BIO_free(bio);
    return KeyPtr(k, &EVP_PKEY_free);
  };
  KeyPtr key = read(false);
  if (!key && allowPublic) key = read(true);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw Failure(path + ": not an unencrypted Ed25519 " + (allowPublic ? "key" : "private key") +
                  " in PEM (make one with: openssl genpkey -algorithm ed25519 -out " + path + ")");
  }
  return key;
}

// The value TAVIN_UPDATE_KEYS takes for this key: base64 of the 32 raw public-key bytes.
std::string publicKeyText(const std::string& path) {
  const KeyPtr key = loadKey(path, true);
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw) {
    throw Failure(path + ": cannot read the public key");
  }
  return base64(raw, len);
}

// One line per key: base64 of the Ed25519 signature of exactly these bytes.
std::string signatureLines(const std::string& bytes, const std::vector<std::string>& keyFiles) {
  std::string lines;
  for (const std::string& path : keyFiles) {
    const KeyPtr key = loadKey(path, false);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    const bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok || len != sizeof sig) throw Failure(path + ": signing failed");
    lines += base64(sig, len) + "\n";
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------

struct Options {
  std::string base, manifest, build, site;
  bool force = false;
  std::vector<std::string> signKeys;
  std::string publicKey;
  tavin::releaseDetails release;
  int64_t lifetimeDays = 30;
  bool refresh = false;
};

// A whole decimal number for `option`, within [low, high].
int64_t numberArg(const std::string& option, const std::string& text, int64_t low, int64_t high) {
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || n < low || n > high) {
    throw Failure(option + " takes a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not \"" + text + "\"");
  }
  return n;
}

// Refuses release details no launcher would act on, before anything is read or written.
void checkDetails(const Options& o) {
  const tavin::releaseDetails& d = o.release;
  if (!tavin::isChannelName(d.channel))
    throw Failure("--channel \"" + d.channel +
                  "\": a channel's name is lower-case letters, digits, '.', '_' and '-'");
  if (d.notes && d.notes->size() > tavin::kMaxNotesBytes)
    throw Failure("the notes are " + std::to_string(d.notes->size()) + " bytes; at most " +
                  std::to_string(tavin::kMaxNotesBytes) + " are allowed");
  if (d.minimumLauncher && !tavin::isLauncherVersion(*d.minimumLauncher))
    throw Failure("--minimum-launcher \"" + *d.minimumLauncher + "\" is not a version such as 1.2.0");
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << kCheckUsage;
      std::exit(0);
    }
    if (a == "--force") {
      o.force = true;
    } else if (a == "--refresh") {
      o.refresh = true;
    } else if (a == "--channel" && i + 1 < argc) {
      o.release.channel = argv[++i];
    } else if (a == "--share" && i + 1 < argc) {
      o.release.share = numberArg(a, argv[++i], 0, tavin::kFullShare);
    } else if (a == "--notes" && i + 1 < argc) {
      o.release.notes = argv[++i];
    } else if (a == "--notes-file" && i + 1 < argc) {
      o.release.notes = readFile(argv[++i]);
    } else if (a == "--minimum-build" && i + 1 < argc) {
      o.release.minimumBuild = numberArg(a, argv[++i], 0, INT64_MAX);
    } else if (a == "--minimum-launcher" && i + 1 < argc) {
      o.release.minimumLauncher = argv[++i];
    } else if (a == "--lifetime" && i + 1 < argc) {
      o.lifetimeDays = numberArg(a, argv[++i], 1, 3650);
    } else if ((a == "--base" || a == "--manifest") && i + 1 < argc) {
      (a == "--base" ? o.base : o.manifest) = argv[++i];
    } else if (a == "--sign-key" && i + 1 < argc) {
      o.signKeys.emplace_back(argv[++i]);
    } else if (a == "--public-key" && i + 1 < argc) {
      o.publicKey = argv[++i];
    } else if (a.starts_with("--")) {
      throw Failure("unknown option " + a + "\n\n" + kUsage);
    } else {
      rest.push_back(a);
    }
  }
  if (!o.publicKey.empty() && rest.empty()) return o;
  checkDetails(o);
  // The site alone: a change of the manifest, no build.
  if (rest.size() == 1 && (o.refresh || o.release.share)) {
    if (o.refresh && o.signKeys.empty())
      throw Failure("--refresh signs the manifest with new dates: give --sign-key KEY.pem");
    o.site = rest[0];
    return o;
  }
  if (o.refresh) throw Failure("--refresh takes the site folder alone, with --sign-key KEY.pem");
  if (rest.size() != 2) throw Failure(std::string("expected BUILD_FOLDER and SITE_FOLDER\n\n") + kUsage);
  o.build = rest[0];
  o.site = rest[1];
  return o;
}

// The JSON text of a file; a failure names the file and says what is wrong in it.
json::value parseJSON(const std::string& path) {
  const std::string text = readFile(path);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) throw Failure(path + ": not JSON (" + ec.message() + ")");
  return v;
}

// The build's application identifier, version and number, from its build.json as launchers read it
// (the launcher's decoder and size limit).
void readBuildRecord(const std::string& dir, std::string& app, std::string& version, int64_t& build) {
  const std::string path = dir + "/build.json";
  const std::string text = readFile(path);
  std::string notJSON;
  const tavin::buildInfo record = text.size() > size_t(tavin::kMaxBuildFile)
                                      ? tavin::buildInfo{}
                                      : tavin::decodeBuildInfo(text, &notJSON);
  if (!notJSON.empty()) throw Failure(path + ": not JSON (" + notJSON + ")");
  if (record.App.empty() || record.Build <= 0) {
    throw Failure(path + ": needs \"app\" (text) and \"build\" (an integer above 0)");
  }
  app = record.App;
  build = record.Build;
  version = record.Version;
}

// A build the launcher would stage and then refuse as incomplete is not published.
void requireIndexPage(const std::string& dir, const std::vector<std::string>& names) {
  if (!std::binary_search(names.begin(), names.end(), "index.html")) {
    throw Failure(dir + ": has no index.html, so the launcher would refuse the update as incomplete");
  }
}

// The names of the build folder's files, relative and "/"-separated, in byte order. Refuses a name
// the launcher would refuse, and a symbolic link that leads out of the folder (nothing outside the
// build is ever published) or reaches one of its folders a second time.
std::vector<std::string> buildFiles(const std::string& dir) {
  std::vector<tavin::TreeFile> files;
  tavin::TreeWalker walker(dir);
  walker.walk(dir, "", files);
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const tavin::TreeFile& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  if (const auto refused = tavin::refusedBuildNames(names); !refused.empty())
    throw ShownFailure(tavin::escapeControls(dir) + ": " + tavin::refusedNamesMessage(refused));
  return names;
}

json::object loadManifest(const std::string& path, bool mustExist) {
  if (!mustExist && !fs::exists(path)) return {};
  const json::value v = parseJSON(path);
  if (v.is_null()) return {};
  if (!v.is_object()) throw Failure(path + ": not a JSON object");
  return v.as_object();
}

// The default base path: the application's own folder on the site, so two applications that
// publish to one site never share a file.
std::string defaultBase(const std::string& app, int64_t build) {
  const auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  };
  if (app.empty() || app[0] == '.' || !std::all_of(app.begin(), app.end(), plain))
    throw Failure("the app \"" + app + "\" cannot name a folder on the site: give --base");
  return "/" + app + "/builds/" + std::to_string(build) + "/";
}

// Where the site keeps one copy of each file the app's builds publish, named by its digest, that
// the builds' file names link to: "<app>/files", beside the app's builds. "" for an app whose name
// cannot name a folder (its files are copied as they are).
std::string storeFolder(const std::string& app) {
  try {
    return defaultBase(app, 0).substr(1, app.size()) + "/files";
  } catch (const Failure&) {
    return {};
  }
}

// The launcher's digest of a file; a file that cannot be read fails the run.
std::string fileSHA256(const std::string& path) {
  errno = 0;
  std::string digest = tavin::sha256OfFile(path);
  if (digest.empty() && errno != 0) throw Failure("cannot read " + path + ": " + tavin::errorText(errno));
  return digest;
}

// The manifest's files list for the build folder's files, hashed where they are.
json::array listFiles(const std::string& dir, const std::vector<std::string>& names) {
  json::array files;
  for (const std::string& name : names) {
    std::error_code ec;
    const auto size = fs::file_size(dir + "/" + name, ec);
    if (ec) throw Failure("cannot read " + dir + "/" + name + ": " + tavin::errorText(ec.value()));
    files.push_back(json::object{
        {"name", name}, {"sha256", fileSHA256(dir + "/" + name)}, {"size", static_cast<int64_t>(size)}});
  }
  return files;
}

// Whether the manifest already offers exactly this build: the same number, version, base and
// files, and every file on the site with the listed bytes.
bool alreadyPublished(const json::object& manifest, const std::string& app, const std::string& version,
                      int64_t build, const std::string& base, const std::string& dir,
                      const std::string& target, const std::vector<std::string>& names,
                      const tavin::releaseDetails& details) {
  const json::object* app_ = manifest.contains(app) ? manifest.at(app).if_object() : nullptr;
  const json::object* entry = app_ ? tavin::releaseObject(*app_, details) : nullptr;
  if (!entry) return false;
  const auto same = [&](const char* member, const json::value* given) {
    const json::value* had = entry->if_contains(member);
    return given ? had && *had == *given : !had;
  };
  const json::value notes = details.notes ? json::value(*details.notes) : json::value();
  const json::value minBuild = details.minimumBuild ? json::value(*details.minimumBuild) : json::value();
  const json::value minLauncher =
      details.minimumLauncher ? json::value(*details.minimumLauncher) : json::value();
  const json::value share = details.share ? json::value(*details.share) : json::value();
  if (!same("notes", details.notes ? &notes : nullptr) ||
      !same("minimumBuild", details.minimumBuild ? &minBuild : nullptr) ||
      !same("minimumLauncher", details.minimumLauncher ? &minLauncher : nullptr) ||
      (details.share && !same("share", &share)))
    return false;
  const json::value* b = entry->if_contains("build");
  const json::value* v = entry->if_contains("version");
  const json::value* platforms = entry->if_contains("platforms");
  const json::value* win =
      platforms && platforms->is_object() ? platforms->as_object().if_contains("win") : nullptr;
  if (!b || !b->is_int64() || b->as_int64() != build || !v || !v->is_string() || v->as_string() != version ||
      !win || *win != json::value(json::object{{"base", base}, {"files", listFiles(dir, names)}}))
    return false;
  for (const std::string& name : names) {
    std::error_code ec;
    if (!fs::is_regular_file(target + name, ec) || fileSHA256(target + name) != fileSHA256(dir + "/" + name))
      return false;
  }
  return true;
}

// Refuses, before anything is written, what would change a build that launchers may already be
// fetching: a build number not above the one the manifest offers for the app (launchers ignore
// it, and the entry would go back), and a file of the build's folder on the site with other bytes
// than the new file of that name. Also refuses an app the manifest does not list and this tool is
// not built for, most likely a typo in build.json that would publish where no launcher looks.
void refuseRepublishing(const json::object& manifest, const std::string& manifestPath, const std::string& app,
                        int64_t build, const Options& o, const std::string& target,
                        const std::vector<std::string>& names) {
  if (!manifest.contains(app) && app != tavin::settings::appID) {
    throw Failure(o.build + "/build.json names the app \"" + app + "\", which " + manifestPath +
                  " does not list and this tool is not built for (\"" + std::string(tavin::settings::appID) +
                  "\"). Check \"app\" in build.json, or use --force to publish a new app.");
  }
  const json::object* entry = manifest.contains(app) ? manifest.at(app).if_object() : nullptr;
  const std::string& channel = o.release.channel;
  const int64_t was = entry ? tavin::newestBuild(*entry, channel) : 0;
  if (was > 0 && was >= build) {
    const std::string in = channel == tavin::kMainChannel ? "" : " in the channel \"" + channel + "\"";
    throw Failure(manifestPath + " already offers build " + std::to_string(was) + " of " + app + in +
                  "; build " + std::to_string(build) + (was == build ? " is that build" : " is older") +
                  ". Give the build a higher number in build.json, or use --force.");
  }
  for (const std::string& name : names) {
    const std::string old = target + name;
    std::error_code ec;
    if (!fs::exists(old, ec)) continue;
    if (fileSHA256(old) != fileSHA256(o.build + "/" + name))
      throw Failure(
          old + " already holds other bytes than " + o.build + "/" + name +
          ": files of a published build never change. Give the build a new number, or use --force.");
  }
}

// The upload order that never shows a launcher a manifest without its files or its signature.
const char kUploadOrder[] = "Upload the files first, then updates.json.sig, then updates.json.\n";
const char kUnsignedUploadOrder[] = "Upload the files first, then updates.json.\n";

// What was published, in plain words, for the engineer's record.
void printPublished(const std::string& app, const std::string& version, int64_t build,
                    const std::string& base, const std::string& target, const std::vector<std::string>& names,
                    const std::string& site, bool signedManifest, const std::string& release = "") {
  uintmax_t bytes = 0;
  for (const std::string& name : names) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(target + name, ec);
    if (!ec) bytes += size;
  }
  std::ostringstream out;
  out << "Published " << app << " " << (version.empty() ? "(no version)" : version) << ", build " << build
      << ": " << names.size() << (names.size() == 1 ? " file, " : " files, ") << bytes
      << (bytes == 1 ? " byte" : " bytes") << ", base " << base << "\n"
      << "  files in " << target << "\n"
      << "  manifest " << site << "/updates.json\n";
  if (signedManifest) out << "  signatures " << site << "/updates.json.sig\n";
  out << release;
  std::cout << tavin::escapeControls(out.str(), true)
            << (signedManifest ? kUploadOrder : kUnsignedUploadOrder);
}

// The public halves of the signing keys and the keys this tool's build trusts: the keys under which a
// line of the signature file being replaced is known to verify.
std::vector<tavin::ed25519Key> knownKeys(const Options& o) {
  std::vector<tavin::ed25519Key> keys = tavin::parseUpdateKeys(tavin::settings::updateKeys);
  for (const std::string& path : o.signKeys) {
    for (const auto& k : tavin::parseUpdateKeys(publicKeyText(path))) keys.push_back(k);
  }
  return keys;
}

// Writes the signatures beside the manifest, or removes a stale signature file when the new
// manifest is not signed (it could only fail to verify). The new file keeps the lines that verify
// the manifest it replaces (`oldManifest`), so a launcher that reads the new signatures beside the
// old manifest during the upload still finds a line it accepts.
void writeSignatures(const std::string& site, const std::string& manifestText, const std::string& oldManifest,
                     const Options& o) {
  const std::string path = site + "/updates.json.sig";
  if (!o.signKeys.empty()) {
    std::string lines = signatureLines(manifestText, o.signKeys);
    if (fs::exists(path) && !oldManifest.empty()) {
      const auto keys = knownKeys(o);
      std::istringstream old(readFile(path));
      for (std::string line; std::getline(old, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || lines.find(line + "\n") != std::string::npos) continue;
        if (tavin::manifestSigned(oldManifest, line, keys)) lines += line + "\n";
      }
    }
    tavin::replaceSiteFile(site, "updates.json.sig", lines);
  } else if (fs::exists(path)) {
    fs::remove(path);
    std::cerr << "tavin-publish: removed " << tavin::escapeControls(path)
              << ": the new manifest is not signed\n";
  }
}

// Dates for the entries `apps` of a signed manifest: issued now (never before the newest date of
// issue it already holds, which launchers have accepted), expiring after the lifetime.
void stampManifest(json::object& manifest, const std::vector<std::string>& apps, const Options& o) {
  const int64_t issued = std::max<int64_t>(std::time(nullptr), tavin::newestIssued(manifest).value_or(0));
  for (const std::string& app : apps) {
    if (json::value* e = manifest.if_contains(app); e && e->is_object())
      tavin::stampDates(e->as_object(), issued, issued + o.lifetimeDays * 86400);
  }
}

// The manifest's text once launchers would read it and `app`'s entry (every entry when "") keeps
// the release rules; a refusal says what breaks them.
std::string checkedManifest(const json::object& manifest, const std::string& app, bool dated) {
  std::string text = json::serialize(manifest) + "\n";
  const auto read = tavin::decodeManifest(text);
  if (!read) throw Failure("the manifest would not be readable by launchers: nothing was written");
  for (const auto& [name, entry] : *read) {
    if (!app.empty() && name != app) continue;
    if (const auto problem = tavin::releaseProblem(entry, dated))
      throw Failure("refused, nothing was written: in the entry of " + name + ", " + *problem);
  }
  return text;
}

// The manifest and its signatures into the site folder.
void writeManifest(const Options& o, const std::string& text) {
  const std::string sitePath = o.site + "/updates.json";
  const std::string replaced = fs::exists(sitePath) ? readFile(sitePath) : std::string();
  tavin::replaceSiteFile(o.site, "updates.json", text);
  writeSignatures(o.site, text, replaced, o);
}

// A build's file that the manifest or its signatures would be written over.
void refuseManifestNames(const std::string& base, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (tavin::isManifestFileName(base.substr(1) + name))
      throw Failure("the build's " + name + " would lie at " + base + name +
                    " on the site, where the manifest and its signatures go: give another --base");
  }
}

void publish(const Options& o) {
  // The folder is walked before any of its files is read: nothing outside it is ever opened.
  const std::vector<std::string> names = buildFiles(o.build);
  std::string app, version;
  int64_t build = 0;
  readBuildRecord(o.build, app, version, build);
  requireIndexPage(o.build, names);
  for (const std::string& key : o.signKeys) loadKey(key, false);  // a bad key refuses before any copy
  const std::string base = o.base.empty() ? defaultBase(app, build) : o.base;
  if (base.front() != '/' || base.back() != '/' || base.find("..") != std::string::npos) {
    throw Failure("--base must begin and end with \"/\" and hold no \"..\"");
  }
  const std::string manifestPath = o.manifest.empty() ? o.site + "/updates.json" : o.manifest;
  json::object manifest = loadManifest(manifestPath, !o.manifest.empty());
  refuseManifestNames(base, names);
  const std::string target = o.site + base;
  if (alreadyPublished(manifest, app, version, build, base, o.build, target, names, o.release) &&
      (o.manifest.empty() || o.manifest == o.site + "/updates.json")) {
    std::cout << tavin::escapeControls(manifestPath + " already offers " + app + " build " +
                                       std::to_string(build) +
                                       " with these files and bytes: nothing changed.")
              << "\n";
    return;
  }
  if (!o.force) refuseRepublishing(manifest, manifestPath, app, build, o, target, names);

  // The manifest as it will be, checked by the launchers' own rules before anything is written.
  json::object win{{"base", base}, {"files", listFiles(o.build, names)}};
  json::value& entry = manifest[app];
  if (!entry.is_object()) entry = json::object{};
  try {
    tavin::placeRelease(entry.as_object(), version, build, win, o.release);
  } catch (const std::exception& e) {
    throw Failure(std::string("cannot publish build ") + std::to_string(build) + ": " + e.what());
  }
  if (!o.signKeys.empty()) stampManifest(manifest, {app}, o);
  const std::string text = checkedManifest(manifest, app, !o.signKeys.empty());

  const std::string store = storeFolder(app);
  for (const auto& f : win.at("files").as_array()) {
    const std::string name(f.at("name").as_string());
    const std::string sha256(f.at("sha256").as_string());
    const std::string stored = store.empty()
                                   ? copyAndHash(o.build + "/" + name, o.site, base.substr(1) + name).sha256
                                   : tavin::storeSiteFile(o.site, store, o.build + "/" + name, sha256,
                                                          f.at("size").as_int64(), base.substr(1) + name);
    if (stored != sha256)
      throw Failure(o.build + "/" + name + " changed while it was published: publish again");
  }
  writeManifest(o, text);
  const tavin::releaseDetails& d = o.release;
  std::string release = d.channel == tavin::kMainChannel ? "" : "  in the channel " + d.channel + "\n";
  if (d.share) {
    const json::object* channel = tavin::channelObject(manifest[app].as_object(), d.channel);
    const json::value* fallback = channel ? channel->if_contains("build") : nullptr;
    release += "  staged: offered to " + std::to_string(*d.share) +
               " of 10000 installs; the others keep build " +
               std::to_string(fallback && fallback->is_int64() ? fallback->as_int64() : 0) + "\n";
  }
  printPublished(app, version, build, base, target, names, o.site, !o.signKeys.empty(), release);
}

// --share N SITE: the staged build's share changed; --refresh SITE: new dates, signed again.
void changeManifest(const Options& o) {
  for (const std::string& key : o.signKeys) loadKey(key, false);
  const std::string manifestPath = o.manifest.empty() ? o.site + "/updates.json" : o.manifest;
  json::object manifest = loadManifest(manifestPath, true);
  const std::string app(tavin::settings::appID);
  std::vector<std::string> apps;
  for (const auto& [name, v] : manifest) {
    if (v.is_object() && (o.refresh || name == app)) apps.emplace_back(name);
  }
  std::string done = "signed again with new dates";
  if (!o.refresh) {
    json::value* entry = manifest.if_contains(app);
    if (!entry || !entry->is_object()) throw Failure(manifestPath + " has no entry for " + app);
    try {
      done = app + ": " + tavin::setShare(entry->as_object(), o.release.channel, *o.release.share);
    } catch (const std::exception& e) {
      throw Failure(manifestPath + ": " + e.what());
    }
  }
  if (!o.signKeys.empty()) stampManifest(manifest, apps, o);
  writeManifest(o, checkedManifest(manifest, o.refresh ? std::string() : app, !o.signKeys.empty()));
  std::cout << tavin::escapeControls(manifestPath + ": " + done) << "\n"
            << (o.signKeys.empty() ? kUnsignedUploadOrder : kUploadOrder);
}

// --check SITE_URL [--app ID], in any order; nothing else goes with it. Exits 0 when a launcher
// would install the offered build, 1 when it would not, 2 on a bad command line.
bool wantsCheck(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--check") return true;
  }
  return false;
}

int runCheck(int argc, char** argv) {
  std::string site, app(tavin::settings::appID);
  std::vector<std::string> keyFiles;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--check" || a == "--app") && i + 1 < argc) {
      (a == "--check" ? site : app) = argv[++i];
    } else if (a == "--public-key" && i + 1 < argc) {
      keyFiles.emplace_back(argv[++i]);
    } else {
      bad = true;
    }
  }
  if (bad || site.empty() || app.empty() || !(site.starts_with("https://") || site.starts_with("http://"))) {
    std::cerr << "tavin-publish: --check needs a site address (https://...), at most --app ID, and any\n"
                 "--public-key KEY.pem\n"
              << kCheckUsage;
    return 2;
  }
  std::string keys(tavin::settings::updateKeys);
  if (!keyFiles.empty()) {
    keys.clear();
    try {
      for (const std::string& path : keyFiles) keys += (keys.empty() ? "" : ",") + publicKeyText(path);
    } catch (const std::exception& e) {
      std::cerr << "tavin-publish: " << tavin::escapeControls(e.what(), true) << "\n";
      return 2;
    }
  }
  return tavin::checkSite(site, app, keys, std::cout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (wantsCheck(argc, argv)) return runCheck(argc, argv);
  try {
    const Options o = parseArgs(argc, argv);
    if (!o.publicKey.empty()) {
      std::cout << publicKeyText(o.publicKey) << "\n";
      return 0;
    }
    if (o.build.empty()) {
      changeManifest(o);
    } else {
      publish(o);
    }
    return 0;
  } catch (const ShownFailure& e) {
    std::cerr << "tavin-publish: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "tavin-publish: " << tavin::escapeControls(e.what(), true) << "\n";
  }
  return 1;
}
