// How far the update run has got, for the page's progress bar ("/__progress"). The run is the only
// writer (activityMu lets one run at a time); any thread reads at any moment without activityMu, so
// a progress request never waits for the run that holds it. The counters are atomics; the file name
// has a lock of its own, held only to copy the name.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tavin {

// One reading. Between two readings every counter only grows while the same run goes on.
struct progressReport {
  bool active = false;         // a run holds activityMu
  std::string phase = "idle";  // "idle", "manifest", "download", "install"
  int64_t files = 0;           // files in the build's list
  int64_t filesDone = 0;       // files staged and checked
  std::string file;            // the file being fetched or copied; "" between files
  int64_t bytes = 0;           // bytes this run has written to staging so far
  int64_t total = 0;           // sum of the listed sizes when every entry gives one, else 0
};

class UpdateProgress {
 public:
  void start();                                 // a run began: active, "manifest", all zero
  void download(int64_t files, int64_t total);  // the list is known
  void file(std::string_view name);             // this file is being fetched or copied
  void fileDone();                              // the current file is staged and checked
  // The first `done` files of the list are staged and checked (never fewer than before), and
  // `name` is the one being fetched or copied ("" for none).
  void filesStaged(int64_t done, std::string_view name);
  // Counts only while a run goes on: the background download (background.h) writes through the
  // same staging code and is not the page's progress.
  void wrote(int64_t n) {
    if (phase_.load(std::memory_order_relaxed) != kIdle) bytes_.fetch_add(n);
  }
  void install();  // downloads done: checking the build and exchanging directories
  void end();      // the run ended, whatever its outcome: idle, all zero

  progressReport read() const;

 private:
  enum Phase : int { kIdle, kManifest, kDownload, kInstall };
  void reset();
  std::atomic<int> phase_{kIdle};
  std::atomic<int64_t> files_{0}, filesDone_{0}, bytes_{0}, total_{0};
  mutable std::mutex fileMu_;  // guards file_ only; never held while anything else is done
  std::string file_;
  void setFile(std::string_view name);
};

// The process's one run's progress.
extern UpdateProgress updateProgress;

}  // namespace tavin
