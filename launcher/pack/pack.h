// The app pack: a ZIP archive appended to a file (normally the launcher's own executable) and closed
// by a trailer (pack/pack_format.h). Opened once, indexed once (pack/zip_directory.h), then read by
// any number of threads at once through positioned reads on the one shared descriptor
// (pack/entry_sources.h).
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
#include "pack/zip_directory.h"

namespace tavin {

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

  // As Open, but a deflated entry is not inflated until its bytes are needed: its size and seeks
  // come from the directory, and it inflates on its first read, memory() or prepare(). A reply
  // without a body (HEAD, 304, 416) thus never inflates it; damage found then makes that read fail
  // (-1), memory() empty and prepare() false.
  std::unique_ptr<ByteSource> OpenLazily(std::string_view name) const;

  // A deflated entry's raw deflate bytes where they lie in the pack, with the CRC-32 and size the
  // directory records: what a gzip member needs around them. Nothing for a stored entry, one Open
  // would refuse, or one whose directory records no CRC-32 for data that has bytes.
  struct DeflatedBytes {
    FileWindow data;
    uint32_t crc32 = 0;
    uint64_t size = 0;
  };
  std::optional<DeflatedBytes> Deflated(std::string_view name) const;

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

 private:
  friend std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error);
  Pack() = default;

  // An entry Open can read: its record, the file offset of its data and, deflated, the checks.
  struct Located {
    PackEntry entry;
    int64_t data = 0;
    DeflateCheck check;
  };
  std::optional<Located> locate(std::string_view name) const;
  std::unique_ptr<ByteSource> openLocated(const Located& at) const;

  int fd_ = -1;
  int64_t base_ = 0;        // file offset of the archive's first byte, from the trailer
  int64_t end_ = 0;         // file offset of the trailer: no entry data lies at or beyond it
  ZipDirectory directory_;  // the central directory, indexed by name
  mutable std::once_flag entriesOnce_;
  mutable std::vector<PackEntry> entries_;
};

// Opens and indexes the pack in the file at path. On failure returns nullptr and says why in error.
std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error);

}  // namespace tavin
