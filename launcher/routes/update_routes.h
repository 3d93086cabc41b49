// The page's routes into the updater: "/__update" starts a run, "/__progress" reads how far it has got.
#pragma once

#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// "/__update": a POST from the launcher's own origin (`baseURL`) runs `update` and answers its
// result as JSON; anything else gets 403 and no run.
http::Handler handleUpdate(std::string baseURL);

// "/__progress": GET and HEAD answer the current reading as JSON, with "setAside", the build set
// aside after failed starts (0 when none), and "required", the build this install must update to
// (0 when none); other methods get 405.
void handleProgress(http::Reply& w, http::Request& r);

}  // namespace tavin
