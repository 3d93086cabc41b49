// What the data folder keeps about releases, beside the builds: the install's random id (made once,
// for its rollout buckets), the channel the page chose, the date of issue of the newest signed
// manifest accepted (so an older one served again is refused), and the last release record (the
// build offered with its notes and minimum build, and the notes of the build installed). Each is a
// small file written through a temporary file and a rename (their names: data_folder.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

// The install's id: 32 hexadecimal digits from 16 random bytes, made at the first call and kept.
// Nothing when no id can be kept (an install whose bucket could change at every run is kept
// outside every stage instead).
std::optional<std::string> installID();

// The channel chosen for this install, or the build's default channel when none was chosen (or the
// file does not hold a channel's name).
std::string installChannel();
// Keeps `channel` (which must be a channel's name); false when it could not be written.
bool chooseChannel(std::string_view channel);

// The newest date of issue accepted so far (Unix seconds); nothing before the first.
std::optional<int64_t> acceptedIssued();
bool acceptIssued(int64_t unixSeconds);

// What the last run learnt of the release: the build offered to this install and the build it
// installed, each with its notes.
struct releaseNote {
  int64_t build = 0;
  std::string version;
  std::string notes;
};
struct releaseRecord {
  std::string channel;
  releaseNote offered;
  int64_t minimumBuild = 0;  // installs below it must update
  releaseNote installed;
};
releaseRecord readReleaseRecord();  // empty when there is none or it cannot be read
bool writeReleaseRecord(const releaseRecord& record);

}  // namespace tavin
