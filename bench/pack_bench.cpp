// OpenPack on packs of 1k/10k/100k entries, and Open plus a full read of a 1 MiB stored and a 1 MiB
// deflated entry, with the same deflated read done through zlib's inflate for comparison. Prints
// "ratio pack_inflate_vs_zlib X" (zlib time / ours; above 1 means ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "pack/pack.h"
#include "pack/pack_format.h"

namespace fs = std::filesystem;

namespace {

// Packs live in one mkdtemp folder for the whole run.
struct Workspace {
  fs::path dir;
  Workspace() {
    // mkdtemp writes the final name over the X's in place, so it needs a mutable string; dir is
    // set only after that.
    std::string t = (fs::temp_directory_path() / "pack-bench-XXXXXX").native();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    dir = t;
  }
  ~Workspace() { fs::remove_all(dir); }
};
Workspace& workspace() {
  // Made at the first call and destroyed at normal exit, when the folder is removed with all it
  // holds.
  static Workspace w;
  return w;
}

// Text-like data that deflates about 3:1, like scripts and JSON.
std::string sampleData(size_t n) {
  // The fixed seed gives the same bytes in every run, so timings and compressed sizes can be
  // compared between runs.
  std::mt19937 rng(42);
  static const char* words[] = {"function", "return", "const", "let", "this", "value", "model",
                                "light",    "{",      "}",     "(",   ")",    ";\n",   "    "};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 14];
    s += ' ';
    // About one word in seven is followed by a number from 0 to 99999, which breaks up the
    // repetition that the 14 words alone would give the compressor.
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return s;
}

// Writes a pack (base 0) through libzip from name -> (data, deflate?).
fs::path writePack(const std::string& file,
                   const std::map<std::string, std::pair<std::string, bool>>& entries) {
  fs::path zipPath = workspace().dir / (file + ".zip"), packPath = workspace().dir / file;
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& [name, e] : entries) {
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it,
    // so entries must stay alive and unchanged until zip_close.
    zip_source_t* src = zip_source_buffer(za, e.first.data(), e.first.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(zip_strerror(za));
    zip_set_file_compression(za, zip_uint64_t(idx), e.second ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
  }
  // The entries are read, compressed and written here, so the zip file can be copied only after
  // this succeeds.
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  {
    // The inner block closes both streams before the zip is removed and the path returned, so a
    // reader finds the trailer already flushed.
    std::ifstream in(zipPath, std::ios::binary);
    std::ofstream out(packPath, std::ios::binary);
    out << in.rdbuf();
    out << tavin::encodePackTrailer(0);
  }
  fs::remove(zipPath);
  return packPath;
}

fs::path manyEntries(int n) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; keeping the path by n builds each pack once.
  static std::map<int, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  std::map<std::string, std::pair<std::string, bool>> entries;
  for (int i = 0; i < n; ++i) {
    char name[64];
    // The folder repeats every 500 entries while the file number stays unique: i = 1234 gives
    // "web/assets/dir234/file001234.js".
    std::snprintf(name, sizeof name, "web/assets/dir%03d/file%06d.js", i % 500, i);
    // Entries are empty and stored, so the size of the pack comes from its names and headers, not
    // from file data.
    entries[name] = {std::string(), false};
  }
  return made[n] = writePack("many" + std::to_string(n) + ".pack", entries);
}

const std::string& megabyte() {
  static std::string s = sampleData(1 << 20);
  return s;
}

const tavin::Pack& bigPack() {
  // The initializer calls workspace() before the pack exists, so at exit the pack is destroyed
  // first and its folder removed afterwards.
  static std::unique_ptr<tavin::Pack> pack = [] {
    // Both entries hold the same bytes, so the two read benchmarks differ only in how the entry is
    // stored.
    fs::path p =
        writePack("big.pack", {{"big.deflate", {megabyte(), true}}, {"big.stored", {megabyte(), false}}});
    tavin::PackError err;
    auto pk = tavin::OpenPack(p, err);
    if (!pk) throw std::runtime_error("the big pack can't be opened");
    return pk;
  }();
  return *pack;
}

