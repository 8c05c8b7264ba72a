/*
 * Fills the request's method, target, version and fields from the parser's callbacks, and hands
 * each body piece to the request's admission with the body size expected. transfer_coding_refusal
 * checks the Transfer-Encoding fields after parsing: 0 lets the request through, 400 marks a body
 * length in doubt, and 501 marks a coding before `chunked`.
 */
#include "pep/server/h1_request_reader.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <string_view>

namespace qv::pep {

namespace http = boost::beast::http;

void RequestReader::on_request_impl(http::verb v, string_view method_str, string_view target_str,
                                    int ver, error_code&) {
  verb = v;
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = ver;
}

void RequestReader::on_field_impl(http::field f, string_view name, string_view value,
                                  error_code& ec) {
  // The count is reset at the end of the head, so the trailer gets its own kMaxHeaderFields before
  // header_limit stops the parse.
  if (++fields_ > kMaxHeaderFields) {
    too_many_fields = true;
    ec = http::error::header_limit;
    return;
  }
  // Fields after the head still count against the limit but never reach headers.
  if (head_done_) return;  // a trailer field
  const std::string_view v(value.data(), value.size());
  headers.add(std::string_view(name.data(), name.size()), v);
  if (f == http::field::transfer_encoding) has_transfer_encoding = true;
  // Only the first Expect field is kept.
  if (f == http::field::expect && !expect) expect.emplace(v);
}

void RequestReader::on_header_impl(error_code&) {
  head_done_ = true;
  fields_ = 0;  // the trailer is counted on its own
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A declared length of 5 is expected as 5, while a larger one or a chunked body with no length
  // is expected as kBodyLimit.
  expected_ =
      length ? static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyLimit)) : kBodyLimit;
}

std::size_t RequestReader::on_body_impl(string_view data, error_code&) {
  admission.append(std::string_view(data.data(), data.size()), expected_);
  return data.size();
}

// Chunk data is counted like a plain body, and the chunk's size is not used.
std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  admission.append(std::string_view(data.data(), data.size()), expected_);
  return data.size();
}

uint16_t transfer_coding_refusal(const HeaderMap& headers) {
  size_t codings = 0;
  bool length_in_doubt = false, seen_chunked = false;
  for (const auto& [name, value] : headers.entries()) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      // A value "gzip, chunked" splits into "gzip" and " chunked", so there are two codings and
      // the result is 501.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semicolon = coding.find(';');
      const bool parameters = semicolon != std::string_view::npos;
      coding = coding.substr(0, semicolon);
      const size_t begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) {
        if (parameters) length_in_doubt = true;  // parameters of no coding
        continue;                                // an empty list element
      }
      coding = coding.substr(begin, coding.find_last_not_of(" \t") + 1 - begin);
      ++codings;
      if (ascii_iequals(coding, "chunked")) {
        // "chunked, chunked" or "chunked;x=1" puts the length in doubt, which gives 400.
        length_in_doubt = length_in_doubt || seen_chunked || parameters;
        seen_chunked = true;
      }
    }
  }
  if (length_in_doubt) return 400;
  return codings <= 1 ? 0 : 501;
}

}  // namespace qv::pep
