#pragma once
// The hash of every store map: SipHash-1-3 under a key drawn at random for each map, so that
// keys chosen from outside cannot be crafted to collide, and iteration order differs between maps
// and runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::engine::storage {

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

class KeyedHash {
 public:
  using is_transparent = void;  // lookups by string_view without building a string

  KeyedHash() = default;
  KeyedHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}
  // A hasher with fresh random keys from the operating system.
  static KeyedHash random();

  std::size_t operator()(std::string_view s) const {
    return static_cast<std::size_t>(siphash13(k0_, k1_, s));
  }
  std::size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

}  // namespace qv::engine::storage
