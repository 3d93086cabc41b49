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

// "/__join" (POST), from another start of this user that is about to open a window here: from now
// on the watchdog gives that window the grace of a window of its own, and the trial counts the
// start (trialJoin). 204; 403 when the request does not come from this user's socket (the owner of
// the peer of a connection to `port` is looked up); 410 when the instance is already ending, so
// the start serves by itself instead.
http::Handler handleJoin(int port);

}  // namespace tavin
