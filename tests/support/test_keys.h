// An Ed25519 key made for a test, with the texts the update-key build setting and a manifest's
// .sig file hold.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace tavin::test {

struct TestKey {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  TestKey() = default;
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  ~TestKey() { EVP_PKEY_free(pkey); }

  static std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size)));
    return out;
  }
  // The raw public key in base64, as TAVIN_UPDATE_KEYS lists it.
  std::string publicText() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    return base64(raw, n);
  }
  // A signature over data in base64, one line of a .sig file.
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return base64(sig, n);
  }
};

}  // namespace tavin::test
