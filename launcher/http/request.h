// A request as handlers see it.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"

namespace tavin::http {

// The request body as a stream; reading it is optional (the server drains what is left).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes; returns the count, 0 at the end of the body, -1 on a connection error.
  virtual int64_t read(char* buf, int64_t n) = 0;
};

struct Request {
  std::string method;     // "GET", "HEAD", ... as sent
  std::string target;     // the request target as sent
  std::string path;       // percent-decoded path; begins with "/" for every request a handler sees
  std::string rawPath;    // the path as sent, when that is a valid percent-encoding; else ""
  std::string rawQuery;   // the text after "?", without it
  bool hasQuery = false;  // a "?" was present (possibly with an empty query)
  std::string host;       // the authority of an absolute-form target, else the Host header; "" if neither
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  BodyReader* body = nullptr;  // never null for a request a handler sees
  std::string remoteAddr;      // "127.0.0.1:54321"
};

}  // namespace tavin::http
