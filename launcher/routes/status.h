// The status and presence endpoints: what runs here, and the page's signs of life.
#pragma once

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// "/__version": {"app","build","content","updater","version"} of the build in force, 200.
void handleVersion(http::Reply& w, http::Request& r);

// "/__alive": a sign of life (touch), which also ends the trial of a new build once its page has
// been served (trialAlive), 204.
void handleAlive(http::Reply& w, http::Request& r);

// "/__bye": the page is leaving; lastSeen moves 25 s into the past so that the watchdog ends the
// process sooner unless signs of life return. 204.
void handleBye(http::Reply& w, http::Request& r);

}  // namespace tavin
