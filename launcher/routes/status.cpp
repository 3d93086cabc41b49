#include "routes/status.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/settings.h"
#include "base/state.h"
#include "http/reply_forms.h"
#include "http/socket_owner.h"
#include "pack/pack.h"
#include "updater/build_info.h"
#include "updater/trial.h"

namespace tavin {

void handleVersion(http::Reply& w, http::Request&) {
  const buildInfo active = activeBuild();
  const bool content = appPack != nullptr && appPack->Has("content/index.json");
  writeJSON(w, 200,
            JsonObject{{"app", std::string(settings::appID)},
                       {"build", active.Build},
                       {"content", content},
                       {"updater", int64_t{1}},
                       {"version", active.Version}});
}

// Both signs of life take activityMu, which an update run holds throughout: where the handler may
// not wait (an event loop) and the lock is taken, it waits on a pool thread instead.
void handleAlive(http::Reply& w, http::Request&) {
  if (w.mayWait()) {
    touch();
  } else if (!touchNow() || trialAliveWaits()) {
    // touchNow noted the sign of life when it got the lock; noting it again on the pool is harmless.
    w.deferToPool();
    return;
  }
  trialAlive();
  w.writeHeader(204);
}

void handleBye(http::Reply& w, http::Request&) {
  {
    std::unique_lock<std::mutex> lock(activityMu, std::defer_lock);
    if (w.mayWait()) {
      lock.lock();
    } else if (!lock.try_lock()) {
      w.deferToPool();
      return;
    }
    // The time noted is when the lock was obtained: an update run may have held it for a while.
    lastSeen = Instant::now().minus(std::chrono::milliseconds(25000 / settings::lifetimeDivisor));
  }
  w.writeHeader(204);
}

namespace {

// The port of a "host:port" remote address; -1 when it has none.
int portOfAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size() || address.size() - colon > 6) return -1;
  int port = 0;
  for (const char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port;
}

}  // namespace

http::Handler handleJoin(int port) {
  return [port](http::Reply& w, http::Request& r) {
    if (r.method != "POST") {
      w.header().set("Allow", "POST");
      writeError(w, 405, "Method Not Allowed");
      return;
    }
    // Only this user's starts may extend this instance's life or count against a build's trial.
    // The join takes activityMu, which an update run holds throughout, and writes the trial's record.
    if (http::movedToPool(w)) return;
    const int peer = portOfAddress(r.remoteAddr);
    const std::optional<uid_t> owner = peer > 0 ? http::peerOwner(port, peer) : std::nullopt;
    if (!owner || *owner != ::geteuid()) {
      writeError(w, 403, "Not allowed.");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(activityMu);
      if (ending) {
        writeError(w, 410, "ending");
        return;
      }
      joinedAt = std::chrono::steady_clock::now();
      joined = true;
    }
    trialJoin();
    w.writeHeader(204);
  };
}

}  // namespace tavin
