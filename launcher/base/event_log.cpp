#include "base/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fd_io.h"
#include "base/paths.h"
#include "base/state.h"
#include "base/text.h"

namespace tavin {

namespace {

std::mutex logMu;  // innermost: nothing else is taken while it is held

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The log, opened for appending; never a link or anything but a regular file (a link planted in
// the data folder must not make the launcher write elsewhere).
int openLog(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void logEventIn(const std::string& folder, std::string_view line) {
  if (folder.empty()) return;
  std::string text = utcNow() + " [" + std::to_string(::getpid()) + "] ";
  // An event of several lines keeps them, indented, so every event starts a line of its own.
  for (const char c : escapeControls(line, true))
    text += c == '\n' ? std::string("\n    ") : std::string(1, c);
  text += "\n";
  const std::string path = joinPath(folder, kLogName);
  std::lock_guard<std::mutex> lock(logMu);
  int fd = openLog(path);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(text.size()) > kLogLimit) {
    ::close(fd);
    ::rename(path.c_str(), (path + ".1").c_str());
    fd = openLog(path);
    if (fd < 0) return;
  }
  // One write per line, in the usual case: with O_APPEND, lines of two processes sharing the
  // folder do not interleave.
  writeAll(fd, text);
  ::close(fd);
}

void logEvent(std::string_view line) {
  logEventIn(dataDir, line);
}

}  // namespace tavin
