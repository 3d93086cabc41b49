// Manifest signatures: which signature files verify a manifest under which key lists.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "test_keys.h"
#include "updater/manifest_signature.h"

namespace tavin {
namespace {

using test::TestKey;

// Parsing never reports an error here: entries that are not valid key text are left out, so each
// expectation only counts the keys that remain.
TEST(UpdateKeys, ListParsing) {
  const TestKey a, b;
  const std::string ka = a.publicText(), kb = b.publicText();
  // 32 bytes are ten groups of three with two left over, so base64 gives 40 characters plus one
  // padded group of four. The cuts below rely on that length: the first 43 characters are all but
  // the final padding.
  ASSERT_EQ(ka.size(), 44u);
  EXPECT_EQ(parseUpdateKeys("").size(), 0u);
  EXPECT_EQ(parseUpdateKeys(ka).size(), 1u);
  EXPECT_EQ(parseUpdateKeys(ka + ", " + kb + " ").size(), 2u);
  // Not the text of 32 bytes: padding missing, one character short, a character outside base64.
  EXPECT_EQ(parseUpdateKeys(ka.substr(0, 43)).size(), 0u);
  // One character replaces the first two, which leaves 43 with the padding still in place.
  EXPECT_EQ(parseUpdateKeys("A" + ka.substr(2)).size(), 0u);
  // A bad entry costs only itself; the key after the comma is still counted.
  EXPECT_EQ(parseUpdateKeys(ka.substr(0, 10) + "*" + ka.substr(11) + "," + kb).size(), 1u);
  EXPECT_EQ(parseUpdateKeys(ka)[0], parseUpdateKeys(" " + ka)[0]);
}

TEST(ManifestSignature, Verification) {
  const TestKey listed, second, unlisted;
  const std::string manifest = R"({"lumero":{"build":7}})"
                               "\n";
  // The unlisted key stays out of this list, so its signatures are well formed but must not count.
  const auto keys = parseUpdateKeys(listed.publicText() + "," + second.publicText());
  std::string changed = manifest;
  // Index 12 is the b of "build", so a single byte differs and the length stays the same.
  changed[12] = '8';
  // The signature covers the closing line feed too, which is why the manifest without its last
  // byte fails below.
  const std::string good = listed.sign(manifest);
  struct Case {
    const char* what;
    std::string text;  // the manifest the signatures are checked against
    std::string signatures;
    bool verified;
  } cases[] = {
      {"one line by a listed key", manifest, good + "\n", true},
      {"no final line feed, CRLF", manifest, unlisted.sign(manifest) + "\r\n" + good, true},
      {"the second listed key (rotation)", manifest, second.sign(manifest) + "\n", true},
      {"a line that is not base64 before a good one", manifest, "not a signature\n" + good + "\n", true},
      {"an unlisted key", manifest, unlisted.sign(manifest) + "\n", false},
      {"one byte of the manifest changed", changed, good + "\n", false},
      {"the manifest without its last byte", manifest.substr(0, manifest.size() - 1), good + "\n", false},
      {"no lines", manifest, "", false},
      {"a signature one character short", manifest, good.substr(1) + "\n", false},
      {"a signature split over two lines", manifest, good.substr(0, 40) + "\n" + good.substr(40) + "\n",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifestSigned(c.text, c.signatures, keys), c.verified) << c.what;
  }
  EXPECT_FALSE(manifestSigned(manifest, good, {})) << "no keys";
}

}  // namespace
}  // namespace tavin
