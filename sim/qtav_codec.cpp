/*
 * Frames arrive one byte at a time in FrameReader, which ignores bytes that cannot start a frame
 * and buffers the rest until L+1 bytes are in. parse_frame then strips the optional address and
 * sub-address bytes and checks the sum without rejecting on a mismatch. parse_fields splits the
 * payload into typed fields by the length that each type byte encodes. FieldWriter appends reply
 * fields to a buffer the caller owns, and build_frame wraps that payload with its length byte and
 * checksum.
 */
#include "sim/qtav_codec.h"

#include <algorithm>

namespace sim::qtav {

std::uint8_t checksum(const std::uint8_t* bytes, std::size_t count) {
  unsigned sum = 0;
  // Plain byte sum truncated to eight bits, e.g. 0x03, 0xFF, 0x02 sum to 0x104 and give 0x04.
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::optional<Frame> FrameReader::feed(std::uint8_t byte) {
  // The skipped count only grows while no frame is started; a 0 or 1 inside a frame is kept as
  // data.
  if (buffer_.empty() && (byte < 2 || byte == 0xFF)) {
    ++skipped_;  // zero bytes after a frame, or a length no frame can have
    return std::nullopt;
  }
  buffer_.push_back(byte);
  // A frame is complete at L+1 bytes, e.g. L=3 needs four bytes: L, two bytes, sum. A bad sum
  // still yields a frame, with sum_ok false.
  if (buffer_.size() < static_cast<std::size_t>(buffer_[0]) + 1) return std::nullopt;
  Frame frame = parse_frame(buffer_);
  buffer_.clear();
  skipped_ = 0;
  return frame;
}

Frame parse_frame(const Bytes& raw) {
  Frame f;
  f.raw = raw;
  // Too short or a wrong size gives a frame with no payload and sum_ok false.
  if (raw.size() < 2) return f;
  const std::size_t length = raw[0];
  if (raw.size() != length + 1) return f;
  // The sum covers bytes 0..L-1 and is compared with byte L.
  f.sum_ok = checksum(raw.data(), length) == raw[length];
  std::size_t i = 1;
  const std::uint8_t first = raw[i];
  // 0xC3 gives address 3, and 0xE2 gives 0x02+16 = 18.
  if (first >= 0xC1 && first <= 0xCF) {
    f.address = first - 0xC0;
    ++i;
  } else if (first >= 0xE0 && first <= 0xEF) {
    f.address = first - 0xE0 + 16;
    ++i;
  }
  // i < length keeps the checksum byte from being taken as a sub-address.
  if (i < length && raw[i] >= 0x81 && raw[i] <= 0x8F) {
    f.sub_address = raw[i] - 0x80;
    ++i;
  }
  // The payload runs up to, but not including, the checksum at index length.
  f.payload.assign(raw.begin() + static_cast<std::ptrdiff_t>(i),
                   raw.begin() + static_cast<std::ptrdiff_t>(length));
  return f;
}

Bytes build_frame(const Bytes& payload) {
  Bytes frame(payload.size() + 2);
  // L counts the payload plus itself, so a 2-byte payload gives L=3 and a 4-byte frame.
  frame.front() = static_cast<std::uint8_t>(payload.size() + 1);
  std::copy(payload.begin(), payload.end(), frame.begin() + 1);
  frame.back() = checksum(frame.data(), frame.size() - 1);
  return frame;
}

int Field::field_class() const {
  if (is_text()) return 0x40;
  // Number types keep bits 4-5 as the class, e.g. 0x24 gives 0x20.
  if (type >= 0x10 && type < 0x40) return type & 0x30;
  if (is_identifier()) return 0x08;
  return 0;
}

std::uint32_t Field::number() const {
  std::uint32_t v = 0;
  // Big-endian over at most the first four bytes, e.g. {0x01, 0x02} gives 258.
  for (std::size_t i = 0; i < value.size() && i < 4; ++i) v = (v << 8) | value[i];
  return v;
}

namespace {

// Length part of a type byte and whether it comes in the next byte.
std::optional<std::size_t> length_part(std::uint8_t type) {
  // Length sits in the low bits: 0x45 gives 5, 0x24 gives 4, 0x0A gives 2. 0x04-0x07 and 0x80 and
  // above have no length and make parsing fail.
  if ((type & 0xC0) == 0x40) return type & 0x3F;
  if (type >= 0x10 && type < 0x40) return type & 0x0F;
  if (type >= 0x08 && type < 0x10) return type & 0x07;
  if (type >= 0x01 && type <= 0x03) return type & 0x03;
  if (type == 0x00) return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Field>> parse_fields(const std::uint8_t* bytes, std::size_t count) {
  std::vector<Field> fields;
  std::size_t i = 0;
  while (i < count) {
    Field f;
    f.type = bytes[i++];
    auto length = length_part(f.type);
    if (!length) return std::nullopt;
    // A zero length on a nonzero type such as 0x40 means the real length comes next, e.g. 0x40
    // 0x50 announces 80 bytes.
    if (*length == 0 && f.type != 0x00) {  // the length follows in the next byte
      if (i >= count) return std::nullopt;
      length = bytes[i++];
    }
    if (i + *length > count) return std::nullopt;
    f.value.assign(bytes + i, bytes + i + *length);
    i += *length;
    fields.push_back(std::move(f));
  }
  return fields;
}

void FieldWriter::integer(int length, std::uint32_t value, std::uint8_t cls) {
  // The type byte is class plus length, e.g. integer(2, 300) writes 0x22 0x01 0x2C.
  out_.push_back(static_cast<std::uint8_t>(cls + length));
  for (int i = length - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void FieldWriter::integer_lsb_first(std::uint32_t value) {
  // 0x01020304 is written as 0x24 04 03 02 01.
  out_.push_back(0x24);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void FieldWriter::block(const Bytes& bytes) {
  // Five bytes give 0x45 and the data. An empty block, or 100 bytes, uses 0x40 followed by the
  // length byte (0x00 or 0x64).
  if (!bytes.empty() && bytes.size() <= 63) {
    out_.push_back(static_cast<std::uint8_t>(0x40 + bytes.size()));
  } else {
    out_.push_back(0x40);
    out_.push_back(static_cast<std::uint8_t>(bytes.size()));
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void FieldWriter::number(const BalanceNumber& number) {
  // 0x35 is class 0x30 with length 5.
  out_.push_back(0x35);
  out_.insert(out_.end(), number.begin(), number.end());
}

}  // namespace sim::qtav
