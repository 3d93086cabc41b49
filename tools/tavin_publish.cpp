// tavin-publish: turns a build folder (flat files, build.json among them) into an update site tree:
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

#include "settings.h"
#include "sha256.h"
#include "site_check.h"
#include "text.h"
#include "updater/manifest.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const char kUsage[] =
    "usage: tavin-publish [--base PATH] [--manifest FILE] [--sign-key KEY.pem]... BUILD_FOLDER SITE_FOLDER\n"
    "       tavin-publish --public-key KEY.pem\n"
    "\n"
    "Publishes the build in BUILD_FOLDER (flat files, build.json among them, naming the application\n"
    "and its build number) to SITE_FOLDER: its files go to SITE_FOLDER/PATH and SITE_FOLDER/updates.json\n"
    "gets the application's entry (version, build, platforms.win with the base path and every file's\n"
    "SHA-256 and size). Other applications' entries and other platforms are kept.\n"
    "\n"
    "  --base PATH          path on the site the file names are appended to (default /APP/builds/BUILD/)\n"
    "  --manifest FILE      manifest to merge into (default SITE_FOLDER/updates.json when it exists)\n"
    "  --force              publish even a build number not above the one already published for the\n"
    "                       application, or over files of the same names with other bytes\n"
    "  --sign-key KEY.pem   Ed25519 private key (PEM, as `openssl genpkey -algorithm ed25519` writes it);\n"
    "                       writes SITE_FOLDER/updates.json.sig with one signature line per key given\n"
    "  --public-key KEY.pem prints the key's public half as the launcher's TAVIN_UPDATE_KEYS expects it\n"
    "  --help               show this text\n";

const char kCheckUsage[] =
    "\n"
    "usage: tavin-publish --check SITE_URL [--app ID]\n"
    "\n"
    "Reads the update site at SITE_URL (https://host[:port], as the launcher's TAVIN_SITE_URL) the way\n"
    "a launcher does: updates.json, then every file of the app's \"win\" entry, checked against its\n"
    "SHA-256, with the launcher's HTTPS settings and the system's trust store. Prints what it finds,\n"
    "every problem in plain words, and exits with 0 only when a launcher would install the build.\n"
    "\n"
    "  --app ID         the application to check (default: this build's TAVIN_APP_ID)\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
    for (ssize_t done = 0; done < n && failure.empty();) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = "cannot write " + dst + ": " + tavin::errorText(errno);
      done += std::max<ssize_t>(w, 0);
    }
    if (!failure.empty()) break;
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
      o.signKeys.push_back(argv[++i]);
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

// The build's application identifier, version and number, from its build.json.
void readBuildRecord(const std::string& dir, std::string& app, std::string& version, int64_t& build) {
  const std::string path = dir + "/build.json";
  json::value v;
  try {
    v = json::parse(readFile(path));
  } catch (const std::exception& e) {
    throw Failure(path + ": " + e.what());
  }
  const json::object* o = v.if_object();
  const json::value* a = o ? o->if_contains("app") : nullptr;
  const json::value* b = o ? o->if_contains("build") : nullptr;
  if (!a || !a->is_string() || a->as_string().empty() || !b || !b->is_int64() || b->as_int64() <= 0) {
    throw Failure(path + ": needs \"app\" (text) and \"build\" (an integer above 0)");
  }
  app = a->as_string().c_str();
  build = b->as_int64();
  if (const json::value* ver = o->if_contains("version"); ver && ver->is_string())
    version = ver->as_string().c_str();
}

// A build the launcher would stage and then refuse as incomplete is not published.
void requireIndexPage(const std::string& dir) {
  if (!fs::is_regular_file(dir + "/index.html")) {
    throw Failure(dir + ": has no index.html, so the launcher would refuse the update as incomplete");
  }
}

// The build folder's file names in byte order; refuses anything the launcher would refuse.
std::vector<std::string> buildFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file()) throw Failure(dir + "/" + name + ": builds hold plain files only, no folders");
    if (!tavin::isBuildFileName(name)) throw Failure(dir + "/" + name + ": file name not allowed in a build");
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

