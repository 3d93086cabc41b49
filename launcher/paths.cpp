/*
 * Resolves paths purely as text on a stack of elements, without asking the file system, so ".."
 * after a symbolic link just removes the link's name.
 */
#include "paths.h"

#include <vector>

namespace tavin {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "/a/../../b" gives "/b", while "a/../../b" gives "../b": a kept ".." is never popped by
      // the next one.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) result = ".";
  return result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining with an empty a would put "/" first and make a relative b absolute.
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  // When a and b are both empty, the inner "" leaves c cleaned alone.
  return joinPath(joinPath(a, b), c);
}

}  // namespace tavin
