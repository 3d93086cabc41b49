// tavin-publish: turns a build folder (build.json among its files) into an update site tree:
// the files under the build's base path and updates.json with this build's entry, merged into an
// existing manifest when one is given. Every file is copied and hashed in one pass. With signing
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
#include "site_check.h"
#include "tool_failure.h"
#include "updater/build_info.h"
#include "updater/file_names.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"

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
    "  --force              publish even a build number not above the one already published for the\n"
    "                       application, over files of the same names with other bytes, or an\n"
    "                       application that the manifest does not list and this tool is not built for\n"
    "  --sign-key KEY.pem   Ed25519 private key (PEM, as `openssl genpkey -algorithm ed25519` writes it);\n"
    "                       writes SITE_FOLDER/updates.json.sig with one signature line per key given\n"
    "  --public-key KEY.pem prints the key's public half as the launcher's TAVIN_UPDATE_KEYS expects it\n"
    "  --help               show this text\n";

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

// Copies src to dst, returning the SHA-256 of the bytes and their count.
Copied copyAndHash(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Failure("cannot read " + src + ": " + tavin::errorText(errno));
  const std::string folder = fs::path(dst).parent_path();
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) {
    ::close(in);
    throw Failure("cannot create " + folder + ": " + tavin::errorText(made.value()));
  }
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw Failure("cannot write " + dst + ": " + tavin::errorText(err));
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
};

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

void writeAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw Failure("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw Failure("cannot write " + path + ": " + tavin::errorText(errno));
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
                      const std::string& target, const std::vector<std::string>& names) {
  const json::object* entry = manifest.contains(app) ? manifest.at(app).if_object() : nullptr;
  if (!entry) return false;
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
  const json::value* published = entry ? entry->if_contains("build") : nullptr;
  if (published && published->is_int64() && published->as_int64() >= build) {
    const int64_t was = published->as_int64();
    throw Failure(manifestPath + " already offers build " + std::to_string(was) + " of " + app + "; build " +
                  std::to_string(build) + (was == build ? " is that build" : " is older") +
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
                    const std::string& site, bool signedManifest) {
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
    writeAtomically(path, lines);
  } else if (fs::exists(path)) {
    fs::remove(path);
    std::cerr << "tavin-publish: removed " << tavin::escapeControls(path)
              << ": the new manifest is not signed\n";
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
  const std::string target = o.site + base;
  if (alreadyPublished(manifest, app, version, build, base, o.build, target, names) &&
      (o.manifest.empty() || o.manifest == o.site + "/updates.json")) {
    std::cout << tavin::escapeControls(manifestPath + " already offers " + app + " build " +
                                       std::to_string(build) +
                                       " with these files and bytes: nothing changed.")
              << "\n";
    return;
  }
  if (!o.force) refuseRepublishing(manifest, manifestPath, app, build, o, target, names);

  json::array files;
  for (const std::string& name : names) {
    const Copied c = copyAndHash(o.build + "/" + name, target + name);
    files.push_back(json::object{{"name", name}, {"sha256", c.sha256}, {"size", c.size}});
  }
  json::value& entry = manifest[app];
  if (!entry.is_object()) entry = json::object{};
  json::object& e = entry.as_object();
  e["version"] = version;
  e["build"] = build;
  json::value& platforms = e["platforms"];
  if (!platforms.is_object()) platforms = json::object{};
  platforms.as_object()["win"] = json::object{{"base", base}, {"files", std::move(files)}};
  const std::string text = json::serialize(manifest) + "\n";
  const std::string sitePath = o.site + "/updates.json";
  const std::string replaced = fs::exists(sitePath) ? readFile(sitePath) : std::string();
  writeAtomically(sitePath, text);
  writeSignatures(o.site, text, replaced, o);
  printPublished(app, version, build, base, target, names, o.site, !o.signKeys.empty());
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
    publish(o);
    return 0;
  } catch (const ShownFailure& e) {
    std::cerr << "tavin-publish: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "tavin-publish: " << tavin::escapeControls(e.what(), true) << "\n";
  }
  return 1;
}
