// Build records: the build.json every build of the web application carries, read from the pack
// and from the installed update, and the choice of the build in force. Nothing is cached: every
// call reads the files again, so a build installed a moment ago is in force on the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

struct buildInfo {
  std::string App;
  std::string Version;
  int64_t Build = 0;

  bool operator==(const buildInfo&) const = default;
};

// build.json is a few hundred bytes; a file larger than this is not read and gives the empty
// record, so a huge file costs a request nothing.
inline constexpr int64_t kMaxBuildFile = 1 << 20;

// Decodes build.json text: the one decoder of build records, for the launcher and the vendor's
// tools. Never fails: text that is not one JSON object gives the empty record; a member of the
// wrong type (or null) empties only its field; of two members for one field the later wins;
// "build" must be an integer literal within signed 64 bits. With `notJSON`, text that is no JSON
// at all (as opposed to JSON that is no record) leaves there the parser's words for why.
buildInfo decodeBuildInfo(std::string_view jsonText, std::string* notJSON = nullptr);

// The record in the file at path; a file that cannot be read gives the empty record.
buildInfo readBuildInfo(const std::string& path);

// The pack's record, entry "web/build.json" of appPack; (appID, "", 0) without a usable entry.
buildInfo bundledBuild();

// dataDir/web when its build.json can be read, its build number is strictly greater than the
// pack's and it holds an "index.html" (of any kind); otherwise nothing.
std::optional<std::string> updatedWeb();

// The installed update's record when updatedWeb names it, else the pack's.
buildInfo activeBuild();

// The build in force and where its files lie, from one reading of both records: `dir` is what
// updatedWeb would name, `record` the record activeBuild would return (the installed record as
// read for the decision, not read a second time).
struct webInForce {
  std::optional<std::string> dir;
  buildInfo record;
};
webInForce buildInForce();

}  // namespace tavin
