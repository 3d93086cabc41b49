// The regular files under a folder, found the way both tools read a build: a symbolic link is
// followed only while it leads to something inside the root folder, and each real folder is
// entered once, so neither a loop of links nor links that reach one folder through many names
// make the walk run away.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tool_failure.h"

namespace tavin {

struct TreeFile {
  std::string name;  // relative name, with the walk's prefix: "web/assets/app.js"
  std::string path;  // the file to read (a link's target resolved)
};

class TreeWalker {
 public:
  // `root`: the folder no link may lead out of (made canonical here).
  explicit TreeWalker(const std::filesystem::path& root);
  // Appends the files under dir (inside the root) to `out`, each name `prefix` + its path below
  // dir, in byte order within each folder. Throws ToolFailure for a link that leads outside the
  // root or cannot be followed, a folder reached a second time, and anything that is neither a
  // regular file nor a folder.
  void walk(const std::filesystem::path& dir, const std::string& prefix, std::vector<TreeFile>& out);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::set<std::string> entered_;  // canonical paths of the folders walked so far
};

// Whether the canonical path `real` is `root` or lies below it.
bool insideFolder(const std::filesystem::path& real, const std::filesystem::path& root);

}  // namespace tavin
