// Beast's basic_parser with our own field storage: header values of any length (the stock parser
// caps them), and body bytes delivered straight into the caller's buffer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "http/request.h"

namespace tavin::http::detail {

// More header fields than any browser sends: such a head is refused (431), so the fields a held
// request keeps stay within a small multiple of its head's bytes.
inline constexpr size_t kMaxFields = 1000;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {}

  // Where the next body bytes go; outputLength() tells how many arrived since.
  void setOutput(char* p, size_t cap) {
    out_ = p;
    cap_ = cap;
    len_ = 0;
  }
  size_t outputLength() const { return len_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t take(boost::beast::string_view body);

  Request& req_;
  size_t fields_ = 0;
  char* out_ = nullptr;
  size_t cap_ = 0, len_ = 0;
};

}  // namespace tavin::http::detail
