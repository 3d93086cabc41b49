#include "delivery/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tavin {
namespace {

using namespace std::string_literals;

const std::string html = "text/html; charset=utf-8";
const std::string text = "text/plain; charset=utf-8";
const std::string binary = "application/octet-stream";

// An ISO media "ftyp" box of `size` bytes whose brands are `brands`, padded with zeros.
std::string ftyp(uint32_t size, const std::string& major, const std::string& compatible) {
  std::string box = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  box += "ftyp" + major + "\0\0\0\0"s + compatible;
  box.resize(std::max<size_t>(box.size(), size), '\0');
  return box;
}

TEST(Sniff, Table) {
  struct {
    std::string data;
    std::string type;
  } cases[] = {
      // clang-format off
      {"", text},
      {" \t\n\r\x0c<!doctype html><p>", html},
      {"<HTML>", html},
      {"<html ", html},
      {"<HTMLx>", text},  // a letter after the tag name: not HTML
      {"<html", text},    // nothing after the signature
      {"<b>bold</b>", html},
      {"<!-- c -->", html},
      {"<br/>", text},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},  // exact signatures do not skip blanks
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"\xfe\xff\x00"s, binary},  // masked BOMs need four bytes
      {"\xef\xbb\xbfx", text},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {ftyp(24, "isom", "mp42"), "video/mp4"},          // brand at offset 16
      {ftyp(16, "mp41", ""), "video/mp4"},              // major brand
      {ftyp(16, "isom", "") + "mp42", binary},          // brand outside the box
      {ftyp(18, "mp41", ""), binary},                   // box size not a multiple of four
      {ftyp(1024, "mp41", "").substr(0, 512), binary},  // box larger than the data
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01"s, "application/wasm"},
      {"plain words\x1b[0m\n", text},  // ESC is allowed in text
      {"  \x00"s, binary},
      {"abc\x0b", binary},
      {std::string(512, 'a') + "\x00"s, text},  // only the first 512 bytes count
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << ::testing::PrintToString(c.data);
}

}  // namespace
}  // namespace tavin
