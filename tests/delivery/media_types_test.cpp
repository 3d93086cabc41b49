/*
 * Checks how a file extension is turned into a media type. The MediaTable tests fill a fresh table
 * from small files or by add and then look extensions up, so no entry carries over between them. A
 * table starts with built-in entries, which a glob file leaves alone but a mime.types file
 * replaces. The MediaTypes tests use the functions over the process-wide table, where
 * registerLauncherTypes has to run before its types can be relied on.
 */
#include "delivery/media_types.h"

#include <gtest/gtest.h>

#include "files.h"

namespace tavin {
namespace {

using test::TempDir;

TEST(MediaTable, BuiltinEntries) {
  MediaTable t;
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".avif"), "image/avif");
  EXPECT_EQ(t.lookup(".xml"), "text/xml; charset=utf-8");
  // An extension without an entry gives an empty string, and the leading dot is part of the key.
  EXPECT_EQ(t.lookup(".woff2"), "");
  EXPECT_EQ(t.lookup(""), "");
  EXPECT_EQ(t.lookup("js"), "");
}

TEST(MediaTable, GlobFileRules) {
  TempDir dir;
  // A line holds weight, type and glob between colons, and only a glob of the form *.ext with no
  // wildcard in the extension is taken.
  std::string glob = dir.write("globs2",
                               "# a comment line\n"
                               "50:application/x-not-js:*.js\n"  // built-in wins
                               "50:application/x-first:*.aaa\n"
                               "40:application/x-second:*.aaa\n"  // first type named wins
                               "50:application/x-q:*.a?b\n"       // wildcard in the extension
                               "50:application/x-brk:*.a[bc]\n"
                               "50:application/x-short:*.\n"   // glob too short
                               ":application/x-empty:*.emp\n"  // empty weight
                               "#50:application/x-hash:*.hsh\n"
                               "50:application/x-two\n"           // two fields
                               "50:application/x-pat:foo*.bar\n"  // not "*."
                               "50:text/x-t:*.tt\r\n"             // text gets charset; CR dropped
                               "50:bad type:*.bad\n"              // type does not parse
                               "50:application/x-c:*.CCC:cs\n");  // extra fields allowed
  MediaTable t;
  ASSERT_TRUE(t.loadGlobFile(glob));
  struct {
    const char* ext;
    const char* type;
  } cases[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".aaa", "application/x-first"},
      {".a?b", ""},
      {".a[bc]", ""},
      {".", ""},
      {".emp", ""},
      {".hsh", ""},
      {".bar", ""},
      {".tt", "text/x-t; charset=utf-8"},
      {".bad", ""},
      {".CCC", "application/x-c"},
      {".ccc", "application/x-c"},  // through the lower-case map
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.type) << c.ext;
}

TEST(MediaTable, GlobFileShutsOutMimeTypes) {
  TempDir dir;
  std::string glob = dir.write("globs2", "50:application/x-g:*.ggg\n");
  std::string types = dir.write("mime.types", "application/x-m mmm\napplication/x-js js\n");
  MediaTable t;
  // A missing glob file is passed over. Once one loads, the mime.types files add nothing, so .mmm
  // stays unknown and .js keeps its built-in type.
  t.loadSystemFiles({dir.path("missing"), glob}, {types});
  EXPECT_EQ(t.lookup(".ggg"), "application/x-g");
  EXPECT_EQ(t.lookup(".mmm"), "");
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
}

