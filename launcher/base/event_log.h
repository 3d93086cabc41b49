// The launcher's log, for support: <dataDir>/launcher.log, one line per event (start-ups, joins of
// a running instance, update runs with their figures, set-asides, fatal reports), each with the
// time and the process id. Bounded: a line that would take the file past kLogLimit bytes first
// turns it into launcher.log.1 (the one older copy kept), and a new file begins.
#pragma once

#include <string>
#include <string_view>

namespace tavin {

inline constexpr long kLogLimit = 1 << 20;
inline constexpr char kLogName[] = "launcher.log";

// Appends "<UTC time> [<pid>] <line>" to the log of `folder` (dataDir when not given; nothing when
// that is empty, as in content-server mode). Control characters in line are escaped, and the lines
// of an event of several are indented, so each event starts the only unindented line. Safe from any thread (a
// private lock, held only to rotate and write, so a line is never split or rotated twice); a folder that
// cannot be written is ignored: the log never stops the launcher.
void logEvent(std::string_view line);
void logEventIn(const std::string& folder, std::string_view line);

}  // namespace tavin
