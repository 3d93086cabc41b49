// The reply forms every handler uses: JSON, plain-text errors, and the origin test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

using JsonValue = std::variant<std::string, int64_t, bool>;
using JsonObject = std::map<std::string, JsonValue>;  // std::map orders names byte by byte

// Compact JSON object, members sorted, HTML-safe escapes, one line feed after; Content-Type
// application/json and Cache-Control no-store.
void writeJSON(http::Reply& w, int status, const JsonObject& value);

// Plain-text error: drops Content-Length, sets the text type and nosniff, body message + "\n".
void writeError(http::Reply& w, int status, std::string_view message);

// The text of every "not found" reply, whichever route or file gives it.
inline constexpr std::string_view kNotFoundText = "404 page not found";

// writeError with 404 and kNotFoundText.
void writeNotFound(http::Reply& w);

// Whether the request's Origin is absent or names `base` (a root URL such as http://127.0.0.1:47816/).
bool sameOrigin(const http::Request& r, std::string_view base);

// A JSON string literal, quotes included, with the escapes of writeJSON.
std::string jsonString(std::string_view s);

// The JSON text of an object exactly as writeJSON sends it (line feed included).
std::string jsonText(const JsonObject& value);

}  // namespace tavin
