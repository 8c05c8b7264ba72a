/*
 * Tests for the text helpers: strict UTF-8 decoding through the string-view, pointer-pair and
 * whole-text entry points, encoding of every scalar value, the White_Space property checked
 * against ICU, trimming and blank checks, quoting with escapes, 128-bit decimal text and OS error
 * texts. Most tests run a table of named cases through one loop, and SCOPED_TRACE names the case
 * that fails.
 */
#include "base/text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <limits>
#include <string>
#include <string_view>

namespace qv::text {
namespace {

// One decoding case: the bytes, the length the decoder must report at offset 0 and, only when that
// length is nonzero, the code point it must give.
struct Utf8Case {
  const char* what;
  std::string_view bytes;
  std::size_t len;  // length decoded at offset 0, 0 when ill-formed
  uint32_t cp;      // code point when len != 0
};

TEST(TextUtf8, DecodesWellFormedAndRejectsIllFormedSequences) {
  using namespace std::string_view_literals;
  // Well-formed cases sit at each boundary of the 1- to 4-byte ranges and around the surrogate
  // gap. Ill-formed cases cover each way the decoder refuses: stray continuations, overlong forms,
  // surrogates, values past U+10FFFF, leads from F5 up, sequences cut short and sequences broken
  // by a byte that is not a continuation.
  const Utf8Case cases[] = {
      {"ASCII", "A"sv, 1, 0x41},
      {"NUL", "\0"sv, 1, 0},
      {"DEL", "\x7F"sv, 1, 0x7F},
      {"smallest 2-byte", "\xC2\x80"sv, 2, 0x80},
      {"largest 2-byte", "\xDF\xBF"sv, 2, 0x7FF},
      {"smallest 3-byte", "\xE0\xA0\x80"sv, 3, 0x800},
      {"last before surrogates", "\xED\x9F\xBF"sv, 3, 0xD7FF},
      {"first after surrogates", "\xEE\x80\x80"sv, 3, 0xE000},
      {"largest 3-byte", "\xEF\xBF\xBF"sv, 3, 0xFFFF},
      {"smallest 4-byte", "\xF0\x90\x80\x80"sv, 4, 0x10000},
      {"largest scalar", "\xF4\x8F\xBF\xBF"sv, 4, 0x10FFFF},
      {"trailing bytes ignored", "\xC3\xA9xyz"sv, 2, 0xE9},
      {"lone continuation", "\x80"sv, 0, 0},
      {"last continuation", "\xBF"sv, 0, 0},
      {"overlong 2-byte C0", "\xC0\x80"sv, 0, 0},
      {"overlong 2-byte C1", "\xC1\xBF"sv, 0, 0},
      {"overlong 3-byte", "\xE0\x9F\xBF"sv, 0, 0},
      {"overlong 3-byte NUL", "\xE0\x80\x80"sv, 0, 0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF"sv, 0, 0},
      {"first surrogate", "\xED\xA0\x80"sv, 0, 0},
      {"last surrogate", "\xED\xBF\xBF"sv, 0, 0},
      {"just above U+10FFFF", "\xF4\x90\x80\x80"sv, 0, 0},
      {"lead F5", "\xF5\x80\x80\x80"sv, 0, 0},
      {"lead F8", "\xF8\x88\x80\x80\x80"sv, 0, 0},
      {"lead FF", "\xFF"sv, 0, 0},
      {"2-byte cut short", "\xC3"sv, 0, 0},
      {"3-byte cut after 1", "\xE2"sv, 0, 0},
      {"3-byte cut after 2", "\xE2\x82"sv, 0, 0},
      {"4-byte cut after 3", "\xF0\x9F\x98"sv, 0, 0},
      {"2-byte, ASCII second", "\xC3("sv, 0, 0},
      {"3-byte, ASCII third", "\xE2\x82("sv, 0, 0},
      {"4-byte, ASCII fourth", "\xF0\x9F\x98("sv, 0, 0},
      {"4-byte, lead as third", "\xF0\x9F\xC3\xA9"sv, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded with a value no case expects, so a result left over from an earlier case cannot pass.
    uint32_t cp = 0xDEAD;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(utf8_length(p, p + c.bytes.size()), c.len);
    // The whole text is valid only when the first sequence is and the rest is ASCII.
    EXPECT_EQ(valid_utf8(c.bytes), c.len != 0);
  }
}

TEST(TextUtf8, DecodesAtAnOffsetWithoutReadingPastTheEnd) {
  // The view ends inside a 3-byte sequence whose last byte follows in memory.
  const std::string backing = "a\xE2\x82\xAC";
  // The view stops after two bytes of the three-byte sequence, so the decoder must judge by the
  // view's end and not by the byte that follows in memory.
  const std::string_view cut(backing.data(), 3);
  uint32_t cp = 0;
  EXPECT_EQ(decode_utf8(cut, 0, cp), 1u);
  // At offset 1 only two of the three bytes are inside the view, so the result is 0. The same
  // offset in the whole backing string decodes all three bytes.
  EXPECT_EQ(decode_utf8(cut, 1, cp), 0u);
  EXPECT_EQ(decode_utf8(std::string_view(backing), 1, cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_FALSE(valid_utf8(cut));
  EXPECT_TRUE(valid_utf8(backing));
  // Empty text has no sequence that can fail, so it counts as valid.
  EXPECT_TRUE(valid_utf8(""));
}

TEST(TextUtf8, EncodingRoundTripsEveryScalarValue) {
  std::string out;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Jumps over the surrogates U+D800..U+DFFF, which have no UTF-8 form, so each value encoded is
    // a scalar value.
    if (cp == 0xD800) cp = 0xE000;
    out.clear();
    append_utf8(out, cp);
    uint32_t back = 0;
    ASSERT_EQ(decode_utf8(out, 0, back), out.size()) << std::hex << cp;
    ASSERT_EQ(back, cp);
    // The encoded length follows the ranges: U+007F takes 1 byte, U+0080 takes 2, U+FFFF takes 3
    // and U+10000 takes 4.
    ASSERT_EQ(out.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
}

TEST(TextWhiteSpace, MatchesTheUnicodePropertyForEveryCodePoint) {
  int members = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // ICU's White_Space property is the reference for each code point.
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_white_space(cp), expected) << std::hex << "U+" << cp;
    members += expected ? 1 : 0;
  }
  EXPECT_EQ(members, 25);
  // Values past U+10FFFF, including the largest 32-bit value, are not White_Space.
  EXPECT_FALSE(is_white_space(0x110000));
  EXPECT_FALSE(is_white_space(0xFFFFFFFF));
}

TEST(TextWhiteSpace, BlankAndTrim) {
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    std::string_view in;
    std::string_view trimmed;
  };
  // Trimming removes only well-formed White_Space at either end. Ill-formed bytes, cut or overlong
  // forms, the zero width space and the BOM stay as text, and an NBSP that follows a lone lead
  // byte is still trimmed.
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"ASCII white space", " \t\n\v\f\r"sv, ""sv},
      {"all multi-byte kinds",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"sv,
       ""sv},
      {"text kept", "abc"sv, "abc"sv},
      {"inner white space kept", " a \xE3\x80\x80 b\t"sv, "a \xE3\x80\x80 b"sv},
      {"NBSP around", "\xC2\xA0x\xC2\xA0"sv, "x"sv},
      {"ideographic space around", "\xE3\x80\x80x\xE3\x80\x80"sv, "x"sv},
      {"zero width space is text", "\xE2\x80\x8B"sv, "\xE2\x80\x8B"sv},
      {"BOM is text", "\xEF\xBB\xBF "sv, "\xEF\xBB\xBF"sv},
      {"NUL is text", " \0 "sv, "\0"sv},
      {"stray continuation is text", " \xA0 "sv, "\xA0"sv},
      {"overlong space is text", "\xC0\xA0"sv, "\xC0\xA0"sv},
      {"overlong NBSP is text", "\xE0\x82\xA0"sv, "\xE0\x82\xA0"sv},
      {"cut NBSP is text", "x\xC2"sv, "x\xC2"sv},
      {"cut ideographic space is text", "\xE3\x80 "sv, "\xE3\x80"sv},
      {"continuation after lead kept", "\xE3\xC2\xA0"sv, "\xE3"sv},
      {"supplementary character kept", " \xF0\x9F\x98\x80 "sv, "\xF0\x9F\x98\x80"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim_white_space(c.in), c.trimmed);
    // A text is blank exactly when trimming leaves nothing.
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty());
  }
}

TEST(TextQuoted, EscapesWhatIsNotPrintableAndEveryByteThatIsNotUtf8) {
  struct Case {
    const char* what;
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII and a space", "a b", R"("a b")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\0\t\n\r"sv, R"("\0\t\n\r")"},
      {"other controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"C1 controls, up to U+009F", "\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
      {"no-break space and letters stay", "\xc2\xa0" "caf\xc3\xa9", "\"\xc2\xa0" "caf\xc3\xa9\""},
      {"four-byte character stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"format characters", "\xc2\xad\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf",
       R"("\u{ad}\u{200b}\u{2028}\u{feff}")"},
      {"private use", "\xee\x80\x80\xf3\xb0\x80\x80", R"("\u{e000}\u{f0000}")"},
      {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xf0\x9f\xbf\xbf", R"("\u{fdd0}\u{fffe}\u{1ffff}")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\u{e0001}")"},
      {"a lone byte, then text", "\xff" "a", R"("\x{ff}a")"},
      {"a cut sequence, byte by byte", "\xe2\x82", R"("\x{e2}\x{82}")"},
      {"an encoded surrogate", "\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quoted(c.in), c.out);
  }
}

TEST(TextDecimal, WritesTheExtremes) {
  constexpr auto kU128Max = std::numeric_limits<unsigned __int128>::max();
  constexpr auto kI128Max = std::numeric_limits<__int128>::max();
  constexpr auto kI128Min = std::numeric_limits<__int128>::min();
  struct Case {
    __int128 v;
    const char* text;
  };
  // Cases around zero and the sign, one value just below the 64-bit range, and both 128-bit
  // extremes. The smallest value is the one whose negation does not fit in a signed 128-bit
  // integer.
  const Case signed_cases[] = {
      {0, "0"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {static_cast<__int128>(std::numeric_limits<int64_t>::min()) - 1, "-9223372036854775809"},
      {kI128Max, "170141183460469231731687303715884105727"},
      {kI128Min, "-170141183460469231731687303715884105728"},
  };
  for (const auto& c : signed_cases) {
    EXPECT_EQ(decimal_text(c.v), c.text);
    // The "x=" prefix checks that append_decimal keeps what is already in the string.
    std::string out = "x=";
    append_decimal(out, c.v);
    EXPECT_EQ(out, std::string("x=") + c.text);
  }
  EXPECT_EQ(decimal_text(static_cast<unsigned __int128>(0)), "0");
  // 2^64 checks that the digits come from all 128 bits and not from a 64-bit half.
  EXPECT_EQ(decimal_text(static_cast<unsigned __int128>(UINT64_MAX) + 1), "18446744073709551616");
  EXPECT_EQ(decimal_text(kU128Max), "340282366920938463463374607431768211455");
}

TEST(TextOsError, NamesTheErrorAndItsNumber) {
  // Expects the C library's texts with the number repeated after them. An unknown number still
  // gets the library's fallback text.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(-5), "Unknown error -5 (os error -5)");
}

}  // namespace
}  // namespace qv::text
