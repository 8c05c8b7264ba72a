#include "pep/limits/body_shape.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qv::pep {

namespace {

// Sixteen bytes compared at once (GCC's vector extension, which needs no particular CPU): each
// lane counts up to 255 matches before the lanes are added up.
using Bytes16 = signed char __attribute__((vector_size(16)));
using Counts16 = unsigned char __attribute__((vector_size(16)));
constexpr size_t kLane = 16;
constexpr int kLaneRounds = 255;

size_t sum_lanes(Counts16 c) {
  size_t n = 0;
  for (size_t k = 0; k < kLane; ++k) n += c[k];
  return n;
}

}  // namespace

void BodyShape::add(std::string_view s) {
  bytes_ += s.size();
  size_t i = 0;
  while (i + kLane <= s.size()) {
    Counts16 containers = {}, elements = {}, members = {};
    for (int r = 0; r < kLaneRounds && i + kLane <= s.size(); ++r, i += kLane) {
      Bytes16 w;
      std::memcpy(&w, s.data() + i, kLane);
      // A lane that matches is all ones (-1): subtracting it counts one.
      containers -= reinterpret_cast<Counts16>((w == '[') | (w == '{'));
      elements -= reinterpret_cast<Counts16>(w == ',');
      members -= reinterpret_cast<Counts16>(w == ':');
    }
    containers_ += sum_lanes(containers);
    elements_ += sum_lanes(elements);
    members_ += sum_lanes(members);
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    containers_ += c == '[' || c == '{';
    elements_ += c == ',';
    members_ += c == ':';
  }
}

uint32_t BodyShape::weight() const {
  if (bytes_ == 0) return 1;
  return static_cast<uint32_t>(
      std::min<size_t>(projected() / bytes_, std::numeric_limits<uint32_t>::max()));
}

}  // namespace qv::pep
