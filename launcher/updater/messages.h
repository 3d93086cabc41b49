// Wording of the failures the user reads. An update run's: local file-system failures become
// complete messages, network failures short reasons that the run places inside its own messages.
// And the pack's, placed by its callers after their own first line.
//
// The rule: the low layers (pack, paths, text, the HTTP client) return a code or an errno and never
// word a message; messages are made at the edges: here, in the update run, in main's fail() calls,
// in the command line's usage errors and in the tools' main (docs/ARCHITECTURE.md).
#pragma once

#include <string>

#include "pack.h"

namespace tavin {

// A failure of an update run, with what is known of its cause.
struct UpdateError {
  enum class Kind {
    Path,     // a file-system operation on a named path (op, path, err)
    Network,  // a request to the update site (curlCode, err when the system gave one)
    Other,
  };
  Kind kind = Kind::Other;
  std::string op;    // "open", "mkdir", "write", "close" ...
  std::string path;  // the path the operation was applied to
  int err = 0;       // the underlying errno, 0 when none
  int curlCode = 0;  // the libcurl result code of a network failure, 0 when none
  std::string text;  // the failure's own text

  // "<op> <path>: <system text>", the way file-system failures read.
  static UpdateError pathError(std::string op, std::string path, int err);
  static UpdateError network(int curlCode, int err, std::string text);
  static UpdateError other(std::string text);
};

// True when the failure came from the local file system.
bool isFS(const UpdateError& e);

// A complete message for a file-system failure; names dataDir, not the file that failed.
std::string fileError(const UpdateError& e);

// A short reason for a network failure, to be placed inside a longer message.
std::string netReason(const UpdateError& e);

// Why the pack in the file at path could not be opened: "no pack", "this copy has no app files
// inside (pack missing)", "pack offset is invalid", "zip: not a valid zip file", or the system's
// failure ("open /x: no such file or directory", "read /x: unexpected end of file").
std::string packFailure(const PackError& e, const std::string& path);

}  // namespace tavin
