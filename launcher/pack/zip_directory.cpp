#include "pack/zip_directory.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fd_io.h"

namespace tavin {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;

constexpr int64_t kEndLen = 22;
constexpr int64_t kEnd64Len = 56;
constexpr int64_t kLocator64Len = 20;
constexpr int64_t kCentralLen = 46;
constexpr int64_t kLocalLen = 30;
constexpr int64_t kMaxComment = 0xffff;

uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(u[0] | u[1] << 8);
}
uint32_t le32(const char* p) {
  return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}
uint64_t le64(const char* p) {
  return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

// The end records of an archive, reduced to what indexing needs.
struct DirectoryEnd {
  int64_t endPos = 0;  // file offset where the central directory ends (the first end record)
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Finds the end-of-central-directory record in [lo, hi): the last signature whose comment fits.
bool findEnd(int fd, int64_t lo, int64_t hi, int64_t& pos, std::string& buf, bool& ioError) {
  int64_t start = std::max(lo, hi - kEndLen - kMaxComment);
  buf.resize(size_t(hi - start));
  if (!readFullAt(fd, buf.data(), int64_t(buf.size()), start)) {
    ioError = true;
    return false;
  }
  for (int64_t i = int64_t(buf.size()) - kEndLen; i >= 0; --i) {
    const char* p = buf.data() + i;
    if (le32(p) != kEndSig) continue;
    if (i + kEndLen + le16(p + 20) <= int64_t(buf.size())) {
      pos = start + i;
      return true;
    }
  }
  return false;
}

// Reads the ZIP64 end record when a locator precedes the end record. The locator's offset counts
// from the archive's origin, which is not known yet: try it from the first byte, then directly
// before the locator, where writers put it.
bool readEnd64(int fd, int64_t lo, int64_t endPos, DirectoryEnd& d) {
  if (endPos - lo < kLocator64Len) return false;
  char loc[kLocator64Len];
  if (!readFullAt(fd, loc, kLocator64Len, endPos - kLocator64Len) || le32(loc) != kLocator64Sig) return false;
  uint64_t recorded = le64(loc + 8);
  int64_t candidates[2] = {recorded <= uint64_t(INT64_MAX - lo) ? lo + int64_t(recorded) : -1,
                           endPos - kLocator64Len - kEnd64Len};
  for (int64_t at : candidates) {
    // Compared without adding to `at`: a recorded offset near the largest one must not overflow.
    if (at < lo || at > endPos - kLocator64Len - kEnd64Len) continue;
    char rec[kEnd64Len];
    if (!readFullAt(fd, rec, kEnd64Len, at) || le32(rec) != kEnd64Sig) continue;
    d.endPos = at;
    d.records = le64(rec + 32);
    d.size = le64(rec + 40);
    d.offset = le64(rec + 48);
    return true;
  }
  return false;
}

// The name of the central-directory record at p, already checked by parseCentral.
std::string_view recordName(const char* p) {
  return {p + kCentralLen, le16(p + 28)};
}

// Parses one central-directory record at p (n bytes available); returns its length or 0.
int64_t parseCentral(const char* p, int64_t n, PackEntry& e) {
  if (n < kCentralLen || le32(p) != kCentralSig) return 0;
  int64_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
  int64_t total = kCentralLen + nameLen + extraLen + commentLen;
  if (total > n) return 0;
  e.creator = uint8_t(le16(p + 4) >> 8);
  e.flags = le16(p + 8);
  e.method = le16(p + 10);
  e.crc32 = le32(p + 16);
  e.compressedSize = le32(p + 20);
  e.size = le32(p + 24);
  e.externalAttrs = le32(p + 38);
  e.headerOffset = le32(p + 42);
  e.name = std::string_view(p + kCentralLen, size_t(nameLen));

  // ZIP64 extra field: the saturated values follow in this order.
  bool needSize = e.size == 0xffffffff, needComp = e.compressedSize == 0xffffffff,
       needOffset = e.headerOffset == 0xffffffff;
  const char* x = p + kCentralLen + nameLen;
  const char* xEnd = x + extraLen;
  while (xEnd - x >= 4) {
    uint16_t id = le16(x), len = le16(x + 2);
    const char* f = x + 4;
    if (xEnd - f < len) break;
    if (id == 0x0001) {
      const char* fEnd = f + len;
      auto take = [&](bool need, uint64_t& v) {
        if (!need) return true;
        if (fEnd - f < 8) return false;
        v = le64(f);
        f += 8;
        return true;
      };
      if (!take(needSize, e.size) || !take(needComp, e.compressedSize) || !take(needOffset, e.headerOffset))
        return 0;
      needSize = needComp = needOffset = false;
    }
    x += 4 + len;
  }
  // A saturated value without its ZIP64 field is kept as it stands, as other readers do.
  return total;
}

}  // namespace

bool PackEntry::isDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (creator) {
    case 3:   // Unix
    case 19:  // macOS
      return ((externalAttrs >> 16) & S_IFMT) == S_IFDIR;
    case 0:   // MS-DOS / FAT
    case 11:  // NTFS
    case 14:  // VFAT
      return (externalAttrs & 0x10) != 0;
    default:
      return false;
  }
}

