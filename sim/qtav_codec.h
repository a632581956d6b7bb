#pragma once
// The simulated qTAV balance's own frame and field codec (the balance's side):
// it takes frames apart as the balance receives them and builds the reply
// frames it sends.
//
// Frame: L (1 + address bytes + payload length, 2..254), an optional address
// byte (0xC1..0xCF for 1..15, 0xE0..0xEF for 16..31), an optional sub-address
// byte (0x81..0x8F), the payload, then the sum of bytes 0..L-1 modulo 256.
// Zero bytes may follow a frame; the reader skips them between frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/balance_number.h"

namespace sim::qtav {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t checksum(const std::uint8_t* bytes, std::size_t count);

// A frame as received: its raw bytes (L to the checksum) and its parts.
struct Frame {
  Bytes raw;
  int address = 0;      // 0: no address byte
  int sub_address = 0;  // 0: no sub-address byte
  Bytes payload;
  bool sum_ok = false;
};

// Collects frames from received bytes, one byte at a time.
class FrameReader {
 public:
  // Feeds one byte; returns the frame this byte completed.
  std::optional<Frame> feed(std::uint8_t byte);
  // Drops a partly received frame (the line was quiet inside a frame).
  void reset() { buffer_.clear(); }
  bool inside_frame() const { return !buffer_.empty(); }
  // Zero bytes (and other invalid length bytes) skipped since the last frame.
  int skipped() const { return skipped_; }

 private:
  Bytes buffer_;
  int skipped_ = 0;
};

// Splits a received frame into its parts (the checksum is checked, not required).
Frame parse_frame(const Bytes& raw);

// The reply frame around a payload: L, payload, sum. Replies carry no address.
Bytes build_frame(const Bytes& payload);

// A payload field: its type byte and value bytes.
struct Field {
  std::uint8_t type = 0;
  Bytes value;

  bool is_identifier() const { return (type & 0xF8) == 0x08 && type < 0x10; }
  bool is_text() const { return (type & 0xC0) == 0x40; }
  bool is_status() const { return type >= 0x01 && type <= 0x03; }
  // Field class: 0x40 text, 0x10/0x20/0x30 numbers, 0x08 identifier, 0 other.
  int field_class() const;
  // The value as a big-endian unsigned number (values of up to 4 bytes).
  std::uint32_t number() const;
  std::string text() const { return std::string(value.begin(), value.end()); }
};

// Parses the fields that follow a command byte; nullopt when they are malformed
// (an unknown type byte or a length beyond the end).
std::optional<std::vector<Field>> parse_fields(const std::uint8_t* bytes, std::size_t count);

// Appends reply fields.
class FieldWriter {
 public:
  explicit FieldWriter(Bytes& out) : out_(out) {}
  // An integer of 1, 2 or 4 bytes, big-endian, in class 0x20 (or `cls`).
  void integer(int length, std::uint32_t value, std::uint8_t cls = 0x20);
  // A four-byte integer with its least significant byte first.
  void integer_lsb_first(std::uint32_t value);
  // A block or text (class 0x40), with an explicit length byte above 63.
  void block(const Bytes& bytes);
  void text(const std::string& text) { block(Bytes(text.begin(), text.end())); }
  // A 5-byte balance number (type 0x35).
  void number(const BalanceNumber& number);

 private:
  Bytes& out_;
};

}  // namespace sim::qtav
