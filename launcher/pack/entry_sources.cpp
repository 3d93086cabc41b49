#include "pack/entry_sources.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/fd_io.h"

namespace tavin {
namespace {

constexpr int64_t kInflateChunk = 64 * 1024;

std::atomic<int64_t> inflations{0};

// A reader over `length` bytes with a position of its own, which every reader moves the same way:
// a move before the start (or past the largest offset) fails, -1, and leaves the position alone.
class PositionedSource : public ByteSource {
 public:
  explicit PositionedSource(int64_t length) : length_(length) {}

  int64_t seek(int64_t offset, int whence) override {
    int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? length_ : -1;
    if (from < 0) return -1;
    if (offset > 0 && from > INT64_MAX - offset) return -1;
    int64_t to = from + offset;
    if (to < 0) return -1;
    pos_ = to;
    return to;
  }

 protected:
  const int64_t length_;
  int64_t pos_ = 0;
};

// A stored entry: a window over the shared descriptor, read with pread only.
class WindowSource final : public PositionedSource {
 public:
  WindowSource(int fd, int64_t offset, int64_t length) : PositionedSource(length), fd_(fd), offset_(offset) {}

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

  std::optional<FileWindow> window() const override { return FileWindow{fd_, offset_, length_}; }

 private:
  int fd_;
  int64_t offset_;
};

// A compressed entry, decompressed whole.
class MemorySource final : public PositionedSource {
 public:
  MemorySource(std::unique_ptr<char[]> data, int64_t length)
      : PositionedSource(length), data_(std::move(data)) {}

  int64_t read(char* buf, int64_t n) override {
    if (n <= 0 || pos_ >= length_) return 0;
    n = std::min(n, length_ - pos_);
    std::memcpy(buf, data_.get() + pos_, size_t(n));
    pos_ += n;
    return n;
  }

  std::optional<std::string_view> memory() const override {
    return std::string_view(data_.get(), size_t(length_));
  }

 private:
  std::unique_ptr<char[]> data_;
};

// A large deflated entry, inflated in chunks as it is read. Its size comes from the central
// directory, so measuring it inflates nothing. Reading moves forward through the stream; a read
// before what was already inflated starts again from the entry's first byte, and a read further
// on inflates and drops the bytes in between. The data is checked when the reading reaches the
// end: a stream that ends early, runs on, or fails its check makes that last read fail, so the
// final bytes never go out unverified.
class InflateSource final : public PositionedSource {
 public:
  InflateSource(int fd, int64_t data, int64_t compressedSize, int64_t size, DeflateCheck check)
      : PositionedSource(size), fd_(fd), data_(data), compressedSize_(compressedSize), check_(check) {}
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  int64_t read(char* buf, int64_t n) override {
    if (n <= 0 || pos_ >= length_) return 0;
    if (failed_) return -1;
    n = std::min({n, length_ - pos_, int64_t{1} << 30});
    if (pos_ < out_ && !restart()) return fail();
    while (out_ < pos_) {
      if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(size_t(kInflateChunk));
      if (!produce(scratch_.get(), std::min(kInflateChunk, pos_ - out_))) return fail();
    }
    if (!produce(buf, n)) return fail();
    pos_ += n;
    return n;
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
      inflations.fetch_add(1, std::memory_order_relaxed);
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

  // Inflates exactly n more bytes (n never reaches past length_) into out; checks the entry when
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
    return out_ < length_ || finish();
  }

  // One call of the inflater, with more compressed bytes when it has used up what it had. The
  // inflater may hold the last input in its own bit buffer, so it is called even without input;
  // a call that moves nothing means the data ran out before the entry did.
  bool inflateStep() {
    if (z_->avail_in == 0 && consumed_ < compressedSize_) {
      int64_t want = std::min(kInflateChunk, compressedSize_ - consumed_);
      if (!readFullAt(fd_, in_.get(), want, data_ + consumed_)) return false;
      z_->next_in = reinterpret_cast<uint8_t*>(in_.get());
      z_->avail_in = uint32_t(want);
      consumed_ += want;
    }
    const uint32_t inBefore = z_->avail_in, outBefore = z_->avail_out;
    if (isal_inflate(z_.get()) < 0) return false;
    return ended() || z_->avail_in != inBefore || z_->avail_out != outBefore;
  }

  // All length_ bytes are out: the stream must end right here and pass its check.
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
  int64_t data_, compressedSize_;
  DeflateCheck check_;
  std::unique_ptr<inflate_state> z_;
  bool failed_ = false;
  int64_t consumed_ = 0;  // compressed bytes handed to the inflater
  int64_t out_ = 0;       // bytes inflated from the entry's start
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

}  // namespace

int64_t inflationsStarted() {
  return inflations.load(std::memory_order_relaxed);
}

std::unique_ptr<ByteSource> storedSource(int fd, int64_t offset, int64_t length) {
  return std::make_unique<WindowSource>(fd, offset, length);
}

std::unique_ptr<ByteSource> inflatedCopy(int fd, int64_t data, uint64_t compressedSize, uint64_t size,
                                         const DeflateCheck& check) {
  inflations.fetch_add(1, std::memory_order_relaxed);
  try {
    auto in = std::make_unique_for_overwrite<char[]>(compressedSize);
    auto out = std::make_unique_for_overwrite<char[]>(std::max<uint64_t>(size, 1));
    if (!readFullAt(fd, in.get(), int64_t(compressedSize), data)) return nullptr;
    // Without an out-size pointer libdeflate fails unless the output is exactly `size` bytes.
    if (libdeflate_deflate_decompress(threadDecompressor(), in.get(), compressedSize, out.get(), size,
                                      nullptr) != LIBDEFLATE_SUCCESS)
      return nullptr;
    if (!check.passes(fd, libdeflate_crc32(0, out.get(), size))) return nullptr;
    return std::make_unique<MemorySource>(std::move(out), int64_t(size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<ByteSource> inflatingSource(int fd, int64_t data, int64_t compressedSize, int64_t size,
                                            const DeflateCheck& check) {
  try {
    return std::make_unique<InflateSource>(fd, data, compressedSize, size, check);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace tavin
