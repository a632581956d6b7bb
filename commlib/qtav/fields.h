#pragma once
// Payload fields of qTAV telegrams: a type byte, an optional length byte and
// the value bytes. Inputs are encoded into a payload; outputs are decoded
// from a reply against descriptors (expected class and length) into
// destinations that carry their own capacity.
#include <array>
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

// True for a result of the link (no intact reply came: a serial telegram
// result or a TCP code, both within a byte of kLinkBase), as opposed to the
// balance's error replies and the reply's fields.
constexpr bool is_link_failure(int result) { return result >= kLinkBase - 0xFF && result <= kLinkBase + 0xFF; }

// Field classes (the high byte of an output descriptor).
inline constexpr std::uint8_t kClass10 = 0x10;
inline constexpr std::uint8_t kClassInteger = 0x20;
inline constexpr std::uint8_t kClassNumber = 0x30;
inline constexpr std::uint8_t kClassText = 0x40;
inline constexpr std::uint8_t kClassIdentifier = 0x08;
inline constexpr std::uint8_t kAnyLength = 0xFF;

// The value bytes of an input field, held in place. A value of more than
// kCapacity bytes keeps its first kCapacity: a field of that size is refused
// as too long to send either way, so nothing sendable is ever cut.
class FieldValue {
 public:
  static constexpr std::size_t kCapacity = 256;

  FieldValue() = default;
  template <typename It>
  FieldValue(It first, It last) {
    assign(first, last);
  }
  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    for (; first != last && size_ < kCapacity; ++first) bytes_[size_++] = static_cast<std::uint8_t>(*first);
  }
  void push_back(std::uint8_t byte) {
    if (size_ < kCapacity) bytes_[size_++] = byte;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

// An input field: its type byte and its value bytes as sent.
struct InField {
  std::uint8_t type = 0;
  FieldValue value;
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

// Appends a field to a payload (a std::vector or a Payload). The type's
// length part 0 adds a length byte.
template <typename Bytes>
void field_encode(Bytes& payload, const InField& field);

// A telegram's payload, held in place. What goes beyond kCapacity is
// dropped; a payload that full is too long for any frame, so it is refused
// before it is sent.
class Payload {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit Payload(std::uint8_t command) { push_back(command); }
  void push_back(std::uint8_t byte) {
    if (size_ < kCapacity) bytes_[size_++] = byte;
  }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<std::uint8_t, kCapacity> bytes_;
  std::size_t size_ = 0;
};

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
