// tavin-pack: appends a web application and its content, as a pack, to a launcher executable, or
// writes a stand-alone pack. The output is the same bytes for the same input: names in byte order,
// fixed times and modes. Nothing is written unless the whole folder can be packed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "base/settings.h"
#include "base/text.h"
#include "build_tree.h"
#include "launcher_identity.h"
#include "pack/pack_format.h"
#include "tool_failure.h"
#include "updater/build_info.h"
#include "updater/file_names.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: tavin-pack [--method auto|store|deflate] LAUNCHER FOLDER OUTPUT\n"
    "       tavin-pack --pack-only [--method auto|store|deflate] FOLDER OUTPUT\n"
    "\n"
    "Packs FOLDER/web (which must hold index.html, and build.json naming the launcher's app and a\n"
    "build number above 0) and FOLDER/content into a pack and writes OUTPUT: the LAUNCHER executable\n"
    "with the pack appended (a pack already appended to LAUNCHER is replaced), or with --pack-only\n"
    "the pack alone, for this tool's app. The folder that is to hold OUTPUT is created when missing.\n"
    "\n"
    "  --method auto     store files that are already compressed (images, fonts, audio, video,\n"
    "                    archives, 3D models, HDR images) and files that deflate would not make\n"
    "                    smaller, deflate the rest (default)\n"
    "  --method store    store every file\n"
    "  --method deflate  deflate every file\n"
    "  --pack-only       write only the pack (its archive starts at offset 0)\n"
    "  --help            show this text\n";

// A refusal or failure, with the message for the user.
using Failure = tavin::ToolFailure;
using ShownFailure = tavin::ShownToolFailure;

enum class Method { Auto, Store, Deflate };

struct Options {
  Method method = Method::Auto;
  bool packOnly = false;
  std::string launcher, folder, output;
};

// Extensions whose data is already compressed: deflating them again costs time and saves nothing.
bool alreadyCompressed(std::string_view name) {
  static const std::set<std::string, std::less<>> kTypes = {
      "png", "jpg", "jpeg", "gif",  "webp", "avif", "heic",  "jxl", "woff", "woff2", "mp3", "m4a", "aac",
      "ogg", "oga", "opus", "flac", "mp4",  "m4v",  "webm",  "mov", "mkv",  "zip",   "gz",  "tgz", "bz2",
      "xz",  "zst", "br",   "7z",   "glb",  "ktx2", "basis", "drc", "usdz", "hdr",   "exr"};
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return kTypes.contains(tavin::lowerASCII(name.substr(dot + 1)));
}

// Why a name cannot go into the pack unchanged and come back out, or empty when it can.
std::string nameProblem(std::string_view name) {
  if (!tavin::validUTF8(name)) return "its name is not valid UTF-8";
  for (unsigned char c : name) {
    if (c == '\\') return "its name holds a backslash";
    if (c < 0x20 || c == 0x7f) return "its name holds a control character";
  }
  if (name.size() > 0xffff) return "its name is too long";
  return {};
}

struct Item {
  std::string name;  // the entry name, e.g. "web/app.js"
  std::string path;  // the file to read
};

// The application the pack is for: its app id, and how the message of a build.json naming another
// app names what it was checked against.
struct Target {
  std::string app;
  std::string against;
};

// The pack's build record must exist, name the app the pack is for and give a build number above 0:
// a pack without one runs as build 0 and takes any update, and one naming another app is that app's
// pack. Returns the record.
tavin::buildInfo checkBuildRecord(const std::string& folder, const fs::path& root, const Target& target) {
  const fs::path record = root / "web" / "build.json";
  const std::string where = (fs::path(folder) / "web" / "build.json").native();
  struct stat st;
  if (::stat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(where + " is missing (it names the app, its version and build number: {\"app\": \"" +
                  target.app + "\", \"version\": \"1.0.0\", \"build\": 1})");
  tavin::buildInfo info = tavin::readBuildInfo(record.native());
  if (info.App != target.app)
    throw Failure(where + ": \"app\" is " +
                  (info.App.empty() ? std::string("missing or unreadable") : "\"" + info.App + "\"") +
                  ", but " + target.against);
  if (info.Build <= 0)
    throw Failure(where +
                  ": \"build\" must be a whole number above 0 (launchers take any update over build 0)");
  return info;
}

std::vector<Item> collect(const std::string& folder, const fs::path& root) {
  std::error_code ec;
  tavin::TreeWalker walker(root);
  std::vector<tavin::TreeFile> files;
  for (const char* top : {"web", "content"}) {
    fs::path dir = root / top;
    if (!fs::exists(dir, ec)) continue;
    if (!fs::is_directory(dir, ec)) throw Failure(dir.native() + ": not a folder");
    walker.walk(dir, std::string(top) + "/", files);
  }
  // The build (web/) follows the rule every later update of it follows; content only has to come
  // back out of the pack as it went in.
  std::vector<std::string> buildNames;
  std::vector<Item> items;
  for (auto& f : files) {
    if (f.name.starts_with("web/")) {
      buildNames.push_back(f.name.substr(4));
    } else if (auto why = nameProblem(f.name); !why.empty()) {
      throw Failure((fs::path(folder) / f.name).native() + ": " + why);
    }
    items.push_back({std::move(f.name), std::move(f.path)});
  }
  std::sort(buildNames.begin(), buildNames.end());
  if (const auto refused = tavin::refusedBuildNames(buildNames); !refused.empty())
    throw ShownFailure(tavin::escapeControls((fs::path(folder) / "web").native()) + ": " +
                       tavin::refusedNamesMessage(refused));
  // Byte order of the full names, so output never depends on the file system's listing order.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Writes the archive to path with libzip; errors about the archive itself name `shown`, the
// output the user asked for, rather than the temporary file.
void writeArchive(const std::vector<Item>& items, Method method, const std::string& path,
                  const std::string& shown) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw Failure(shown + ": " + zipErrorText(err));
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    throw Failure(msg);
  };
  for (const auto& it : items) {
    zip_source_t* src = zip_source_file(za, it.path.c_str(), 0, -1);
    if (!src) fail(it.path);
    zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(it.path);
    }
    bool store = method == Method::Store || (method == Method::Auto && alreadyCompressed(it.name));
    auto i = zip_uint64_t(idx);
    // Fixed time (1980-01-01 00:00, the first DOS date) and mode: the same input gives the same bytes.
    if (zip_set_file_compression(za, i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : 9) != 0 ||
        zip_file_set_dostime(za, i, 0, (0 << 9) | (1 << 5) | 1, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFREG | 0644) << 16) != 0)
      fail(it.path);
  }
  if (zip_close(za) != 0) fail(shown);
}

