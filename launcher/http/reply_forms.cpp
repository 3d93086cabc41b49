/*
 * Builds the short replies that handlers send through http::Reply. Both writers set headers, then
 * send the status, then the body; the order matters because header changes after the status have
 * no effect. JSON is put together in memory first, with names and string values going through the
 * same escaping. The origin test stands apart and only reads the request.
 */
#include "http/reply_forms.h"

#include "base/text.h"

namespace tavin {

namespace {

void appendValue(std::string& out, const JsonValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out += jsonString(*s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

}  // namespace

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* escape = backslashEscape(static_cast<char>(c), true)) {
        out += escape;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        // Control bytes, and "<", ">", "&" so the text is safe inside HTML.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = decodeUTF8(s, i, cp);
    // Bytes that do not decode are replaced one at a time, and decoding resumes at the next byte,
    // so the loop moves on even in malformed text.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line separators end a line in script; escape them so the text embeds anywhere.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonText(const JsonObject& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : value) {
    if (!first) out.push_back(',');
    first = false;
    out += jsonString(name);
    out.push_back(':');
    appendValue(out, v);
  }
  out += "}\n";
  return out;
}

void writeJSON(http::Reply& w, int status, const JsonObject& value) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(jsonText(value));
}

void writeError(http::Reply& w, int status, std::string_view message) {
  http::Headers& h = w.header();
  // A length the handler set for its intended body would not fit the message sent instead.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void writeNotFound(http::Reply& w) {
  writeError(w, 404, kNotFoundText);
}

bool sameOrigin(const http::Request& r, std::string_view base) {
  std::string_view origin = r.headers.get("Origin");
  if (origin.empty()) return true;
  // An Origin has no trailing slash while a root URL does, so base may be exactly one byte longer.
  // The comparison is byte for byte, case included.
  if (origin.size() + 1 == base.size() && base.substr(0, origin.size()) == origin && base.back() == '/') {
    return true;
  }
  std::string_view trimmed = base;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return origin == trimmed;
}

}  // namespace tavin
