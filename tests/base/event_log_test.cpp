// The launcher's log: one line per event with time and process, bounded with one older copy,
// whole lines from many threads, and silence (never a failure) where it cannot write.
#include "base/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace tavin {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EventLog, OneStampedLinePerEventWithControlsEscaped) {
  test::TempDir t;
  logEventIn(t.root(), "start: build 3");
  logEventIn(t.root(), "update refused: 1 file name is not allowed:\n  \"a\x1b\": why");
  const auto lines = linesOf(t.root() + "/launcher.log");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamped)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[2].str(), "start: build 3");
  EXPECT_TRUE(lines[1].ends_with("update refused: 1 file name is not allowed:")) << lines[1];
  EXPECT_EQ(lines[2], "      \"a\\x1b\": why");  // indented under its event, the escape shown
}

TEST(EventLog, RotatesPastTheLimitKeepingOneOlderCopy) {
  test::TempDir t;
  const std::string log = t.root() + "/launcher.log";
  const std::string filler(1000, 'x');
  const int events = 2600;  // about 2.6 MiB: two rotations, the oldest copy dropped
  for (int i = 0; i < events; ++i) logEventIn(t.root(), "event " + std::to_string(i) + " " + filler);
  const auto size = [](const std::string& p) { return std::filesystem::file_size(p); };
  EXPECT_LE(size(log), uintmax_t(kLogLimit));
  EXPECT_LE(size(log + ".1"), uintmax_t(kLogLimit));
  EXPECT_GT(size(log + ".1"), uintmax_t(kLogLimit) - 2000);  // it filled up before it rotated
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  // The two files hold the newest events in order, with no gap where one became the other.
  auto older = linesOf(log + ".1"), newer = linesOf(log);
  older.insert(older.end(), newer.begin(), newer.end());
  const int first = events - int(older.size());
  ASSERT_GT(first, 0);
  for (size_t i = 0; i < older.size(); ++i) {
    ASSERT_NE(older[i].find("] event " + std::to_string(first + int(i)) + " x"), std::string::npos) << i;
  }
}

TEST(EventLog, WholeLinesFromManyThreads) {
  test::TempDir t;
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&t, n] {
      for (int i = 0; i < 200; ++i)
        logEventIn(t.root(), "thread " + std::to_string(n) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = linesOf(t.root() + "/launcher.log");
  ASSERT_EQ(lines.size(), 1600u);
  std::set<std::string> seen;
  const std::regex whole(R"(\S+ \[\d+\] (thread \d line \d+))");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    seen.insert(m[1].str());
  }
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(EventLog, AFolderItCannotWriteIsNoFailure) {
  test::TempDir t;
  test::writeFile(t.root() + "/file", "");
  logEventIn(t.root() + "/file", "into a file, not a folder");  // ENOTDIR
  logEventIn(t.root() + "/missing/folder", "nowhere");
  logEventIn("", "content-server mode has no data folder");
  // A link planted where the log goes is not followed: its target stays as it was.
  test::writeFile(t.root() + "/target", "untouched");
  std::filesystem::create_symlink(t.root() + "/target", t.root() + "/launcher.log");
  logEventIn(t.root(), "through a link");
  EXPECT_EQ(test::readFile(t.root() + "/target"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(t.root() + "/missing"));
}

}  // namespace
}  // namespace tavin
