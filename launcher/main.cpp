// The launcher's entry point: the command line, then content-server mode or desktop mode.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "desktop/flags.h"
#include "desktop/platform_other.h"
#include "desktop/port_owner.h"
#include "desktop/startup.h"
#include "http/listen.h"
#include "http/server.h"
#include "pack/pack.h"
#include "routes/content_server.h"
#include "routes/desktop_routes.h"
#include "routes/guard.h"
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

// The port is held: open the window on the running instance of this app (nothing with -serve), or
// fail. A running instance is trusted only when its socket is this user's: another account's
// launcher, or any program listening there first, must not get this user's window.
void joinRunningInstance(const Options& opts, int port, const std::string& baseURL,
                         const std::string& windowURL, const std::string& profileDir) {
  const std::string appName = settings::fullName();
  const PortHolder holder = portHolder(port);
  if (holder == PortHolder::otherUser) {
    fail(appName + " can't start because port " + std::to_string(port) +
         " is already in use by another user on this computer.");
  }
  if (holder == PortHolder::thisUser && alreadyRunning(baseURL)) {
    logEvent("joined the running instance on port " + std::to_string(port) +
             (opts.serve ? std::string(" (-serve: no window)") : "; window " + windowURL));
    if (!opts.serve) openAppWindow(windowURL, profileDir);
    return;
  }
  fail(appName + " can't start because port " + std::to_string(port) + " is in use by another program.");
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
  const std::string profileDir = dataFolder::path(dataFolder::kProfile);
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

// Desktop mode, from resolving the data directory to the end of the idle watchdog.
void runDesktop(const Options& opts, const std::string& exePath) {
  const std::string appName = settings::fullName();
  const int port = portFromSetting(settings::defaultPort);
  checkCanStart(opts);
  const std::string profileDir = prepareDataFolder();

  PackError packError;
  std::unique_ptr<Pack> pack = OpenPack(exePath, packError);
  if (!pack) {
    fail(appName + " is damaged and can't start. Download it again from " + hostOf(settings::siteURL) +
         ".\n\n" + packFailure(packError, exePath));
  }
  appPack = pack.release();  // lives as long as the process

  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string baseURL = "http://" + address + "/";
  // A link to the app (appID:...) opens the window at that place in the page; any other argument
  // is ignored.
  std::string windowURL = baseURL;
  if (opts.firstArgument) {
    if (auto linked = linkWindowURL(*opts.firstArgument, settings::appID, baseURL)) windowURL = *linked;
  }
  const int listenFd = http::listenLoopback(port);
  if (listenFd < 0) return joinRunningInstance(opts, port, baseURL, windowURL, profileDir);
  // The port is the instance lock: only the instance that holds it repairs an interrupted install,
  // so a second start never disturbs a running instance's update. Nothing has read the installed
  // build yet. The trial then counts this start, or sets aside a build whose page never started.
  recoverInstall();
  startTrial();
  logStart(opts, baseURL);

  http::Handler handler = secure(desktopRouter(baseURL));
  // The server runs until the process ends; it references only what lives as long as the process.
  std::thread([listenFd, handler = std::move(handler)] {
    http::serve(listenFd, handler, settings::requestHeadLimit);
  }).detach();

  if (opts.serve) {
    writeAll(STDOUT_FILENO, "serving " + baseURL + " from " + dataDir + "\n");
  } else {
    openAppWindow(windowURL, profileDir);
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
