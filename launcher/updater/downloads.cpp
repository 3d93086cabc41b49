#include "updater/downloads.h"

#include <algorithm>
#include <unordered_set>

namespace tavin {
namespace {

// Runs files[from, to) together; the index and failure of the first that failed in list order.
std::optional<std::pair<size_t, updateFailure>> runBatch(http::Client& client,
                                                         const std::vector<fileDownload>& files, size_t from,
                                                         size_t to, const std::function<void(size_t)>& staged,
                                                         bool toTheEnd) {
  std::vector<http::BatchGet> gets(to - from);
  for (size_t i = 0; i < gets.size(); ++i) {
    gets[i].url = files[from + i].url;
    gets[i].sink = files[from + i].sink;
  }
  std::optional<std::pair<size_t, updateFailure>> first;
  client.getAll(gets, updateSiteOptions(), http::kMaxParallelGets, [&](size_t i) -> size_t {
    const fileDownload& f = files[from + i];
    if (auto failed = f.finish(siteReplyOf(f.url, gets[i].result))) {
      // Only a file before the first failure known so far can still change the outcome.
      if (!first || from + i < first->first) first.emplace(from + i, std::move(*failed));
    } else {
      staged(from + i);
    }
    return first && !toTheEnd ? first->first - from : gets.size();
  });
  return first;
}

}  // namespace

std::optional<updateFailure> downloadFiles(http::Client& client, const std::vector<fileDownload>& files,
                                           const std::function<void(size_t)>& staged, bool toTheEnd) {
  // Batches of distinct names, one after another: a name listed twice is written in list order.
  std::optional<updateFailure> first;
  size_t from = 0;
  while (from < files.size()) {
    std::unordered_set<std::string> names;
    size_t to = from;
    while (to < files.size() && names.insert(files[to].name).second) ++to;
    auto failed = runBatch(client, files, from, to, staged, toTheEnd);
    if (failed && !toTheEnd) return std::move(failed->second);
    if (failed && !first) first = std::move(failed->second);
    from = to;
  }
  return first;
}

}  // namespace tavin
