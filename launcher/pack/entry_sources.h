// The readers a pack hands out for its entries, each a ByteSource over the pack's one shared
// descriptor (read with positioned reads only, so any number of readers may read at once).
#pragma once

#include <cstdint>
#include <memory>

#include "base/byte_source.h"
#include "pack/zip_directory.h"

namespace tavin {

// A stored entry: the length bytes at file offset `offset`, not verified. Its window() gives
// fd/offset/length, for sendfile.
std::unique_ptr<ByteSource> storedSource(int fd, int64_t offset, int64_t length);

// A deflated entry inflated whole now, checked before it is returned; its memory() gives the
// bytes. nullptr when the data is damaged, does not inflate to exactly `size` bytes, fails its
// check, cannot be read, or does not fit in memory.
std::unique_ptr<ByteSource> inflatedCopy(int fd, int64_t data, uint64_t compressedSize, uint64_t size,
                                         const DeflateCheck& check);

// A deflated entry inflated in chunks as it is read, so a request costs a few hundred KiB
// whatever the entry's size. Its size is `size` without inflating anything; it is forwardOnly()
// (a read before what was already inflated starts again from the entry's first byte). The data
// is checked when a read reaches the end, and that read fails, -1, when the data is damaged,
// shorter or longer than `size`, or fails its check; every later read fails too.
std::unique_ptr<ByteSource> inflatingSource(int fd, int64_t data, int64_t compressedSize, int64_t size,
                                            const DeflateCheck& check);

// How many inflations have started in this process (an entry inflated whole, or a streaming
// inflater's first read): for tests that a reply without a body inflates nothing.
int64_t inflationsStarted();

}  // namespace tavin
