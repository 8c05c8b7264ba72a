/*
 * ASCII case helpers and a HeaderMap whose add stores a lowered copy of the name and the value
 * byte for byte. first scans the entries in arrival order, comparing names ignoring ASCII case.
 */
#include "pep/http_types.h"

namespace qv::pep {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Identical bytes skip the per-character folding.
  if (a == b) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // ascii_lower changes only A-Z, so "Accept-ÄB" keeps its non-ASCII bytes unchanged.
  entries_.emplace_back(ascii_lower(name), std::string(value));
}

const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& e : entries_) {
    if (ascii_iequals(e.first, name)) return &e.second;
  }
  return nullptr;
}

}  // namespace qv::pep
