/*
 * Stores and reloads the small entries that release decisions depend on. Readers go through
 * readEntry and check what they get, falling back to a default or to nothing when the text is
 * missing or malformed; writers go through writeEntry and report failure as false. The plain
 * entries are one line of text, the release record is one JSON object.
 */
#include "updater/release_state.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <algorithm>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "base/fd_io.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "updater/data_folder.h"
#include "updater/release_policy.h"

namespace tavin {
namespace {

// Room for a full record: two notes of 4000 bytes, even at six characters for each escaped byte,
// take 48000 of the 65536.
constexpr size_t kEntryLimit = 64 << 10;

std::string entryPath(std::string_view name) {
  return dataFolder::path(name);
}

// The entry's bytes, at most kEntryLimit; nothing when it is missing, not a regular file or longer.
std::optional<std::string> readEntry(std::string_view name) {
  return readSmallFile(entryPath(name), kEntryLimit);
}

bool writeEntry(std::string_view name, const std::string& text) {
  std::string failed;
  if (makeDirectories(dataDir, 0755, failed) != 0) return false;
  return replaceFile(entryPath(name), text);
}

// Drops the newline the writers append; without this the exact checks on ids, channel names and
// dates would fail.
std::string firstLine(std::string text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool isHexID(std::string_view id) {
  if (id.size() != 32) return false;
  return std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

boost::json::object noteJSON(const releaseNote& n) {
  return {{"build", n.build}, {"notes", n.notes}, {"version", n.version}};
}

// Accepts a null pointer, for a key that is absent. A field of the wrong type keeps its default,
// and the others are still read. The keys must match those in noteJSON.
releaseNote noteOf(const boost::json::value* v) {
  releaseNote n;
  const boost::json::object* o = v ? v->if_object() : nullptr;
  if (!o) return n;
  if (const auto* b = o->if_contains("build"); b && b->is_int64()) n.build = b->get_int64();
  if (const auto* s = o->if_contains("version"); s && s->is_string()) n.version = s->get_string().c_str();
  if (const auto* s = o->if_contains("notes"); s && s->is_string()) n.notes = s->get_string().c_str();
  return n;
}

}  // namespace

// A kept id that fails isHexID, one in capitals for example, is replaced by a new one. The new id
// is returned only after it has been written.
std::optional<std::string> installID() {
  if (auto kept = readEntry(dataFolder::kInstallID)) {
    const std::string id = firstLine(*kept);
    if (isHexID(id)) return id;
  }
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string id;
  for (const unsigned char b : bytes) {
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 15];
  }
  if (!writeEntry(dataFolder::kInstallID, id + "\n")) return std::nullopt;
  return id;
}

std::string installChannel() {
  const auto kept = readEntry(dataFolder::kChannel);
  const std::string channel = kept ? firstLine(*kept) : std::string();
  // An empty name fails the check, so a missing file and a bad name both lead to the default.
  return isChannelName(channel) ? channel : std::string(settings::defaultChannel);
}

// The name is checked before writing, so a refused one leaves the earlier choice in place.
bool chooseChannel(std::string_view channel) {
  return isChannelName(channel) && writeEntry(dataFolder::kChannel, std::string(channel) + "\n");
}

std::optional<int64_t> acceptedIssued() {
  const auto kept = readEntry(dataFolder::kIssued);
  return kept ? parseManifestTime(firstLine(*kept)) : std::nullopt;
}

// Overwrites without comparing: the caller must pass only a later date, as chooseRelease does, or
// the newest accepted would move back.
bool acceptIssued(int64_t unixSeconds) {
  return writeEntry(dataFolder::kIssued, formatManifestTime(unixSeconds) + "\n");
}

releaseRecord readReleaseRecord() {
  releaseRecord r;
  const auto text = readEntry(dataFolder::kRelease);
  if (!text) return r;
  boost::system::error_code ec;
  // With the error code, malformed text gives an empty record instead of an exception.
  const boost::json::value v = boost::json::parse(*text, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (!o) return r;
  if (const auto* c = o->if_contains("channel"); c && c->is_string()) r.channel = c->get_string().c_str();
  if (const auto* m = o->if_contains("minimumBuild"); m && m->is_int64()) r.minimumBuild = m->get_int64();
  r.offered = noteOf(o->if_contains("offered"));
  r.installed = noteOf(o->if_contains("installed"));
  return r;
}

// Replaces the whole record. A caller changing one part starts from readReleaseRecord, as
// runUpdate does, so that the installed note survives a run that installs nothing.
bool writeReleaseRecord(const releaseRecord& r) {
  const boost::json::object o{{"channel", r.channel},
                              {"installed", noteJSON(r.installed)},
                              {"minimumBuild", r.minimumBuild},
                              {"offered", noteJSON(r.offered)}};
  return writeEntry(dataFolder::kRelease, boost::json::serialize(o) + "\n");
}

}  // namespace tavin
