// Small fixtures for the route tests: a pack file written with libzip (stored or deflated
// entries, a trailer with base 0) and a temporary folder removed afterwards.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavin::testing {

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
  out.write("TAVINPK1", 8);
  const char base[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  out.write(base, 8);
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A folder made with mkdtemp and removed, with everything below it, at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavin-routes-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tavin::testing
