#pragma once
// qTAV frames: length byte L, optional address and sub-address bytes, the
// payload, an 8-bit sum and a number of trailing zero bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qtav {

// Largest length byte of a frame, and longest frame the serial link sends.
inline constexpr int kMaxLengthByte = 254;
inline constexpr std::size_t kMaxWireFrame = 253;
// Size of a received frame: L, the bytes after it and the checksum.
inline constexpr std::size_t kFrameBufferSize = 255;
// Longest frame frame_write writes: L 254, the checksum and four zero bytes.
inline constexpr std::size_t kMaxBuiltFrame = kMaxLengthByte + 1 + 4;

struct FrameAddress {
  int address = 0;      // 1..31 adds an address byte
  int sub_address = 0;  // 1..15 adds a sub-address byte
  int zero_bytes = 0;   // 0..4 zero bytes after the checksum
};

// Sum modulo 256 of the bytes.
std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes);
// 0xC0 + A for A 1..15, 0xE0 + (A - 16) for A 16..31, none otherwise.
std::optional<std::uint8_t> address_byte(int address);
// 0x80 + S for S 1..15, none otherwise.
std::optional<std::uint8_t> sub_address_byte(int sub_address);

// Builds the frame around a payload; empty when L would exceed 254.
std::vector<std::uint8_t> frame_build(std::span<const std::uint8_t> payload, const FrameAddress& where);
// The same into `out`; the frame's size, 0 when L would exceed 254.
std::size_t frame_write(std::span<const std::uint8_t> payload, const FrameAddress& where,
                        std::span<std::uint8_t, kMaxBuiltFrame> out);

}  // namespace qtav
