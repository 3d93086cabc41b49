// Costs on the request path of content delivery: parsing a Range value, producing a multipart
// body, parsing a date, sniffing a body and looking up a type.
#include <benchmark/benchmark.h>

#include <string>

#include "delivery/byte_ranges.h"
#include "delivery/content_delivery.h"
#include "delivery/media_types.h"
#include "http/http_date.h"

namespace {

using namespace tavin;

// "bytes=0-9,20-29,..." with n pieces.
std::string rangeValue(int n) {
  std::string v = "bytes=";
  // Each piece covers 10 bytes and starts 20 after the one before, so no two overlap or touch.
  // With n = 2 the value is "bytes=0-9,20-29"; with n = 100 the last piece is 1980-1989, well
  // inside the 1 MiB bodies used here.
  for (int i = 0; i < n; ++i) v += (i ? "," : "") + std::to_string(i * 20) + "-" + std::to_string(i * 20 + 9);
  return v;
}

void BM_ParseRanges(benchmark::State& state) {
  std::string value = rangeValue(static_cast<int>(state.range(0)));
  // The value is built before the loop, so only the parse against a size of 1048576 is timed.
  for (auto _ : state) benchmark::DoNotOptimize(parseRanges(value, 1 << 20));
}
BENCHMARK(BM_ParseRanges)->Arg(1)->Arg(10)->Arg(100);

// A reply that only counts what it is given.
class CountingReply : public http::Reply {
 public:
  http::Headers& header() override { return headers_; }
  // The first status wins: once status_ is non-zero a later call leaves it alone, and statusSent()
  // reads the same field.
  void writeHeader(int status) override { status_ = status_ ? status_ : status; }
  bool write(std::string_view data) override {
    bytes += static_cast<int64_t>(data.size());
    return true;
  }
  // Adds the length without touching the descriptor, so no file cost enters the figures.
  bool sendFile(int, int64_t, int64_t length) override {
    bytes += length;
    return true;
  }
  bool statusSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  bool failed() const override { return false; }
  int64_t bytes = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
};

class Memory : public ByteSource {
 public:
  explicit Memory(const std::string& s) : s_(s) {}
  // Reports the end at once: the content is reachable only through memory(), and seek() to the end
  // still gives its size.
  int64_t read(char*, int64_t) override { return 0; }
  int64_t seek(int64_t off, int whence) override {
    return whence == SEEK_END ? static_cast<int64_t>(s_.size()) + off : off;
  }
  std::optional<std::string_view> memory() const override { return std::string_view(s_); }

 private:
  // Held by reference, so the string must outlive the source; below, content outlives every src.
  const std::string& s_;
};

void BM_MultipartReply(benchmark::State& state) {
  registerLauncherTypes();
  std::string content(1 << 20, 'x');
  http::Request r;
  r.method = "GET";
  r.headers.set("Range", rangeValue(static_cast<int>(state.range(0))));
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new reply for each round: status_ would otherwise still be set from the round before, and
    // bytes would be added up twice.
    CountingReply w;
    Memory src(content);
    serveContent(w, r, "m.glb", {}, src);
    bytes += w.bytes;
  }
  // Throughput is based on what the reply was given, not on the size of the content.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MultipartReply)->Arg(1)->Arg(10)->Arg(100);

void BM_ParseDate(benchmark::State& state) {
  const char* forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994"};
  const char* text = forms[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parseHTTPDate(text));
}
// Both ends are included: the indices 0, 1 and 2 match the three entries of forms.
BENCHMARK(BM_ParseDate)->DenseRange(0, 2);

void BM_Sniff(benchmark::State& state) {
  // The binary body needs its explicit length of 4: it begins with a NUL, so without the length
  // the string would be empty.
  std::string bodies[] = {"<!DOCTYPE html><html><head>", std::string(512, 'a'),
                          std::string("\x00\x01\x02\x03", 4)};
  const std::string& body = bodies[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(sniffContentType(body));
}
BENCHMARK(BM_Sniff)->DenseRange(0, 2);  // HTML, plain text (scans to the end), binary

void BM_TypeLookup(benchmark::State& state) {
  registerLauncherTypes();
  const char* exts[] = {".js", ".GLB", ".nothing-here"};
  const char* ext = exts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(typeByExtension(ext));
}
BENCHMARK(BM_TypeLookup)->DenseRange(0, 2);  // exact hit, lower-case hit, miss

}  // namespace

BENCHMARK_MAIN();
