// Whose sockets these are, as the kernel lists them in /proc/net/tcp and /proc/net/tcp6: the owners
// of the listening sockets that take connections to 127.0.0.1:port, and the owner of the socket at
// the other end of one loopback connection. Start-up trusts a running instance only when the socket
// that accepted its connection belongs to this user, and a running instance takes a joining start
// only from this user: another account's program could otherwise answer as the app and run its page
// in this user's browser profile.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tavin::http {

// The uids of the listening sockets in one table (/proc/net/tcp when v6 is false, /proc/net/tcp6
// when true) bound to the port on 127.0.0.1 or on every address (for IPv6: ::, ::ffff:127.0.0.1
// and ::ffff:0.0.0.0). Lines that do not parse (the heading among them) are passed over.
std::vector<uid_t> listenerOwners(std::string_view table, int port, bool v6);

enum class PortHolder {
  none,       // no listening socket on the port is listed (or the tables cannot be read)
  thisUser,   // every one listed belongs to this process's effective uid
  otherUser,  // at least one belongs to another uid
};

PortHolder portHolder(int port);

// The owner of the TCP socket, in one table, whose local end is 127.0.0.1:localPort and whose remote
// end is 127.0.0.1:remotePort (either may be written as ::ffff:127.0.0.1 in the IPv6 table); none
// when no such socket is listed.
std::optional<uid_t> connectionOwner(std::string_view table, int localPort, int remotePort, bool v6);

// The owner of the socket at the other end of the loopback connection whose own end is at
// `ownPort` and whose other end is at `peerPort`, from both tables.
std::optional<uid_t> peerOwner(int ownPort, int peerPort);

}  // namespace tavin::http
