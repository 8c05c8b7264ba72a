/*
 * Checks a request's MCP headers against its JSON-RPC body and turns each failure into a JSON-RPC
 * error with an HTTP status. validate_mcp_headers reads each header through header_text. It
 * decodes the method and name headers through decode_header_value, which unwraps the
 * "=?base64?...?=" form with a strict base64 decoder and then refuses text that is not UTF-8. It
 * then compares them with the body's method and with what name_for_method took from the body.
 * Every failing step returns at once, so only the first failure is reported.
 */
#include "pep/mcp/checks.h"

#include "base/text.h"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace qv::pep {

std::optional<std::string> header_text(const HeaderMap& headers, std::string_view name) {
  const std::string* v = headers.first(name);
  if (v == nullptr) return std::nullopt;
  for (unsigned char c : *v) {
    // TAB passes; any other byte below 0x20 or above 0x7e makes the header count as absent, so
    // callers report such a value as missing.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return *v;
}

namespace {

constexpr std::string_view kSentinelPrefix = "=?base64?";
constexpr std::string_view kSentinelSuffix = "?=";
// b64_value's mark for a byte outside the alphabet; real values stop at 63, so they never collide
// with it.
constexpr uint8_t kInvalid = 0xff;

uint8_t b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kInvalid;
}

std::string invalid_symbol(size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte), offset);
}

// Strict standard base64: canonical padding, no stray trailing bits, no white space. The error
// offsets count from the start of `in`, in the order the checks below reach them.
qv::Expected<std::string, DecodeFailure> decode_base64(std::string_view in) {
  const size_t n = in.size();
  const size_t rem = n % 4;
  // A length one symbol past a whole quad is never valid. A bad last byte is reported at its own
  // offset before the earlier quads are decoded; any other last byte is left to the tail loop to
  // refuse.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in[n - 1]);
    if (last != '=' && b64_value(last) == kInvalid) {
      return qv::unexpected(DecodeFailure{invalid_symbol(n - 1, last)});
    }
  }
  size_t body_len = n - rem;
  // The last quad is held back from the main loop when the length is a multiple of four, since it
  // may carry padding: n = 8 gives body_len 4 and a tail of in[4..8), n = 6 gives body_len 4 and a
  // tail of two, and n = 0 stays at 0 instead of wrapping.
  body_len = body_len >= (rem == 0 ? 4u : 0u) ? body_len - (rem == 0 ? 4 : 0) : 0;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < body_len; i += 4) {
    uint32_t quad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      const uint8_t v = b64_value(c);
      if (v == kInvalid) return qv::unexpected(DecodeFailure{invalid_symbol(i + k, c)});
      quad = (quad << 6) | v;
    }
    out.push_back(static_cast<char>(quad >> 16));
    out.push_back(static_cast<char>((quad >> 8) & 0xff));
    out.push_back(static_cast<char>(quad & 0xff));
  }
  // The last (possibly padded) quad.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t morsel_count = 0, padding = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t i = body_len; i < n; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const size_t leftover = i - body_len;
    // '=' may only stand third or fourth in the last quad. Once one is seen, any later symbol
    // fails at the first '=' rather than at its own offset.
    if (c == '=') {
      if (leftover < 2) return qv::unexpected(DecodeFailure{invalid_symbol(i, c)});
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return qv::unexpected(DecodeFailure{invalid_symbol(first_pad, '=')});
    const uint8_t v = b64_value(c);
    if (v == kInvalid) return qv::unexpected(DecodeFailure{invalid_symbol(i, c)});
    last_symbol = c;
    morsels[morsel_count++] = v;
  }
  // Fewer than two symbols in the last quad cannot carry a whole byte. Empty input skips this
  // check and decodes to an empty string.
  if (n != 0 && morsel_count < 2) {
    return qv::unexpected(
        DecodeFailure{fmt::format("Invalid input length: {}", body_len + morsel_count)});
  }
  // Padding is required: two symbols need "==" and three need "=", so an unpadded tail of two
  // gives 2 % 4 != 0 and fails.
  if ((padding + morsel_count) % 4 != 0) return qv::unexpected(DecodeFailure{"Invalid padding"});
  const size_t bytes = morsel_count * 6 / 8;
  const uint32_t num = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                       (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // Bits below the decoded bytes must be zero. For "QQ==", morsels 16 and 16 give num 0x41000000,
  // bytes 1 and mask 0x00FFFFFF, so nothing is stray and the byte 0x41 is written; "QR==" gives
  // 0x41100000 and fails on its last symbol.
  const uint32_t mask = bytes >= 4 ? 0 : (~uint32_t{0} >> (bytes * 8));
  if ((num & mask) != 0) {
    return qv::unexpected(DecodeFailure{fmt::format("Invalid last symbol {}, offset {}.",
                                                    static_cast<unsigned>(last_symbol),
                                                    body_len + morsel_count - 1)});
  }
  // Bytes come off the top of num in order: bits 24-31, then 16-23, then 8-15.
  for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((num >> (24 - 8 * k)) & 0xff));
  return out;
}

// Whether the `k` bytes at `p` (1 <= k <= 3) begin some well-formed sequence: completed with
// continuation bytes, they decode to one character longer than `k`. The byte after a lead is
// tried as 0x80 and as 0xA0, which between them meet every lead's range for it.
bool begins_sequence(const unsigned char* p, size_t k) {
  for (const unsigned char second : {0x80, 0xA0}) {
    unsigned char probe[4] = {p[0], second, 0x80, 0x80};
    for (size_t j = 1; j < k; ++j) probe[j] = p[j];
    uint32_t cp = 0;
    if (text::decode_utf8(probe, probe + 4, cp) > k) return true;
  }
  return false;
}

