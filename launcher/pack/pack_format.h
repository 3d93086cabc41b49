// The pack's frame: a ZIP archive appended to a file (normally the launcher's own executable) and
// closed by a 16-byte trailer, "TAVINPK1" plus the little-endian file offset of the archive's first
// byte. The one place the trailer's layout is written, for the reader, the tools and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

constexpr std::string_view kPackMagic = "TAVINPK1";
constexpr int64_t kPackTrailerSize = 16;

// The trailer for an archive that starts at file offset archiveOffset (written as its 64-bit
// two's complement, so a negative offset makes a trailer the reader refuses).
std::string encodePackTrailer(int64_t archiveOffset);

// The archive offset a trailer records (kPackTrailerSize bytes, as read from a file's end), or
// nothing when the bytes are no pack trailer. Whether the offset fits the file is the reader's
// question.
std::optional<int64_t> decodePackTrailer(std::string_view trailer);

}  // namespace tavin
