// SHA-256 over bytes fed in pieces, written as lower-case hexadecimal: how every file of a build is
// checked against its published digest, by the update run and by the vendor's tools alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tavin {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the digest cannot be computed (no SHA-256 in the crypto library); it stays false.
  bool ok() const { return ok_; }
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far, in 64 lower-case hex digits; "" when !ok(). Ends the
  // digest: feed nothing after it.
  std::string hex();

 private:
  evp_md_ctx_st* md_;
  bool ok_;
};

// The digest of one piece of bytes.
std::string sha256Hex(std::string_view bytes);

// The digest of the regular file at `path`, read to its end; "" when it cannot be opened or read
// (errno says why; ENOENT for anything but a regular file). The vendor's tools hash files with it.
std::string sha256OfFile(const std::string& path);

}  // namespace tavin
