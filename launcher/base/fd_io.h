// Whole transfers on a descriptor: the loops that retry an interrupted call and carry on after a
// short one, written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

// Writes all n bytes at the descriptor's position, retrying EINTR and short writes. False on a
// failure, with errno from the failing write (EIO for a write that moved nothing).
bool writeAll(int fd, const char* data, size_t n);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

// Reads exactly n bytes at file offset off into buf, retrying EINTR and short reads; the
// descriptor's position is left alone. False on an error (errno from the read) or when the file
// ends first (errno 0).
bool readFullAt(int fd, char* buf, int64_t n, int64_t off);

// A small regular file, whole: nothing when it is missing, not a regular file (a FIFO or a device
// under its name is not waited on), unreadable, or longer than `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

// Replaces the file `path` with `text` through "<path>.tmp", flushed to disk, and a rename: the file
// is whole or as it was. False when any step failed (the temporary is then removed).
bool replaceFile(const std::string& path, std::string_view text);

}  // namespace tavin