void BM_OpenPack(benchmark::State& state) {
  fs::path p = manyEntries(int(state.range(0)));
  for (auto _ : state) {
    tavin::PackError err;
    auto pack = tavin::OpenPack(p, err);
    if (!pack) state.SkipWithError("the pack can't be opened");
    benchmark::DoNotOptimize(pack);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenPack)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void readEntry(benchmark::State& state, const char* name) {
  const tavin::Pack& pack = bigPack();
  // A 64 KiB buffer means the 1 MiB entry takes at least 16 reads with data, then one that returns
  // 0 and ends the loop.
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    // Open is inside the timed loop, so its own work counts towards the result as well as the
    // reads.
    auto r = pack.Open(name);
    if (!r) state.SkipWithError("entry not found");
    int64_t total = 0;
    for (int64_t n; (n = r->read(buf.data(), int64_t(buf.size()))) > 0;) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(megabyte().size()));
}

void BM_ReadStored1MiB(benchmark::State& state) {
  readEntry(state, "big.stored");
}
void BM_ReadDeflated1MiB(benchmark::State& state) {
  readEntry(state, "big.deflate");
}
BENCHMARK(BM_ReadStored1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDeflated1MiB)->Unit(benchmark::kMicrosecond);

// The same work as Open of the deflated entry (read the local header and the compressed bytes,
// inflate whole, check the CRC-32), done with zlib.
void BM_ZlibInflate1MiB(benchmark::State& state) {
  // This call must come before the open below: it is what creates big.pack when no earlier
  // benchmark has done so.
  const tavin::Pack& pack = bigPack();
  const tavin::PackEntry* e = nullptr;
  for (const auto& x : pack.entries())
    if (x.name == "big.deflate") e = &x;
  int fd = ::open((workspace().dir / "big.pack").c_str(), O_RDONLY);
  std::string out(e->size, '\0');
  for (auto _ : state) {
    unsigned char h[30];
    if (::pread(fd, h, 30, off_t(e->headerOffset)) != 30) state.SkipWithError("pread");
    // The data follows the 30 fixed bytes, the name (length at 26) and the extra field (length at
    // 28), both little-endian 16-bit values. For "big.deflate", 11 bytes long, with no extra
    // field, it begins 41 bytes after the header's start.
    off_t data = off_t(e->headerOffset) + 30 + (h[26] | h[27] << 8) + (h[28] | h[29] << 8);
    std::string in(e->compressedSize, '\0');
    if (::pread(fd, in.data(), in.size(), data) != ssize_t(in.size())) state.SkipWithError("pread");
    z_stream z{};
    // Negative window bits select raw deflate, as zip entries carry no zlib header or checksum;
    // hence the separate CRC-32 check below.
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // All the input and room for all the output are present, so one call finishes the stream;
    // anything but Z_STREAM_END is a failure.
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END ||
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size())) != e->crc32)
      state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * int64_t(megabyte().size()));
}
BENCHMARK(BM_ZlibInflate1MiB)->Unit(benchmark::kMicrosecond);

// Remembers per-iteration times so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes: the output goes to a file
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are left out, and with repetitions the last run of a name
    // stays. Times are in each benchmark's own unit, so the two that are divided must keep the
    // same one, here microseconds.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These strings must match the registered function names. If a filter leaves either benchmark
  // out, no ratio is printed; 1200 for zlib against 800 for ours prints 1.50.
  auto ours = reporter.times.find("BM_ReadDeflated1MiB"), zlib = reporter.times.find("BM_ZlibInflate1MiB");
  if (ours != reporter.times.end() && zlib != reporter.times.end() && ours->second > 0)
    std::printf("ratio pack_inflate_vs_zlib %.2f\n", zlib->second / ours->second);
  benchmark::Shutdown();
  return 0;
}
