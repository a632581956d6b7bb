/*
 * Builds qTAV frames. frame_write lays out, in a fixed buffer, the length byte, any address and
 * sub-address bytes, the payload, a modulo-256 checksum over all of these, and zero to four zero
 * bytes. frame_build copies that result into a vector, which is empty when frame_write returns 0.
 */
#include "commlib/qtav/frame.h"

#include <algorithm>
#include <array>

namespace qtav {

std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::optional<std::uint8_t> address_byte(int address) {
  // Addresses 1..15 map to 0xC1..0xCF and 16..31 to 0xE0..0xEF; for example, 20 gives 0xE4. Any
  // other value yields no byte, so the frame has no address byte.
  if (address >= 1 && address <= 15) return static_cast<std::uint8_t>(0xC0 + address);
  if (address >= 16 && address <= 31) return static_cast<std::uint8_t>(0xE0 + (address - 16));
  return std::nullopt;
}

std::optional<std::uint8_t> sub_address_byte(int sub_address) {
  if (sub_address >= 1 && sub_address <= 15) return static_cast<std::uint8_t>(0x80 + sub_address);
  return std::nullopt;
}

std::size_t frame_write(std::span<const std::uint8_t> payload, const FrameAddress& where,
                        std::span<std::uint8_t, kMaxBuiltFrame> out) {
  std::size_t size = 1;  // L, filled in below
  if (auto a = address_byte(where.address)) out[size++] = *a;
  if (auto s = sub_address_byte(where.sub_address)) out[size++] = *s;
  // L counts itself, the address bytes and the payload, but not the checksum. For example, address
  // 3 with payload 0x10 0x20 gives L = 4, and checksum 0x04+0xC3+0x10+0x20 = 0xF7 at index 4.
  const std::size_t length = size + payload.size();
  if (length > kMaxLengthByte) return 0;
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(size));
  out[0] = static_cast<std::uint8_t>(length);
  out[length] = frame_checksum(out.first(length));
  const auto zeros = static_cast<std::size_t>(std::clamp(where.zero_bytes, 0, 4));
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(length + 1), zeros, 0);
  return length + 1 + zeros;
}

std::vector<std::uint8_t> frame_build(std::span<const std::uint8_t> payload, const FrameAddress& where) {
  std::array<std::uint8_t, kMaxBuiltFrame> frame;
  const std::size_t size = frame_write(payload, where, frame);
  return {frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size)};
}

}  // namespace qtav
