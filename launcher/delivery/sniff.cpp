/*
 * Guesses a media type by comparing the first bytes of a body with an ordered table of signatures
 * and returning the type of the first row that matches. sniffContentType cuts the data to its
 * prefix and walks the table; matches hands each row to the matcher for its kind. Nothing here
 * changes after start-up, so a result depends on the bytes and the order of the rows alone.
 */
#include "delivery/sniff.h"

#include <algorithm>
#include <cstdint>

namespace tavin {
namespace {

// Bodies are cut to this length before matching, so a signature or an mp4 box that reaches past it
// cannot match.
constexpr size_t sniffLength = 512;

// The vertical tab (0x0b) is not a blank here, and matchText counts it as a sign of binary data.
bool isBlank(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

std::string_view skipBlanks(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isBlank(static_cast<unsigned char>(d[i]))) ++i;
  // For data that is all blanks, i equals the size and substr gives an empty view instead of
  // throwing.
  return d.substr(i);
}

struct Signature {
  enum Kind { html, masked, exact, mp4, text } kind;
  // For html rows the letters must be upper case, because matchHTML folds the data to upper case
  // before comparing.
  std::string_view pattern;
  std::string_view mask;  // masked only; same length as pattern
  // Read for masked rows only: matchHTML and matchText skip blanks whatever it says, and exact
  // rows compare from byte 0.
  bool afterBlanks = false;
  const char* type = nullptr;
};

using namespace std::string_view_literals;

// HTML tags: letters compared without case, and a space or ">" must follow the signature.
bool matchHTML(std::string_view d, std::string_view tag) {
  d = skipBlanks(d);
  // One byte more than the tag is needed, for the terminator: data that ends right after "<B" does
  // not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(d[i]);
    auto p = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so "<", "!" and "-" must match exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xdf;
    if (b != p) return false;
  }
  // The terminator keeps "<B" from claiming "<BODY>" or "<BR>", so the html rows may stand in any
  // order among themselves.
  return d[tag.size()] == ' ' || d[tag.size()] == '>';
}

bool matchMasked(std::string_view d, std::string_view pattern, std::string_view mask, bool afterBlanks) {
  if (afterBlanks) d = skipBlanks(d);
  if (d.size() < pattern.size()) return false;
  // The mask is applied to the data but not to the pattern, so a pattern byte under a zero mask
  // must itself be zero or its row can never match.
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

// An ISO base media file whose "ftyp" box names a brand beginning with "mp4".
bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box has to lie within the prefix. This also bounds the loop below: each offset stays
  // under d.size(), so substr cannot throw.
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. For a box of 24 bytes the offsets compared are 8, 16 and 20; a box
  // size of 0 compares none and gives no match.
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// No control bytes other than blanks and ESC after the leading blanks.
bool matchText(std::string_view d) {
  // Bytes from 0x80 up pass, so UTF-8 and other 8-bit text counts as text. An empty body has
  // nothing to object to and passes too.
  return std::ranges::none_of(skipBlanks(d), [](unsigned char b) {
    return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
  });
}

constexpr const char* htmlType = "text/html; charset=utf-8";

// The first match wins. The text row has to stay last, since it would also accept "%PDF-" or
// "GIF89a". The sv suffix keeps the NUL bytes inside a pattern, which a conversion from a plain C
// string would cut off. Some literals are split because a hex escape takes in every hex digit that
// follows: "\x00" joined to "asm" would read the "a" as part of the number.
const Signature signatures[] = {
    {Signature::html, "<!DOCTYPE HTML"sv, {}, true, htmlType},
    {Signature::html, "<HTML"sv, {}, true, htmlType},
    {Signature::html, "<HEAD"sv, {}, true, htmlType},
    {Signature::html, "<SCRIPT"sv, {}, true, htmlType},
    {Signature::html, "<IFRAME"sv, {}, true, htmlType},
    {Signature::html, "<H1"sv, {}, true, htmlType},
    {Signature::html, "<DIV"sv, {}, true, htmlType},
    {Signature::html, "<FONT"sv, {}, true, htmlType},
    {Signature::html, "<TABLE"sv, {}, true, htmlType},
    {Signature::html, "<A"sv, {}, true, htmlType},
    {Signature::html, "<STYLE"sv, {}, true, htmlType},
    {Signature::html, "<TITLE"sv, {}, true, htmlType},
    {Signature::html, "<B"sv, {}, true, htmlType},
    {Signature::html, "<BODY"sv, {}, true, htmlType},
    {Signature::html, "<BR"sv, {}, true, htmlType},
    {Signature::html, "<P"sv, {}, true, htmlType},
    {Signature::html, "<!--"sv, {}, true, htmlType},
    {Signature::masked, "<?xml"sv, "\xff\xff\xff\xff\xff"sv, true, "text/xml; charset=utf-8"},
    {Signature::exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Signature::exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Signature::masked, "\xfe\xff\x00\x00"sv, "\xff\xff\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Signature::masked, "\xff\xfe\x00\x00"sv, "\xff\xff\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Signature::masked, "\xef\xbb\xbf\x00"sv, "\xff\xff\xff\x00"sv, false, "text/plain; charset=utf-8"},
    {Signature::exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Signature::exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Signature::exact, "BM"sv, {}, false, "image/bmp"},
    {Signature::exact, "GIF87a"sv, {}, false, "image/gif"},
    {Signature::exact, "GIF89a"sv, {}, false, "image/gif"},
    {Signature::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, false, "image/webp"},
    {Signature::exact, "\x89PNG\x0d\x0a\x1a\x0a"sv, {}, false, "image/png"},
    {Signature::exact, "\xff\xd8\xff"sv, {}, false, "image/jpeg"},
    {Signature::masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, false, "audio/aiff"},
    {Signature::masked, "ID3"sv, "\xff\xff\xff"sv, false, "audio/mpeg"},
    {Signature::masked, "OggS\x00"sv, "\xff\xff\xff\xff\xff"sv, false, "application/ogg"},
    {Signature::masked, "MThd\x00\x00\x00\x06"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, false, "audio/midi"},
    {Signature::masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, false, "video/avi"},
    {Signature::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
     false, "audio/wave"},
    {Signature::mp4, {}, {}, false, "video/mp4"},
    {Signature::exact, "\x1a\x45\xdf\xa3"sv, {}, false, "video/webm"},
    {Signature::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv,
     false, "application/vnd.ms-fontobject"},
    {Signature::exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Signature::exact, "OTTO"sv, {}, false, "font/otf"},
    {Signature::exact, "ttcf"sv, {}, false, "font/collection"},
    {Signature::exact, "wOFF"sv, {}, false, "font/woff"},
    {Signature::exact, "wOF2"sv, {}, false, "font/woff2"},
    {Signature::exact, "\x1f\x8b\x08"sv, {}, false, "application/x-gzip"},
    {Signature::exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Signature::exact, "Rar!\x1a\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::exact, "Rar!\x1a\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::exact,
     "\x00"
     "asm"sv,
     {},
     false,
     "application/wasm"},
    {Signature::text, {}, {}, false, "text/plain; charset=utf-8"},
};

bool matches(const Signature& s, std::string_view d) {
  switch (s.kind) {
    case Signature::html:
      return matchHTML(d, s.pattern);
    case Signature::masked:
      return matchMasked(d, s.pattern, s.mask, s.afterBlanks);
    case Signature::exact:
      return d.starts_with(s.pattern);
    case Signature::mp4:
      return matchMP4(d);
    case Signature::text:
      return matchText(d);
  }
  // Each enumerator returns above, so this is reached only for a value outside the enum.
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), sniffLength));
  for (const Signature& s : signatures)
    if (matches(s, data)) return s.type;
  // Since the text row takes whatever lacks binary control bytes, this is left for data such as 00
  // 01 02 that has them and fits no signature.
  return "application/octet-stream";
}

}  // namespace tavin
