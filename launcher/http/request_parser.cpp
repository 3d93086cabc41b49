/*
 * Receives Beast's parse callbacks and stores the request line and fields in the caller's Request,
 * while body bytes go straight to the buffer last given to setOutput.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <cstring>

namespace tavin::http::detail {

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  // Beast passes the version as one number: 11 becomes major 1, minor 1.
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
}

void RequestParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // The 1000th field is still stored; the next one stops the parse with header_limit.
  if (++fields_ > kMaxFields) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

size_t RequestParser::take(boost::beast::string_view body) {
  // Takes only what still fits; the smaller count returned tells Beast the rest was not consumed.
  size_t n = std::min(body.size(), cap_ - len_);
  if (n > 0) std::memcpy(out_ + len_, body.data(), n);
  len_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  return take(body);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  return take(body);
}

}  // namespace tavin::http::detail
