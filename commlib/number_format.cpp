/*
 * Converts between the five-byte balance numbers, decimal texts, scaled integers and doubles.
 * split and join move between the bytes and the sign, exponent and fraction. text_to_number builds
 * a binary fixed-point value with 32 fraction bits and normalizes it. number_to_integer works
 * through twice_scaled_magnitude in 128-bit integers, so scaling by powers of ten and rounding
 * stay exact. number_to_text fits the decimals to the field with fit_decimals, rounds through
 * number_to_integer, then lets DigitWriter lay out the digits right to left.
 */
#include "commlib/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace commlib {
namespace {

using U128 = unsigned __int128;
constexpr U128 kU128Max = ~U128{0};

struct Parts {
  bool negative;
  int exponent;
  std::uint32_t fraction;
};

// The exponent spans bits 6-0 of byte 0 and bit 7 of byte 1; the fraction is the low 7 bits of
// byte 1 and bytes 2 to 4. join packs the same fields back, masking the exponent to 8 bits and the
// fraction to 31.
Parts split(const BalanceNumber& n) {
  return {(n[0] & 0x80) != 0, ((n[0] & 0x7F) << 1) | (n[1] >> 7),
          (std::uint32_t{n[1] & 0x7Fu} << 24) | (std::uint32_t{n[2]} << 16) |
              (std::uint32_t{n[3]} << 8) | n[4]};
}

BalanceNumber join(bool negative, int exponent, std::uint32_t fraction) {
  return {static_cast<std::uint8_t>((negative ? 0x80 : 0) | ((exponent >> 1) & 0x7F)),
          static_cast<std::uint8_t>(((exponent & 1) << 7) | ((fraction >> 24) & 0x7F)),
          static_cast<std::uint8_t>(fraction >> 16), static_cast<std::uint8_t>(fraction >> 8),
          static_cast<std::uint8_t>(fraction)};
}

// Index of the top set bit, -1 for zero: 1 gives 0, 2^32 gives 32.
int highest_bit(U128 v) {
  int bit = -1;
  while (v) {
    v >>= 1;
    ++bit;
  }
  return bit;
}

// Multiplies by 10^power; false when the result leaves 128 bits.
bool scale_up(U128& v, int power) {
  // Checks before each multiplication, so v is left partly scaled when it returns false.
  for (int i = 0; i < power; ++i) {
    if (v > kU128Max / 10) return false;
    v *= 10;
  }
  return true;
}

void scale_down(U128& v, int power) {
  // Stops early once v reaches zero, since further divisions change nothing.
  for (int i = 0; i < power && v; ++i) v /= 10;
}

// Twice the magnitude of the number times 10^power, exactly (truncated).
int twice_scaled_magnitude(U128& out, const Parts& p, int power) {
  // The significand 1.fraction as an integer with the implied 1 at bit 31, so the value is v *
  // 2^(exponent - 158) and twice it is v * 2^(exponent - 157). For 1.0 (exponent 127, fraction 0)
  // v is 2^31, the shift is -30 and the result is 2.
  U128 v = (U128{1} << 31) | p.fraction;
  if (power >= 0) {
    if (!scale_up(v, power)) return -1;
  } else {
    scale_down(v, -power);
  }
  int shift = p.exponent - 157;
  if (shift > 0) {
    // A left shift that would push set bits out of 128 bits is an overflow; right shifts of 128 or
    // more give zero instead of undefined behaviour.
    if (shift >= 128 || (v >> (128 - shift)) != 0) return -1;
    v <<= shift;
  } else {
    v = -shift >= 128 ? 0 : v >> -shift;
  }
  out = v;
  return 1;
}

}  // namespace

bool number_is_none(const BalanceNumber& number) { return number == kNoNumber; }

bool number_is_negative(const BalanceNumber& number) { return (number[0] & 0x80) != 0; }

void bytes_reverse(std::uint8_t* bytes, std::size_t count) { std::reverse(bytes, bytes + count); }