// Stores instead every deflated entry whose compressed form is not smaller than the file. Entries
// left as they are keep their compressed bytes (libzip copies them unchanged).
void storeWhereDeflateDidNotHelp(const std::string& path, const std::string& shown) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), 0, &err);
  if (!za) throw Failure(shown + ": " + zipErrorText(err));
  auto fail = [&]() {
    std::string msg = shown + ": " + zip_strerror(za);
    zip_discard(za);
    throw Failure(msg);
  };
  bool changed = false;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0) fail();
    if (st.comp_method == ZIP_CM_DEFLATE && st.comp_size >= st.size) {
      if (zip_set_file_compression(za, zip_uint64_t(i), ZIP_CM_STORE, 0) != 0) fail();
      changed = true;
    }
  }
  if (!changed) return zip_discard(za);
  if (zip_close(za) != 0) fail();
}

// A temporary file beside `near`, removed unless kept; a failure to create it names `shown`.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile(const std::string& near, const std::string& shown) : path(near + ".tmp-XXXXXX") {
    fd = ::mkstemp(path.data());
    if (fd < 0)
      throw Failure(shown + ": cannot create a temporary file beside it: " + tavin::errorText(errno));
  }
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  void keep() { path.clear(); }
};

// Copies a byte range of `from` (named `what` in errors) to the end of `to` (named `dest`).
void copyRange(int from, int64_t offset, int64_t length, int to, const std::string& what,
               const std::string& dest) {
  std::vector<char> buf(1 << 20);
  while (length > 0) {
    const int64_t n = std::min<int64_t>(length, int64_t(buf.size()));
    if (!tavin::readFullAt(from, buf.data(), n, offset))
      throw Failure(what + ": " + (errno != 0 ? tavin::errorText(errno) : std::string("file ended early")));
    if (!tavin::writeAll(to, buf.data(), size_t(n))) throw Failure(dest + ": " + tavin::errorText(errno));
    offset += n;
    length -= n;
  }
}

// The length of the executable part of a launcher: all of it, or up to a pack it already carries.
int64_t executableLength(int fd, int64_t size) {
  char t[tavin::kPackTrailerSize];
  if (size < tavin::kPackTrailerSize || !tavin::readFullAt(fd, t, sizeof t, size - tavin::kPackTrailerSize))
    return size;
  const std::optional<int64_t> base = tavin::decodePackTrailer(std::string_view(t, sizeof t));
  return base && *base >= 0 && *base < size - tavin::kPackTrailerSize ? *base : size;
}

// The folder that is to hold the output, created with its missing parents when it does not exist;
// the folders it created are removed again (when empty) unless the output was written.
struct OutputFolder {
  std::vector<fs::path> created;  // deepest first
  explicit OutputFolder(const std::string& output) {
    fs::path parent = fs::path(output).parent_path();
    std::error_code ec;
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      created.push_back(p);
      if (p == p.parent_path()) break;
    }
    if (created.empty()) return;
    fs::create_directories(parent, ec);
    if (ec) {
      removeCreated();
      throw Failure(parent.native() + ": cannot create the folder for " + output + ": " + ec.message());
    }
  }
  ~OutputFolder() { removeCreated(); }
  void keep() { created.clear(); }
  void removeCreated() {
    for (const fs::path& p : created) ::rmdir(p.c_str());
    created.clear();
  }
};

