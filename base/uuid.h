#pragma once
// Random (version 4) UUIDs from the operating system's CSPRNG.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using UuidBytes = std::array<uint8_t, 16>;

UuidBytes uuid_v4_bytes();
// 36 characters, lower-case hexadecimal, hyphenated 8-4-4-4-12.
std::string uuid_text(const UuidBytes& u);
void append_uuid_text(std::string& out, const UuidBytes& u);
// The same 36 characters written at `w`; returns the position after them.
char* put_uuid_text(char* w, const UuidBytes& u);
inline std::string uuid_v4() { return uuid_text(uuid_v4_bytes()); }

// Reads a UUID in one of its standard texts: 32 hexadecimal digits, the hyphenated 8-4-4-4-12
// form, that form in braces, or that form after "urn:uuid:"; digits in either case. No
// trimming.
std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace qv