TEST(MediaTable, MimeTypesFilesWhenNoGlobFile) {
  TempDir dir;
  // The type comes first, then its extensions without the dot, split by spaces or tabs. A line
  // with no extension, or with a type that does not parse, adds nothing.
  std::string first = dir.write("a.types",
                                "# application/x-c cc\n"
                                "application/x-js1 js\n"
                                "application/x-d\tdd  # ee\n"
                                "application/x-e ee #ff gg\n"
                                "text/x-m mm\n"
                                "lonely\n"
                                "bad/ xx\n"
                                "application/x-k kk\n");
  std::string second = dir.write("b.types", "application/x-js2 js\n");
  MediaTable t;
  // No glob file exists here, so the mime.types files count in turn and the absent one is skipped:
  // .js goes from the built-in type to x-js1 and then to x-js2.
  t.loadSystemFiles({dir.path("no-glob-1"), dir.path("no-glob-2")}, {first, dir.path("absent"), second});
  struct {
    const char* ext;
    const char* type;
  } cases[] = {
      {".js", "application/x-js2"},  // later file wins, and replaces the built-in
      {".cc", ""},
      {".dd", "application/x-d"},
      {".ee", "application/x-e"},  // "#ff" ends the line, so gg is not read
      {".gg", ""},
      {".mm", "text/x-m; charset=utf-8"},
      {".xx", ""},
      {".kk", "application/x-k"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.type) << c.ext;
}

TEST(MediaTable, RegistrationStoresCanonicalTextTypes) {
  // A text type with no charset, or an empty one, is rewritten: the type and parameter names go to
  // lower case, values keep their case, and charset=utf-8 is put in, here ahead of format and
  // name.
  struct {
    const char* type;
    const char* stored;
  } cases[] = {
      {"text/Plain;Format=Flowed", "text/plain; charset=utf-8; format=Flowed"},
      {"TEXT/Plain", "TEXT/Plain"},  // only a literal "text/" prefix gets the charset
      {"text/x-e; charset=\"\"", "text/x-e; charset=utf-8"},
      {"text/csv; charset=latin1", "text/csv; charset=latin1"},  // has a charset: as written
      {"Application/X-Thing; A=b", "Application/X-Thing; A=b"},  // not text: as written
      {"text/x-q; name=\"a b\"", "text/x-q; charset=utf-8; name=\"a b\""},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so .q can only hold the type just added.
    MediaTable t;
    std::string error;
    ASSERT_TRUE(t.add(".q", c.type, error)) << c.type << ": " << error;
    EXPECT_EQ(t.lookup(".q"), c.stored);
  }
}

TEST(MediaTable, RegistrationErrors) {
  // The extension needs its dot and the type must parse in full, so a parameter without a value,
  // an unclosed quote or a repeated name is refused.
  struct {
    const char* ext;
    const char* type;
  } cases[] = {{"q", "image/png"},
               {".q", "image"},
               {".q", "image/"},
               {".q", "/png"},
               {".q", "a b/c"},
               {".q", "image/png; x"},
               {".q", "image/png; x=\"open"},
               {".q", "a/b; x=1; x=2"}};
  for (const auto& c : cases) {
    MediaTable t;
    std::string error;
    EXPECT_FALSE(t.add(c.ext, c.type, error)) << c.ext << " " << c.type;
    EXPECT_FALSE(error.empty());
    // A refused add leaves no entry, with or without the dot.
    EXPECT_EQ(t.lookup(".q"), "");
    EXPECT_EQ(t.lookup("q"), "");
  }
}

TEST(MediaTable, LowerCaseLookup) {
  MediaTable t;
  std::string error;
  // Upper and lower case meet in the lower-case form: .Äbc was never added, but it and .ÄBC both
  // lower to .äbc.
  ASSERT_TRUE(t.add(".ÄBC", "application/x-u", error));
  ASSERT_TRUE(t.add(".Mixed", "application/x-m", error));
  EXPECT_EQ(t.lookup(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".äbc"), "application/x-u");  // full Unicode lower-casing
  EXPECT_EQ(t.lookup(".Äbc"), "application/x-u");
  EXPECT_EQ(t.lookup(".mixed"), "application/x-m");
  EXPECT_EQ(t.lookup(".MIXED"), "application/x-m");
  EXPECT_EQ(lowerExtension(".ÀÉ.TXT"), ".àé.txt");
}

TEST(MediaTypes, LauncherTypesWinOverSystemFiles) {
  registerLauncherTypes();
  struct {
    const char* ext;
    const char* type;
  } cases[] = {
      {".woff", "font/woff"},         {".woff2", "font/woff2"},      {".cube", "text/plain; charset=utf-8"},
      {".hdr", "image/vnd.radiance"}, {".glb", "model/gltf-binary"}, {".json", "application/json"},
      {".GLB", "model/gltf-binary"}};
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.ext), c.type) << c.ext;
  // The host's own type files may change .js, so the test asks only that both spellings agree and
  // that a type exists.
  EXPECT_EQ(typeByExtension(".JS"), typeByExtension(".js"));
  EXPECT_FALSE(typeByExtension(".js").empty());
  std::string error;
  // Refused for the missing dot, and the entry for .glb stays as it was.
  EXPECT_FALSE(addExtensionType("glb", "x/y", error));
  EXPECT_EQ(typeByExtension(".glb"), "model/gltf-binary");
}

TEST(MediaTypes, ExtensionOfName) {
  struct {
    const char* name;
    const char* ext;
  } cases[] = {{"web/app.min.js", ".js"},
               {"web/LICENSE", ""},
               {"a.dir/file", ""},
               {"x.", "."},
               {".hidden", ".hidden"}};
  for (const auto& c : cases) EXPECT_EQ(extensionOfName(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace tavin
