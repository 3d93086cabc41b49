// The ZIP archive inside a pack: its end records and central directory, indexed by name from a byte
// range of a file, and what an entry's local header and data descriptor add. Our own reader over
// positioned reads; it keeps the central directory's bytes and 8 bytes a name, and parses a record
// only when it is looked up, so a large pack costs little memory to open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

// One central-directory record. The name is a view into the central-directory bytes the index keeps.
struct PackEntry {
  std::string_view name;
  uint16_t method = 0;
  uint16_t flags = 0;   // general-purpose bit flags
  uint8_t creator = 0;  // high byte of version-made-by
  uint32_t crc32 = 0;
  uint32_t externalAttrs = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;          // uncompressed
  uint64_t headerOffset = 0;  // local file header, counted from the archive's origin
  uint32_t order = 0;         // position in the central directory; the later of two equal names wins

  bool isDirectory() const;
};

// Why an archive could not be indexed.
enum class DirectoryFault {
  none,
  read,       // a read failed: errno says why (0 when the file ended early)
  notZip,     // no readable ZIP archive in the range
  multiDisk,  // a ZIP archive split over several disks
};

// An indexed archive: the central directory's bytes and, sorted by name, where each name's record
// lies in them (the later of equal names kept).
class ZipDirectory {
 public:
  struct Slot {
    uint32_t offset;  // into the central directory's bytes
    uint32_t order;   // position in the central directory
  };

  // Indexes the archive in the file's bytes [lo, hi), replacing what this held.
  DirectoryFault read(int fd, int64_t lo, int64_t hi);

  // The record of the name, or nothing when the directory does not list it.
  std::optional<PackEntry> find(std::string_view name) const;
  // Every record, sorted by name, one a name.
  std::vector<PackEntry> all() const;

  // The file offset the archive's internal offsets count from: the archive's first byte, or
  // another origin its writer used (a prefix before it, or the file's start).
  int64_t origin() const { return origin_; }

 private:
  PackEntry entryAt(const Slot& slot) const;

  int64_t origin_ = 0;
  std::string bytes_;
  std::vector<Slot> index_;
};

// The file offset of an entry's data, read from its local header, which must lie inside the
// archive's bytes [lo, hi); -1 when the header is outside them, unreadable or no local header.
int64_t entryDataOffset(int fd, const PackEntry& e, int64_t origin, int64_t lo, int64_t hi);

// The checks an entry's inflated data must pass: its CRC-32 (unless the directory records 0 and
// there is no data descriptor), and the descriptor's CRC-32 when there is one.
struct DeflateCheck {
  uint32_t crc32 = 0;
  bool hasDescriptor = false;
  int64_t descriptorAt = 0;  // file offset of the data descriptor, when there is one
  int64_t end = 0;           // no descriptor byte may lie at or beyond this file offset

  // True when data whose CRC-32 is dataCrc passes (reading the descriptor from fd).
  bool passes(int fd, uint32_t dataCrc) const;
};

}  // namespace tavin
