/*
 * Keeps header fields as one flat list of name and value pairs, searched from the front by name
 * without regard to case. Lookups return views into the stored strings, so a later change to the
 * list can leave them dangling.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/text.h"

namespace tavin::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths let one index serve both views in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  // An empty stored value looks the same as an absent name; has() tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    // One entry per field, never split at commas: "gzip, chunked" stays one value.
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the position of the first value so replies list headers in the order they were set.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  // With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2; the first field's spelling stays.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for a typical request's or reply's fields at once, instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.emplace_back(name, value);
}

void Headers::remove(std::string_view name) {
  // Without a match the erased range is empty and nothing changes.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

}  // namespace tavin::http
