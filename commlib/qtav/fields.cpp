/*
 * Encodes input fields into payload bytes and decodes reply fields against output descriptors.
 * type_info classifies a type byte into class, length and kind, and both directions use it:
 * field_encode uses it to decide whether a length byte follows, and field_decode uses it to walk a
 * reply. decode_reply checks the reply byte or maps an error byte, then decode_outputs matches
 * fields to outputs in order, each consuming its own bytes.
 */
#include "commlib/qtav/fields.h"

#include <algorithm>
#include <cstring>

namespace qtav {

namespace {

struct TypeInfo {
  std::uint8_t cls = 0;        // field class, 0 for none
  int length_part = 0;         // length from the type byte, 0 = next byte
  bool has_value = false;      // carries a length and value bytes
  bool status = false;
  bool malformed = false;
};

TypeInfo type_info(std::uint8_t type) {
  // Type bytes 0x40-0x7F are text with a 6-bit length. For example, 0x45 is 5 bytes, and 0x40
  // takes the length from the next byte.
  if ((type & 0xC0) == 0x40) return {kClassText, type & 0x3F, true};
  // Types 0x10-0x3F carry a class in bits 0x30 and a 4-bit length. For example, 0x22 is a 2-byte
  // integer, and 0x30 is a number whose length byte follows.
  if ((type & 0xC0) == 0 && (type & 0x30)) return {static_cast<std::uint8_t>(type & 0x30), type & 0x0F, true};
  // Types 0x08-0x0F are identifiers. For example, 0x09 is one byte.
  if ((type & 0xF8) == 0x08) return {kClassIdentifier, type & 0x07, true};
  // Types 1 to 3 are status fields: the status byte follows, and the type value bounds how many
  // bytes the field spans.
  if (type >= 1 && type <= 3) return {0, type, false, true};
  if (type == 0) return {};
  // Every other type byte, such as 0x04 or 0x80, is malformed.
  return {0, 0, false, false, true};
}

void put_big_endian(FieldValue& out, std::uint32_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool is_integer_size(std::size_t n) { return n == 1 || n == 2 || n == 4; }

// Copies a field value into the destination: integers of 1, 2 or 4 bytes
// from big-endian into the machine's order, anything else as it is.
void copy_value(std::uint8_t cls, std::span<const std::uint8_t> value, std::span<std::uint8_t> dest) {
  std::size_t n = std::min(value.size(), dest.size());
  // The integer conversion applies only to non-text values of 1, 2 or 4 bytes that fit whole. For
  // example, bytes 01 02 into a u16 give 0x0102 in machine order. Anything else is copied raw, cut
  // to the destination.
  if (cls != kClassText && is_integer_size(value.size()) && n == value.size()) {
    std::uint32_t v = 0;
    for (std::uint8_t b : value) v = (v << 8) | b;
    if (n == 1) dest[0] = static_cast<std::uint8_t>(v);
    if (n == 2) {
      auto v16 = static_cast<std::uint16_t>(v);
      std::memcpy(dest.data(), &v16, 2);
    }
    if (n == 4) std::memcpy(dest.data(), &v, 4);
    return;
  }
  std::copy_n(value.begin(), n, dest.begin());
}

}  // namespace

InField id_field(int id) {
  InField f;
  // For example, id 300 encodes as 0x0A 01 2C.
  if (id >= 0 && id < 256) {
    f.type = 0x09;
    put_big_endian(f.value, static_cast<std::uint32_t>(id), 1);
  } else {
    f.type = 0x0A;
    put_big_endian(f.value, static_cast<std::uint32_t>(id), 2);
  }
  return f;
}

InField int_field(int size, std::uint32_t value) {
  InField f;
  f.type = static_cast<std::uint8_t>(kClassInteger + size);
  put_big_endian(f.value, value, size);
  return f;
}

InField number_field(const commlib::BalanceNumber& number) {
  return {static_cast<std::uint8_t>(kClassNumber + number.size()), {number.begin(), number.end()}};
}

InField text_field(std::string_view text) {
  InField f;
  // For example, 5 characters give type 0x45. Empty text or text over 63 characters gets type
  // 0x40, so field_encode adds a length byte: 100 characters give 0x40, 100.
  f.type = static_cast<std::uint8_t>(text.size() >= 1 && text.size() <= 63 ? kClassText + text.size() : kClassText);
  f.value.assign(text.begin(), text.end());
  return f;
}

template <typename Bytes>
void field_encode(Bytes& payload, const InField& field) {
  payload.push_back(field.type);
  TypeInfo info = type_info(field.type);
  // A length byte goes out only for value types whose type byte carries no length.
  if (info.has_value && info.length_part == 0) payload.push_back(static_cast<std::uint8_t>(field.value.size()));
  for (std::uint8_t byte : field.value) payload.push_back(byte);
}

// These are the explicit instantiations for the two payload kinds that callers use.
template void field_encode(std::vector<std::uint8_t>& payload, const InField& field);
template void field_encode(Payload& payload, const InField& field);

// Each descriptor is the class in the high byte and the length in the low byte. For example,
// 0x2001 is a 1-byte integer and 0x3005 a 5-byte number.
OutField out_u8(std::uint8_t& value) { return {0x2001, {&value, 1}}; }
OutField out_u16(std::uint16_t& value) { return {0x2002, {reinterpret_cast<std::uint8_t*>(&value), 2}}; }
OutField out_u32(std::uint32_t& value) { return {0x2004, {reinterpret_cast<std::uint8_t*>(&value), 4}}; }
OutField out_number(commlib::BalanceNumber& number) { return {0x3005, number}; }
OutField out_block(std::span<std::uint8_t> dest) {
  // The block size enters the descriptor as its low byte only.
  return {static_cast<std::uint16_t>(kClassText << 8 | (dest.size() & 0xFF)), dest};
}
OutField out_text_any(std::span<std::uint8_t> dest, std::size_t* received) {
  return {static_cast<std::uint16_t>(kClassText << 8 | kAnyLength), dest, received};
}

FieldDecode field_decode(std::uint16_t descriptor, std::span<const std::uint8_t> bytes,
                         std::span<std::uint8_t> dest, std::size_t* received) {
  // A descriptor below 256 names class 0, which no value field matches.
  if (descriptor < 256) return {kFieldClass, 0};
  const auto want_class = static_cast<std::uint8_t>(descriptor >> 8);
  const std::size_t want_length = descriptor & 0xFF;
  if (want_length != kAnyLength) {
    // A non-empty destination smaller than the fixed length is refused. Otherwise it is zeroed
    // first, so a failed decode leaves zeros.
    if (dest.size() < want_length && !dest.empty()) return {kFieldLength, 0};
    std::fill_n(dest.begin(), std::min(want_length, dest.size()), 0);
  }
  if (bytes.empty()) return {kFieldLength, 0};
  TypeInfo info = type_info(bytes[0]);
  std::size_t pos = 1;
  if (info.malformed) return {kFieldClass, 1};
  if (info.status) {
    if (bytes.size() < 2) return {kFieldLength, bytes.size()};
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(info.length_part), bytes.size() - 1);
    // A status field ends decoding with 256 plus its status byte.
    return {kStatusBase + bytes[1], 1 + take};
  }
  // A type-0 field is accepted and consumes one byte.
  if (!info.has_value) return {kOk, 1};
  std::size_t length = static_cast<std::size_t>(info.length_part);
  if (length == 0) {
    if (bytes.size() < 2) return {kFieldLength, bytes.size()};
    length = bytes[1];
    pos = 2;
  }
  // A field whose value runs past the end of the reply is cut short.
  if (length > bytes.size() - pos) return {kFieldLength, bytes.size()};
  const std::size_t consumed = pos + length;
  // The length is checked before the class, so a field of the wrong size reports 112 even when its
  // class also differs.
  if (want_length != kAnyLength && length != want_length) return {kFieldLength, consumed};
  if (info.cls != want_class) return {kFieldClass, consumed};
  if (want_length == kAnyLength && length > dest.size() && !dest.empty()) return {kFieldLength, consumed};
  copy_value(info.cls, bytes.subspan(pos, length), dest);
  // The count is the number of bytes copied, which is at most the destination's size.
  if (received) *received = std::min(length, dest.size());
  return {kOk, consumed};
}

int decode_outputs(std::span<const std::uint8_t> fields, std::span<const OutField> outputs) {
  for (const OutField& out : outputs) {
    if (fields.empty()) return kFieldLength;
    FieldDecode d = field_decode(out.descriptor, fields, out.dest, out.received);
    if (d.result != kOk) return d.result;
    // The field's consumed bytes are skipped, but never past the end.
    fields = fields.subspan(std::min(d.consumed, fields.size()));
  }
  if (fields.empty()) return kOk;
  // Only the first leftover field is checked, against class 3 and length 0. A status field gives
  // 256 plus its status byte, a non-empty value gives 112, an empty value or malformed type gives
  // 111, and a type-0 byte gives 0.
  return field_decode(0x0300, fields, {}).result;
}

int decode_reply(std::uint8_t command, std::span<const std::uint8_t> reply, std::span<const OutField> outputs) {
  if (reply.size() < 2) return kUnexpectedReply;
  const std::size_t length = reply[0];
  const std::uint8_t answer = reply[1];
  // A success reply byte is the command plus 0x40; for example, command 1 expects 0x41. The length
  // byte must also lie within the received buffer.
  if (length >= 2 && length <= reply.size() && answer == static_cast<std::uint8_t>(command + 0x40))
    return decode_outputs(reply.subspan(2, length - 2), outputs);
  switch (answer) {
    case 0x90: return kReplyError90;
    case 0x97: return kReplyError97;
    case 0x99: return kReplyError99;
    case 0xD2: return kReplyErrorD2;
    case 0xD7: return kReplyErrorD7;
    case 0xD0: {
      std::uint16_t number = 0;
      // The D0 error's number is read as a 2-byte integer field. The L byte is clamped to the
      // buffer, so a bad length cannot read past it.
      std::size_t end = std::clamp<std::size_t>(length, 2, reply.size());
      FieldDecode d = field_decode(0x2002, reply.subspan(2, end - 2), {reinterpret_cast<std::uint8_t*>(&number), 2});
      if (d.result != kOk) return d.result;
      // An error telegram that names no error is not a success.
      return number != 0 ? number : kUnexpectedReply;
    }
    default: return kUnexpectedReply;
  }
}

}  // namespace qtav
