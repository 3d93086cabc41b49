// The reason phrases of HTTP status codes, as the status line and the server's own error bodies
// write them.
#pragma once

#include <string_view>

namespace tavin::http {

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view statusText(int status);

}  // namespace tavin::http