// Finds the first invalid UTF-8 sequence: {valid_up_to, error_len (0 = incomplete)}. The error
// covers the longest prefix of a well-formed sequence found there (at least one byte); it is
// incomplete when that prefix runs to the end of the text.
std::optional<std::pair<size_t, size_t>> utf8_error(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    if (const size_t w = text::decode_utf8(b + i, b + n, cp); w != 0) {
      i += w;
      continue;
    }
    // The error's length is how many leading bytes, up to three, still begin a well-formed
    // sequence. When those bytes reach the end of the text, the error is incomplete (0) rather
    // than invalid.
    size_t good = 0;
    while (good < 3 && i + good < n && begins_sequence(b + i, good + 1)) ++good;
    if (good == 0) return std::make_pair(i, size_t{1});
    return std::make_pair(i, i + good == n ? size_t{0} : good);
  }
  return std::nullopt;
}

// `return header_error(...);` from a check.
qv::Unexpected<JsonRpcError> header_error(std::string message) {
  JsonRpcError e;
  e.code = kHeaderValidationFailed;
  e.message = std::move(message);
  e.status = 400;
  return qv::unexpected(std::move(e));
}

}  // namespace

qv::Expected<std::string, DecodeFailure> decode_header_value(std::string_view value) {
  // The length check keeps prefix and suffix from overlapping: "=?base64?=" is ten bytes, under
  // eleven, so it is returned as it stands even though it starts and ends with them.
  if (value.size() < kSentinelPrefix.size() + kSentinelSuffix.size() ||
      !value.starts_with(kSentinelPrefix) || !value.ends_with(kSentinelSuffix)) {
    return std::string(value);
  }
  std::string_view inner = value.substr(
      kSentinelPrefix.size(), value.size() - kSentinelPrefix.size() - kSentinelSuffix.size());
  auto decoded = decode_base64(inner);
  if (!decoded) {
    return qv::unexpected(
        DecodeFailure{"invalid base64 sentinel: " + std::move(decoded).error().message});
  }
  std::string& text = *decoded;
  // The decoded bytes must form UTF-8; the message gives the index and either the bad sequence's
  // length or that it runs off the end.
  if (auto err = utf8_error(text)) {
    std::string detail =
        err->second == 0 ? fmt::format("incomplete utf-8 byte sequence from index {}", err->first)
                         : fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                       err->second, err->first);
    return qv::unexpected(DecodeFailure{"sentinel value not valid UTF-8: " + detail});
  }
  return std::move(text);
}

bool has_control_character(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::string_view> name_for_method(std::string_view method,
                                                const JsonRpcRequest& req) {
  // Only tools/call carries a name. A params that is no object, or a name that is no string, gives
  // none, and the header check then asks for no Mcp-Name.
  if (method != "tools/call") return std::nullopt;
  const auto* params = req.params.if_object();
  if (params == nullptr) return std::nullopt;
  const auto* name = params->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
}

qv::Expected<void, JsonRpcError> validate_mcp_headers(const HeaderMap& headers,
                                                      std::string_view method,
                                                      std::optional<std::string_view> expected) {
  auto version = header_text(headers, "mcp-protocol-version");
  // A header holding a byte that header_text refuses reads as missing, so it gets the
  // missing-header message.
  if (!version) return header_error("missing required MCP-Protocol-Version header");
  if (*version != kSupportedProtocolVersion) {
    JsonRpcError e;
    e.code = kUnsupportedProtocolVersion;
    e.message = "Unsupported protocol version";
    boost::json::object data;
    // The unsupported-version error still has status 400, and its data lists the one supported
    // version as an array alongside the requested one.
    data["supported"] = boost::json::array{boost::json::string(kSupportedProtocolVersion)};
    data["requested"] = *version;
    e.data = std::move(data);
    e.status = 400;
    return qv::unexpected(std::move(e));
  }

  auto method_header = header_text(headers, "mcp-method");
  if (!method_header) return header_error("missing required Mcp-Method header");
  auto decoded_method = decode_header_value(*method_header);
  if (!decoded_method) return header_error(decoded_method.error().message);
  const std::string& m = *decoded_method;
  // The comparison is exact and is made after decoding, so a base64-wrapped method matches its
  // plain form.
  if (m != method) {
    return header_error(fmt::format("Mcp-Method header value {} does not match body method {}",
                                    text::quoted(m), text::quoted(method)));
  }

  std::optional<std::string> name;
  // An Mcp-Name that is present is decoded even when the method needs none, so a bad encoding
  // fails the call either way.
  if (auto raw = header_text(headers, "mcp-name")) {
    auto decoded = decode_header_value(*raw);
    if (!decoded) return header_error(decoded.error().message);
    name = *std::move(decoded);
  }
  // Without an expected name, the decoded header goes unused beyond that check.
  if (!expected) return {};
  if (!name) {
    return header_error(
        fmt::format("missing required Mcp-Name header for method {}", text::quoted(method)));
  }
  if (*name != *expected) {
    return header_error(fmt::format("Mcp-Name header value {} does not match body value {}",
                                    text::quoted(*name), text::quoted(*expected)));
  }
  return {};
}

}  // namespace qv::pep
