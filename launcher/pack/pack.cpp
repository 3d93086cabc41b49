#include "pack/pack.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tavin {
namespace {

constexpr std::string_view kMagic = "TAVINPK1";
constexpr PackError kNotZip{PackError::Kind::notZip};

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

// Deflate cannot expand data by more than this factor; a larger recorded size is damage.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Deflated entries up to this size are inflated whole when opened (the fastest way, and fully
// checked before a byte goes out); larger ones stream through an inflater, so a request costs a
// few hundred KiB whatever the entry's size.
constexpr uint64_t kWholeInflateLimit = 4 << 20;
constexpr int64_t kInflateChunk = 64 * 1024;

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

// Reads exactly n bytes at off; false on an error or an early end (errno is 0 for the latter).
bool preadFull(int fd, char* buf, int64_t n, int64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, size_t(n), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = 0;
      return false;
    }
    buf += r;
    n -= r;
    off += r;
  }
  return true;
}

PackError systemError(const char* op, int err) {
  return {PackError::Kind::system, op, err};
}

PackError readError() {
  return systemError("read", errno);  // errno is 0 after an early end
}

// Position arithmetic shared by both readers; -1 for a move before the start.
int64_t newPosition(int64_t pos, int64_t length, int64_t offset, int whence) {
  int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : whence == SEEK_END ? length : -1;
  if (from < 0) return -1;
  if (offset > 0 && from > INT64_MAX - offset) return -1;
  int64_t to = from + offset;
  return to < 0 ? -1 : to;
}

// A stored entry: a window over the shared descriptor, read with pread only.
class WindowSource final : public ByteSource {
 public:
  WindowSource(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), length_(length) {}

  int64_t read(char* buf, int64_t n) override {
    if (n <= 0 || pos_ >= length_) return 0;
    n = std::min(n, length_ - pos_);
    for (;;) {
      ssize_t r = ::pread(fd_, buf, size_t(n), offset_ + pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      pos_ += r;
      return r;
    }
  }

  int64_t seek(int64_t offset, int whence) override {
    int64_t to = newPosition(pos_, length_, offset, whence);
    if (to >= 0) pos_ = to;
    return to;
  }

  std::optional<FileWindow> window() const override { return FileWindow{fd_, offset_, length_}; }

 private:
  int fd_;
  int64_t offset_, length_, pos_ = 0;
};

// A compressed entry, decompressed whole.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::unique_ptr<char[]> data, int64_t length) : data_(std::move(data)), length_(length) {}

  int64_t read(char* buf, int64_t n) override {
    if (n <= 0 || pos_ >= length_) return 0;
    n = std::min(n, length_ - pos_);
    std::memcpy(buf, data_.get() + pos_, size_t(n));
    pos_ += n;
    return n;
  }

  int64_t seek(int64_t offset, int whence) override {
    int64_t to = newPosition(pos_, length_, offset, whence);
    if (to >= 0) pos_ = to;
    return to;
  }

  std::optional<std::string_view> memory() const override {
    return std::string_view(data_.get(), size_t(length_));
  }

 private:
  std::unique_ptr<char[]> data_;
  int64_t length_, pos_ = 0;
};

// The checks an entry's inflated data must pass: its CRC-32 (unless the directory records 0 and
// there is no data descriptor), and the descriptor's CRC-32 when there is one.
struct DeflateCheck {
  uint32_t crc32 = 0;
  bool hasDescriptor = false;
  int64_t descriptorAt = 0;  // file offset of the data descriptor, when there is one
  int64_t end = 0;           // no descriptor byte may lie at or beyond this file offset

  bool passes(int fd, uint32_t dataCrc) const {
    if (!hasDescriptor) return crc32 == 0 || dataCrc == crc32;
    // Signature optional; only the CRC-32 is compared (the sizes' width varies between writers).
    char dd[8];
    if (descriptorAt + 8 > end || !preadFull(fd, dd, 8, descriptorAt)) return false;
    uint32_t ddCrc = le32(dd) == kDescriptorSig ? le32(dd + 4) : le32(dd);
    return ddCrc == crc32 && dataCrc == crc32;
  }
};

