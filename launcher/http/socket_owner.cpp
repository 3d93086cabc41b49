#include "http/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tavin::http {
namespace {

constexpr std::string_view kListen = "0A";       // TCP_LISTEN in the tables' "st" column
constexpr std::string_view kEstablished = "01";  // TCP_ESTABLISHED

// Hexadecimal digits, all of them, into v; false when the text is empty, too long or not hex.
bool parseHex(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) return false;
    v = v << 4 | uint64_t(d);
  }
  return true;
}

// The kernel writes an address as 32-bit words in the machine's byte order, each as 8 hex digits:
// putting each word back in memory gives the address's bytes in network order.
bool parseAddress(std::string_view hex, unsigned char* bytes, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t w = 0; w < size / 4; ++w) {
    uint64_t v = 0;
    if (!parseHex(hex.substr(w * 8, 8), v)) return false;
    const auto word = uint32_t(v);
    std::memcpy(bytes + w * 4, &word, 4);
  }
  return true;
}

// Whether a connection to 127.0.0.1 can reach a socket bound to this address.
bool takesLoopback(std::string_view hex, bool v6) {
  if (!v6) {
    in_addr a{};
    if (!parseAddress(hex, reinterpret_cast<unsigned char*>(&a), sizeof a)) return false;
    return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
  }
  in6_addr a{};
  if (!parseAddress(hex, a.s6_addr, sizeof a.s6_addr)) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;  // a dual-stack socket takes IPv4 too
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  uint32_t v4 = 0;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Whether this address is 127.0.0.1 itself (in the IPv6 table: ::ffff:127.0.0.1).
bool isLoopbackV4(std::string_view hex, bool v6) {
  if (!v6) {
    in_addr a{};
    return parseAddress(hex, reinterpret_cast<unsigned char*>(&a), sizeof a) &&
           a.s_addr == htonl(INADDR_LOOPBACK);
  }
  in6_addr a{};
  if (!parseAddress(hex, a.s6_addr, sizeof a.s6_addr) || !IN6_IS_ADDR_V4MAPPED(&a)) return false;
  uint32_t v4 = 0;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK);
}

// One line of a table: the local and remote "address:port" fields, the state and the uid.
struct socketLine {
  std::string local, remote, state, uid;
};

bool parseLine(const std::string& line, socketLine& out) {
  std::istringstream fields(line);
  std::string slot, queues, timer, retransmits;
  return bool(fields >> slot >> out.local >> out.remote >> out.state >> queues >> timer >> retransmits >>
              out.uid);
}

// Splits "ADDR:PORT" (hex) into the address's hex and the port.
bool splitEnd(std::string_view end, std::string_view& address, uint64_t& port) {
  const size_t colon = end.rfind(':');
  if (colon == std::string_view::npos || !parseHex(end.substr(colon + 1), port)) return false;
  address = end.substr(0, colon);
  return true;
}

std::optional<uid_t> parseUid(const std::string& uid) {
  if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10)
    return std::nullopt;
  return uid_t(std::stoull(uid));
}

std::string readTable(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uid_t> listenerOwners(std::string_view table, int port, bool v6) {
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    socketLine s;
    std::string_view address;
    uint64_t localPort = 0;
    if (!parseLine(line, s) || !splitEnd(s.local, address, localPort)) continue;
    if (s.state != kListen || localPort != uint64_t(port) || !takesLoopback(address, v6)) continue;
    if (const auto uid = parseUid(s.uid)) owners.push_back(*uid);
  }
  return owners;
}

std::optional<uid_t> connectionOwner(std::string_view table, int localPort, int remotePort, bool v6) {
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    socketLine s;
    std::string_view localAddress, remoteAddress;
    uint64_t lp = 0, rp = 0;
    if (!parseLine(line, s) || s.state != kEstablished || !splitEnd(s.local, localAddress, lp) ||
        !splitEnd(s.remote, remoteAddress, rp))
      continue;
    if (lp != uint64_t(localPort) || rp != uint64_t(remotePort)) continue;
    if (isLoopbackV4(localAddress, v6) && isLoopbackV4(remoteAddress, v6)) return parseUid(s.uid);
  }
  return std::nullopt;
}

std::optional<uid_t> peerOwner(int ownPort, int peerPort) {
  if (auto uid = connectionOwner(readTable("/proc/net/tcp"), peerPort, ownPort, false)) return uid;
  return connectionOwner(readTable("/proc/net/tcp6"), peerPort, ownPort, true);
}

PortHolder portHolder(int port) {
  std::vector<uid_t> owners = listenerOwners(readTable("/proc/net/tcp"), port, false);
  const std::vector<uid_t> owners6 = listenerOwners(readTable("/proc/net/tcp6"), port, true);
  owners.insert(owners.end(), owners6.begin(), owners6.end());
  if (owners.empty()) return PortHolder::none;
  for (uid_t owner : owners) {
    if (owner != ::geteuid()) return PortHolder::otherUser;
  }
  return PortHolder::thisUser;
}

}  // namespace tavin::http
