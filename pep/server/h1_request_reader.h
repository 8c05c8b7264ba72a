#pragma once
// How an HTTP/1.1 request is parsed: the head's fields and the body as they arrive, within the
// bounds on fields and body, and which transfer codings are refused.
#include "pep/http/http_types.h"
#include "pep/server/config.h"
#include "pep/server/request_admission.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::pep {

// Beast's request parser, keeping what the handler needs as it goes: the head's fields go
// straight into a HeaderMap (trailer fields never join them) and the body into its admission,
// which counts it in the request budget.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestReader(RequestAdmission a) : admission(std::move(a)) {}

  RequestAdmission admission;
  HeaderMap headers;
  std::string method;
  std::string target;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  int version = 11;
  bool has_transfer_encoding = false;
  std::optional<std::string> expect;  // the first expect field
  bool too_many_fields = false;       // the head or the trailer passed kMaxHeaderFields
  size_t head_length = 0;             // the bytes of the head, once it is whole

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb v, string_view method_str, string_view target_str,
                       int ver, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override;
  // Nothing is reserved for a declared length: the buffer grows as the bytes come, so that a
  // head declaring a large body costs what has arrived of it, not what it declares.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  bool head_done_ = false;
  size_t fields_ = 0;
  size_t expected_ = kBodyLimit;
};

// For a request whose last transfer coding is `chunked` (all transfer-encoding fields form one
// list): 0 when it is the only coding. 400 when `chunked` comes more than once or with
// parameters: it is applied once at most and has none, so the body's length is in doubt. Else
// 501 for the codings before it, none of which is implemented.
uint16_t transfer_coding_refusal(const HeaderMap& headers);

}  // namespace qv::pep
