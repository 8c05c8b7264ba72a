#pragma once
// What a JSON body will build once parsed, told from its bytes as they arrive, before any of it
// is built: under pressure a body is weighed by what it would cost, not by its size. A tree
// takes a block for each container and a value for each element, so chains of arrays 100 deep
// build some 24 times their size, an array of one-digit integers about 12 times, and one long
// string about its size (body_shape_test holds the weights to the trees' real sizes). The count is of the bytes that make containers (`[`, `{`), elements
// (`,`) and members (`:`), wherever they are: the same bytes inside a string count too, which
// only makes such a body look costlier than it is.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::pep {

// What each counted byte is taken to build, beside the body's own bytes: a container's block,
// an element's value, a member's key.
inline constexpr size_t kContainerBuilds = 48;
inline constexpr size_t kElementBuilds = 16;
inline constexpr size_t kMemberBuilds = 32;
// A body is costly when it would build more than this many times its size: an array of numbers
// or of small containers is, a call of a few long strings (some 3.5 times its body, with the
// engine's copy) is not.
inline constexpr uint32_t kCostlyWeight = 4;

class BodyShape {
 public:
  // Counts `bytes`, the next of the body.
  void add(std::string_view bytes);
  size_t bytes() const { return bytes_; }
  // What its tree would take, roughly: never less than its bytes.
  size_t projected() const {
    return bytes_ + containers_ * kContainerBuilds + elements_ * kElementBuilds +
           members_ * kMemberBuilds;
  }
  // Bytes built per byte sent (1 for a body with nothing counted yet).
  uint32_t weight() const;
  bool costly() const { return weight() > kCostlyWeight; }

 private:
  size_t bytes_ = 0, containers_ = 0, elements_ = 0, members_ = 0;
};

inline BodyShape shape_of(std::string_view body) {
  BodyShape s;
  s.add(body);
  return s;
}

}  // namespace qv::pep
