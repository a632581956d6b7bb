/*
 * Converts between doubles and the balance's 5-byte number. encode_number splits the value with
 * frexp into sign, biased exponent and a 31-bit fraction rounded to the nearest, then packs them
 * into 40 bits, most significant byte first; decode_number unpacks the same layout. NaN and the
 * all-0xFF pattern map to "no value"; exponent 255 is the overflow pattern and decodes to nullopt.
 */
#include "sim/balance_number.h"

#include <cmath>

namespace sim {

BalanceNumber encode_number(double value) {
  BalanceNumber out{};
  if (std::isnan(value)) return kNoValue;
  // Infinity gets the overflow pattern: sign, exponent 255, fraction zero.
  if (std::isinf(value)) return {static_cast<std::uint8_t>(value < 0 ? 0xFF : 0x7F), 0x80, 0, 0, 0};
  if (value == 0.0) {
    if (std::signbit(value)) out[0] = 0x80;
    return out;
  }
  const bool negative = value < 0;
  int exp2 = 0;
  // |value| = m * 2^exp2 with m in [0.5, 1); the significand 2m lies in [1, 2).
  double m = std::frexp(std::fabs(value), &exp2);
  // Example: 3.0 gives m 0.75 and exp2 2, so exponent 128 and frac 0.5, which becomes fraction
  // 2^30.
  int exponent = exp2 - 1 + 127;
  double frac = 2.0 * m - 1.0;  // [0, 1)
  auto fraction = static_cast<std::uint64_t>(std::llround(std::ldexp(frac, 31)));
  // A frac just below 1 can round to 2^31; the carry moves into the exponent.
  if (fraction >> 31) {  // rounded up to the next power of two
    fraction = 0;
    ++exponent;
  }
  // Values below the smallest exponent become positive zero, whatever their sign.
  if (exponent <= 0) return out;  // too small: zero
  if (exponent >= 255) {  // too large: the overflow pattern
    return {static_cast<std::uint8_t>(negative ? 0xFF : 0x7F), 0x80, 0, 0, 0};
  }
  std::uint64_t bits = (static_cast<std::uint64_t>(negative) << 39) |
                       (static_cast<std::uint64_t>(exponent) << 31) | fraction;
  // Index 4 takes the low byte first, so index 0 ends up holding the sign and the top exponent
  // bits.
  for (int i = 4; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  return out;
}

std::optional<double> decode_number(const BalanceNumber& number) {
  if (number == kNoValue) return std::nullopt;
  std::uint64_t bits = 0;
  for (auto b : number) bits = (bits << 8) | b;
  const bool negative = (bits >> 39) & 1;
  const int exponent = static_cast<int>((bits >> 31) & 0xFF);
  const auto fraction = static_cast<std::uint32_t>(bits & 0x7FFFFFFF);
  if (exponent == 255) return std::nullopt;
  if (exponent == 0 && fraction == 0) return negative ? -0.0 : 0.0;
  double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(fraction), -31), exponent - 127);
  return negative ? -v : v;
}

}  // namespace sim
