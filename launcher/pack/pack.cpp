/*
 * Opens a ZIP archive that ends in a fixed-size trailer and hands out byte readers for its
 * entries. OpenPack checks the trailer, takes the archive's start offset from it and reads the
 * directory; a Pack is returned only when all of that succeeds. Lookups that lead to an entry's
 * data then go through locate, which checks the entry against the archive's bounds, and
 * openLocated picks the reader by method and size. The readers borrow the Pack's descriptor, so
 * the Pack must outlive them.
 */
#include "pack/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

#include "base/fd_io.h"
#include "pack/entry_sources.h"
#include "pack/pack_format.h"

namespace tavin {
namespace {

// Deflate cannot expand data by more than this factor; a larger recorded size is damage.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Deflated entries up to this size are inflated whole when opened (the fastest way, and fully
// checked before a byte goes out); larger ones stream through an inflater, so a request costs a
// few hundred KiB whatever the entry's size.
constexpr uint64_t kWholeInflateLimit = 4 << 20;

PackError systemError(const char* op, int err) {
  return {PackError::Kind::system, op, err};
}

// Call it straight after the failed read, before another call can change errno.
PackError readError() {
  return systemError("read", errno);  // errno is 0 after an early end
}

PackError directoryError(DirectoryFault fault) {
  switch (fault) {
    case DirectoryFault::none:
      return {};
    case DirectoryFault::read:
      return readError();
    case DirectoryFault::multiDisk:
      return {PackError::Kind::multiDisk};
    case DirectoryFault::notZip:
      break;
  }
  return {PackError::Kind::notZip};
}

}  // namespace

Pack::~Pack() {
  if (fd_ >= 0) ::close(fd_);
}

bool Pack::Has(std::string_view name) const {
  return directory_.find(name).has_value();
}

std::optional<PackEntry> Pack::Entry(std::string_view name) const {
  return directory_.find(name);
}

const std::vector<PackEntry>& Pack::entries() const {
  // The list is built on the first call; call_once makes concurrent first callers wait for it, and
  // the returned reference lives as long as the Pack.
  std::call_once(entriesOnce_, [this] { entries_ = directory_.all(); });
  return entries_;
}

std::optional<Pack::Located> Pack::locate(std::string_view name) const {
  const std::optional<PackEntry> e = directory_.find(name);
  if (!e || e->isDirectory()) return std::nullopt;
  const int64_t data = entryDataOffset(fd_, *e, directory_.origin(), base_, end_);
  if (data < 0) return std::nullopt;
  // A stored entry leaves before the bounds checks below; openLocated cuts its length to the file
  // instead.
  if (e->method == 0) return Located{*e, data, {}};
  if (e->method != 8) return std::nullopt;

  // Deflate: the compressed bytes (and the data descriptor, if any) must lie inside the archive.
  if (data > end_ || e->compressedSize > uint64_t(end_ - data)) return std::nullopt;
  const int64_t compEnd = data + int64_t(e->compressedSize);
  // With 10 compressed bytes the largest size accepted is 10 * 1032 + 64 = 10384. This also bounds
  // the size before openLocated allocates for it or casts it to a signed type.
  if (e->size > e->compressedSize * kMaxDeflateRatio + 64) return std::nullopt;
  return Located{*e, data, DeflateCheck{e->crc32, (e->flags & 0x8) != 0, compEnd, end_}};
}

std::unique_ptr<ByteSource> Pack::openLocated(const Located& at) const {
  const PackEntry& e = at.entry;
  if (e.method == 0) {
    // Not verified; a recorded size past the end of the file gives a window that ends there.
    struct stat st;
    // If fstat fails, the end known from opening stands in. With data at 900, a file end of 1000
    // and a recorded size of 300, the window is 100 bytes long.
    int64_t fileEnd = ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : end_ + kPackTrailerSize;
    int64_t avail = std::max<int64_t>(0, fileEnd - at.data);
    int64_t length = e.size > uint64_t(avail) ? avail : int64_t(e.size);
    return storedSource(fd_, at.data, length);
  }
  // An entry of exactly 4 MiB is still inflated whole; one byte more and it streams.
  if (e.size > kWholeInflateLimit)
    return inflatingSource(fd_, at.data, int64_t(e.compressedSize), int64_t(e.size), at.check);
  return inflatedCopy(fd_, at.data, e.compressedSize, e.size, at.check);
}

std::unique_ptr<ByteSource> Pack::Open(std::string_view name) const {
  const auto at = locate(name);
  return at ? openLocated(*at) : nullptr;
}

namespace {

// A deflated entry opened lazily: its size and position without the bytes; the reader Open would
// give is made when the bytes are first needed.
class LazyEntry final : public ByteSource {
 public:
  LazyEntry(std::function<std::unique_ptr<ByteSource>()> open, int64_t size, bool streamed)
      : open_(std::move(open)), size_(size), streamed_(streamed) {}

