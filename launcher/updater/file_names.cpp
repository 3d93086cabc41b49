/*
 * Judges build file names one "/"-separated part at a time and words the refusals for people.
 * Checks on the whole name come first, then partProblem sees each part from left to right, so the
 * first problem met is the one reported. An empty string means "no problem" throughout.
 */
#include "updater/file_names.h"

#include "base/text.h"

namespace tavin {

namespace {

std::string partProblem(std::string_view part, bool top) {
  if (part.empty()) return "it has an empty part (a \"/\" at its start or end, or \"//\")";
  if (part == "." || part == "..") return "a part is \"" + std::string(part) + "\"";
  if (part.front() == '.') return "a part starts with \".\" (a hidden file or folder)";
  if (part.size() > kMaxBuildPartBytes)
    return "a part is longer than " + std::to_string(kMaxBuildPartBytes) + " bytes";
  if (top && part.starts_with("__"))
    return "a top-level name starting with \"__\" is the launcher's own address";
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, below
  // 0x20, and refuse non-ASCII names.
  for (const char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it holds a control character";
    if (c == '\\') return "it holds a backslash";
  }
  return {};
}

}  // namespace

std::string buildNameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > kMaxBuildPathBytes)
    return "it is longer than " + std::to_string(kMaxBuildPathBytes) + " bytes";
  if (!validUTF8(name)) return "it is not valid UTF-8";
  size_t levels = 0;
  // `levels` counts the parts already accepted, so 16 parts pass and a 17th is refused unread.
  for (size_t start = 0;; ++levels) {
    if (levels == kMaxBuildPathLevels)
      return "it is more than " + std::to_string(kMaxBuildPathLevels) + " levels deep";
    const size_t slash = name.find('/', start);
    // At the last part `slash` is npos and substr clamps the count to the end. "a/" leaves `start`
    // at the name's size, which gives an empty part and its refusal.
    if (std::string why = partProblem(name.substr(start, slash - start), levels == 0); !why.empty())
      return why;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::vector<refusedName> refusedBuildNames(const std::vector<std::string>& names) {
  std::vector<refusedName> refused;
  for (const std::string& name : names) {
    if (std::string why = buildNameProblem(name); !why.empty()) refused.push_back({name, std::move(why)});
  }
  return refused;
}

std::string refusedNamesMessage(const std::vector<refusedName>& refused) {
  std::string text = std::to_string(refused.size()) +
                     (refused.size() == 1 ? " file name is" : " file names are") +
                     " not allowed in a build:\n";
  // A refused name may hold the very control characters it was refused for, so it is escaped
  // before display.
  for (const refusedName& r : refused) text += "  \"" + escapeControls(r.name) + "\": " + r.reason + "\n";
  text +=
      "A name is parts joined by \"/\": any UTF-8 text but control characters and \"\\\", none empty, "
      "\".\" or \"..\" or starting with \".\", none over " +
      std::to_string(kMaxBuildPartBytes) + " bytes; at most " + std::to_string(kMaxBuildPathLevels) +
      " levels and " + std::to_string(kMaxBuildPathBytes) +
      " bytes in all; and no top-level name starting with \"__\".";
  return text;
}

}  // namespace tavin
