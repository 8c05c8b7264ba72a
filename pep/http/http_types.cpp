/*
 * ASCII case helpers and the storage and lookup behind HeaderMap: add copies a name and then
 * lowers it in place, while add_lowered stores its entry as given. first and count scan every
 * entry in arrival order and compare names ignoring ASCII case.
 */
#include "pep/http/http_types.h"

#include <tuple>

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
  // Equal bytes need no folding; the size check before it already rejects any pair that differs in
  // length.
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
  // The first add reserves eight slots, so a small map grows only once.
  if (entries_.empty()) entries_.reserve(8);
  auto& e = entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                  std::forward_as_tuple(value));
  // Only A-Z are lowered; other bytes, including those at or above 0x80, stay as they are. For
  // example, "X-Trace" becomes "x-trace".
  for (char& c : e.first) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Nothing is lowered here, but first and count still find the entry because they compare ignoring
// case.
void HeaderMap::add_lowered(Entry entry) {
  if (entries_.empty()) entries_.reserve(8);
  entries_.push_back(std::move(entry));
}

// The returned pointer points into entries_, so it is valid only until entries_ next reallocates.
const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& e : entries_) {
    if (ascii_iequals(e.first, name)) return &e.second;
  }
  return nullptr;
}

size_t HeaderMap::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& e : entries_) {
    if (ascii_iequals(e.first, name)) ++n;
  }
  return n;
}

}  // namespace qv::pep
