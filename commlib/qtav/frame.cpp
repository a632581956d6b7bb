#include "commlib/qtav/frame.h"

#include <algorithm>

namespace qtav {

std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::optional<std::uint8_t> address_byte(int address) {
  if (address >= 1 && address <= 15) return static_cast<std::uint8_t>(0xC0 + address);
  if (address >= 16 && address <= 31) return static_cast<std::uint8_t>(0xE0 + (address - 16));
  return std::nullopt;
}

std::optional<std::uint8_t> sub_address_byte(int sub_address) {
  if (sub_address >= 1 && sub_address <= 15) return static_cast<std::uint8_t>(0x80 + sub_address);
  return std::nullopt;
}

std::vector<std::uint8_t> frame_build(std::span<const std::uint8_t> payload, const FrameAddress& where) {
  std::vector<std::uint8_t> frame;
  frame.push_back(0);  // L, filled in below
  if (auto a = address_byte(where.address)) frame.push_back(*a);
  if (auto s = sub_address_byte(where.sub_address)) frame.push_back(*s);
  std::size_t length = frame.size() + payload.size();
  if (length > kMaxLengthByte) return {};
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame[0] = static_cast<std::uint8_t>(length);
  frame.push_back(frame_checksum(frame));
  frame.insert(frame.end(), static_cast<std::size_t>(std::clamp(where.zero_bytes, 0, 4)), 0);
  return frame;
}

}  // namespace qtav
