// Header fields with case-insensitive names, in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavin::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every earlier value of `name`.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tavin::http