  int64_t read(char* buf, int64_t n) override { return ready() ? inner_->read(buf, n) : -1; }
  int64_t seek(int64_t offset, int whence) override {
    // Once the inner reader exists it keeps the position, and pos_ is no longer updated.
    if (inner_) return inner_->seek(offset, whence);
    const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : -1;
    if (from < 0 || (offset > 0 && from > INT64_MAX - offset) || from + offset < 0) return -1;
    return pos_ = from + offset;
  }
  std::optional<std::string_view> memory() const override {
    if (streamed_) return std::nullopt;
    // Asking for the memory inflates the entry; nullopt here can also mean that this failed.
    return ready() ? inner_->memory() : std::nullopt;
  }
  bool forwardOnly() const override { return streamed_; }
  bool prepare() override { return ready(); }

 private:
  // Makes the inner reader once and moves it to the position that earlier seeks chose. A failure
  // is remembered, so nothing is retried. It changes mutable members without a lock, even from
  // const methods, so one LazyEntry must not be used by several threads at once.
  bool ready() const {
    if (!inner_ && !failed_) {
      inner_ = open_();
      failed_ = !inner_ || inner_->seek(pos_, SEEK_SET) != pos_;
    }
    return !failed_;
  }

  std::function<std::unique_ptr<ByteSource>()> open_;
  int64_t size_;
  bool streamed_;
  int64_t pos_ = 0;
  mutable std::unique_ptr<ByteSource> inner_;
  mutable bool failed_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> Pack::OpenLazily(std::string_view name) const {
  auto at = locate(name);
  if (!at) return nullptr;
  // A stored entry's reader is only a window, so there is no inflating to put off.
  if (at->entry.method == 0) return openLocated(*at);
  const auto size = int64_t(at->entry.size);
  // Must match the limit in openLocated, or forwardOnly() and memory() would disagree with the
  // reader made later.
  const bool streamed = at->entry.size > kWholeInflateLimit;
  // The lambda copies the located entry but holds a plain pointer to this Pack.
  return std::make_unique<LazyEntry>([this, at = *at] { return openLocated(at); }, size, streamed);
}

std::optional<Pack::DeflatedBytes> Pack::Deflated(std::string_view name) const {
  const auto at = locate(name);
  // An entry with content but a recorded CRC of 0 is refused, since that value is handed out with
  // the bytes; the CRC-32 of no bytes really is 0, so an empty entry passes. The bytes themselves
  // are not checked here.
  if (!at || at->entry.method != 8 || (at->entry.crc32 == 0 && at->entry.size != 0)) return std::nullopt;
  return DeflatedBytes{{fd_, at->data, int64_t(at->entry.compressedSize)}, at->entry.crc32, at->entry.size};
}

std::unique_ptr<Pack> OpenPack(const std::string& path, PackError& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("open", errno);
    return nullptr;
  }
  std::unique_ptr<Pack> pack(new Pack());
  // From here on the Pack owns the descriptor, so each early return closes it.
  pack->fd_ = fd;

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = systemError("stat", errno);
    return nullptr;
  }
  pack->ModTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const int64_t size = st.st_size;
  if (size < kPackTrailerSize) {
    error = {PackError::Kind::tooShort};
    return nullptr;
  }
  const int64_t end = size - kPackTrailerSize;
  char trailer[kPackTrailerSize];
  if (!readFullAt(fd, trailer, kPackTrailerSize, end)) {
    error = readError();
    return nullptr;
  }
  const std::optional<int64_t> base = decodePackTrailer(std::string_view(trailer, sizeof trailer));
  if (!base) {
    error = {PackError::Kind::noTrailer};
    return nullptr;
  }
  // A file of exactly the trailer's size gives end 0, so even offset 0 is refused.
  if (*base < 0 || *base >= end) {
    error = {PackError::Kind::badOffset};
    return nullptr;
  }
  pack->base_ = *base;
  pack->end_ = end;
  error = directoryError(pack->directory_.read(fd, *base, end));
  if (error.kind != PackError::Kind::none) return nullptr;
  return pack;
}

}  // namespace tavin
