// Fuzzes the update manifest decoder, whole and fed in chunks as the body arrives: both ways must
// agree, whatever the chunk boundaries. The first byte picks the chunk size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick the chunk size from, so it ends here before data[0] is
  // read.
  if (size < 1) return 0;
  // The size runs from 1 to 64: a first byte of 0 gives 1, and 200 gives 1 + 200 % 64 = 9. It
  // can't be 0, which would keep the loop below from advancing.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = tavin::decodeManifest(text);

  tavin::ManifestDecoder decoder;
  // substr shortens the last chunk to what is left. A false from feed ends the loop early, but
  // finish is still called, since its result is what gets compared.
  for (size_t at = 0; at < text.size(); at += chunk)
    if (!decoder.feed(text.substr(at, chunk))) break;
  auto streamed = decoder.finish();

  if (whole.has_value() != streamed.has_value()) std::abort();
  if (whole) {
    for (const auto& [app, entry] : *whole) {
      // streamed can be dereferenced here because the check above has shown that both results hold
      // a manifest.
      auto it = streamed->find(app);
      if (it == streamed->end() || it->second.Version != entry.Version || it->second.Build != entry.Build ||
          it->second.Platforms.size() != entry.Platforms.size() || it->second.Notes != entry.Notes ||
          it->second.MinimumBuild != entry.MinimumBuild || it->second.Issued != entry.Issued ||
          it->second.Expires != entry.Expires || it->second.Channels.size() != entry.Channels.size() ||
          it->second.Staged.has_value() != entry.Staged.has_value() ||
          (entry.Staged && (it->second.Staged->Build != entry.Staged->Build ||
                            it->second.Staged->Share != entry.Staged->Share)))
        std::abort();
      for (const auto& [name, platform] : entry.Platforms) {
        const auto p = it->second.Platforms.find(name);
        // Equal file counts must be established first, because the loop below uses one index for
        // both lists.
        if (p == it->second.Platforms.end() || p->second.Files.size() != platform.Files.size()) std::abort();
        for (size_t i = 0; i < platform.Files.size(); ++i) {
          const auto& a = platform.Files[i];
          const auto& b = p->second.Files[i];
          // Testing the sign on one side is enough, as the sizes have just been found equal.
          if (a.Name != b.Name || a.SHA256 != b.SHA256 || a.Size != b.Size || (a.Size && *a.Size < 0))
            std::abort();
        }
      }
    }
    // The loop has found each application of whole in streamed, so equal counts rule out extra
    // ones in streamed.
    if (whole->size() != streamed->size()) std::abort();
  }
  return 0;
}
