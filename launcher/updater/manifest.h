// The update manifest, updates.json: what the update site offers for each application, decoded as
// the reply arrives (the names of its files follow updater/file_names.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

// The update manifest: application identifier -> appEntry.
struct fileEntry {
  std::string Name;
  std::string SHA256;           // hexadecimal, letters in either case
  std::optional<int64_t> Size;  // bytes, when the publisher gave them (a non-negative integer)
};
struct platformEntry {
  std::string Base;  // path on the update site that file names are appended to
  std::vector<fileEntry> Files;
};
// A build on offer in a channel. A staged one also has its share of installs.
struct releaseEntry {
  std::string Version;
  int64_t Build = 0;
  std::map<std::string, platformEntry> Platforms;
  std::string Notes;             // "notes": plain text shown as text, at most kMaxNotesBytes
  int64_t MinimumBuild = 0;      // "minimumBuild": installs below it must update; 0 for none
  std::string MinimumLauncher;   // "minimumLauncher": the launcher version this build needs; "" for any
  std::optional<int64_t> Share;  // "share": basis points of installs offered a staged build
};
// A channel other than the app's own: its build, and a staged build with its share.
struct channelEntry {
  releaseEntry Release;                // the members of the channel's object itself
  std::optional<releaseEntry> Staged;  // "staged"
};
// The app's entry. Its first three members are the build of the default channel that every
// install gets, the fallback while a newer one is staged; launchers that know nothing of channels,
// stages or dates read only those and skip the rest.
struct appEntry {
  std::string Version;
  int64_t Build = 0;
  std::map<std::string, platformEntry> Platforms;
  std::string Notes;
  int64_t MinimumBuild = 0;
  std::string MinimumLauncher;
  std::optional<releaseEntry> Staged;
  std::map<std::string, channelEntry> Channels;  // "channels": name -> channel, besides the default
  std::string Issued;   // "issued": when the manifest was signed, "YYYY-MM-DDTHH:MM:SSZ"
  std::string Expires;  // "expires": after this a signed manifest is refused
};
using updateManifest = std::map<std::string, appEntry>;

// Decodes the manifest as it arrives, chunk by chunk; only the first JSON value is read. A wrong
// type anywhere in the document (also in another application's entry) makes it unreadable.
class ManifestDecoder {
 public:
  ManifestDecoder();
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  // Takes the next bytes of the body; false once the value is complete or unreadable (nothing
  // more is needed).
  bool feed(std::string_view chunk);
  // The end of the body: the manifest, or nothing when it could not be read.
  std::optional<updateManifest> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::optional<updateManifest> decodeManifest(std::string_view text);

}  // namespace tavin
