#include "engine/text_util.h"

#include <cstdint>

#include "base/text.h"

namespace qv::engine {

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // A continuation byte at the cut means the character started earlier: back off to its start.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string quoted_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += text::quoted(list[i]);
  }
  out.push_back(']');
  return out;
}

std::string format_utc_spaced(UtcTime t) {
  std::string out = rfc3339(t, UtcSuffix::Z);
  const std::size_t tpos = out.find('T');
  if (tpos != std::string::npos) out[tpos] = ' ';
  if (!out.empty() && out.back() == 'Z') {
    out.pop_back();
    out += " UTC";
  }
  return out;
}

}  // namespace qv::engine
