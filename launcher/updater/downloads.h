// Downloads of a build's files, several at once: each file's reply goes to its own sink as it
// arrives, and the outcome is the one a download of the files one after another in list order
// would have: the failure reported is that of the first failing file in the list, whichever failed
// first in time, and the files after it are stopped once it is known.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "updater/messages.h"
#include "updater/update_site.h"

namespace tavin {

// One file of a batch: where it lies on the site, the name it is staged under (two files of one
// name are never fetched at once: the later starts once the earlier has ended), the sink that
// writes it, and what its ended request means.
struct fileDownload {
  std::string url;
  std::string name;
  http::ReplySink* sink = nullptr;
  // The file's failure once its request has ended, none when it is staged and checked.
  std::function<std::optional<updateFailure>(const siteReply&)> finish;
};

// Fetches every file of `files` with updateSiteOptions, at most http::kMaxParallelGets at once,
// started in list order; `staged(i)` once file i is staged and checked. The failure of the first
// file in list order that failed, none when all are staged. `toTheEnd`: a failure stops nothing,
// every file is fetched (each file's `finish` hears its own outcome).
std::optional<updateFailure> downloadFiles(http::Client& client, const std::vector<fileDownload>& files,
                                           const std::function<void(size_t)>& staged, bool toTheEnd = false);

}  // namespace tavin
