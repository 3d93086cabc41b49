#include "updater/progress.h"

namespace tavin {

UpdateProgress updateProgress;

void UpdateProgress::reset() {
  files_ = 0;
  filesDone_ = 0;
  bytes_ = 0;
  total_ = 0;
  setFile("");
}

void UpdateProgress::setFile(std::string_view name) {
  std::lock_guard lock(fileMu_);
  file_.assign(name);
}

void UpdateProgress::start() {
  reset();
  phase_ = kManifest;
}

void UpdateProgress::download(int64_t files, int64_t total) {
  files_ = files;
  total_ = total;
  phase_ = kDownload;
}

void UpdateProgress::file(std::string_view name) {
  setFile(name);
}

void UpdateProgress::fileDone() {
  setFile("");
  filesDone_.fetch_add(1);
}

void UpdateProgress::filesStaged(int64_t done, std::string_view name) {
  setFile(name);
  int64_t was = filesDone_.load();
  while (was < done && !filesDone_.compare_exchange_weak(was, done)) {
  }
}

void UpdateProgress::install() {
  setFile("");
  phase_ = kInstall;
}

void UpdateProgress::end() {
  phase_ = kIdle;
  reset();
}

progressReport UpdateProgress::read() const {
  static constexpr const char* kNames[] = {"idle", "manifest", "download", "install"};
  progressReport p;
  const int phase = phase_.load();
  p.active = phase != kIdle;
  p.phase = kNames[phase];
  p.files = files_.load();
  p.filesDone = filesDone_.load();
  // The bytes before the file: a file is no longer shown once its last bytes count, so a reading
  // that names a file never holds all of them.
  p.bytes = bytes_.load();
  {
    std::lock_guard lock(fileMu_);
    p.file = file_;
  }
  p.total = total_.load();
  return p;
}

}  // namespace tavin
