#include "desktop/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "base/state.h"
#include "updater/trial.h"

namespace tavin {

int portFromSetting(std::string_view text) {
  int64_t n = 0;
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    n = n * 10 + (text[i] - '0');
    if (n > 1'000'000) return 0;  // no port; the bind then fails with it
  }
  return static_cast<int>(negative ? -n : n);
}

namespace {

constexpr size_t kLinkLimit = 2000;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a URL fragment holds as it is: unreserved and sub-delimiter characters, ":", "@", "/", "?".
bool fragmentKeeps(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> linkWindowURL(std::string_view argument, std::string_view appID,
                                         std::string_view baseURL) {
  if (argument.size() > kLinkLimit || argument.size() <= appID.size() || argument[appID.size()] != ':')
    return std::nullopt;
  for (size_t i = 0; i < appID.size(); ++i) {  // schemes compare without regard to case
    if (std::tolower(static_cast<unsigned char>(argument[i])) !=
        std::tolower(static_cast<unsigned char>(appID[i])))
      return std::nullopt;
  }
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::string_view rest = argument.substr(appID.size() + 1);
  std::string url(baseURL);
  url += '#';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // An escape already written stays as it is; a "%" that starts none is encoded itself.
    if (fragmentKeeps(c) || (c == '%' && i + 2 < rest.size() && isHex(rest[i + 1]) && isHex(rest[i + 2]))) {
      url += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      url += '%';
      url += kHex[b >> 4];
      url += kHex[b & 0xf];
    }
  }
  return url;
}

std::string absoluteExecutablePath(std::string_view handed, std::string_view startCwd) {
  if (handed.empty() || handed[0] == '/' || startCwd.empty()) return std::string(handed);
  if (handed.size() > 2 && handed.substr(0, 2) == "./") handed.remove_prefix(2);
  return std::string(startCwd) + "/" + std::string(handed);
}

std::string ownExecutablePath(const char* argv0, std::string_view startCwd) {
  // AT_EXECFN is the path given to execve, also when a shell found the program on PATH (where
  // argv[0] holds only the bare name).
  // getauxval hands every value over as an integer; this one is a pointer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto* handed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (handed == nullptr || *handed == '\0') handed = argv0 != nullptr ? argv0 : "";
  return absoluteExecutablePath(handed, startCwd);
}

namespace {

// Collects the reply body up to its first complete JSON value, then stops the transfer.
struct VersionProbe {
  boost::json::stream_parser parser;
  boost::system::error_code error;
  bool done = false;

  bool body(const char* data, size_t size) {
    if (done || error) return false;
    parser.write_some(data, size, error);
    if (!error && parser.done()) done = true;
    return !done && !error;  // false ends the transfer: nothing more is needed
  }

  bool matches() {
    if (!done && !error) parser.finish(error);  // a body that ended right after a value
    if (error || !parser.done()) return false;
    const boost::json::value value = parser.release();
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return false;
    const boost::json::value* app = object->if_contains("app");
    return app != nullptr && app->is_string() && app->get_string() == settings::appID;
  }
};

}  // namespace

bool isOurVersionReply(std::string_view body) {
  VersionProbe probe;
  probe.body(body.data(), body.size());
  return probe.matches();
}

instanceAnswer askVersion(int port, bool& ours) {
  VersionProbe probe;
  const instanceAnswer answer =
      askInstance(port, "GET", "/__version", std::chrono::milliseconds(2000),
                  [&probe](std::string_view chunk) { return probe.body(chunk.data(), chunk.size()); });
  ours = answer.kind == instanceAnswer::replied && probe.matches();
  return answer;
}

bool alreadyRunning(int port) {
  bool ours = false;
  askVersion(port, ours);
  return ours;
}

WatchdogTimes watchdogTimes() {
  using std::chrono::milliseconds;
  const int d = settings::lifetimeDivisor > 0 ? settings::lifetimeDivisor : 1;
  return {milliseconds(5000) / d, milliseconds(40000) / d, milliseconds(120000) / d};
}

bool watchdogDone(bool seen, std::chrono::steady_clock::duration sinceLastSeen,
                  std::chrono::steady_clock::duration sinceStart, const WatchdogTimes& times) {
  return seen ? sinceLastSeen > times.idleLimit : sinceStart > times.graceLimit;
}

void runWatchdog(std::chrono::steady_clock::time_point start) {
  const WatchdogTimes times = watchdogTimes();
  while (true) {
    std::this_thread::sleep_for(times.poll);
    const auto asked = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(activityMu);
    const auto now = std::chrono::steady_clock::now();
    // A check that waited out an update run decides nothing: the signs of life that queued
    // behind the run get one interval to arrive before idleness is judged again.
    if (now - asked >= times.poll) continue;
    // A joined window gets the grace of a window of its own to load and send its first sign.
    if (joined && now - joinedAt <= times.graceLimit) continue;
    const bool done = watchdogDone(seen, now - lastSeen.mono, now - start, times);
    if (done) ending = true;  // under the lock: no join is taken from here on
    lock.unlock();
    trialTick(done);
    if (done) return;
  }
}

}  // namespace tavin
