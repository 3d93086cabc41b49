// Who holds a loopback port: the owners of the listening TCP sockets that take connections to
// 127.0.0.1:port, as the kernel lists them in /proc/net/tcp and /proc/net/tcp6. Start-up trusts a
// running instance only when its socket belongs to this user: another account's program could
// otherwise answer as the app and run its page in this user's browser profile.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace tavin {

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

}  // namespace tavin