int text_to_number(BalanceNumber& out, std::string_view text) {
  // Reads past the end of the text as NUL, which ends the number like an explicit NUL.
  auto at = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  std::size_t i = 0;
  while (at(i) == ' ') ++i;
  bool negative = false;
  if (at(i) == '-') {
    negative = true;
    ++i;
  } else if (at(i) == '+') {
    ++i;
  }
  while (at(i) == ' ') ++i;

  std::uint64_t accumulator = 0;
  int decimals = 0;
  bool point = false;
  for (;; ++i) {
    unsigned char c = at(i);
    if (c == ';' || c == '\r' || c == ' ' || c == 0) break;
    if (c == '.') {
      if (point) return out = kNoNumber, -1;
      point = true;
      continue;
    }
    // Bit 7 is masked off so that a digit carrying the point marker still reads as its digit; the
    // point is set after that digit, so it counts as an integer digit.
    int digit = (c & 0x7F) - '0';
    if (digit < 0 || digit > 9) return out = kNoNumber, -1;
    // Rejects a digit that would carry the accumulator past 64 bits.
    if (accumulator > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return out = kNoNumber, -1;
    accumulator = accumulator * 10 + digit;
    if (point) ++decimals;
    if (c & 0x80) {
      if (point) return out = kNoNumber, -1;
      point = true;
    }
  }

  // The value as binary fixed point with 32 fraction bits; dividing by ten per decimal truncates.
  // For "1.5": 15 << 32 divided by 10 is 1.5 * 2^32, whose top bit is 32, so the exponent is 127
  // and the masked fraction is 0x40000000.
  U128 value = U128{accumulator} << 32;
  scale_down(value, decimals);
  // Zero, an empty text and "-" give exponent 0 and fraction 0, keeping the sign bit.
  if (value == 0) {
    out = join(negative, 0, 0);
    return 1;
  }
  int top = highest_bit(value);
  // Moves the top bit to bit 31; the mask then drops it as the implied 1.
  U128 fraction = top >= 31 ? value >> (top - 31) : value << (31 - top);
  out = join(negative, 127 + top - 32, static_cast<std::uint32_t>(fraction & 0x7FFFFFFF));
  return 1;
}

int number_to_integer(std::uint64_t& out, const BalanceNumber& number, int decimals, int blanking) {
  // A blanking b zeroes the last b/3 digits and rounds to steps of kSteps[b%3]; zero or negative b
  // has no effect.
  static constexpr int kSteps[3] = {1, 2, 5};
  int blanked = blanking > 0 ? blanking / 3 : 0;
  int step = blanking > 0 ? kSteps[blanking % 3] : 1;
  Parts p = split(number);
  out = 0;
  if (p.exponent == 0 && p.fraction == 0) return 1;
  if (p.exponent == 255) return -2;

  U128 twice;
  if (twice_scaled_magnitude(twice, p, decimals - blanked) < 0) return -1;
  if (twice > kU128Max - static_cast<unsigned>(step)) return -1;
  // (twice + step)/2 rounds to nearest with halves up for step 1; the even mask then picks a
  // multiple of two for step 2, the division a multiple of five for step 5. Example: 12.345 with 2
  // decimals and blanking 4 scales by 10^1 to twice 246, (246 + 2)/2 is 124, which is even, and
  // one blanked digit makes 1240, that is 12.40.
  U128 magnitude = (twice + static_cast<unsigned>(step)) / 2;
  if (step == 2) magnitude &= ~U128{1};
  if (step == 5) magnitude = magnitude / 5 * 10 / 2;
  // The blanked digits come back as zeros.
  if (!scale_up(magnitude, blanked)) return -1;
  if (magnitude > std::numeric_limits<std::uint64_t>::max()) return -1;
  out = static_cast<std::uint64_t>(magnitude);
  return 1;
}

namespace {

int fail_text(char* buffer, int width, char fill) {
  // A width of 3 or more gets two fill characters, a width of 1 or 2 only an empty string; the
  // result is always 0.
  if (width >= 3) {
    buffer[0] = buffer[1] = fill;
    buffer[2] = '\0';
  } else if (width >= 1) {
    buffer[0] = '\0';
  }
  return 0;
}

void write_sign(char* buffer, const BalanceNumber& number, std::uint64_t value, int sign_mode) {
  if (sign_mode == 0) {
    // A value that rounded to zero shows '+', so no "-0" appears. Other sign modes leave the blank
    // from number_to_text's memset.
    buffer[0] = number_is_negative(number) && value != 0 ? '-' : '+';
  } else if (sign_mode == ' ' || sign_mode == '+' || sign_mode == '-') {
    buffer[0] = static_cast<char>(sign_mode);
  }
}

}  // namespace

namespace {

// Reduces the decimals (and blanked digits) until the integer part has at
// least one position; false when even no decimals leave none.
bool fit_decimals(int h, bool point, int& d, int& k) {
  // room counts the integer positions: the field minus the sign, the decimals and the point.
  // Example: h 4 with a point and 3 decimals gives -1; two rounds bring d to 1 and room to 1,
  // leaving sign, one digit, point and one decimal. Dropping the last decimal with a point frees
  // the point's position too.
  int room = h - 1 - (d > 0 ? d : 0) - (point && d > 0 ? 1 : 0);
  while (room < 1) {
    --d;
    ++room;
    if (k > 0) --k;
    if (d == 0 && point) ++room;
    if (d < 0) return false;
  }
  return true;
}

// Writes the digits of number_to_text from the right end of the field
// leftwards, dropping decimals when the integer part reaches the sign.
class DigitWriter {
 public:
  // Blanking applies only when decimals are shown; pos_ starts at the last position before the
  // NUL.
  DigitWriter(char* buffer, int h, bool point, int d, int k)
      : buffer_(buffer), h_(h), point_(point), d_(d), k_(d > 0 ? k : 0), shown_decimals_(d), pos_(h - 1) {}

  // False when the value does not fit.
  bool write(std::uint64_t value) {
    // d_ counts down from the decimals through the units digit (0) to the integer digits
    // (negative). The loop ends only when an integer digit would be a leading zero, so the
    // decimals and the units digit are always written, also for zero. count >= h_ means the next
    // digit would land on the sign position.
    for (int count = 1; !(d_ < 0 && value == 0); ++count) {
      if (count >= h_ && !drop_decimal(count)) return false;
      put_digit(static_cast<char>('0' + value % 10));
      value /= 10;
      if (point_ && d_ == 1) {
        // The point goes left of the first decimal written (d_ == 1); it is a blank when that
        // decimal is blanked.
        buffer_[--pos_] = k_ > 0 ? ' ' : '.';
        ++count;
      }
      --pos_;
      --d_;
      if (k_ > 0) --k_;
    }
    return true;
  }
  int start() const { return pos_ + 1; }

 private:
  void put_digit(char digit) {
    buffer_[pos_] = k_ > 0 ? ' ' : digit;
    if (d_ > 0) wrote_decimal_ = true;
    // Without a point, the units digit carries bit 7 when any decimal was written.
    if (!point_ && d_ == 0 && wrote_decimal_) buffer_[pos_] = static_cast<char>(buffer_[pos_] | 0x80);
  }

  // Moves the text right over its last decimal digit (and the point with the
  // last one); false when no decimal is left to drop.
  bool drop_decimal(int& count) {
    if (shown_decimals_ == 0) return false;
    int drop = (shown_decimals_ == 1 && point_) ? 2 : 1;
    // The written text moves right by one position, or two to take the point along, so its last
    // decimal falls off the end: dropped digits are cut, not rounded. The freed positions on the
    // left become blanks.
    std::memmove(buffer_ + pos_ + 1 + drop, buffer_ + pos_ + 1, h_ - (pos_ + 1) - drop);
    std::memset(buffer_ + pos_ + 1, ' ', drop);
    pos_ += drop;
    count -= drop;
    // With no decimals left, the units digit now at the end loses its point bit.
    if (--shown_decimals_ == 0 && !point_) buffer_[h_ - 1] = static_cast<char>(buffer_[h_ - 1] & 0x7F);
    return true;
  }

  char* buffer_;
  const int h_;
  const bool point_;
  int d_;
  int k_;
  int shown_decimals_;  // decimal digits currently in the text
  bool wrote_decimal_ = false;
  int pos_;
};

}  // namespace

int number_to_text(char* buffer, int width, const BalanceNumber& number, bool point,
                   bool left_align, int decimals, int blanking, int sign_mode) {
  // Nothing is written for a width below 1. Otherwise the field is blanks with the NUL at width -
  // 1, and h is the number of usable positions, position 0 being the sign.
  if (width < 1) return 0;
  std::memset(buffer, ' ', width - 1);
  buffer[width - 1] = '\0';
  const int h = width - 1;
  int d = std::clamp(decimals, 0, 9);
  int k = blanking > 0 ? blanking / 3 : 0;
  if (!fit_decimals(h, point, d, k)) return fail_text(buffer, width, '-');

  std::uint64_t value = 0;
  // The rounding gets the decimals already reduced by fit_decimals.
  int converted = number_to_integer(value, number, d, blanking);
  if (converted == -1) return fail_text(buffer, width, '-');
  if (converted == -2) return fail_text(buffer, width, ' ');
  write_sign(buffer, number, value, sign_mode);

  DigitWriter writer(buffer, h, point, d, k);
  if (!writer.write(value)) return fail_text(buffer, width, '-');
  int start = writer.start();
  // Copies from start through the NUL at h, so the text begins at position 1 and ends early.
  if (left_align && start > 1) std::memmove(buffer + 1, buffer + start, h - start + 1);
  return 1;
}

double number_to_double(const BalanceNumber& number) {
  Parts p = split(number);
  if (p.exponent == 255) return std::numeric_limits<double>::quiet_NaN();
  if (p.exponent == 0 && p.fraction == 0) return p.negative ? -0.0 : 0.0;
  // (1 + fraction / 2^31) * 2^(exponent - 127); exponent 0 with a nonzero fraction is read as a
  // normal number.
  double magnitude = std::ldexp(1.0 + std::ldexp(static_cast<double>(p.fraction), -31), p.exponent - 127);
  return p.negative ? -magnitude : magnitude;
}

BalanceNumber number_from_double(double value) {
  if (std::isnan(value)) return kNoNumber;
  bool negative = std::signbit(value);
  if (value == 0) return join(negative, 0, 0);
  int exponent2 = 0;
  double mantissa = std::frexp(std::fabs(value), &exponent2);  // [0.5, 1)
  // frexp gives m in [0.5, 1), so the value is 2m * 2^(e - 1) with 2m in [1, 2) and the biased
  // exponent e - 1 + 127. Values too small for exponent 1 become zero with their sign.
  int exponent = exponent2 - 1 + 127;
  if (std::isinf(value) || exponent >= 255) return join(negative, 255, 0);
  if (exponent <= 0) return join(negative, 0, 0);
  // The cast truncates to 31 fraction bits, so the magnitude is never rounded up.
  double fraction = std::ldexp(mantissa * 2.0 - 1.0, 31);
  return join(negative, exponent, static_cast<std::uint32_t>(fraction));
}

int number_add(BalanceNumber& sum, const BalanceNumber& a, const BalanceNumber& b) {
  // Only bytes 0 and 1 are checked; another number with exponent 255 becomes NaN in the sum, which
  // number_from_double returns as kNoNumber.
  auto invalid = [](const BalanceNumber& n) { return n[0] == 0xFF && n[1] == 0xFF; };
  if (invalid(a) || invalid(b)) return 0;
  sum = number_from_double(number_to_double(a) + number_to_double(b));
  return 1;
}

}  // namespace commlib
