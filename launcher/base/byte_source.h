// A readable, seekable byte source: a pack entry or an open file, handed to content delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavin {

// Where a source's bytes lie in a file, so a reply can send them with sendfile(2) straight from
// the descriptor. `offset` is the absolute file offset of the source's first byte.
struct FileWindow {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to n bytes from the current position; returns the count, 0 at the end, -1 on error.
  virtual int64_t read(char* buf, int64_t n) = 0;

  // Moves the position (whence: SEEK_SET, SEEK_CUR or SEEK_END); returns the new position, or -1
  // when the move is impossible (a negative position, an unseekable source).
  virtual int64_t seek(int64_t offset, int whence) = 0;

  // The bytes as a file window when they lie in a file (stored pack entries, files on disk).
  virtual std::optional<FileWindow> window() const { return std::nullopt; }

  // The bytes as one buffer when they are held in memory (deflated pack entries).
  virtual std::optional<std::string_view> memory() const { return std::nullopt; }

  // True when reading before the last read starts again from the first byte (a streamed, inflated
  // entry): such a source is best read in one forward pass.
  virtual bool forwardOnly() const { return false; }

  // Makes the bytes ready to be read before a reply's head goes out: a pack's deflated entry opened
  // lazily (Pack::OpenLazily) is inflated here, not before, so a reply without a body never
  // inflates it. False when the bytes cannot be had (the entry is damaged); nothing was read then.
  virtual bool prepare() { return true; }
};

}  // namespace tavin
