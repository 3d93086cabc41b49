// A deflated pack entry sent as it lies in the pack, framed as a gzip member, to a client that
// accepts gzip: no inflation, and the deflate bytes stay compressed on the wire.
#pragma once

#include <cstdint>
#include <memory>

#include "base/byte_source.h"
#include "http/request.h"

namespace tavin {

// Whether the request's Accept-Encoding fields accept gzip (or x-gzip, or "*" when gzip is not
// named) with a q-value above 0. No field accepts nothing but identity.
bool acceptsGzip(const http::Request& r);

// The gzip member around raw deflate bytes: a 10-byte header (no name, no time), the bytes of
// `deflate` read with positioned reads, and the 8-byte trailer of `crc32` and `size` (mod 2^32).
// Its memory() holds the whole member when it is at most 256 KiB (read on the first call), so a
// small one goes out with its head in one write; a larger one is read in pieces.
std::unique_ptr<ByteSource> gzipMember(const FileWindow& deflate, uint32_t crc32, uint64_t size);

}  // namespace tavin
