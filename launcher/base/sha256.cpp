/*
 * Wraps OpenSSL's digest context so that bytes can be fed in pieces and read out once as hex. One
 * flag, ok_, carries any failure forward, so callers need check only the final text.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace tavin {

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  ok_ = md_ && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(md_);
}

void Sha256::update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(md_, data, size) == 1;
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Both failure and success clear ok_, so a second call returns "".
  if (!ok_ || EVP_DigestFinal_ex(md_, digest, &len) != 1) {
    ok_ = false;
    return "";
  }
  ok_ = false;  // finished: nothing more can be fed
  return lowerHex({digest, len});
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::string sha256OfFile(const std::string& path) {
  const int fd = openRegularFile(path, nullptr);
  if (fd < 0) return "";
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  // An interrupted read goes round again; n is 0 after the loop only when the file's end was
  // reached.
  while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) sha.update(buf.data(), size_t(n));
  }
  const int err = errno;
  ::close(fd);
  errno = err;
  return n == 0 ? sha.hex() : "";
}

}  // namespace tavin