// A large deflated entry, inflated in chunks as it is read. Its size comes from the central
// directory, so measuring it inflates nothing. Reading moves forward through the stream; a read
// before what was already inflated starts again from the entry's first byte, and a read further
// on inflates and drops the bytes in between. The data is checked when the reading reaches the
// end: a stream that ends early, runs on, or fails its check makes that last read fail, so the
// final bytes never go out unverified.
class InflateSource final : public ByteSource {
 public:
  InflateSource(int fd, int64_t data, int64_t compressedSize, int64_t size, DeflateCheck check)
      : fd_(fd), data_(data), compressedSize_(compressedSize), size_(size), check_(check) {}
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  int64_t read(char* buf, int64_t n) override {
    if (n <= 0 || pos_ >= size_) return 0;
    if (failed_) return -1;
    n = std::min({n, size_ - pos_, int64_t{1} << 30});
    if (pos_ < out_ && !restart()) return fail();
    while (out_ < pos_) {
      if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(size_t(kInflateChunk));
      if (!produce(scratch_.get(), std::min(kInflateChunk, pos_ - out_))) return fail();
    }
    if (!produce(buf, n)) return fail();
    pos_ += n;
    return n;
  }

  int64_t seek(int64_t offset, int whence) override {
    int64_t to = newPosition(pos_, size_, offset, whence);
    if (to >= 0) pos_ = to;
    return to;
  }

  bool forwardOnly() const override { return true; }

 private:
  int64_t fail() {
    failed_ = true;
    return -1;
  }

  bool restart() {
    // The inflater's state (about 85 KiB with its history) is made on the first read only, so
    // a reply that sends no body costs nothing here.
    if (!z_) {
      z_ = std::make_unique<inflate_state>();
      in_ = std::make_unique_for_overwrite<char[]>(size_t(kInflateChunk));
    }
    isal_inflate_init(z_.get());
    z_->crc_flag = ISAL_DEFLATE;  // raw Deflate; the CRC-32 is computed over the output here
    consumed_ = out_ = 0;
    crc_ = 0;
    return true;
  }

  bool ended() const { return z_->block_state == ISAL_BLOCK_FINISH; }

  // Inflates exactly n more bytes (n never reaches past size_) into out; checks the entry when
  // they complete it.
  bool produce(char* out, int64_t n) {
    if (!z_ && !restart()) return false;
    z_->next_out = reinterpret_cast<uint8_t*>(out);
    z_->avail_out = uint32_t(n);
    while (z_->avail_out > 0) {
      if (ended() || !inflateStep()) return false;
    }
    crc_ = libdeflate_crc32(crc_, out, size_t(n));
    out_ += n;
    return out_ < size_ || finish();
  }

  // One call of the inflater, with more compressed bytes when it has used up what it had. The
  // inflater may hold the last input in its own bit buffer, so it is called even without input;
  // a call that moves nothing means the data ran out before the entry did.
  bool inflateStep() {
    if (z_->avail_in == 0 && consumed_ < compressedSize_) {
      int64_t want = std::min(kInflateChunk, compressedSize_ - consumed_);
      if (!preadFull(fd_, in_.get(), want, data_ + consumed_)) return false;
      z_->next_in = reinterpret_cast<uint8_t*>(in_.get());
      z_->avail_in = uint32_t(want);
      consumed_ += want;
    }
    const uint32_t inBefore = z_->avail_in, outBefore = z_->avail_out;
    if (isal_inflate(z_.get()) < 0) return false;
    return ended() || z_->avail_in != inBefore || z_->avail_out != outBefore;
  }

  // All size_ bytes are out: the stream must end right here and pass its check.
  bool finish() {
    char extra;
    while (!ended()) {
      z_->next_out = reinterpret_cast<uint8_t*>(&extra);
      z_->avail_out = 1;
      if (!inflateStep() || z_->avail_out == 0) return false;  // an error, or more data than recorded
    }
    return check_.passes(fd_, crc_);
  }

  int fd_;
  int64_t data_, compressedSize_, size_;
  DeflateCheck check_;
  std::unique_ptr<inflate_state> z_;
  bool failed_ = false;
  int64_t consumed_ = 0;  // compressed bytes handed to the inflater
  int64_t out_ = 0;       // bytes inflated from the entry's start
  int64_t pos_ = 0;       // the reader's position
  uint32_t crc_ = 0;
  std::unique_ptr<char[]> in_, scratch_;
};

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: allocating one costs more than inflating a small entry.
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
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
  if (!preadFull(fd, buf.data(), int64_t(buf.size()), start)) {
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
  if (!preadFull(fd, loc, kLocator64Len, endPos - kLocator64Len) || le32(loc) != kLocator64Sig) return false;
  uint64_t recorded = le64(loc + 8);
  int64_t candidates[2] = {recorded <= uint64_t(INT64_MAX - lo) ? lo + int64_t(recorded) : -1,
                           endPos - kLocator64Len - kEnd64Len};
  for (int64_t at : candidates) {
    // Compared without adding to `at`: a recorded offset near the largest one must not overflow.
    if (at < lo || at > endPos - kLocator64Len - kEnd64Len) continue;
    char rec[kEnd64Len];
    if (!preadFull(fd, rec, kEnd64Len, at) || le32(rec) != kEnd64Sig) continue;
    d.endPos = at;
    d.records = le64(rec + 32);
    d.size = le64(rec + 40);
    d.offset = le64(rec + 48);
    return true;
  }
  return false;
}

