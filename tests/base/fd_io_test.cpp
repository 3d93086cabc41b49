#include "base/fd_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "files.h"

namespace tavin {
namespace {

// What a small record file reads as: whole, or nothing when it cannot be trusted whole.
TEST(ReadSmallFile, WholeOrNothing) {
  test::TempDir t;
  test::writeFile(t.path("empty"), "");
  test::writeFile(t.path("at limit"), std::string(16, 'a'));
  test::writeFile(t.path("over limit"), std::string(17, 'a'));
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(t.path("folder"));
  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", std::string()},     {"at limit", std::string(16, 'a')},
      {"over limit", std::nullopt}, {"missing", std::nullopt},
      {"fifo", std::nullopt},  // never waited on for a writer
      {"folder", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readSmallFile(t.path(c.name), 16), c.want);
  }
}

TEST(ReplaceFile, WholeThroughATemporary) {
  test::TempDir t;
  const std::string path = t.path("record");
  test::writeFile(path, "old contents, longer than the new");
  ASSERT_TRUE(replaceFile(path, "new\n"));
  EXPECT_EQ(test::readFile(path), "new\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The rename fails (a folder holds the name): what was there stays, and no temporary is left.
  std::filesystem::create_directory(t.path("taken"));
  test::writeFile(t.path("taken/inside"), "kept");
  EXPECT_FALSE(replaceFile(t.path("taken"), "x"));
  EXPECT_EQ(test::readFile(t.path("taken/inside")), "kept");
  EXPECT_FALSE(std::filesystem::exists(t.path("taken.tmp")));
  // No folder to write in: nothing is made.
  EXPECT_FALSE(replaceFile(t.path("no such folder/record"), "x"));
  EXPECT_FALSE(std::filesystem::exists(t.path("no such folder")));
}

}  // namespace
}  // namespace tavin
