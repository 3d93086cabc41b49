// The port of an account that cannot have the app's port. When another account's program holds the
// app's port, this account's launcher serves on a port of its own, picked at random once and then
// kept in dataDir/port for good: the page's origin, and with it everything the page stored, stays
// the same from start to start, and every later start (and link) of this account finds the instance
// there. A random pick cannot be foreseen by another account before it is first used.
#pragma once

#include <optional>
#include <string>

namespace tavin {

// Own ports are picked here: below the usual range of the system's outgoing ports (32768 and up).
inline constexpr int kOwnPortLow = 20000;
inline constexpr int kOwnPortHigh = 32767;

// The port recorded in `dataDir`/port: one decimal number from 1 to 65535 and a newline. Nothing
// when there is no record, or none that reads.
std::optional<int> readPortRecord(const std::string& dataDir);

struct ownPort {
  int port = 0;       // the account's port; 0 when none could be had (error says why)
  int listenFd = -1;  // listening on it, or -1 when another start of this account recorded it first
  int error = 0;      // errno of writing the record
};

// Picks a free port at random in [kOwnPortLow, kOwnPortHigh] other than `avoid` and `avoid2`,
// listens on it and records it. The record is written whole and then linked into place, so of two
// starts at once exactly one record wins; the loser closes its socket and returns the winner's port.
ownPort claimOwnPort(const std::string& dataDir, int avoid, int avoid2);

}  // namespace tavin
