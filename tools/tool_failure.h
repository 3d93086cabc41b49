// The vendor's tools' one failure shape: a refusal or a failure is thrown as a ToolFailure holding
// the whole message, and only the tool's main catches it, prints "<tool>: <message>" (names
// escaped with escapeControls) and exits with 1. Names in the message are as the file system or
// the user gave them.
#pragma once

#include <stdexcept>

namespace tavin {

struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure whose message is safe for a terminal as it stands (the names in it escaped already)
// and may have lines of its own: main prints it unchanged.
struct ShownToolFailure : ToolFailure {
  using ToolFailure::ToolFailure;
};

}  // namespace tavin
