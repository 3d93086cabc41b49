/*
 * Checks detached Ed25519 signatures over the exact bytes of a manifest. The key list and the
 * signature text pass through the same strict base64 decoder, which turns each entry into a
 * fixed-size array or drops it. Each decoded signature is then tried against the keys in list
 * order until one pair verifies, so old and new keys can be listed side by side. Nothing is kept
 * between calls.
 */
#include "updater/manifest_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"

namespace tavin {

namespace {

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Exactly `size` bytes from canonical padded base64, or nothing. EVP_DecodeBlock alone would accept
// surrounding whitespace and count padding as zero bytes, so the text's shape is checked first.
template <size_t size>
std::optional<std::array<unsigned char, size>> decodeBase64(std::string_view text) {
  // A 32-byte key takes 4 * (34 / 3) = 44 characters with 1 of padding; a 64-byte signature takes
  // 4 * (66 / 3) = 88 with 2.
  constexpr size_t chars = 4 * ((size + 2) / 3);
  constexpr size_t pad = (3 - size % 3) % 3;
  if (text.size() != chars) return std::nullopt;
  for (size_t i = 0; i < chars; ++i) {
    if (!(i >= chars - pad ? text[i] == '=' : base64Char(text[i]))) return std::nullopt;
  }
  // The buffer holds whole groups of three bytes, 33 for a key and 66 for a signature. The bytes
  // that stand for padding are left behind when the first `size` are copied out.
  unsigned char out[chars / 4 * 3];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), int(chars)) !=
      int(sizeof out)) {
    return std::nullopt;
  }
  std::array<unsigned char, size> bytes;
  std::copy(out, out + size, bytes.begin());
  return bytes;
}

bool verifies(std::string_view manifest, const std::array<unsigned char, 64>& sig, const ed25519Key& key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing, and the message goes in
  // with one call. A failed allocation or key stops the chain before its pointer is used, and both
  // free calls accept null.
  const bool ok =
      pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::vector<ed25519Key> parseUpdateKeys(std::string_view list) {
  std::vector<ed25519Key> keys;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (auto key = decodeBase64<32>(trimSpace(list.substr(0, comma)))) keys.push_back(*key);
    // Without a comma the rest of the list was the last entry, so all of it is removed and the
    // loop ends.
    list.remove_prefix(comma == list.npos ? list.size() : comma + 1);
  }
  return keys;
}

bool manifestSigned(std::string_view manifest, std::string_view signatures,
                    const std::vector<ed25519Key>& keys) {
  while (!signatures.empty()) {
    const size_t eol = signatures.find('\n');
    const auto sig = decodeBase64<64>(trimSpace(signatures.substr(0, eol)));
    // The line is removed before the test below, since `continue` on an undecodable line would
    // otherwise meet the same line forever.
    signatures.remove_prefix(eol == signatures.npos ? signatures.size() : eol + 1);
    if (!sig) continue;
    for (const ed25519Key& key : keys) {
      if (verifies(manifest, *sig, key)) return true;
    }
  }
  return false;
}

}  // namespace tavin
