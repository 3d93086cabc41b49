/*
 * Serves one pack or folder over loopback HTTP until requests stop coming. macContentServer opens
 * the source, binds the port and runs http::serve on a second thread, while the calling thread
 * waits in idleWait. The two sides meet in lastSeen, which idleWait reads under activityMu. The
 * source is settled before the socket exists and is shared with the route's handler, so it lives
 * as long as the router does.
 */
#include "routes/content_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "delivery/content_delivery.h"
#include "delivery/file_delivery.h"
#include "delivery/file_source.h"
#include "delivery/media_types.h"
#include "http/listen.h"
#include "http/reply_forms.h"
#include "http/server.h"
#include "pack/pack.h"
#include "routes/app_routes.h"
#include "routes/guard.h"
#include "routes/router.h"
#include "routes/status.h"

namespace tavin {
namespace {

constexpr std::chrono::seconds kIdleCheck{60};
constexpr std::chrono::seconds kIdleLimit{43200};

}  // namespace

// Only whole elements are compared, so "a..b" passes while "a/../b" is refused; "a//b" fails
// because the element between the slashes is empty.
bool RootedFolder::validName(std::string_view name) {
  if (name.empty() || !validUTF8(name) || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A refused name sets errno itself, so code that looks at errno after nullptr finds "no such file"
// and not a value left by an earlier call.
std::unique_ptr<FileSource> RootedFolder::open(std::string_view name, struct stat* status) const {
  if (!validName(name)) {
    errno = ENOENT;
    return nullptr;
  }
  std::string full = path_;
  // "/srv/app" and "/srv/app/" both lead to "/srv/app/x.js" for the name "x.js".
  if (!full.ends_with('/')) full.push_back('/');
  full.append(name);
  struct stat st;
  const int fd = openRegularFile(full, &st);
  if (fd < 0) return nullptr;
  if (status) *status = st;
  return std::make_unique<FileSource>(fd, static_cast<int64_t>(st.st_size));
}

// A failed stat falls through to the folder case, so a missing path still starts the mode and its
// lookups simply miss. stat follows links, so a link to a directory counts as a folder.
std::unique_ptr<MacContent> openMacContent(const std::string& path) {
  auto source = std::make_unique<MacContent>();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    PackError error;
    source->pack = OpenPack(path, error);
    if (!source->pack) return nullptr;
    return source;
  }
  source->folder = RootedFolder(path);
  return source;
}

int64_t macContentPort(int64_t port) {
  if (port != 0) return port;
  int64_t base = 0;
  const std::string_view text = settings::defaultPort;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), base);
  // from_chars stops quietly at the first non-digit, hence the check that it reached the end:
  // "8080" gives port 8180, but "8080x" falls back to 0 and gives 100.
  if (ec != std::errc() || end != text.data() + text.size()) base = 0;
  return base + 100;
}

void handleMacContent(const MacContent& source, http::Reply& w, http::Request& r) {
  touch();  // every request here is a sign of life, whatever its outcome
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Cache-Control", kImmutable);
  const std::string name = contentName(r.path);
  if (name.empty() || name.front() == '.') {
    writeNotFound(w);
    return;
  }
  const std::string type = typeByExtension(extensionOfName(name));
  if (!type.empty()) w.header().set("Content-Type", type);
  if (source.pack) {
    const auto src = source.pack->OpenLazily("content/" + name);
    if (!src) {
      writeNotFound(w);
      return;
    }
    // A copy taken before delivery starts, so a damaged entry is answered without headers that
    // were meant for the successful reply.
    const http::Headers missing = w.header();
    deliverPackEntry(w, r, *source.pack, "content/" + name, *src, !type.empty(), {}, missing);
    return;
  }
  struct stat st;
  std::unique_ptr<FileSource> file;
  bool deferred = false;
  // The callback reports 0 or -1 and leaves the open file in `file`. After a deferral `file` may
  // be null without the name being missing, so `deferred` has to be tested before the 404.
  openWithRoom(
      w, [&] { return (file = source.folder.open(name, &st)) ? 0 : -1; }, &deferred);
  if (deferred) return;
  if (!file) {
    writeNotFound(w);
    return;
  }
  // Seconds and nanoseconds are added first and then cut to the system clock's own tick, which may
  // be coarser than a nanosecond.
  const auto modTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  serveContent(w, r, baseName(name), modTime, *file);
}

// Sleeps before the first look, so it takes at least one `every`. The steady clock keeps changes
// of the wall clock from ending or prolonging the wait.
void idleWait(std::chrono::steady_clock::duration every, std::chrono::steady_clock::duration limit) {
  for (;;) {
    std::this_thread::sleep_for(every);
    std::chrono::steady_clock::duration idle;
    {
      // The lock covers only the reading; holding it through the sleep would block whoever updates
      // lastSeen.
      std::lock_guard<std::mutex> lock(activityMu);
      idle = std::chrono::steady_clock::now() - lastSeen.mono;
    }
    if (idle > limit) return;
  }
}

void macContentServer(const std::string& path, int64_t port) {
  port = macContentPort(port);
  const std::shared_ptr<const MacContent> source = openMacContent(path);
  if (!source) return;
  auto router = std::make_shared<Router>();
  router->handle("/content/",
                 [source](http::Reply& w, http::Request& r) { handleMacContent(*source, w, r); });
  router->handle("/__alive", handleAlive);
  const int fd = http::listenLoopback(port);
  if (fd < 0) return;
  std::thread server(
      [fd, handler = secure(router)] { http::serve(fd, handler, settings::requestHeadLimit); });
  // With a divisor of 1 the mode ends between 12 hours and about 12 hours and one minute after the
  // last sign of life, depending on where the check falls.
  idleWait(kIdleCheck / settings::lifetimeDivisor, kIdleLimit / settings::lifetimeDivisor);
  // Stop accepting; serve() shuts its connections down and returns, then the socket can go.
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor stays open until the thread has ended; closed earlier, its number could be
  // reused by another open while serve() still works with it.
  server.join();
  ::close(fd);
}

}  // namespace tavin
