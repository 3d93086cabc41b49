/*
 * Converts between an archive offset and its trailer by shifting single bytes, so the host's byte
 * order never matters.
 */
#include "pack/pack_format.h"

namespace tavin {

std::string encodePackTrailer(int64_t archiveOffset) {
  std::string trailer(kPackMagic);
  const auto offset = uint64_t(archiveOffset);
  for (int i = 0; i < 8; ++i) trailer.push_back(char(offset >> (8 * i)));
  return trailer;
}

std::optional<int64_t> decodePackTrailer(std::string_view trailer) {
  if (trailer.size() != size_t(kPackTrailerSize) || !trailer.starts_with(kPackMagic)) return std::nullopt;
  uint64_t offset = 0;
  // Without uint8_t, a char of 0x80 or more could sign-extend over the higher bytes.
  for (int i = 7; i >= 0; --i) offset = offset << 8 | uint8_t(trailer[kPackMagic.size() + size_t(i)]);
  return int64_t(offset);
}

}  // namespace tavin
