// The launcher's entry point: the command line, then content-server mode or desktop mode.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event_log.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "delivery/media_types.h"
#include "desktop/account_port.h"
#include "desktop/flags.h"
#include "desktop/instance_probe.h"
#include "desktop/platform_other.h"
#include "desktop/startup.h"
#include "http/listen.h"
#include "http/reply_forms.h"
#include "http/server.h"
#include "http/socket_owner.h"
#include "pack/pack.h"
#include "routes/content_server.h"
#include "routes/desktop_routes.h"
#include "routes/guard.h"
#include "updater/background.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/install.h"
#include "updater/messages.h"
#include "updater/trial.h"

namespace tavin {
namespace {

// A window opened, or the fatal report of a browser that refused to run as root.
void openAppWindow(const std::string& windowURL, const std::string& profileDir) {
  const std::optional<windowRefusal> refused = openWindow(windowURL, profileDir);
  if (!refused) return;
  const std::string appName = settings::fullName();
  std::string words(trimSpace(refused->words));
  fail(appName + " can't open its window as root (the administrator account): " + refused->browser +
       " ended at once. Browsers refuse to run as root: start " + appName +
       " as your own user; to serve the app without a window, start it with -serve." +
       (words.empty() ? std::string() : "\n\nThe browser said:\n" + escapeControls(words, true)));
}

// What would make a start useless before it holds anything: a window needs a browser or an opener.
// Serving without a window (-serve) needs neither.
void checkCanStart(const Options& opts) {
  if (opts.serve) return;
  const std::string appName = settings::fullName();
  if (!canOpenWindow()) {
    fail(appName +
         " can't open its window: no Chrome, Chromium, Edge, Brave or Vivaldi was found, and no "
         "xdg-open to open your default browser. Install one of them, or start it with -serve to "
         "serve the app without a window.");
  }
}

// Finds and makes the data folder (dataDir) and the window's profile folder in it; returns the
// profile folder.
std::string prepareDataFolder() {
  const std::string appName = settings::fullName();
  dataDir = findDataDir();
  if (dataDir.empty()) {
    const char* home = std::getenv("HOME");
    fail(appName + " can't start: HOME is not set to your home folder (it is " +
         (home ? "\"" + escapeControls(home) + "\"" : std::string("unset")) +
         "), so there is no place for its data. Start it from your desktop session, or set HOME.");
  }
  std::string profileDir = dataFolder::path(dataFolder::kProfile);
  std::string failedDir;
  if (const int err = makeDirectories(profileDir, 0755, failedDir)) {
    fail(appName + " couldn't create its data folder:\nmkdir " + failedDir + ": " + errorText(err));
  }
  return profileDir;
}

// The start-up line of the log: the build in force and where it comes from.
void logStart(const Options& opts, const std::string& baseURL) {
  const webInForce inForce = buildInForce();
  logEvent("start: " + std::string(settings::appID) + " build " + std::to_string(inForce.record.Build) +
           " (" + (inForce.record.Version.empty() ? "no version" : "version " + inForce.record.Version) +
           ", from " + (inForce.dir ? "the installed update" : "the pack") + ") on " + baseURL +
           (opts.serve ? " with -serve" : ""));
}

// How long a start keeps asking an instance that is still starting (it answers while it repairs an
// interrupted install), and a port that is held but where nothing answers yet (an instance that
// has just ended, or one that has bound and not yet listened).
constexpr std::chrono::minutes kStartingPatience{5};
constexpr std::chrono::seconds kSilentPatience{3};

std::string baseURLAt(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// A link to the app (appID:...) opens the window at that place in the page; any other argument is
// ignored.
std::string windowURLAt(const Options& opts, int port) {
  std::string baseURL = baseURLAt(port);
  if (opts.firstArgument) {
    if (auto linked = linkWindowURL(*opts.firstArgument, settings::appID, baseURL)) return *linked;
  }
  return baseURL;
}

enum class Claim { joined, otherUser, otherProgram, starting, silent };

// The port is held: join this user's running instance of the app there (a window on it, nothing
// with -serve), or tell who holds it. Only a socket of this user is asked anything (askInstance):
// another account's launcher, or any program listening there first, never gets this user's window.
Claim joinRunningInstance(const Options& opts, int port, const std::string& windowURL,
                          const std::string& profileDir) {
  bool ours = false;
  const instanceAnswer version = askVersion(port, ours);
  if (version.kind == instanceAnswer::otherUser) return Claim::otherUser;
  if (version.kind == instanceAnswer::nobody) {
    return http::portHolder(port) == http::PortHolder::otherUser ? Claim::otherUser : Claim::silent;
  }
  if (version.kind == instanceAnswer::noReply) return Claim::silent;
  if (!ours) return Claim::otherProgram;
  if (opts.serve) {
    logEvent("joined the running instance on port " + std::to_string(port) + " (-serve: no window)");
    return Claim::joined;
  }
  // The join is a sign of life of this start's own: the instance stays until the window has had
  // time to load. An instance that is still starting is asked again; one that is ending (410)
  // leaves the port to this start. An instance from before joins existed answers 404.
  const instanceAnswer join = askInstance(port, "POST", "/__join", std::chrono::milliseconds(2000));
  if (join.kind == instanceAnswer::otherUser) return Claim::otherUser;
  if (join.kind != instanceAnswer::replied || join.status == 410) return Claim::silent;
  if (join.status == 503) return Claim::starting;
  logEvent("joined the running instance on port " + std::to_string(port) + "; window " + windowURL);
  openAppWindow(windowURL, profileDir);
  return Claim::joined;
}

std::string portInUse(int port, std::string_view byWhom) {
  return settings::fullName() + " can't start because port " + std::to_string(port) + std::string(byWhom);
}

// Listens on this account's port, or joins the instance there; returns the listening socket and
// sets `port`, or -1 after a join. The account's port is the app's own, unless another account's
// program held that once: then it is the account's own port, kept in the data folder for good.
int claimPort(const Options& opts, int& port, const std::string& profileDir) {
  std::optional<int> recorded = readPortRecord(dataDir);
  const int appPort = portFromSetting(settings::defaultPort);
  port = recorded.value_or(appPort);
  const auto started = std::chrono::steady_clock::now();
  auto silentSince = std::chrono::steady_clock::time_point::max();
  while (true) {
    const int listenFd = http::listenLoopback(port);
    if (listenFd >= 0) return listenFd;
    const Claim claim = joinRunningInstance(opts, port, windowURLAt(opts, port), profileDir);
    const auto now = std::chrono::steady_clock::now();
    if (claim == Claim::joined) return -1;
    if (claim == Claim::otherProgram) fail(portInUse(port, " is in use by another program."));
    if (claim == Claim::otherUser) {
      // The account's own port is its origin: taken by another account, it cannot move again.
      if (recorded) fail(portInUse(port, " is already in use by another user on this computer."));
      const ownPort own = claimOwnPort(dataDir, appPort, appPort + 100);
      if (own.port == 0) {
        fail(portInUse(port,
                       " is in use by another user on this computer, and no port of its own could be "
                       "kept in its data folder:\n" +
                           dataFolder::path(dataFolder::kPort) + ": " + errorText(own.error)));
      }
      recorded = port = own.port;
      if (own.listenFd >= 0) return own.listenFd;
      continue;
    }
    if (claim == Claim::silent && silentSince == std::chrono::steady_clock::time_point::max())
      silentSince = now;
    if (claim == Claim::starting) silentSince = std::chrono::steady_clock::time_point::max();
    if (now - started > kStartingPatience || (silentSince != std::chrono::steady_clock::time_point::max() &&
                                              now - silentSince > kSilentPatience)) {
      fail(portInUse(port, " is in use by another program."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Until start-up has finished (install recovery, the trial), "/__version" is answered at once, so a
// second start knows the app is there, and "/__join" is told to ask again (503); every other
// request waits for the end of start-up.
http::Handler startingGate(http::Handler inner, std::shared_ptr<const std::atomic<bool>> ready) {
  return [inner = std::move(inner), ready = std::move(ready)](http::Reply& w, http::Request& r) {
    if (!ready->load() && r.path != "/__version") {
      if (r.path == "/__join") {
        w.header().set("Retry-After", "1");
        writeError(w, 503, "starting");
        return;
      }
      ready->wait(false);
    }
    inner(w, r);
  };
}

// Desktop mode, from resolving the data directory to the end of the idle watchdog.
void runDesktop(const Options& opts, const std::string& exePath) {
  const std::string appName = settings::fullName();
  checkCanStart(opts);
  const std::string profileDir = prepareDataFolder();

  PackError packError;
  std::unique_ptr<Pack> pack = OpenPack(exePath, packError);
  if (!pack) {
    fail(appName + " is damaged and can't start. Download it again from " + hostOf(settings::siteURL) +
         ".\n\n" + packFailure(packError, exePath));
  }
  appPack = pack.release();  // lives as long as the process

  int port = 0;
  const int listenFd = claimPort(opts, port, profileDir);
  if (listenFd < 0) return;
  const std::string baseURL = baseURLAt(port);

  // The server answers "/__version" at once, so a second start meanwhile finds the app; the rest
  // waits for the end of start-up.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  http::Handler handler = startingGate(secure(desktopRouter(baseURL, port)), ready);
  // The server runs until the process ends; it references only what lives as long as the process.
  std::thread([listenFd, handler = std::move(handler)] {
    http::serve(listenFd, handler, settings::requestHeadLimit);
  }).detach();

  // The port is the instance lock: only the instance that holds it repairs an interrupted install,
  // so a second start never disturbs a running instance's update. Nothing has read the installed
  // build yet. The trial then counts this start, or sets aside a build whose page never started.
  // A build downloaded in the background is installed before the trial counts this start of it.
  recoverInstall();
  installReadyBuild();
  startTrial();
  logStart(opts, baseURL);
  ready->store(true);
  ready->notify_all();
  // Only now, with the page being served, is the update site asked (background updates only).
  startBackgroundUpdates();

  if (opts.serve) {
    writeAll(STDOUT_FILENO, "serving " + baseURL + " from " + dataDir + "\n");
  } else {
    openAppWindow(windowURLAt(opts, port), profileDir);
  }
  runWatchdog(std::chrono::steady_clock::now());
}

// Every connection holds a descriptor; let the soft limit rise to the hard one so a page with many
// parallel requests (or many windows) never meets the default of 1,024.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int run(int argc, char** argv) {
  initProcessState();
  raiseDescriptorLimit();
  char cwdBuf[4096];
  const std::string startCwd = ::getcwd(cwdBuf, sizeof cwdBuf) != nullptr ? cwdBuf : "";

  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options opts;
  const ParseOutcome parsed = parseFlags(args, program, opts);
  if (parsed.kind != ParseOutcome::ok) {
    writeAll(STDERR_FILENO, parsed.stderrText);
    return parsed.exitStatus();
  }

  registerLauncherTypes();
  if (!opts.serveContent.empty()) {
    macContentServer(opts.serveContent, opts.port);
    return 0;
  }
  runDesktop(opts, ownExecutablePath(argc > 0 ? argv[0] : nullptr, startCwd));
  return 0;
}

}  // namespace
}  // namespace tavin

int main(int argc, char** argv) {
  const int status = tavin::run(argc, argv);
  // Connection threads may still be serving: end the process without running static destructors
  // under them. Browsers and openers started here keep running.
  std::fflush(nullptr);
  std::_Exit(status);
}