DirectoryFault ZipDirectory::read(int fd, int64_t lo, int64_t hi) {
  std::string buf;
  int64_t endPos = 0;
  bool ioError = false;
  if (!findEnd(fd, lo, hi, endPos, buf, ioError))
    return ioError ? DirectoryFault::read : DirectoryFault::notZip;
  const char* r = buf.data() + (endPos - (hi - int64_t(buf.size())));
  if (le16(r + 4) != 0 || le16(r + 6) != 0) return DirectoryFault::multiDisk;
  DirectoryEnd d{endPos, le16(r + 10), le32(r + 12), le32(r + 16)};
  readEnd64(fd, lo, endPos, d);

  if (d.size > uint64_t(hi - lo) || d.offset > uint64_t(hi - lo)) return DirectoryFault::notZip;
  // Offsets may count from another origin (a prefix before the archive, or the file's start).
  origin_ = d.endPos - int64_t(d.size) - int64_t(d.offset);
  if (d.endPos - int64_t(d.size) < lo) return DirectoryFault::notZip;
  // A derived origin after the first byte yields to a directory that is valid from the first byte.
  if (origin_ > lo && int64_t(d.offset) + kCentralLen <= hi - lo) {
    char head[kCentralLen];
    if (readFullAt(fd, head, kCentralLen, lo + int64_t(d.offset)) && le32(head) == kCentralSig) origin_ = lo;
  }
  int64_t cdPos = origin_ + int64_t(d.offset);
  if (cdPos < lo || cdPos + int64_t(d.size) > hi) return DirectoryFault::notZip;
  // The index holds 32-bit offsets into the directory; no real pack's directory comes near 4 GiB.
  if (d.size > UINT32_MAX) return DirectoryFault::notZip;

  bytes_.resize(size_t(d.size));
  if (!readFullAt(fd, bytes_.data(), int64_t(d.size), cdPos)) return DirectoryFault::read;

  index_.clear();
  index_.reserve(size_t(std::min<uint64_t>(d.records, d.size / kCentralLen)));
  const char* p = bytes_.data();
  auto left = int64_t(bytes_.size());
  for (uint32_t order = 0; left > 0; ++order) {
    PackEntry e;
    int64_t n = parseCentral(p, left, e);
    if (n == 0) break;
    index_.push_back({uint32_t(p - bytes_.data()), order});
    p += n;
    left -= n;
  }
  // Writers that wrap the 16-bit count are common; compare as they do.
  if (uint16_t(index_.size()) != uint16_t(d.records)) return DirectoryFault::notZip;

  // Sorted by name, the later of equal names kept.
  auto name = [&](const Slot& s) { return recordName(bytes_.data() + s.offset); };
  auto less = [&](const Slot& a, const Slot& b) {
    const std::string_view na = name(a), nb = name(b);
    return na != nb ? na < nb : a.order < b.order;
  };
  if (!std::is_sorted(index_.begin(), index_.end(), less)) std::sort(index_.begin(), index_.end(), less);
  auto last = std::unique(index_.rbegin(), index_.rend(),
                          [&](const Slot& a, const Slot& b) { return name(a) == name(b); });
  index_.erase(index_.begin(), last.base());
  return DirectoryFault::none;
}

PackEntry ZipDirectory::entryAt(const Slot& slot) const {
  PackEntry e;
  parseCentral(bytes_.data() + slot.offset, int64_t(bytes_.size() - slot.offset), e);
  e.order = slot.order;
  return e;
}

std::optional<PackEntry> ZipDirectory::find(std::string_view name) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), name, [&](const Slot& s, std::string_view n) {
    return recordName(bytes_.data() + s.offset) < n;
  });
  if (it == index_.end() || recordName(bytes_.data() + it->offset) != name) return std::nullopt;
  return entryAt(*it);
}

std::vector<PackEntry> ZipDirectory::all() const {
  std::vector<PackEntry> entries;
  entries.reserve(index_.size());
  for (const Slot& s : index_) entries.push_back(entryAt(s));
  return entries;
}

int64_t entryDataOffset(int fd, const PackEntry& e, int64_t origin, int64_t lo, int64_t hi) {
  if (e.headerOffset > uint64_t(hi)) return -1;
  int64_t at = origin + int64_t(e.headerOffset);
  if (at < lo || at + kLocalLen > hi) return -1;
  char h[kLocalLen];
  if (!readFullAt(fd, h, kLocalLen, at) || le32(h) != kLocalSig) return -1;
  return at + kLocalLen + le16(h + 26) + le16(h + 28);
}

bool DeflateCheck::passes(int fd, uint32_t dataCrc) const {
  if (!hasDescriptor) return crc32 == 0 || dataCrc == crc32;
  // Signature optional; only the CRC-32 is compared (the sizes' width varies between writers).
  char dd[8];
  if (descriptorAt + 8 > end || !readFullAt(fd, dd, 8, descriptorAt)) return false;
  uint32_t ddCrc = le32(dd) == kDescriptorSig ? le32(dd + 4) : le32(dd);
  return ddCrc == crc32 && dataCrc == crc32;
}

}  // namespace tavin
