// Scratch folders and whole-file reads and writes for the tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavin::test {

// The whole file; throws when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes bytes to path, replacing the file and making its missing parent folders; throws on failure.
inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A folder made with mkdtemp under the system's temporary folder and removed, with everything
// below it, at the end of the scope; permissions a test took away are given back first.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavin-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  // root/rel.
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Writes root/rel (see writeFile) and returns its path.
  std::string write(std::string_view rel, std::string_view bytes) const {
    std::string p = path(rel);
    writeFile(p, bytes);
    return p;
  }

 private:
  std::string root_;
};

}  // namespace tavin::test
