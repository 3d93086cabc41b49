// A pack file written with libzip for the tests: stored or deflated entries, a trailer with base 0.
#pragma once

#include <zip.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/pack_format.h"

namespace tavin::test {

struct PackFile {
  std::string name;
  std::string data;
  bool deflate = false;
};

// Writes a bare pack (archive at offset 0 plus the 16-byte trailer) to path.
inline void writePack(const std::string& path, const std::vector<PackFile>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& f : files) {
    zip_source_t* src = zip_source_buffer(z, f.data.data(), f.data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, f.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), f.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << encodePackTrailer(0);
}

}  // namespace tavin::test
