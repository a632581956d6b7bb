#pragma once
// The balance's 5-byte number, as the simulated balances put it into their
// telegrams: sign, 8-bit exponent (bias 127) and a 31-bit fraction, most
// significant byte first. The first four bytes are an IEEE single; the fifth
// extends its fraction. Five bytes 0xFF mean "no value".
#include <array>
#include <cstdint>
#include <optional>

namespace sim {

using BalanceNumber = std::array<std::uint8_t, 5>;

inline constexpr BalanceNumber kNoValue = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Encodes a value, the fraction rounded to the nearest; NaN gives "no value",
// a value out of range the overflow pattern.
BalanceNumber encode_number(double value);

// Decodes a number; nullopt for "no value" and for exponent 255.
std::optional<double> decode_number(const BalanceNumber& number);

}  // namespace sim
