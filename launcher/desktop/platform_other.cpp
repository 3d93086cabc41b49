#include "desktop/platform_other.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/event_log.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/settings.h"

namespace tavin {

const std::array<std::string_view, 9> browsers = {
    "google-chrome",  "google-chrome-stable",  "chromium",      "chromium-browser", "/snap/bin/chromium",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser", "vivaldi-stable",
};

std::string dataDirFor(const char* xdgDataHome, const char* home) {
  std::string base;
  if (xdgDataHome != nullptr && *xdgDataHome == '/') {
    base = xdgDataHome;
  } else if (home != nullptr && *home == '/') {
    base = joinPath(home, ".local/share");
  } else {
    return {};
  }
  return joinPath(base, settings::makerFolder, settings::appName);
}

std::string findDataDir() {
  return dataDirFor(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

// Waits for a child, retrying when a signal interrupts the wait.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathList) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  if (pathList.empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t colon = pathList.find(':', start);
    std::string_view dir = pathList.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') return std::nullopt;  // found through a relative entry
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path != nullptr ? path : "");
}

pid_t spawnProgram(const std::string& path, const std::vector<std::string>& argv, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == STDERR_FILENO && stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // A browser outlives the launcher: it must not keep the listening socket or the pack open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Plain signal handling for the child, whatever this process ignores or blocks.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> browserArguments(std::string_view url, std::string_view profile) {
  return {
      "--app=" + std::string(url),
      "--user-data-dir=" + std::string(profile),
      "--no-first-run",
      "--no-default-browser-check",
      "--window-size=1440,900",
      "--class=" + settings::fullName(),
      "--disable-features=Translate",
  };
}

std::string snapOf(const std::string& browserPath) {
  for (const std::string_view bin : {"/snap/bin/", "/var/lib/snapd/snap/bin/"}) {
    if (browserPath.starts_with(bin)) {
      const std::string name = browserPath.substr(bin.size());
      return name.find('/') == std::string::npos ? name.substr(0, name.find('.')) : std::string();
    }
  }
  char real[PATH_MAX];
  if (::realpath(browserPath.c_str(), real) == nullptr) return {};
  const std::string_view r = real;
  if (!r.starts_with("/snap/") || r.starts_with("/snap/bin/")) return {};
  const size_t end = r.find('/', 6);
  return end == std::string_view::npos ? std::string() : std::string(r.substr(6, end - 6));
}

std::string profileForBrowser(const std::string& browserPath, const std::string& profile, const char* home) {
  const std::string snap = snapOf(browserPath);
  if (snap.empty() || snap == "." || snap == ".." || home == nullptr || *home != '/') return profile;
  const std::string common = joinPath(home, "snap/" + snap + "/common");
  return joinPath(common, settings::makerFolder, std::string(settings::appName) + "/WebProfile");
}

bool canOpenWindow() {
  for (std::string_view browser : browsers) {
    if (lookPath(browser)) return true;
  }
  return lookPath("xdg-open").has_value();
}

std::vector<std::string> sessionArguments(const char* waylandDisplay, const char* display) {
  const auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
  if (set(waylandDisplay) && set(display)) return {"--ozone-platform=x11"};
  return {};
}

namespace {

constexpr size_t kWordsKept = 2048;

// Reads what is there on fd into words (its last kWordsKept bytes); false at its end.
bool readWords(int fd, std::string& words) {
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  words.append(buf, size_t(n));
  if (words.size() > kWordsKept) words.erase(0, words.size() - kWordsKept);
  return true;
}

// A browser started as root, its standard error on readFd: it refuses within moments (its words
// end, then it does) or it is running. Waits until its words end (5 s at most), then half a second
// for its end. Returns its words when it ended with a failure; otherwise a background thread keeps
// reading its words (so it never writes to a closed pipe) and reaps it.
std::optional<std::string> watchRootStart(pid_t pid, int readFd) {
  using Clock = std::chrono::steady_clock;
  std::string words;
  const auto wordsBy = Clock::now() + std::chrono::seconds(5);
  bool open = true;
  while (open && Clock::now() < wordsBy) {
    pollfd p{readFd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) open = readWords(readFd, words);
  }
  const auto endBy = Clock::now() + std::chrono::milliseconds(500);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < endBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == pid) {
    ::close(readFd);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;  // handed to a running one
    return words;
  }
  std::thread([pid, readFd, open] {
    std::string rest;
    while (open && readWords(readFd, rest)) rest.clear();
    ::close(readFd);
    reap(pid);
  }).detach();
  return std::nullopt;
}

}  // namespace

std::optional<windowRefusal> openWindow(const std::string& url, const std::string& profile) {
  for (std::string_view browser : browsers) {
    const std::optional<std::string> path = lookPath(browser);
    if (!path) continue;
    std::string useProfile = profileForBrowser(*path, profile, std::getenv("HOME"));
    std::string failedDir;
    if (useProfile != profile && makeDirectories(useProfile, 0700, failedDir) != 0) useProfile = profile;
    std::vector<std::string> argv = browserArguments(url, useProfile);
    for (std::string& a : sessionArguments(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY")))
      argv.push_back(std::move(a));
    argv.insert(argv.begin(), *path);
    // As root, the browser's words are kept: it may refuse to run, and that must be said.
    int words[2] = {-1, -1};
    if (::geteuid() == 0 && ::pipe2(words, O_CLOEXEC) != 0) words[0] = words[1] = -1;
    const pid_t pid = spawnProgram(*path, argv, words[1]);
    if (words[1] >= 0) ::close(words[1]);
    if (pid < 0) {
      if (words[0] >= 0) ::close(words[0]);
      continue;
    }
    if (words[0] >= 0) {
      if (auto said = watchRootStart(pid, words[0])) return windowRefusal{*path, std::move(*said)};
      return std::nullopt;
    }
    // The waiter holds only the pid; it ends when the browser does, or with the process.
    std::thread([pid] { reap(pid); }).detach();
    return std::nullopt;
  }
  writeAll(STDERR_FILENO,
           settings::fullName() +
               ": no Chrome, Chromium, Edge, Brave or Vivaldi found; opening your default browser.\n");
  const std::optional<std::string> opener = lookPath("xdg-open");
  if (!opener) return std::nullopt;
  const pid_t pid = spawnProgram(*opener, {*opener, url});
  // Not waited for by the caller; reaped in the background so it leaves no zombie.
  if (pid > 0) std::thread([pid] { reap(pid); }).detach();
  return std::nullopt;
}

void fail(const std::string& message) {
  writeAll(STDERR_FILENO, message + "\n");
  logEvent("fatal: " + message);
  if (const std::optional<std::string> zenity = lookPath("zenity")) {
    const pid_t pid =
        spawnProgram(*zenity, {*zenity, "--error", "--title=" + settings::fullName(), "--text=" + message});
    if (pid > 0) reap(pid);
  }
  // Start-up stopped here: nothing to unwind, and no destructor may run under another thread.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tavin
