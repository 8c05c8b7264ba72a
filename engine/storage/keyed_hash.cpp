/*
 * Implements SipHash-1-3 over byte strings, and the random keying used by KeyedHash. Input is
 * consumed as whole 8-byte little-endian words, each mixed in with one compression round. The
 * remaining 0 to 7 bytes are packed with the length, and three finalisation rounds follow.
 * KeyedHash::random fills a 16-byte key from getrandom and splits it into the two 64-bit halves.
 */
#include "engine/storage/keyed_hash.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/uuid.h"

namespace qv::engine::storage {

namespace {

// b is only ever 13, 16, 17, 21 or 32 here, never 0 or 64, so neither shift reaches the word
// width.
inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Reads eight bytes as little-endian whatever the host order: bytes 01 00 00 00 00 00 00 00 give
// 1.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  // len rounded down to a multiple of 8. With len 13, whole is 8: one block, then 5 tail bytes.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The shift keeps only the length's low byte in the top byte, and tail bytes fill from bit 0
  // upward. For 13 bytes, b is 13 << 56 with bytes 8 to 12 in bits 0 to 39.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (std::size_t i = whole; i < len; ++i) b |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  // Marks the start of finalisation; the three rounds that follow are the "3" of 1-3.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

KeyedHash KeyedHash::random() {
  std::array<unsigned char, 16> key{};
  std::size_t got = 0;
  while (got < key.size()) {
    // getrandom may return fewer bytes than asked, so the loop keeps requesting only the missing
    // tail until all 16 are filled.
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom: fall back to the id generator's own source.
      const UuidBytes u = uuid_v4_bytes();
      std::memcpy(key.data(), u.data(), key.size());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // k0 comes from bytes 0 to 7 and k1 from bytes 8 to 15, both read little-endian.
  return KeyedHash(load_le64(key.data()), load_le64(key.data() + 8));
}

}  // namespace qv::engine::storage
