/*
 * Connects the page to the updater: one handler starts a run and answers when it has ended, the
 * other reports progress in the meantime without starting anything.
 */
#include "routes/update_routes.h"

#include "http/reply_forms.h"
#include "routes/release_routes.h"
#include "updater/background.h"
#include "updater/progress.h"
#include "updater/run.h"
#include "updater/trial.h"

namespace tavin {

http::Handler handleUpdate(std::string baseURL) {
  return [baseURL = std::move(baseURL)](http::Reply& w, http::Request& r) {
    if (r.method != "POST" || !sameOrigin(r, baseURL)) {
      writeJSON(w, 403, {{"error", std::string("Not allowed.")}, {"ok", false}});
      return;
    }
    // Runs inside the request, so the reply waits for the result. A failed run still answers 200,
    // with "ok" false and the message; 403 is kept for refused requests.
    const updateResult result = update();
    if (result.error) {
      writeJSON(w, 200, {{"error", *result.error}, {"ok", false}});
    } else {
      writeJSON(w, 200, {{"build", result.build}, {"ok", true}});
    }
  };
}

void handleProgress(http::Reply& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    writeError(w, 405, "405 method not allowed");
    return;
  }
  // Read once, so the fields taken from p belong to one reading; the build numbers below are
  // fetched separately.
  const progressReport p = updateProgress.read();
  writeJSON(w, 200,
            JsonObject{{"active", p.active},
                       {"bytes", p.bytes},
                       {"file", p.file},
                       {"files", p.files},
                       {"filesDone", p.filesDone},
                       {"phase", p.phase},
                       {"ready", readyBuild()},
                       {"required", requiredBuild()},
                       {"setAside", setAsideBuild()},
                       {"total", p.total}});
}

}  // namespace tavin
