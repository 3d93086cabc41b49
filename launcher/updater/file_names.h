// The rule for the names of a build's files, one for everything that handles a build: the update
// run, tavin-pack, tavin-publish and its site check. It admits what web bundlers write ("_next/…",
// "@scope/…", "[id].js", "a b.js", non-ASCII letters) and refuses only what cannot be a plain file
// below the app's folder on every system, or what the launcher's own addresses shadow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

// A name is "/"-separated parts; the limits of the whole name and of each part.
inline constexpr size_t kMaxBuildPathLevels = 16;
inline constexpr size_t kMaxBuildPathBytes = 1024;
inline constexpr size_t kMaxBuildPartBytes = 255;

// Why name cannot name a file of a build, as a phrase for a message ("a part starts with \".\""),
// or empty when it can: valid UTF-8; no part empty, ".", ".." or starting with "."; no control
// character or "\"; parts of at most kMaxBuildPartBytes bytes; at most kMaxBuildPathLevels parts
// and kMaxBuildPathBytes bytes; and no top-level name starting with "__" (the launcher's addresses).
std::string buildNameProblem(std::string_view name);
inline bool isBuildFilePath(std::string_view name) {
  return buildNameProblem(name).empty();
}

struct refusedName {
  std::string name;
  std::string reason;  // buildNameProblem's phrase
};
// Every name the rule refuses, with its reason, in the order given.
std::vector<refusedName> refusedBuildNames(const std::vector<std::string>& names);

// The one message about refused names: how many, each shown safely for a terminal with its reason
// on a line of its own, then the rule in a sentence.
std::string refusedNamesMessage(const std::vector<refusedName>& refused);

}  // namespace tavin
