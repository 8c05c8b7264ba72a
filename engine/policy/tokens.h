#pragma once
// White-space tokens of a policy text: maximal runs of characters that are not Unicode
// White_Space, taken verbatim. Bytes that are not well-formed UTF-8 count as token text.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace qv::engine::policy {

// The next token at or after `pos`, advancing `pos` past it; nothing when none is left.
inline std::optional<std::string_view> next_token(std::string_view text, std::size_t& pos) {
  const std::size_t n = text.size();
  // Length of the White_Space character at i, or 0 when the character there is not one.
  auto space_at = [&](std::size_t i) -> std::size_t {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return text::is_white_space(b) ? 1 : 0;
    uint32_t cp = 0;
    const std::size_t len = text::decode_utf8(text, i, cp);
    return len != 0 && text::is_white_space(cp) ? len : 0;
  };
  std::size_t i = pos;
  while (i < n) {
    const std::size_t len = space_at(i);
    if (len == 0) break;
    i += len;
  }
  if (i >= n) {
    pos = n;
    return std::nullopt;
  }
  const std::size_t start = i;
  while (i < n && space_at(i) == 0) ++i;
  pos = i;
  return text.substr(start, i - start);
}

}  // namespace qv::engine::policy
