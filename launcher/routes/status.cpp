#include "routes/status.h"

#include <chrono>
#include <mutex>

#include "base/settings.h"
#include "base/state.h"
#include "http/reply_forms.h"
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

void handleAlive(http::Reply& w, http::Request&) {
  touch();
  trialAlive();
  w.writeHeader(204);
}

void handleBye(http::Reply& w, http::Request&) {
  {
    std::lock_guard<std::mutex> lock(activityMu);
    // The time noted is when the lock was obtained: an update run may have held it for a while.
    lastSeen = Instant::now().minus(std::chrono::milliseconds(25000 / settings::lifetimeDivisor));
  }
  w.writeHeader(204);
}

}  // namespace tavin
