// Which application a launcher executable was built for: the identity note its build wrote into it
// (settings.h), read from the file's ELF section headers.
#pragma once

#include <optional>
#include <string>

namespace tavin {

struct LauncherIdentity {
  std::string app, name, port, site;
};

// The identity of the launcher open at fd; nothing when the file is not a 64-bit ELF file holding
// the note (a file of another kind, or a launcher built before the note existed). Only the file's
// headers and the note are read, each within the file's size.
std::optional<LauncherIdentity> readLauncherIdentity(int fd);

}  // namespace tavin