json::object loadManifest(const std::string& path, bool mustExist) {
  if (!mustExist && !fs::exists(path)) return {};
  json::value v;
  try {
    v = json::parse(readFile(path));
  } catch (const std::exception& e) {
    throw Failure(path + ": " + e.what());
  }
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
  if (!tavin::isBuildFileName(app))
    throw Failure("the app \"" + app + "\" cannot name a folder on the site: give --base");
  return "/" + app + "/builds/" + std::to_string(build) + "/";
}

std::string fileSHA256(const std::string& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Failure("cannot read " + path + ": " + tavin::errorText(errno));
  tavin::Sha256 digest;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) digest.update(buf.data(), static_cast<size_t>(n));
  }
  const int err = errno;
  ::close(in);
  if (n < 0) throw Failure("cannot read " + path + ": " + tavin::errorText(err));
  return digest.hex();
}

// Refuses, before anything is written, what would change a build that launchers may already be
// fetching: a build number not above the one the manifest offers for the app (launchers ignore
// it, and the entry would go back), and a file of the build's folder on the site with other bytes
// than the new file of that name.
void refuseRepublishing(const json::object& manifest, const std::string& manifestPath, const std::string& app,
                        int64_t build, const Options& o, const std::string& target,
                        const std::vector<std::string>& names) {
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
  std::cout << "Published " << app << " " << (version.empty() ? "(no version)" : version) << ", build "
            << build << ": " << names.size() << (names.size() == 1 ? " file, " : " files, ") << bytes
            << (bytes == 1 ? " byte" : " bytes") << ", base " << base << "\n"
            << "  files in " << target << "\n"
            << "  manifest " << site << "/updates.json\n";
  if (signedManifest) {
    std::cout << "  signatures " << site << "/updates.json.sig\n"
              << "Upload the files first, then updates.json.sig and updates.json.\n";
  } else {
    std::cout << "Upload the files first, then updates.json.\n";
  }
}

// Writes the signatures beside the manifest, or removes a stale signature file when the new
// manifest is not signed (it could only fail to verify).
void writeSignatures(const std::string& site, const std::string& manifestText, const Options& o) {
  const std::string path = site + "/updates.json.sig";
  if (!o.signKeys.empty()) {
    writeAtomically(path, signatureLines(manifestText, o.signKeys));
  } else if (fs::exists(path)) {
    fs::remove(path);
    std::cerr << "tavin-publish: removed " << path << ": the new manifest is not signed\n";
  }
}

void publish(const Options& o) {
  std::string app, version;
  int64_t build = 0;
  readBuildRecord(o.build, app, version, build);
  requireIndexPage(o.build);
  for (const std::string& key : o.signKeys) loadKey(key, false);  // a bad key refuses before any copy
  const std::string base = o.base.empty() ? defaultBase(app, build) : o.base;
  if (base.front() != '/' || base.back() != '/' || base.find("..") != std::string::npos) {
    throw Failure("--base must begin and end with \"/\" and hold no \"..\"");
  }
  const std::string manifestPath = o.manifest.empty() ? o.site + "/updates.json" : o.manifest;
  json::object manifest = loadManifest(manifestPath, !o.manifest.empty());

  const std::string target = o.site + base;
  const std::vector<std::string> names = buildFiles(o.build);
  if (!o.force) refuseRepublishing(manifest, manifestPath, app, build, o, target, names);
  fs::create_directories(target);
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
  writeAtomically(o.site + "/updates.json", text);
  writeSignatures(o.site, text, o);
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
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--check" || a == "--app") && i + 1 < argc) {
      (a == "--check" ? site : app) = argv[++i];
    } else {
      bad = true;
    }
  }
  if (bad || site.empty() || app.empty() || !(site.starts_with("https://") || site.starts_with("http://"))) {
    std::cerr << "tavin-publish: --check needs a site address (https://...) and at most --app ID\n"
              << kCheckUsage;
    return 2;
  }
  return tavin::checkSite(site, app, std::cout) ? 0 : 1;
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
  } catch (const Failure& e) {
    std::cerr << "tavin-publish: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "tavin-publish: " << e.what() << "\n";
  }
  return 1;
}
