// Whole transfers on a descriptor: the loops that retry an interrupted call and carry on after a
// short one, written once.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace tavin
