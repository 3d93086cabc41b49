// The pack reader against archives written by real tools (Info-ZIP zip, Python's zipfile, libzip
// through tavin-pack), the trailer's failure texts, damaged entries and concurrent readers.
#include "pack/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"
#include "pack/pack_format.h"
#include "updater/messages.h"

namespace fs = std::filesystem;
using tavin::encodePackTrailer;
using tavin::OpenPack;
using tavin::Pack;
using tavin::test::readFile;
using tavin::test::TempDir;
using tavin::test::writeFile;

namespace {

// Reading stops at 0 and at -1 alike, so a source that fails midway yields a short string. Callers
// notice damage by comparing the result with the expected bytes, not through an error.
std::string readAll(tavin::ByteSource& src) {
  std::string out;
  char buf[4096];
  for (int64_t n; (n = src.read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// The archives, made once for the whole suite.
class PackTest : public ::testing::Test {
 protected:
  // The script writes its archives and the src folder they were made from into the temporary
  // folder. Tests compare entries with those source files, so both must come from the same run.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string cmd = "python3 " TAVIN_PACK_TEST_DIR "/make_archives.py " + dir_->root();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path archive(const std::string& name) { return dir_->path(name); }
  static fs::path src() { return dir_->path("src"); }

  // A pack: `prefix` bytes standing for an executable, the archive, the trailer (base = prefix).
  static fs::path packOf(const std::string& name, size_t prefix = 1234) {
    // The prefix length is part of the file name, so packs of one archive with different prefixes
    // do not overwrite each other: zip64.zip with 4096 becomes zip64.zip.4096.pack.
    fs::path out = dir_->path(name + "." + std::to_string(prefix) + ".pack");
    writeFile(out,
              std::string(prefix, '\x7f') + readFile(archive(name)) + encodePackTrailer(int64_t(prefix)));
    return out;
  }

  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller still gets null and has to check it before going on.
  static std::unique_ptr<Pack> open(const fs::path& p) {
    tavin::PackError err;
    auto pack = OpenPack(p, err);
    EXPECT_TRUE(pack) << p << ": " << tavin::packFailure(err, p);
    return pack;
  }

  // The marker keeps an entry that cannot be opened apart from an empty one, which gives "".
  static std::string contents(const Pack& pack, std::string_view name) {
    auto r = pack.Open(name);
    return r ? readAll(*r) : "<not found>";
  }

  // Static because the suite's set-up and tear-down are static. The pointer owns the folder from
  // SetUpTestSuite to TearDownTestSuite.
  static inline TempDir* dir_ = nullptr;
};

// The trailer's bytes as other writers see them: the magic, then the offset little-endian. Packs
// below are built with the encoder, so its layout is pinned here byte for byte.
TEST(PackFormat, TrailerBytes) {
  EXPECT_EQ(encodePackTrailer(0x0102030405060708),
            std::string("TAVINPK1\x08\x07\x06\x05\x04\x03\x02\x01", 16));
  // The offset bytes 10 27 read little-endian as 0x2710, which is 10000. The explicit length of 16
  // is needed because the literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(tavin::decodePackTrailer(std::string("TAVINPK1\x10\x27\0\0\0\0\0\0", 16)), 10000);
  // Decoding does not judge the offset: -1 comes back as it was written. Refusing it is left to
  // OpenPack, as the "negative base" case below shows.
  EXPECT_EQ(tavin::decodePackTrailer(encodePackTrailer(-1)), -1);
  EXPECT_EQ(tavin::decodePackTrailer(std::string("TAVINPK2") + std::string(8, '\0')), std::nullopt);
  // Without its first byte the trailer is 15 bytes long and no longer starts with the magic.
  EXPECT_EQ(tavin::decodePackTrailer(encodePackTrailer(7).substr(1)), std::nullopt);
}

// The cases follow the order in which a file can fail: too short for the 16-byte trailer, no magic
// at its place, an offset that leaves no archive before the trailer, and bytes at a valid offset
// that do not parse as a zip.
TEST_F(PackTest, OpenPackFailureTexts) {
  TempDir t;
  // The damaged archives are cut from this good one. Its last 22 bytes are taken as the end
  // record, which has that size when the archive carries no comment.
  std::string zip = readFile(archive("zip_deflate.zip"));
  struct Case {
    const char* what;
    // The whole file, trailer included. It is a std::string because several cases contain zero
    // bytes.
    std::string bytes;
    std::string error;
  } cases[] = {
      // clang-format off
      {"shorter than a trailer", std::string(15, 'x'), "no pack"},
      {"empty file", "", "no pack"},
      {"only a trailer", encodePackTrailer(0), "pack offset is invalid"},
      {"executable without pack", std::string(4096, '\x7f') + "ELFELFELFELFELFE", "this copy has no app files inside (pack missing)"},
      {"magic differs in its last byte", std::string(100, 0) + "TAVINPK2" + std::string(8, 0), "this copy has no app files inside (pack missing)"},
      {"negative base", zip + encodePackTrailer(-1), "pack offset is invalid"},
      {"base at the trailer: empty archive", zip + encodePackTrailer(int64_t(zip.size())), "pack offset is invalid"},
      {"base past the end", zip + encodePackTrailer(int64_t(zip.size()) + 100), "pack offset is invalid"},
      {"base at bytes that are no archive", std::string(5000, 'a') + encodePackTrailer(10), "zip: not a valid zip file"},
      {"archive cut before its end record", zip.substr(0, zip.size() - 10) + encodePackTrailer(0), "zip: not a valid zip file"},
      {"archive cut inside its central directory", zip.substr(0, zip.size() / 2) + zip.substr(zip.size() - 22) + encodePackTrailer(0), "zip: not a valid zip file"},
      {"ZIP64 locator pointing near the largest offset, one entry claimed", std::string("PK\x06\x07\0\0\0\0\xfe\xff\xff\xff\xff\xff\xff\x7f\x01\0\0\0", 20) + std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0", 12) + std::string(10, '\0') + encodePackTrailer(0), "zip: not a valid zip file"},
  };
  // clang-format on
  for (const auto& c : cases) {
    fs::path p = t.path("case");
    writeFile(p, c.bytes);
    tavin::PackError err;
    EXPECT_EQ(OpenPack(p, err), nullptr) << c.what;
    EXPECT_EQ(tavin::packFailure(err, p), c.error) << c.what;
  }
  tavin::PackError err;
  const std::string absent = t.path("absent");
  // Failures of the system calls name the step and the path. A folder gets past the open step and
  // is reported by the read step, hence the different first word.
  EXPECT_EQ(OpenPack(absent, err), nullptr);
  EXPECT_EQ(tavin::packFailure(err, absent), "open " + absent + ": no such file or directory");
  EXPECT_EQ(OpenPack(t.root(), err), nullptr);
  EXPECT_EQ(tavin::packFailure(err, t.root()), "read " + t.root() + ": is a directory");
}

// Every file of the source folder reads back byte for byte, whoever wrote the archive and wherever
// its offsets count from.
TEST_F(PackTest, ArchivesFromRealTools) {
  struct Case {
    std::string archive;
    // Varying the prefix for one archive shows that entries are found relative to the base and not
    // at fixed file positions.
    size_t prefix;
  } cases[] = {
      {"zip_deflate.zip", 1234},  {"zip_deflate.zip", 0},    {"zip_store.zip", 999}, {"zip64.zip", 4096},
      {"py64.zip", 77},           {"prefixed.zip", 0},       {"prefixed.zip", 512},  {"sfx_adjusted.zip", 0},
      {"sfx_adjusted.zip", 4099}, {"sfx_adjusted.zip", 100}, {"gap.zip", 0},         {"gap.zip", 64},
  };
  const char* names[] = {"web/index.html", "web/app.js", "content/blob.bin", "content/empty.txt",
                         "content/dir/n.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " after " + std::to_string(c.prefix) + " bytes");
    auto pack = open(packOf(c.archive, c.prefix));
    // open() has already recorded the failure, so the loop goes on to the other archives.
    if (!pack) continue;
    EXPECT_EQ(pack->base(), int64_t(c.prefix));
    for (const char* n : names) EXPECT_EQ(contents(*pack, n), readFile(src() / n)) << n;
    // True for names that begin with "zip": zip_deflate.zip, zip_store.zip and zip64.zip. The
    // directory entry is checked in these alone.
    if (c.archive.rfind("zip", 0) == 0) {
      EXPECT_TRUE(pack->Has("content/dir/"));  // Info-ZIP's directory entries
      // A directory is listed but has no contents to read, so Has and Open disagree on purpose.
      EXPECT_EQ(pack->Open("content/dir/"), nullptr);
    }
  }
}

TEST_F(PackTest, ReaderKinds) {
  std::string data = readFile(src() / "content/blob.bin");
  auto stored = open(packOf("zip_store.zip", 321));
  auto r = stored->Open("content/blob.bin");
  ASSERT_TRUE(r);
  // ASSERT rather than EXPECT, since the window is dereferenced below.
  ASSERT_TRUE(r->window());
  EXPECT_FALSE(r->memory());
  EXPECT_FALSE(r->forwardOnly());
  // The window names the bytes in the file itself, for sendfile.
  auto w = *r->window();
  ASSERT_EQ(w.length, int64_t(data.size()));
  std::string direct(data.size(), '\0');
  // The window's offset counts from the start of the pack file, so it has to include the 321 bytes
  // of prefix as well as the entry's place in the archive. Reading with pread through the
  // descriptor proves that without using the reader.
  ASSERT_EQ(::pread(w.fd, direct.data(), direct.size(), w.offset), ssize_t(data.size()));
  EXPECT_EQ(direct, data);

  // A small deflated entry has no run of plain bytes in the file, so it offers its inflated
  // contents in memory instead of a window.
  auto deflated = open(packOf("zip_deflate.zip"));
  auto m = deflated->Open("web/app.js");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->window());
  ASSERT_TRUE(m->memory());
  EXPECT_EQ(*m->memory(), readFile(src() / "web/app.js"));
}

TEST_F(PackTest, SeekAndReadPositions) {
  auto pack = open(packOf("zip_store.zip"));
  auto deflated = open(packOf("zip_deflate.zip"));
  std::string data = readFile(src() / "web/app.js");
  // The stored and the deflated reader work differently inside but must obey the same rules for
  // positions, so both go through the same steps.
  for (auto* p : {pack.get(), deflated.get()}) {
    auto r = p->Open("web/app.js");
    ASSERT_TRUE(r);
    int64_t size = int64_t(data.size());
    char buf[10];
    EXPECT_EQ(r->seek(-5, SEEK_END), size - 5);
    // Only five bytes are left after the seek, so a request for ten returns 5 and the next one
    // returns 0.
    EXPECT_EQ(r->read(buf, 10), 5);
    EXPECT_EQ(std::string_view(buf, 5), data.substr(data.size() - 5));
    EXPECT_EQ(r->read(buf, 10), 0);
    // A position past the end is accepted, and reading there gives 0 as at the end. A negative
    // position or an unknown origin such as 99 is refused with -1.
    EXPECT_EQ(r->seek(size + 10, SEEK_SET), size + 10);
    EXPECT_EQ(r->read(buf, 10), 0);
    EXPECT_EQ(r->seek(-1, SEEK_SET), -1);
    EXPECT_EQ(r->seek(0, 99), -1);
    EXPECT_EQ(r->seek(7, SEEK_SET), 7);
    // Relative to the current position: 7 + 3 = 10, so the next read starts at byte 10.
    EXPECT_EQ(r->seek(3, SEEK_CUR), 10);
    EXPECT_EQ(r->read(buf, 4), 4);
    EXPECT_EQ(std::string_view(buf, 4), data.substr(10, 4));

    // Two readers of one entry keep their own positions.
    auto a = p->Open("web/app.js"), b = p->Open("web/app.js");
    EXPECT_EQ(a->read(buf, 6), 6);
    EXPECT_EQ(b->read(buf, 3), 3);
    EXPECT_EQ(std::string_view(buf, 3), data.substr(0, 3));
    // Reader a continues at byte 6, where its first read ended, although b has read the same entry
    // in between.
    EXPECT_EQ(a->read(buf, 3), 3);
    EXPECT_EQ(std::string_view(buf, 3), data.substr(6, 3));
  }
}

TEST_F(PackTest, NamesAndEntryKinds) {
  auto pack = open(packOf("edge.zip"));
  ASSERT_TRUE(pack);
  struct Case {
    const char* name;
    // Kept apart from contents because an entry can be listed and still not open, as directories
    // and unsupported compression methods show.
    bool has;
    const char* contents;  // nullptr: not found by Open
  } cases[] = {
      {"dup.txt", true, "second"},  // the later record wins
      {"Case.txt", true, "case"},
      {"case.txt", false, nullptr},
      {"CASE.TXT", false, nullptr},
      {"web/a.txt", true, "a"},
      {"./web/a.txt", false, nullptr},
      {"/web/a.txt", false, nullptr},
      {"web//a.txt", false, nullptr},
      {"web/a.txt/", false, nullptr},
      {"", false, nullptr},
      {"empty", true, ""},
      {"folder/", true, nullptr},
      {"folder", false, nullptr},
      {"unixdir", true, nullptr},
      {"dosdir", true, nullptr},
      {"unixfile", true, "file"},
      {"bz.txt", true, nullptr},  // neither stored nor Deflate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack->Has(c.name), c.has) << c.name;
    auto r = pack->Open(c.name);
    // A null pointer means Open must fail, while "" means it must succeed with no bytes, as for
    // the entry named "empty".
    if (c.contents) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(readAll(*r), c.contents) << c.name;
    } else {
      EXPECT_EQ(r, nullptr) << c.name;
    }
  }
  // The earlier record must be gone from the listing too, not merely hidden from lookups by name.
  int dups = 0;
  for (const auto& e : pack->entries()) dups += e.name == "dup.txt";
  EXPECT_EQ(dups, 1);
}

TEST_F(PackTest, DamagedEntries) {
  auto pack = open(packOf("damaged.zip"));
  ASSERT_TRUE(pack);
  std::string text;
  // Has to equal the text the archive script stores: 500 times 7 bytes, 3500 in all.
  for (int i = 0; i < 500; ++i) text += "damage ";
  EXPECT_EQ(contents(*pack, "bad-crc.stored"), text);    // stored data is not verified
  EXPECT_EQ(contents(*pack, "zero-crc.deflate"), text);  // a recorded CRC-32 of 0 is not compared
  // Entries of this size are inflated and checked inside Open, so damage appears as "not found"
  // even though the directory still lists the name.
  for (const char* n : {"bad-crc.deflate", "bad-data.deflate", "short.deflate"}) {
    EXPECT_TRUE(pack->Has(n)) << n;
    EXPECT_EQ(pack->Open(n), nullptr) << n;
  }

  // Data descriptors: a good one passes, one whose CRC-32 disagrees fails.
  auto good = open(packOf("zip_stream.zip"));
  // The entry is called "-", the name zip gives to data it reads from standard input.
  EXPECT_EQ(contents(*good, "-"), readFile(src() / "web/app.js"));
  auto bad = open(packOf("bad_descriptor.zip"));
  EXPECT_TRUE(bad->Has("-"));
  EXPECT_EQ(bad->Open("-"), nullptr);
}

// Above 4 MiB a deflated entry is inflated while it is read: its size is known at once, any
// position can be read, and damage shows as a failing read at the end rather than "not found".
TEST_F(PackTest, LargeDeflatedEntriesInflateAsTheyAreRead) {
  auto pack = open(packOf("large.zip"));
  ASSERT_TRUE(pack);
  const std::string data = readFile(src() / "large.txt");
  const int64_t size = int64_t(data.size());
  // 4 << 20 is 4194304 bytes. A smaller source would be inflated whole by Open, and the streaming
  // reader would go untested.
  ASSERT_GT(size, 4 << 20);

  auto r = pack->Open("large.txt");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->window());
  EXPECT_FALSE(r->memory());
  EXPECT_TRUE(r->forwardOnly());  // delivery reads it in one pass
  EXPECT_EQ(r->seek(0, SEEK_END), size);
  // Forward, backward and again forward: each read gives the bytes at its position.
  char buf[5000];
  // Going from 3000000 back to 10 asks for bytes that inflating has already passed. The positions
  // near the end give short reads: size - 4000 leaves 4000 bytes for a buffer of 5000, and size -
  // 1 leaves one.
  for (int64_t at : {int64_t(3000000), int64_t(10), size - 4000, int64_t(0), int64_t(65535), size - 1}) {
    ASSERT_EQ(r->seek(at, SEEK_SET), at);
    const int64_t want = std::min<int64_t>(sizeof buf, size - at);
    ASSERT_EQ(r->read(buf, sizeof buf), want) << at;
    EXPECT_EQ(std::string_view(buf, size_t(want)), std::string_view(data).substr(size_t(at), size_t(want)))
        << at;
  }
  // The last read of the loop took the final byte, so the position is now the end.
  EXPECT_EQ(r->read(buf, 1), 0);
  r->seek(0, SEEK_SET);
  EXPECT_EQ(readAll(*r), data);

  for (const char* name : {"large-bad-crc.txt", "large-bad-data.txt", "large-short.txt", "large-long.txt"}) {
    SCOPED_TRACE(name);
    auto d = pack->Open(name);
    ASSERT_TRUE(d);
    const int64_t recorded = d->seek(0, SEEK_END);
    // The size comes from the directory, even where that is wrong: large-short.txt records one
    // byte more than its data holds and large-long.txt one byte less.
    EXPECT_EQ(recorded, std::string_view(name) == "large-short.txt"  ? size + 1
                        : std::string_view(name) == "large-long.txt" ? size - 1
                                                                     : size);
    d->seek(0, SEEK_SET);
    // The start of a damaged entry still reads correctly, because the fault is met only further
    // on.
    ASSERT_EQ(d->read(buf, 1000), 1000);
    EXPECT_EQ(std::string_view(buf, 1000), std::string_view(data).substr(0, 1000));
    // Read to the end: the read that would complete the entry fails, and so does every later one.
    int64_t total = 1000, n = 0;
    while ((n = d->read(buf, sizeof buf)) > 0) total += n;
    EXPECT_EQ(n, -1);
    // The failing read delivers nothing, so the bytes counted stay below the recorded size and a
    // caller cannot take the entry for complete.
    EXPECT_LT(total, recorded);
    EXPECT_EQ(d->read(buf, sizeof buf), -1);
  }
}

TEST_F(PackTest, DamagedLocalHeader) {
  std::string zip = readFile(archive("zip_store.zip"));
  // Break the local header of content/blob.bin: the entry is listed but not found.
  size_t at = zip.find("content/blob.bin");
  ASSERT_NE(at, std::string::npos);
  std::string broken = zip;
  // The first match is the name inside the local header, since local headers come before the
  // central directory. The fixed part of that header is 30 bytes, so at - 30 is the first byte of
  // its signature.
  broken[at - 30] = 'X';
  TempDir t;
  writeFile(t.path("broken.pack"), broken + encodePackTrailer(0));
  auto pack = open(t.path("broken.pack"));
  EXPECT_TRUE(pack->Has("content/blob.bin"));
  EXPECT_EQ(pack->Open("content/blob.bin"), nullptr);
  // Damage to one local header must not affect the other entries.
  EXPECT_EQ(contents(*pack, "web/app.js"), readFile(src() / "web/app.js"));
}

TEST_F(PackTest, Zip64EndRecordCountsManyEntries) {
  auto pack = open(packOf("many.zip"));
  ASSERT_TRUE(pack);
  // 70000 is more than 65535, the largest count the ordinary end record's 16-bit field can hold,
  // so the number has to come from the ZIP64 record.
  EXPECT_EQ(pack->entries().size(), 70000u);
  EXPECT_EQ(contents(*pack, "f/00000"), "0");
  EXPECT_EQ(contents(*pack, "f/69999"), "69999");
}

TEST_F(PackTest, ModTimeIsTheFilesWithFullPrecision) {
  // The prefix of 10 gives this test a file of its own, so changing its time leaves the packs of
  // other tests alone.
  fs::path p = packOf("edge.zip", 10);
  // The first element is the access time, which UTIME_OMIT leaves as it is. The second is the
  // modification time, with nanoseconds that must survive unrounded.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto pack = open(p);
  auto since = pack->ModTime.time_since_epoch();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 1700000000123456789LL);
}

TEST_F(PackTest, ConcurrentReadersOfOneEntry) {
  auto stored = open(packOf("zip_store.zip"));
  auto deflated = open(packOf("zip_deflate.zip"));
  std::string blob = readFile(src() / "content/blob.bin");
  std::string js = readFile(src() / "web/app.js");
  // The threads only count mismatches, and the single check follows after all of them have been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // packs and expected strings are captured by reference and outlive the threads, which are
    // joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread alternates between the two packs from round to round. Threads 0, 3 and 6
        // read web/app.js and the others read the blob, so every entry has several readers at
        // once.
        const Pack& p = (t + round) % 2 ? *stored : *deflated;
        const std::string& want = (t % 3) ? blob : js;
        auto r = p.Open((t % 3) ? "content/blob.bin" : "web/app.js");
        if (!r) {
          ++bad;
          continue;
        }
        // Read from a thread-specific position in odd-sized steps.
        int64_t start = (t * 977 + round * 131) % int64_t(want.size());
        if (r->seek(start, SEEK_SET) != start) ++bad;
        std::string got;
        // Large enough for the longest step, which is 1007 bytes for thread 7.
        char buf[1000 + 37];
        for (int64_t n; (n = r->read(buf, 1000 + t)) > 0;) got.append(buf, size_t(n));
        if (got != want.substr(size_t(start))) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
