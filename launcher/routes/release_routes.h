// The page's routes into the vendor's releases: "/__channel" reads and changes the install's update
// channel, "/__release" reads the build offered and the build installed with their notes, and the
// build this install is required to reach.
#pragma once

#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// "/__channel": GET and HEAD answer {"channel", "default"}; a POST from the launcher's own origin
// (`baseURL`) with the query "channel=NAME" keeps NAME as the install's channel and answers
// {"channel", "ok": true}. A POST from elsewhere gets 403 "Not allowed.", a NAME that cannot name a
// channel 400 with the reason, other methods 405. The next update run follows the new channel; it
// never installs a build older than the one in force.
http::Handler handleChannel(std::string baseURL);

// "/__release": GET and HEAD answer the channel, the build last offered to this install
// ("offeredBuild", "offeredVersion", "offeredNotes"), the build in force with its notes when an
// update installed it ("installedBuild", "installedVersion", "installedNotes"), and "required", the
// minimum build the offer names when the build in force is below it (0 otherwise). Notes are plain
// text for the page to show as text. Other methods get 405.
void handleRelease(http::Reply& w, http::Request& r);

// The build this install is required to reach, 0 when the build in force meets the last offer's
// minimum (also answered as "required" by "/__progress").
int64_t requiredBuild();

}  // namespace tavin
