// The media-type table: extension -> media type, from built-in entries, the system's
// media-type files and the launcher's own registrations; and sniffing of unknown bodies.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/sniff.h"

namespace tavin {

// One table with its exact and lower-case maps. The process-wide table is an instance of this;
// tests build their own from fixture files.
class MediaTable {
 public:
  // The 16 built-in entries only.
  MediaTable();

  // Reads the system files: the first glob file that opens, and then nothing else; only when no
  // glob file opens, every mime.types file that opens, in order.
  void loadSystemFiles(const std::vector<std::string>& globFiles,
                       const std::vector<std::string>& mimeTypesFiles);
  // Returns false when the file cannot be opened.
  bool loadGlobFile(const std::string& path);
  bool loadMimeTypesFile(const std::string& path);

  // Registration: refuses an extension without a leading "." and a type that does not parse.
  bool add(std::string_view ext, std::string_view type, std::string& error);
  // Exact map first, then the lower-case map; "" when unknown or ext is empty.
  std::string lookup(std::string_view ext) const;

 private:
  // Stores a parsed, canonicalised type under both maps; false when the type does not parse.
  bool store(std::string_view ext, std::string_view type);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The system's media-type files, in the order they are tried.
extern const std::vector<std::string> systemGlobFiles;
extern const std::vector<std::string> systemMimeTypesFiles;

// The six registrations start-up makes before serving (fonts, LUTs, HDR, glTF, JSON).
void registerLauncherTypes();

// The process-wide table has no lock: every registration is made on one thread before serving
// starts, and from then on the table is only read, by any number of threads.

// Type lookup in the process-wide table, built on first use (exactly once, also when several
// threads arrive together). `ext` includes its leading dot; "" when unknown.
std::string typeByExtension(std::string_view ext);

// Registration in the process-wide table; before serving only (see above).
bool addExtensionType(std::string_view ext, std::string_view type, std::string& error);

// Lower-cases an extension: A-Z only for plain ASCII, full Unicode lower-casing otherwise.
std::string lowerExtension(std::string_view ext);

// The extension of a name: from the last "." of its last "/"-element, dot included; "" if none.
std::string_view extensionOfName(std::string_view name);

}  // namespace tavin
