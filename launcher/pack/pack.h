// The app pack: a ZIP archive appended to a file (normally the launcher's own executable) and closed
// by a 16-byte trailer, "TAVINPK1" plus the little-endian file offset of the archive's first byte.
// Opened once, indexed once, then read by any number of threads at once through positioned reads on
// the one shared descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"

namespace tavin {

// One central-directory record. The name is a view into the central-directory bytes the pack keeps.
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

// Why a pack could not be opened: what is wrong with the file, or the errno of a system call. The
// user's wording is made by the caller (updater/messages.h).
struct PackError {
  enum class Kind {
    none,
    system,     // op failed with err (a read that met the end of the file has err 0)
    tooShort,   // shorter than a trailer
    noTrailer,  // no pack trailer at the end
    badOffset,  // the trailer's archive offset lies outside the file
    notZip,     // no readable ZIP archive at that offset
    multiDisk,  // a ZIP archive split over several disks
  };
  Kind kind = Kind::none;
  const char* op = "";  // for system: "open", "stat" or "read"
  int err = 0;          // for system: the errno
};

class Pack {
 public:
  ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // Found: a reader positioned at 0: a window over the stored bytes, whose window() gives
  // fd/offset/length; for a deflated entry up to 4 MiB, an in-memory copy, whose memory() gives
  // the bytes; for a larger deflated entry, a reader that inflates in chunks as it goes (its size
  // is known without inflating; its data is checked when a read reaches the end, and that read
  // fails, -1, when the data is damaged or shorter or longer than recorded).
  // Not found (missing, a directory, a damaged header, an unsupported method, bad data in an
  // entry read whole): nullptr.
  std::unique_ptr<ByteSource> Open(std::string_view name) const;

  // True when the central directory lists the name (directories included, openable or not).
  bool Has(std::string_view name) const;

  // The central-directory record of the name (the one Open reads), or nothing when it is not listed.
  // Its CRC-32 and size identify the entry's bytes without reading them.
  std::optional<PackEntry> Entry(std::string_view name) const;

  // The pack file's modification time; every entry is delivered with it.
  std::chrono::system_clock::time_point ModTime;

  // The index, sorted by name, one record per name. For tools and tests: built on first call.
  const std::vector<PackEntry>& entries() const;
  int64_t base() const { return base_; }

  // Where one name's record lies in the central directory. Opening keeps only these (8 bytes a
  // name) and parses a record when it is looked up, so a large pack costs little memory to open.
  struct Slot {
    uint32_t offset;  // into the central directory's bytes
    uint32_t order;   // position in the central directory
  };

 private:
  friend std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error);
  Pack() = default;

  std::optional<PackEntry> find(std::string_view name) const;
  PackEntry entryAt(const Slot& slot) const;
  // Absolute file offset of an entry's data, from its local header; -1 when the header is unusable.
  int64_t dataOffset(const PackEntry& e) const;

  int fd_ = -1;
  int64_t base_ = 0;         // file offset of the archive's first byte, from the trailer
  int64_t origin_ = 0;       // file offset that the archive's internal offsets count from
  int64_t end_ = 0;          // file offset of the trailer: no entry data lies at or beyond it
  std::string directory_;    // the central directory's bytes; entry names point into it
  std::vector<Slot> index_;  // sorted by name, one per name
  mutable std::once_flag entriesOnce_;
  mutable std::vector<PackEntry> entries_;
};

// Opens and indexes the pack in the file at path. On failure returns nullptr and says why in error.
std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error);

}  // namespace tavin
