// Paths joined with "/" and cleaned lexically, as every path built from the data directory is; and
// the making of a folder with its parents.
#pragma once

#include <string>
#include <string_view>

namespace tavin {

// Lexical cleaning: repeated separators collapse, "." elements go, ".." removes the element
// before it (at the root it is dropped; in a relative path with nothing to remove it stays),
// no trailing separator remains. An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Creates path and every missing parent with mode (less the umask). 0 when path is a folder at the
// end (made now, there before, or made meanwhile by another process); otherwise the errno of the
// step that failed, with the folder that could not be made in failed.
int makeDirectories(const std::string& path, unsigned mode, std::string& failed);

}  // namespace tavin
