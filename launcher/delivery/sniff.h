// Sniffing: the media type of a body whose extension names none, from its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace tavin {

// At most the first 512 bytes are looked at; never empty ("application/octet-stream" at worst).
std::string sniffContentType(std::string_view data);

}  // namespace tavin
