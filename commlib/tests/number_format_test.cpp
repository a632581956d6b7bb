// qTAV number formats: text to number, number to text and integer, addition.
#include <gtest/gtest.h>

#include <string>

#include "commlib/number_format.h"

namespace commlib {
namespace {

// Tests the number-format routines, mostly by table: text_to_number parses text into a
// BalanceNumber, and number_to_text renders one back under width, alignment, decimal, blanking and
// sign options. Single cases cover number_to_integer, number_add and the double conversions.
// number_of is the shared helper that lets tests build inputs from readable strings: it parses the
// text and records a failure unless parsing returns 1. Each table row pairs an input with the
// expected return code and output, and every failure message carries the input so the failing row
// can be found.
BalanceNumber number_of(const std::string& text) {
  BalanceNumber n{};
  // The streamed text names the input in the failure message, and n is still returned, so a bad
  // parse also fails the caller's later comparison.
  EXPECT_EQ(text_to_number(n, text), 1) << text;
  return n;
}

// One parse row: the input text, the expected return code (1 when parsed, -1 when rejected in the
// rows shown) and the exact bytes the result must hold.
struct TextToNumberCase {
  std::string text;
  int result;
  BalanceNumber bytes;
};

TEST(NumberFormat, TextToNumberTable) {
  // Leading blanks are skipped even between the sign and the digits. A semicolon, carriage return
  // or trailing word ends the number instead of failing it, so "12;5" and "12\r" give the same
  // bytes. Empty text parses as zero. A letter right after the digits, a second point or a
  // too-long digit string fails, and the output is set to kNoNumber.
  const TextToNumberCase cases[] = {
      {"12.5", 1, {0x41, 0x48, 0x00, 0x00, 0x00}},
      {"-2", 1, {0xC0, 0x00, 0x00, 0x00, 0x00}},
      {"1", 1, {0x3F, 0x80, 0x00, 0x00, 0x00}},
      {"  -  3", 1, {0xC0, 0x40, 0x00, 0x00, 0x00}},
      {"+1.5 rest", 1, {0x3F, 0xC0, 0x00, 0x00, 0x00}},
      {"12;5", 1, {0x41, 0x40, 0x00, 0x00, 0x00}},
      {"12\r", 1, {0x41, 0x40, 0x00, 0x00, 0x00}},
      {"\xB2"
       "5",
       1,
       {0x40, 0x20, 0x00, 0x00, 0x00}},  // display form: 2 with bit 7, then 5 = 2.5
      {"0.1", 1, {0x3D, 0xCC, 0xCC, 0xCC, 0xC8}},  // fraction cut, 8 more bits than a float
      {"0", 1, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"-0", 1, {0x80, 0x00, 0x00, 0x00, 0x00}},
      {"", 1, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"1.2.3", -1, kNoNumber},
      {"12a", -1, kNoNumber},
      {"\xB2.5", -1, kNoNumber},  // a second decimal point
      {"99999999999999999999", -1, kNoNumber},  // accumulator overflow
  };
  for (const auto& c : cases) {
    // A fresh n for each row keeps one row's result from carrying into the next.
    BalanceNumber n{};
    EXPECT_EQ(text_to_number(n, c.text), c.result) << c.text;
    EXPECT_EQ(n, c.bytes) << c.text;
  }
}

// One rendering row: the input for number_of, then the number_to_text arguments in call order,
// then the expected return code and text.
struct TextCase {
  std::string number;
  int width;
  bool point;
  bool left;
  int decimals;
  int blanking;
  int sign_mode;
  int result;
  std::string text;
};

TEST(NumberFormat, NumberToTextTable) {
  // The text is one character shorter than width, sign first, so width 10 gives 9 characters. With
  // two decimals or with one, 123.456 does not fit the 5 characters that width 6 leaves, so it is
  // shown with none. When no decimal is left to drop, the result is "--" and 0. Sign modes ' ' and
  // 'x' put a blank where the sign would go.
  const TextCase cases[] = {
      {"12.375", 10, true, false, 2, 0, 0, 1, "+   12.38"},   // half rounds up
      {"12.375", 10, true, false, 2, 4, 0, 1, "+   12.4 "},   // one blanked digit, step 2
      {"12.375", 10, true, false, 2, 5, 0, 1, "+   12.5 "},   // one blanked digit, step 5
      {"12.24", 10, true, false, 2, 5, 0, 1, "+   12.0 "},
      {"12.375", 10, true, true, 2, 0, 0, 1, "+12.38"},      // left-aligned after the sign
      {"-2", 10, true, false, 0, 0, 0, 1, "-       2"},
      {"-0", 10, true, false, 2, 0, 0, 1, "+    0.00"},     // minus zero shows '+'
      {"-2", 10, true, true, 1, 0, ' ', 1, " 2.0"},
      {"-2", 10, true, true, 1, 0, 'x', 1, " 2.0"},          // other modes write no sign
      {"0.004", 10, true, true, 2, 0, 0, 1, "+0.00"},
      {"12.375", 10, false, false, 2, 0, 0, 1, "+    1\xB2" "38"},  // point as bit 7
      {"123.456", 6, true, false, 2, 0, 0, 1, "+ 123"},     // decimals dropped to fit
      {"1234567", 6, true, false, 2, 0, 0, 0, "--"},        // no decimal left to drop
      {"10000000000", 10, true, false, 0, 0, 0, 0, "--"},
  };
  for (const auto& c : cases) {
    // Room for every width used in the table, which is at most 10.
    char text[32];
    int r = number_to_text(text, c.width, number_of(c.number), c.point, c.left, c.decimals, c.blanking,
                           c.sign_mode);
    EXPECT_EQ(r, c.result) << c.number << " d=" << c.decimals << " b=" << c.blanking;
    EXPECT_EQ(std::string(text), c.text) << c.number << " d=" << c.decimals << " b=" << c.blanking;
  }
}

TEST(NumberFormat, InvalidNumbersShowTwoBlanks) {
  char text[10];
  // sizeof text passes the whole buffer as the width.
  EXPECT_EQ(number_to_text(text, sizeof text, kNoNumber, true, false, 2, 0, 0), 0);
  EXPECT_EQ(std::string(text), "  ");
  const BalanceNumber overflow{0x7F, 0x80, 0, 0, 0};  // exponent 255
  EXPECT_EQ(number_to_text(text, sizeof text, overflow, true, false, 2, 0, 0), 0);
  EXPECT_EQ(std::string(text), "  ");
}

TEST(NumberFormat, NumberToInteger) {
  // v starts at 7, so each success must overwrite it. The decimals scale the magnitude: 12.375
  // with 3 gives 12375, and -12.375 with 2 rounds to 1238.
  std::uint64_t v = 7;
  EXPECT_EQ(number_to_integer(v, number_of("12.375"), 3, 0), 1);
  EXPECT_EQ(v, 12375u);
  EXPECT_EQ(number_to_integer(v, number_of("-12.375"), 2, 0), 1);
  EXPECT_EQ(v, 1238u);  // magnitude; the sign stays in the number
  EXPECT_EQ(number_to_integer(v, number_of("0"), 5, 0), 1);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(number_to_integer(v, number_of("1234.5"), 0, 8), 1);  // two blanked digits, step 5
  EXPECT_EQ(v, 1000u);
  // The failures return different codes: -2 for kNoNumber and -1 for a value too large to convert.
  EXPECT_EQ(number_to_integer(v, kNoNumber, 2, 0), -2);
  const BalanceNumber huge{0x7F, 0x7F, 0xFF, 0xFF, 0xFF};  // exponent 254
  EXPECT_EQ(number_to_integer(v, huge, 9, 0), -1);
}

TEST(NumberFormat, Addition) {
  BalanceNumber sum{};
  EXPECT_EQ(number_add(sum, number_of("1"), number_of("2")), 1);
  EXPECT_EQ(sum, number_of("3"));
  EXPECT_EQ(number_add(sum, number_of("12.5"), number_of("-12.5")), 1);
  EXPECT_EQ(number_to_double(sum), 0.0);
  EXPECT_EQ(number_add(sum, kNoNumber, number_of("2")), 0);
  // The pattern for +1e300 is the same one the invalid-number test renders as two blanks.
  EXPECT_EQ(number_from_double(1e300), (BalanceNumber{0x7F, 0x80, 0, 0, 0}));
  EXPECT_EQ(number_from_double(-1e300), (BalanceNumber{0xFF, 0x80, 0, 0, 0}));
}

TEST(NumberFormat, BytesReverseAndNone) {
  std::uint8_t bytes[] = {1, 2, 3};
  // Reverses in place over the given count.
  bytes_reverse(bytes, 3);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_TRUE(number_is_none(kNoNumber));
  EXPECT_FALSE(number_is_none(number_of("1")));
}

}  // namespace
}  // namespace commlib
