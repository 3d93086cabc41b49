// Fuzzes the pack reader: OpenPack on a mutated pack file, then Open of every entry, reading each
// reader to its end and seeking it. The first input byte chooses whether the harness appends a
// valid trailer (base 0), so mutations reach the ZIP reader instead of dying at the magic check.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "pack/pack.h"
#include "pack/pack_format.h"

namespace {

int packFd = -1;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the whole reader, checks it stays within what the entry promised, then seeks around.
void exercise(const tavin::PackEntry& entry, tavin::ByteSource& src) {
  std::vector<char> buf(4096);
  int64_t total = 0;
  for (;;) {
    int64_t n = src.read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n <= 0) break;
    total += n;
    check(total <= static_cast<int64_t>(entry.size));
  }
  if (auto mem = src.memory()) check(mem->size() == entry.size);
  int64_t end = src.seek(0, SEEK_END);
  // A stored entry whose recorded size runs past the archive may be cut short, never lengthened.
  check(end >= 0 && static_cast<uint64_t>(end) <= entry.size);
  check(total <= end);
  if (auto win = src.window()) check(win->length == end && win->offset >= 0);
  check(src.seek(-1, SEEK_SET) == -1);
  if (end > 0) {
    check(src.seek(end / 2, SEEK_SET) == end / 2);
    src.read(buf.data(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  packFd = memfd_create("pack_fuzz", 0);
  if (packFd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool addTrailer = data[0] & 1;
  ++data;
  --size;
  if (ftruncate(packFd, 0) != 0 || lseek(packFd, 0, SEEK_SET) != 0 ||
      !tavin::writeAll(packFd, reinterpret_cast<const char*>(data), size))
    std::abort();
  if (addTrailer && !tavin::writeAll(packFd, tavin::encodePackTrailer(0))) std::abort();

  tavin::PackError error;
  auto pack = tavin::OpenPack("/proc/self/fd/" + std::to_string(packFd), error);
  if (!pack) {
    check(error.kind != tavin::PackError::Kind::none);
    return 0;
  }
  for (const auto& entry : pack->entries()) {
    check(pack->Has(entry.name));
    auto src = pack->Open(entry.name);
    if (!src) continue;
    check(!entry.isDirectory());
    exercise(entry, *src);
  }
  return 0;
}
