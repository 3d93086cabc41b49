/*
 * Forms paths below dataDir by joining it with an entry and, optionally, a file inside it.
 */
#include "updater/data_folder.h"

#include "base/paths.h"
#include "base/state.h"

namespace tavin::dataFolder {

std::string path(std::string_view entry) {
  return joinPath(dataDir, entry);
}

std::string path(std::string_view entry, std::string_view file) {
  return joinPath(dataDir, entry, file);
}

}  // namespace tavin::dataFolder