// What the pack is for: the launcher's own identity, read from its file, or with --pack-only this
// tool's build settings.
Target packTarget(const Options& o, int exe) {
  if (o.packOnly) {
    const std::string app(tavin::settings::appID);
    return {app, "this launcher is built for \"" + app + "\""};
  }
  const auto id = tavin::readLauncherIdentity(exe);
  if (!id)
    throw Failure(o.launcher +
                  ": not a launcher executable of this project (it carries no application identity; a "
                  "launcher built before the identity note is rebuilt once)");
  return {id->app, o.launcher + " is the launcher of \"" + id->app + "\" (" + id->name + ", port " +
                       id->port + ", update site " + id->site + ")"};
}

void run(const Options& o) {
  std::error_code ec;
  const fs::path root = fs::canonical(o.folder, ec);
  if (ec) throw Failure(o.folder + ": " + tavin::errorText(ec.value()));
  struct stat st;
  const fs::path index = root / "web" / "index.html";
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(o.folder + ": web/index.html is missing (the web application's root page)");

  int64_t exeLen = 0;
  mode_t mode = 0644;
  int exe = -1;
  if (!o.packOnly) {
    exe = ::open(o.launcher.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0 || ::fstat(exe, &st) != 0) throw Failure(o.launcher + ": " + tavin::errorText(errno));
    if (!S_ISREG(st.st_mode)) throw Failure(o.launcher + ": not a regular file");
    exeLen = executableLength(exe, st.st_size);
    mode = st.st_mode & 0777;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeExe{exe};
  const tavin::buildInfo record = checkBuildRecord(o.folder, root, packTarget(o, exe));
  std::vector<Item> items = collect(o.folder, root);
  uint64_t bytes = 0;
  for (const Item& it : items) {
    if (::stat(it.path.c_str(), &st) == 0) bytes += uint64_t(st.st_size);
  }

  OutputFolder folder(o.output);
  TempFile zipTmp(o.output + ".zip", o.output);
  ::close(zipTmp.fd);
  zipTmp.fd = -1;
  writeArchive(items, o.method, zipTmp.path, o.output);
  if (o.method == Method::Auto) storeWhereDeflateDidNotHelp(zipTmp.path, o.output);

  int zfd = ::open(zipTmp.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat zst;
  if (zfd < 0 || ::fstat(zfd, &zst) != 0) throw Failure(o.output + ": " + tavin::errorText(errno));
  Closer closeZip{zfd};
  if (zst.st_size == 0) throw Failure(o.folder + ": nothing to pack");

  TempFile out(o.output, o.output);
  if (exeLen > 0) copyRange(exe, 0, exeLen, out.fd, o.launcher, o.output);
  copyRange(zfd, 0, zst.st_size, out.fd, o.output, o.output);
  if (!tavin::writeAll(out.fd, tavin::encodePackTrailer(exeLen)))
    throw Failure(o.output + ": " + tavin::errorText(errno));
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
    throw Failure(o.output + ": " + tavin::errorText(errno));
  if (::rename(out.path.c_str(), o.output.c_str()) != 0)
    throw Failure(o.output + ": " + tavin::errorText(errno));
  out.keep();
  folder.keep();
  const std::string line = "Packed " + record.App + " " +
                           (record.Version.empty() ? "(no version)" : record.Version) + ", build " +
                           std::to_string(record.Build) + ": " + std::to_string(items.size()) +
                           (items.size() == 1 ? " file, " : " files, ") + std::to_string(bytes) +
                           (bytes == 1 ? " byte" : " bytes") + ", into " + o.output;
  std::printf("%s\n", tavin::escapeControls(line).c_str());
}

// Returns 0 with o filled, 1 after --help, 2 on a bad command line.
int parse(int argc, char** argv, Options& o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return 1;
    if (a == "--pack-only") {
      o.packOnly = true;
    } else if (a == "--method" || a.rfind("--method=", 0) == 0) {
      std::string_view v;
      if (a == "--method") {
        if (++i == argc) return 2;
        v = argv[i];
      } else {
        v = a.substr(9);
      }
      if (v == "auto")
        o.method = Method::Auto;
      else if (v == "store")
        o.method = Method::Store;
      else if (v == "deflate")
        o.method = Method::Deflate;
      else
        return 2;
    } else if (a.size() > 1 && a[0] == '-') {
      return 2;
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.size() != (o.packOnly ? 2u : 3u)) return 2;
  if (!o.packOnly) o.launcher = rest[0];
  o.folder = rest[rest.size() - 2];
  o.output = rest.back();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  switch (parse(argc, argv, o)) {
    case 1:
      std::fputs(kUsage, stdout);
      return 0;
    case 2:
      std::fputs(kUsage, stderr);
      return 2;
  }
  try {
    run(o);
  } catch (const ShownFailure& f) {
    std::fprintf(stderr, "tavin-pack: %s\n", f.what());
    return 1;
  } catch (const Failure& f) {
    std::fprintf(stderr, "tavin-pack: %s\n", tavin::escapeControls(f.what()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavin-pack: %s\n", tavin::escapeControls(e.what()).c_str());
    return 1;
  }
  return 0;
}
