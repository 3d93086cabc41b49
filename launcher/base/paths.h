// Paths joined with "/" and cleaned lexically, as every path built from the data directory is; and
// the making of a folder with its parents.
#pragma once

#include <string>
#include <string_view>

struct stat;

namespace tavin {

// Lexical cleaning: repeated separators collapse, "." elements go, ".." removes the element
// before it (at the root it is dropped; in a relative path with nothing to remove it stays),
// no trailing separator remains. An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// The last element of a path or a name in a pack: what follows its last "/", or all of it.
std::string_view baseName(std::string_view path);

// Creates path and every missing parent with mode (less the umask). 0 when path is a folder at the
// end (made now, there before, or made meanwhile by another process); otherwise the errno of the
// step that failed, with the folder that could not be made in failed.
int makeDirectories(const std::string& path, unsigned mode, std::string& failed);

// Opens the file at path for reading only when it is a regular file: without blocking, so that a
// FIFO or a device under that name is refused rather than waited on (reads of a regular file ignore
// the flag). The descriptor (close-on-exec, never a controlling terminal), its status in *status
// when asked for; -1 when it cannot be opened (errno says why) or is not a regular file (errno is
// ENOENT: for a reader, anything else under that name is no file at all).
int openRegularFile(const std::string& path, struct stat* status);

}  // namespace tavin
