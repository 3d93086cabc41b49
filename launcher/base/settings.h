// Build settings: fixed when the executable is built, never read from a file, the environment
// or the command line. The test build links a second definition with a few compile-time knobs
// (its own port and update site, a trusted test CA, shorter time limits); the shipped build
// keeps the real values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavin::settings {

extern const std::string_view appID;        // "lumero"
extern const std::string_view appName;      // "Lumero"
extern const std::string_view maker;        // "TAVIN": begins window titles and messages
extern const std::string_view makerFolder;  // "tavin": the maker in lower case, the data folder's parent
extern const std::string_view defaultPort;  // decimal text, "47816"
extern const std::string_view siteURL;      // https origin of the update site, no trailing slash
extern const std::string_view updateKeys;   // Ed25519 keys that sign updates.json; "" for unsigned
extern const std::string_view
    launcherVersion;  // this launcher's version, "1.0.0": a build may need a newer one
extern const std::string_view defaultChannel;  // the update channel of an install that chose none, "stable"
// Background updates (off by default): the site is checked at start and every backgroundInterval
// while running; a newer build is downloaded then and installed at the next start. What a run
// follows is updater/background.h's backgroundPolicy, which starts from these two.
extern const bool backgroundUpdates;
extern const std::chrono::seconds backgroundInterval;  // 6 h

// "<maker> <appName>" ("TAVIN Lumero"): how window titles and messages name the app.
inline std::string fullName() {
  return std::string(maker) + " " + std::string(appName);
}

// Knobs that only the test build changes.
extern const std::chrono::milliseconds requestHeadLimit;  // 10 s: time to receive a request head
extern const std::chrono::seconds updateRequestLimit;     // 600 s: one update-site request
extern const std::chrono::seconds updateStallLimit;       // 30 s: an update-site request receiving nothing
extern const int lifetimeDivisor;                         // 1: divides the watchdog's intervals
extern const std::string_view extraCAFile;                // empty: extra CA trusted for the update site

}  // namespace tavin::settings

// The build's identity (app id, name, port, update site) as an ELF note in the executable, so that
// tools working on a launcher file (tavin-pack) can tell which application it was built for. The
// note sits in section ".note.tavin": owner "TAVIN", type 1, and a descriptor of text lines
// "app=<id>", "name=<name>", "port=<port>", "site=<update site>", each ending with "\n", then a NUL.
namespace tavin {

inline constexpr char kIdentityNoteSection[] = ".note.tavin";
inline constexpr char kIdentityNoteOwner[] = "TAVIN";
inline constexpr uint32_t kIdentityNoteType = 1;

// One ELF note laid out as the format wants it: three 32-bit words, then owner and descriptor, each
// padded to 4 bytes.
template <size_t N>
struct IdentityNote {
  uint32_t ownerSize = sizeof kIdentityNoteOwner;
  uint32_t descSize = N;
  uint32_t type = kIdentityNoteType;
  char owner[(sizeof kIdentityNoteOwner + 3) / 4 * 4] = {};
  char desc[(N + 3) / 4 * 4] = {};
  constexpr explicit IdentityNote(const char (&text)[N]) {
    for (size_t i = 0; i < sizeof kIdentityNoteOwner; ++i) owner[i] = kIdentityNoteOwner[i];
    for (size_t i = 0; i < N; ++i) desc[i] = text[i];
  }
};

}  // namespace tavin

// Defines the note in the executable that links the object using it. The section is declared a note
// section (allocated, read-only, type SHT_NOTE) before the object lands in it, as the compiler's
// own directive names no type. The note's size is spelled out: GCC 12 takes an object whose class
// template arguments are deduced for a writable one, and a writable note draws the assembler's
// warning.
#define TAVIN_IDENTITY_NOTE(APP, NAME, PORT, SITE) \
  TAVIN_IDENTITY_NOTE_OF("app=" APP "\nname=" NAME "\nport=" PORT "\nsite=" SITE "\n")
#define TAVIN_IDENTITY_NOTE_OF(TEXT)                                                                  \
  asm(".pushsection .note.tavin,\"a\",%note\n.popsection");                                           \
  [[gnu::used, gnu::section(".note.tavin")]] alignas(4) constexpr ::tavin::IdentityNote<sizeof(TEXT)> \
  kIdentityNote(TEXT)