// Parses one central-directory record at p (n bytes available); returns its length or 0.
// The name of the central-directory record at p, already checked by parseCentral.
std::string_view recordName(const char* p) {
  return {p + kCentralLen, le16(p + 28)};
}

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

Pack::~Pack() {
  if (fd_ >= 0) ::close(fd_);
}

PackEntry Pack::entryAt(const Slot& slot) const {
  PackEntry e;
  parseCentral(directory_.data() + slot.offset, int64_t(directory_.size() - slot.offset), e);
  e.order = slot.order;
  return e;
}

std::optional<PackEntry> Pack::find(std::string_view name) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), name, [&](const Slot& s, std::string_view n) {
    return recordName(directory_.data() + s.offset) < n;
  });
  if (it == index_.end() || recordName(directory_.data() + it->offset) != name) return std::nullopt;
  return entryAt(*it);
}

bool Pack::Has(std::string_view name) const {
  return find(name).has_value();
}

std::optional<PackEntry> Pack::Entry(std::string_view name) const {
  return find(name);
}

const std::vector<PackEntry>& Pack::entries() const {
  std::call_once(entriesOnce_, [this] {
    entries_.reserve(index_.size());
    for (const Slot& s : index_) entries_.push_back(entryAt(s));
  });
  return entries_;
}

int64_t Pack::dataOffset(const PackEntry& e) const {
  if (e.headerOffset > uint64_t(end_)) return -1;
  int64_t at = origin_ + int64_t(e.headerOffset);
  if (at < base_ || at + kLocalLen > end_) return -1;
  char h[kLocalLen];
  if (!preadFull(fd_, h, kLocalLen, at) || le32(h) != kLocalSig) return -1;
  return at + kLocalLen + le16(h + 26) + le16(h + 28);
}

