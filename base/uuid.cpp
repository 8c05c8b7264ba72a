#include "base/uuid.h"

#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

// Random bytes for ids come from a per-thread block filled by one getrandom call, instead of
// one system call per id. The bytes are still the kernel CSPRNG's; each is handed out once and
// wiped as it is taken.
//
// Fork: a child starts with a copy of its parent's block and would hand out the same ids as
// the parent. pthread_atfork bumps a generation in the child, and a block filled under an
// older generation is thrown away before use. (A raw clone() that bypasses libc's fork hooks
// is not covered; the system never makes one.)
constexpr std::size_t kBlockBytes = 256;

std::atomic<uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Whether the child-side hook is in place; without it nothing may be kept between ids.
bool fork_hook_registered() {
  static const bool registered = [] {
    return pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
  }();
  return registered;
}

void fill_from_os(uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails on very old kernels; the OpenSSL generator is the fallback.
      if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("no source of random bytes");
      }
      return;
    }
    got += static_cast<std::size_t>(n);
  }
}

struct RandomBlock {
  std::array<uint8_t, kBlockBytes> bytes{};
  std::size_t taken = kBlockBytes;  // empty until the first fill
  uint64_t generation = 0;

  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  void take(uint8_t* out, std::size_t size) {
    if (!fork_hook_registered()) {
      fill_from_os(out, size);
      return;
    }
    const uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (generation != current || kBlockBytes - taken < size) {
      fill_from_os(bytes.data(), bytes.size());
      taken = 0;
      generation = current;
    }
    std::memcpy(out, bytes.data() + taken, size);
    OPENSSL_cleanse(bytes.data() + taken, size);
    taken += size;
  }
};

thread_local RandomBlock random_block;

}  // namespace

UuidBytes uuid_v4_bytes() {
  UuidBytes u;
  random_block.take(u.data(), u.size());
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

char* put_uuid_text(char* w, const UuidBytes& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *w++ = '-';
    *w++ = kHex[u[i] >> 4];
    *w++ = kHex[u[i] & 0xf];
  }
  return w;
}

void append_uuid_text(std::string& out, const UuidBytes& u) {
  char text[36];
  put_uuid_text(text, u);
  out.append(text, sizeof text);
}

std::string uuid_text(const UuidBytes& u) {
  std::string out;
  out.reserve(36);
  append_uuid_text(out, u);
  return out;
}

namespace {

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    text.remove_prefix(kUrn.size());
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = qv::text::hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace qv
