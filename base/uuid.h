#pragma once
// Random (version 4) UUIDs from the operating system's CSPRNG.
#include <array>
#include <cstdint>
#include <string>

namespace qv {

using UuidBytes = std::array<uint8_t, 16>;

UuidBytes uuid_v4_bytes();
// 36 characters, lower-case hexadecimal, hyphenated 8-4-4-4-12.
std::string uuid_text(const UuidBytes& u);
void append_uuid_text(std::string& out, const UuidBytes& u);
inline std::string uuid_v4() { return uuid_text(uuid_v4_bytes()); }

}  // namespace qv
