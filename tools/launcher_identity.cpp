/*
 * Finds the identity a launcher carries in an ELF note and returns it as fields.
 * readLauncherIdentity goes from the file header to the section table, then the section names,
 * then the notes in the matching section, and hands the first matching note to parseDescriptor.
 * Each read goes through readAt, which checks the range against the file size first. Any failure
 * gives nullopt.
 */
#include "launcher_identity.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "base/settings.h"

namespace tavin {
namespace {

// Caps a note section at 65536 bytes; the section name table may be 16 times that, 1 MiB.
constexpr uint64_t kMostNoteBytes = 1 << 16;

// Compares by subtraction because offset + n could wrap around. With size 100 and offset 90, an n
// of 20 fails as 20 > 10.
bool readAt(int fd, uint64_t size, uint64_t offset, void* to, uint64_t n) {
  if (offset > size || n > size - offset) return false;
  return tavin::readFullAt(fd, static_cast<char*>(to), int64_t(n), int64_t(offset));
}

std::optional<LauncherIdentity> parseDescriptor(std::string_view text) {
  LauncherIdentity id;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Each line needs its line feed, so a text cut off in its last line is refused as a whole.
    if (end == text.npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t eq = line.find('=');
    // A line without "=" becomes a key with an empty value. Unknown keys are skipped, and a
    // repeated key keeps its last value.
    const std::string_view key = line.substr(0, eq), value = eq == line.npos ? "" : line.substr(eq + 1);
    if (key == "app") id.app = value;
    if (key == "name") id.name = value;
    if (key == "port") id.port = value;
    if (key == "site") id.site = value;
  }
  if (id.app.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<LauncherIdentity> readLauncherIdentity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = uint64_t(st.st_size);
  Elf64_Ehdr eh;
  if (!readAt(fd, size, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(fd, size, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return std::nullopt;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  // Checked before the allocation, since the size comes from the file.
  if (names.sh_size > kMostNoteBytes * 16) return std::nullopt;
  std::string nameTable(names.sh_size, '\0');
  if (!readAt(fd, size, names.sh_offset, nameTable.data(), nameTable.size())) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= nameTable.size() || s.sh_type == SHT_NOBITS ||
        std::string_view(nameTable.c_str() + s.sh_name) != kIdentityNoteSection || s.sh_size > kMostNoteBytes)
      continue;
    std::string note(s.sh_size, '\0');
    if (!readAt(fd, size, s.sh_offset, note.data(), note.size())) return std::nullopt;
    // The notes in the section, one after the other.
    for (size_t at = 0; at + 12 <= note.size();) {
      uint32_t word[3];
      std::memcpy(word, note.data() + at, sizeof word);
      // Owner and descriptor are padded to four bytes: a length of 5 takes (5 + 3) / 4 * 4 = 8.
      // The 64-bit cast keeps the addition from wrapping.
      const size_t ownerAt = at + 12, descAt = ownerAt + (uint64_t(word[0]) + 3) / 4 * 4;
      const size_t next = descAt + (uint64_t(word[1]) + 3) / 4 * 4;
      // A length that runs past the section ends only this section's scan; later sections are
      // still tried.
      if (word[0] > note.size() || word[1] > note.size() || next > note.size()) break;
      const std::string_view owner(note.data() + ownerAt, word[0]), desc(note.data() + descAt, word[1]);
      if (word[2] == kIdentityNoteType &&
          owner == std::string_view(kIdentityNoteOwner, sizeof kIdentityNoteOwner) && !desc.empty() &&
          desc.back() == '\0')
        return parseDescriptor(desc.substr(0, desc.size() - 1));
      at = next;
    }
  }
  return std::nullopt;
}

}  // namespace tavin
