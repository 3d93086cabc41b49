// Small text helpers shared by the launcher's units and the vendor tools.
#pragma once

#include <span>
#include <string_view>

namespace tavin {

// Which of `names` a JSON member name fills: the index of the name it equals exactly, else of the
// first name it equals without regard to letter case (Unicode simple folding, so the Kelvin sign
// matches "k" and the long s matches "s"), else -1. The rule of build.json and of the manifest.
int matchMember(std::string_view key, std::span<const std::string_view> names);

}  // namespace tavin
