/*
 * Gives an account a lasting port by pairing a listening socket with a record file. claimOwnPort
 * listens first and records second, so a port is recorded only by a process that holds it. The
 * link in writeRecord settles a race, and the loser reads the winner's port.
 */
#include "desktop/account_port.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/paths.h"
#include "http/listen.h"
#include "updater/data_folder.h"

namespace tavin {
namespace {

constexpr int kTries = 64;

std::string recordPath(const std::string& dataDir) {
  return joinPath(dataDir, dataFolder::kPort);
}

int randomPort() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = uint32_t(::getpid()) * 2654435761u;
  // Both ends are included: 12768 values, so a remainder of 0 gives 20000 and 12767 gives 32767.
  return kOwnPortLow + int(r % uint32_t(kOwnPortHigh - kOwnPortLow + 1));
}

// Writes the record beside its place, then links it there: 0, EEXIST when a record is there
// already, or the errno of the failing step.
int writeRecord(const std::string& dataDir, int port) {
  const std::string path = recordPath(dataDir);
  // The process id keeps two simultaneous starts from writing into the same temporary file.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const std::string text = std::to_string(port) + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // Unlike rename, link fails with EEXIST when the name is taken, so an existing record is never
  // replaced.
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  return err;
}

}  // namespace

std::optional<int> readPortRecord(const std::string& dataDir) {
  const int fd = openRegularFile(recordPath(dataDir), nullptr);
  if (fd < 0) return std::nullopt;
  char buf[16];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // One to five digits and the newline. The buffer is larger than that, so an overlong file shows
  // up as n > 6.
  if (n < 2 || n > 6 || buf[n - 1] != '\n') return std::nullopt;
  int port = 0;
  for (const char c : std::string_view(buf, size_t(n - 1))) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

ownPort claimOwnPort(const std::string& dataDir, int avoid, int avoid2) {
  for (int i = 0; i < kTries; ++i) {
    const int port = randomPort();
    if (port == avoid || port == avoid2) continue;
    const int fd = http::listenLoopback(port);
    if (fd < 0) continue;
    const int err = writeRecord(dataDir, port);
    // The open socket passes to the caller, which has to close it.
    if (err == 0) return {port, fd, 0};
    ::close(fd);
    if (err != EEXIST) return {0, -1, err};
    // Another start of this account recorded its port first: that one is the account's.
    if (const auto recorded = readPortRecord(dataDir)) return {*recorded, -1, 0};
    // A record exists but does not read; it is left as it is.
    return {0, -1, EEXIST};
  }
  return {0, -1, EADDRINUSE};
}

}  // namespace tavin
