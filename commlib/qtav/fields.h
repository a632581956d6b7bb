#pragma once
// Payload fields of qTAV telegrams: a type byte, an optional length byte and
// the value bytes. Inputs are encoded into a payload; outputs are decoded
// from a reply against descriptors (expected class and length) into
// destinations that carry their own capacity.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "commlib/weight_record.h"

namespace qtav {

// Results of a transaction.
inline constexpr int kOk = 0;
inline constexpr int kNotSent = 101;          // command byte with bit 0x20 set
inline constexpr int kUnexpectedReply = 103;  // neither the reply byte nor a known error byte
inline constexpr int kReplyError90 = 104;
inline constexpr int kReplyError97 = 105;
inline constexpr int kReplyError99 = 106;
inline constexpr int kReplyErrorD2 = 108;
inline constexpr int kReplyErrorD7 = 109;
inline constexpr int kFieldClass = 111;   // class differs from the descriptor's, or bad descriptor
inline constexpr int kFieldLength = 112;  // length differs, field missing or cut short
inline constexpr int kStatusBase = 256;   // plus the status byte of a status field
inline constexpr int kLinkBase = 4096;    // plus the link result

// Field classes (the high byte of an output descriptor).
inline constexpr std::uint8_t kClass10 = 0x10;
inline constexpr std::uint8_t kClassInteger = 0x20;
inline constexpr std::uint8_t kClassNumber = 0x30;
inline constexpr std::uint8_t kClassText = 0x40;
inline constexpr std::uint8_t kClassIdentifier = 0x08;
inline constexpr std::uint8_t kAnyLength = 0xFF;

// An input field: its type byte and its value bytes as sent.
struct InField {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> value;
};

// Identifier field: one byte (0x09) below 256, else two bytes (0x0A).
InField id_field(int id);
// Integer field of 1, 2 or 4 bytes (0x21, 0x22, 0x24), big-endian.
InField int_field(int size, std::uint32_t value);
inline InField u8_field(int value) { return int_field(1, static_cast<std::uint32_t>(value) & 0xFF); }
// 5-byte balance number field (0x35).
InField number_field(const commlib::BalanceNumber& number);
// Text field (0x40 + n, or 0x40 and a length byte above 63).
InField text_field(std::string_view text);

// Appends a field to a payload. The type's length part 0 adds a length byte.
void field_encode(std::vector<std::uint8_t>& payload, const InField& field);

// An expected output: descriptor (class << 8 | length, 255 = any length),
// destination with its capacity, optional count of the bytes received.
// Numbers and identifiers of 1, 2 or 4 bytes land in the machine's order.
struct OutField {
  std::uint16_t descriptor = 0;
  std::span<std::uint8_t> dest;
  std::size_t* received = nullptr;
};

OutField out_u8(std::uint8_t& value);
OutField out_u16(std::uint16_t& value);
OutField out_u32(std::uint32_t& value);
OutField out_number(commlib::BalanceNumber& number);
// A block or text of `dest.size()` bytes (descriptor 0x40nn).
OutField out_block(std::span<std::uint8_t> dest);
// A text of any length up to the capacity of `dest`.
OutField out_text_any(std::span<std::uint8_t> dest, std::size_t* received);

struct FieldDecode {
  int result = kOk;
  std::size_t consumed = 0;
};

// Decodes one field against a descriptor into `dest` (may be empty).
FieldDecode field_decode(std::uint16_t descriptor, std::span<const std::uint8_t> bytes,
                         std::span<std::uint8_t> dest, std::size_t* received = nullptr);

// Decodes the fields after a reply byte into the outputs. Fails with 112
// when an expected field is missing; a field beyond the expected ones gives
// 256 + status for a status field, 112 for a value, 111 for an empty one.
int decode_outputs(std::span<const std::uint8_t> fields, std::span<const OutField> outputs);

// The result of a reply frame (L, reply byte, fields, ...) to `command`:
// the outputs decoded, or the code of the balance's error byte.
int decode_reply(std::uint8_t command, std::span<const std::uint8_t> reply, std::span<const OutField> outputs);

}  // namespace qtav
