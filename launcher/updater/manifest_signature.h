// Signed update manifests: the build's list of trusted Ed25519 public keys and the check of an
// updates.json.sig file against the manifest's bytes.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tavin {

using ed25519Key = std::array<unsigned char, 32>;

// The keys of a comma-separated list, each the base64 text of 32 raw bytes (spaces around an entry
// are ignored). An entry that is not such a text names no key and is skipped; an empty list gives
// no keys, which means manifests are not checked.
std::vector<ed25519Key> parseUpdateKeys(std::string_view list);

// True when some line of `signatures` (lines end with "\n" or "\r\n") is the base64 text of a
// 64-byte Ed25519 signature of exactly `manifest` that verifies under some key of `keys`. Lines
// that are not such a text are skipped; no keys, no lines or no verifying line give false.
bool manifestSigned(std::string_view manifest, std::string_view signatures,
                    const std::vector<ed25519Key>& keys);

}  // namespace tavin
