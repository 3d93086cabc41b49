/*
 * Turns a folder tree into a flat list of files, depth first, while holding every step inside one
 * canonical root. The constructor fixes that root; walk then resolves a folder, checks it, records
 * it in entered_ and only afterwards lists it. Linked folders go through the same steps by
 * recursion. The record lasts as long as the object, so walking the same folder again with one
 * TreeWalker throws.
 */
#include "build_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"

namespace fs = std::filesystem;

namespace tavin {
// The character after the common prefix must be a slash, or /a/build2 would pass as inside
// /a/build. A root of "/" already ends in one.
bool insideFolder(const fs::path& real, const fs::path& root) {
  const auto& r = real.native();
  const auto& base = root.native();
  return r == base || (r.size() > base.size() && r.compare(0, base.size(), base) == 0 &&
                       (base.ends_with('/') || r[base.size()] == '/'));
}

TreeWalker::TreeWalker(const fs::path& root) {
  std::error_code ec;
  root_ = fs::canonical(root, ec);
  if (ec) throw ToolFailure(root.native() + ": " + errorText(ec.value()));
}

void TreeWalker::walk(const fs::path& dir, const std::string& prefix, std::vector<TreeFile>& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) throw ToolFailure(dir.native() + ": " + errorText(ec.value()));
  if (!insideFolder(real, root_))
    throw ToolFailure(dir.native() + ": symbolic link leads outside " + root_.native());
  // Recorded before the children are visited, so a link back to a parent folder is caught here.
  if (!entered_.insert(real.native()).second) {
    throw ToolFailure(dir.native() + ": the folder " + real.native() +
                      " is reached a second time (through a symbolic link, or a loop of them): a build "
                      "holds each folder under one name only");
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  // A failed increment also ends the loop, so without this check a partial listing would pass as
  // complete.
  if (ec) throw ToolFailure(dir.native() + ": " + errorText(ec.value()));
  std::sort(names.begin(), names.end());

  for (const std::string& n : names) {
    const fs::path full = dir / n;
    const std::string name = prefix + n;
    struct stat st;
    if (::lstat((real / n).c_str(), &st) != 0) throw ToolFailure(full.native() + ": " + errorText(errno));
    fs::path target = real / n;
    if (S_ISLNK(st.st_mode)) {
      target = fs::canonical(real / n, ec);
      if (ec)
        throw ToolFailure(full.native() + ": symbolic link cannot be followed (" + errorText(ec.value()) +
                          ")");
      if (!insideFolder(target, root_))
        throw ToolFailure(full.native() + ": symbolic link leads outside " + root_.native());
      // Replaces the link's own details in st with the target's, which the type checks below need.
      if (::stat(target.c_str(), &st) != 0) throw ToolFailure(full.native() + ": " + errorText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      walk(full, name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({name, target.native()});
    } else {
      throw ToolFailure(full.native() + ": not a regular file or folder");
    }
  }
}

}  // namespace tavin