std::unique_ptr<ByteSource> Pack::Open(std::string_view name) const {
  const std::optional<PackEntry> e = find(name);
  if (!e || e->isDirectory()) return nullptr;
  int64_t data = dataOffset(*e);
  if (data < 0) return nullptr;

  if (e->method == 0) {
    // Not verified; a recorded size past the end of the file gives a window that ends there.
    struct stat st;
    int64_t fileEnd = ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : end_ + 16;
    int64_t avail = std::max<int64_t>(0, fileEnd - data);
    int64_t length = e->size > uint64_t(avail) ? avail : int64_t(e->size);
    return std::make_unique<WindowSource>(fd_, data, length);
  }
  if (e->method != 8) return nullptr;

  // Deflate: the compressed bytes (and the data descriptor, if any) must lie inside the archive.
  if (data > end_ || e->compressedSize > uint64_t(end_ - data)) return nullptr;
  int64_t compEnd = data + int64_t(e->compressedSize);
  if (e->size > e->compressedSize * kMaxDeflateRatio + 64) return nullptr;
  const DeflateCheck check{e->crc32, (e->flags & 0x8) != 0, compEnd, end_};
  try {
    if (e->size > kWholeInflateLimit)
      return std::make_unique<InflateSource>(fd_, data, int64_t(e->compressedSize), int64_t(e->size), check);
    auto in = std::make_unique_for_overwrite<char[]>(e->compressedSize);
    auto out = std::make_unique_for_overwrite<char[]>(std::max<uint64_t>(e->size, 1));
    if (!preadFull(fd_, in.get(), int64_t(e->compressedSize), data)) return nullptr;
    // Without an out-size pointer libdeflate fails unless the output is exactly e->size bytes.
    if (libdeflate_deflate_decompress(threadDecompressor(), in.get(), e->compressedSize, out.get(), e->size,
                                      nullptr) != LIBDEFLATE_SUCCESS)
      return nullptr;
    if (!check.passes(fd_, libdeflate_crc32(0, out.get(), e->size))) return nullptr;
    return std::make_unique<MemorySource>(std::move(out), int64_t(e->size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// Indexes the archive in [lo, hi) of the file. On failure returns why.
PackError readArchive(int fd, int64_t lo, int64_t hi, int64_t& origin, std::string& directory,
                      std::vector<Pack::Slot>& index) {
  std::string buf;
  int64_t endPos = 0;
  bool ioError = false;
  if (!findEnd(fd, lo, hi, endPos, buf, ioError)) return ioError ? readError() : kNotZip;
  const char* r = buf.data() + (endPos - (hi - int64_t(buf.size())));
  if (le16(r + 4) != 0 || le16(r + 6) != 0) return {PackError::Kind::multiDisk};
  DirectoryEnd d{endPos, le16(r + 10), le32(r + 12), le32(r + 16)};
  readEnd64(fd, lo, endPos, d);

  if (d.size > uint64_t(hi - lo) || d.offset > uint64_t(hi - lo)) return kNotZip;
  // Offsets may count from another origin (a prefix before the archive, or the file's start).
  origin = d.endPos - int64_t(d.size) - int64_t(d.offset);
  if (d.endPos - int64_t(d.size) < lo) return kNotZip;
  // A derived origin after the first byte yields to a directory that is valid from the first byte.
  if (origin > lo && int64_t(d.offset) + kCentralLen <= hi - lo) {
    char head[kCentralLen];
    if (preadFull(fd, head, kCentralLen, lo + int64_t(d.offset)) && le32(head) == kCentralSig) origin = lo;
  }
  int64_t cdPos = origin + int64_t(d.offset);
  if (cdPos < lo || cdPos + int64_t(d.size) > hi) return kNotZip;
  // The index holds 32-bit offsets into the directory; no real pack's directory comes near 4 GiB.
  if (d.size > UINT32_MAX) return kNotZip;

  directory.resize(size_t(d.size));
  if (!preadFull(fd, directory.data(), int64_t(d.size), cdPos)) return readError();

  index.clear();
  index.reserve(size_t(std::min<uint64_t>(d.records, d.size / kCentralLen)));
  const char* p = directory.data();
  auto left = int64_t(directory.size());
  for (uint32_t order = 0; left > 0; ++order) {
    PackEntry e;
    int64_t n = parseCentral(p, left, e);
    if (n == 0) break;
    index.push_back({uint32_t(p - directory.data()), order});
    p += n;
    left -= n;
  }
  // Writers that wrap the 16-bit count are common; compare as they do.
  if (uint16_t(index.size()) != uint16_t(d.records)) return kNotZip;

  // Sorted by name, the later of equal names kept.
  auto name = [&](const Pack::Slot& s) { return recordName(directory.data() + s.offset); };
  auto less = [&](const Pack::Slot& a, const Pack::Slot& b) {
    const std::string_view na = name(a), nb = name(b);
    return na != nb ? na < nb : a.order < b.order;
  };
  if (!std::is_sorted(index.begin(), index.end(), less)) std::sort(index.begin(), index.end(), less);
  auto last = std::unique(index.rbegin(), index.rend(),
                          [&](const Pack::Slot& a, const Pack::Slot& b) { return name(a) == name(b); });
  index.erase(index.begin(), last.base());
  return {};
}

}  // namespace

std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("open", errno);
    return nullptr;
  }
  std::unique_ptr<Pack> pack(new Pack());
  pack->fd_ = fd;

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = systemError("stat", errno);
    return nullptr;
  }
  pack->ModTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  int64_t size = st.st_size;
  if (size < 16) {
    error = {PackError::Kind::tooShort};
    return nullptr;
  }
  char trailer[16];
  if (!preadFull(fd, trailer, 16, size - 16)) {
    error = readError();
    return nullptr;
  }
  if (std::string_view(trailer, 8) != kMagic) {
    error = {PackError::Kind::noTrailer};
    return nullptr;
  }
  auto base = int64_t(le64(trailer + 8));
  if (base < 0 || base > size - 16 || size - base - 16 <= 0) {
    error = {PackError::Kind::badOffset};
    return nullptr;
  }
  pack->base_ = base;
  pack->end_ = size - 16;
  error = readArchive(fd, base, size - 16, pack->origin_, pack->directory_, pack->index_);
  if (error.kind != PackError::Kind::none) return nullptr;
  return pack;
}

}  // namespace tavin
