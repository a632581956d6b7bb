#pragma once
// qTAV number formats: the balance's 5-byte binary numbers and their decimal
// texts in the command language.
//
// A balance number is 5 bytes, most significant first: sign (byte 0 bit 7),
// an 8-bit exponent with bias 127 (byte 0 bits 6-0, byte 1 bit 7) and a
// 31-bit fraction with an implied leading 1 (byte 1 bits 6-0, bytes 2-4).
// Exponent 0 with fraction 0 is zero; exponent 255 is not a value; five bytes
// 0xFF mean "no value". Every conversion except number_add works on exact
// integers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace commlib {

using BalanceNumber = std::array<std::uint8_t, 5>;

// Five bytes 0xFF: no value.
inline constexpr BalanceNumber kNoNumber{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Converts a decimal text (blanks, sign, blanks, digits with at most one
// point; a digit with bit 7 set is followed by a point) that ends at ';', CR,
// blank, NUL or the end of `text`. Returns 1, or -1 for a text that does not
// convert (`out` is then kNoNumber).
int text_to_number(BalanceNumber& out, std::string_view text);

// Writes the number as text into `buffer` of `width` bytes (the NUL
// included): position 0 holds the sign (by `sign_mode`: 0 '-' or '+'; ' ',
// '+', '-' that character; anything else nothing), then the value right-
// aligned, or from position 1 with `left_align`. `decimals` 0..9 digits after
// the point; `blanking` b blanks b/3 trailing digits and rounds to steps of
// 1, 2, 5 by b%3. With `point` the decimal point is '.', without it bit 7 of
// the units digit. Returns 1, or 0 when the number cannot be shown: the text
// is then "--" (too wide) or "  " (invalid number).
int number_to_text(char* buffer, int width, const BalanceNumber& number, bool point,
                   bool left_align, int decimals, int blanking, int sign_mode);

// The magnitude of the number as an integer with `decimals` implied decimals,
// rounded by the blanking argument as number_to_text does. Returns 1, -1 on
// overflow, -2 for an invalid number (exponent 255).
int number_to_integer(std::uint64_t& out, const BalanceNumber& number, int decimals, int blanking);

// The sum of two numbers (through double precision). Returns 1, or 0 when
// either number is invalid (bytes 0 and 1 both 0xFF).
int number_add(BalanceNumber& sum, const BalanceNumber& a, const BalanceNumber& b);

// The number nearest below `value` in magnitude (fraction cut, not rounded);
// overflow gives the sign with exponent 255 and fraction 0.
BalanceNumber number_from_double(double value);
// The value of a number; NaN for an invalid one.
double number_to_double(const BalanceNumber& number);

bool number_is_none(const BalanceNumber& number);
bool number_is_negative(const BalanceNumber& number);

// Reverses the order of `count` bytes in place.
void bytes_reverse(std::uint8_t* bytes, std::size_t count);

}  // namespace commlib
