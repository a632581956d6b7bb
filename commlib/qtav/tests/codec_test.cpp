// Frames, fields and the results of reply frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "commlib/qtav/fields.h"
#include "commlib/qtav/frame.h"

namespace qtav {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Frame, BuildTable) {
  const Bytes payload = {0x01, 0x09, 0x0A, 0x21, 0x05};
  struct Case {
    const char* name;
    FrameAddress where;
    Bytes expected;
  } cases[] = {
      {"plain", {0, 0, 0}, {0x06, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x40}},
      {"address 1", {1, 0, 0}, {0x07, 0xC1, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x02}},
      {"address 15", {15, 0, 0}, {0x07, 0xCF, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x10}},
      {"address 16", {16, 0, 0}, {0x07, 0xE0, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x21}},
      {"address 20", {20, 0, 0}, {0x07, 0xE4, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x25}},
      {"address 31", {31, 0, 0}, {0x07, 0xEF, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x30}},
      {"address 40 sends none", {40, 0, 0}, {0x06, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x40}},
      {"address and sub-address", {1, 1, 0}, {0x08, 0xC1, 0x81, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x84}},
      {"sub-address 16 sends none", {0, 16, 0}, {0x06, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x40}},
      {"two zero bytes", {0, 0, 2}, {0x06, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x40, 0x00, 0x00}},
      {"zero bytes clamp at 4", {0, 0, 9}, {0x06, 0x01, 0x09, 0x0A, 0x21, 0x05, 0x40, 0, 0, 0, 0}},
  };
  // L counts the payload plus one byte per address byte: 5 bytes give L = 6 and checksum 6 + 1 + 9
  // + 10 + 0x21 + 5 = 0x40. Addresses 1..15 add 0xC0 | a, 16..31 add 0xE0 | (a - 16) (20 gives
  // 0xE4), and a sub-address adds 0x80 | s; values out of range add nothing. Up to 4 zero bytes
  // follow the checksum.
  for (const Case& c : cases) EXPECT_EQ(frame_build(payload, c.where), c.expected) << c.name;
}

TEST(Frame, SumCoversLengthAndPayload) {
  Bytes frame = frame_build(Bytes{0x01, 0x09, 0x30, 0x09, 0x30}, {});
  ASSERT_EQ(frame.size(), 7u);
  // The checksum is the 8-bit sum of L and the payload, checked against frame_checksum of the
  // first six bytes.
  EXPECT_EQ(frame[6], frame_checksum(std::span(frame).first(6)));
}

TEST(Frame, LengthLimit) {
  // L = 254 is the largest length; 255 is refused, as is any address byte that would push L to
  // 255.
  EXPECT_EQ(frame_build(Bytes(253, 0x01), {}).size(), 255u);  // L = 254
  EXPECT_TRUE(frame_build(Bytes(254, 0x01), {}).empty());      // L would be 255
  EXPECT_TRUE(frame_build(Bytes(253, 0x01), {1, 0, 0}).empty());
}

TEST(Fields, EncodeTable) {
  struct Case {
    const char* name;
    InField field;
    Bytes expected;
  } cases[] = {
      {"id 30", id_field(30), {0x09, 30}},
      {"id 1804", id_field(1804), {0x0A, 0x07, 0x0C}},
      {"byte", u8_field(2), {0x21, 0x02}},
      {"two bytes", int_field(2, 0x1234), {0x22, 0x12, 0x34}},
      {"four bytes", int_field(4, 0x01020304), {0x24, 0x01, 0x02, 0x03, 0x04}},
      {"number", number_field({0x41, 0x48, 0, 0, 0}), {0x35, 0x41, 0x48, 0, 0, 0}},
      {"text", text_field("AB"), {0x42, 'A', 'B'}},
      {"long text", text_field(std::string(64, 'x')), {}},
  };
  // In these cases the low nibble of the type byte is the length and the value follows big-endian
  // (1804 = 0x07 0x0C); the 64-character text instead gets type 0x40 and a separate length byte
  // 64, 66 bytes in all.
  for (const Case& c : cases) {
    Bytes payload;
    field_encode(payload, c.field);
    if (c.expected.empty()) {
      ASSERT_EQ(payload.size(), 66u);
      EXPECT_EQ(payload[0], 0x40);
      EXPECT_EQ(payload[1], 64);
    } else {
      EXPECT_EQ(payload, c.expected) << c.name;
    }
  }
}

TEST(Fields, DecodeIntoDestinations) {
  const Bytes fields = {0x21, 0x07, 0x22, 0x01, 0x02, 0x24, 0x00, 0x01, 0x00, 0x02,
                        0x35, 0x3F, 0x80, 0, 0, 0, 0x48, 1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  commlib::BalanceNumber number{};
  std::array<std::uint8_t, 8> block{};
  const OutField outs[] = {out_u8(u8), out_u16(u16), out_u32(u32), out_number(number), out_block(block)};
  // Fields are decoded in order into their destinations, multi-byte values big-endian.
  EXPECT_EQ(decode_outputs(fields, outs), kOk);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x00010002u);
  EXPECT_EQ(number, (commlib::BalanceNumber{0x3F, 0x80, 0, 0, 0}));
  EXPECT_EQ(block, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Fields, DecodeTextOfAnyLengthWithinCapacity) {
  std::array<std::uint8_t, 8> text{};
  std::size_t got = 0;
  const OutField outs[] = {out_text_any(text, &got)};
  EXPECT_EQ(decode_outputs(Bytes{0x43, 'a', 'b', 'c'}, outs), kOk);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::memcmp(text.data(), "abc", 3), 0);
  // Any text length up to the 8-byte capacity is taken and reported through got; 10 bytes exceed
  // it and give kFieldLength.
  EXPECT_EQ(decode_outputs(Bytes{0x40, 10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, outs), kFieldLength);
}

TEST(Fields, DecodeResultTable) {
  struct Case {
    const char* name;
    Bytes fields;
    int expected;
  } cases[] = {
      {"exact", {0x21, 0x05}, kOk},
      {"class differs", {0x41, 0x05}, kFieldClass},
      {"length differs", {0x22, 0x00, 0x05}, kFieldLength},
      {"status instead", {0x01, 0x07}, kStatusBase + 7},
      {"field missing", {}, kFieldLength},
      {"field cut short", {0x24, 0x00, 0x01}, kFieldLength},
      {"trailing status", {0x21, 0x05, 0x02, 0x03, 0x00}, kStatusBase + 3},
      {"trailing value", {0x21, 0x05, 0x21, 0x01}, kFieldLength},
      {"trailing empty field", {0x21, 0x05, 0x40, 0x00}, kFieldClass},
      {"trailing type 0", {0x21, 0x05, 0x00}, kOk},
      {"malformed type", {0x85, 0x05}, kFieldClass},
  };
  // After the expected fields a status field still decides the result, a type byte 0 ends the
  // fields, and any other field is an error.
  for (const Case& c : cases) {
    std::uint8_t value = 0;
    const OutField outs[] = {out_u8(value)};
    EXPECT_EQ(decode_outputs(c.fields, outs), c.expected) << c.name;
  }
}

TEST(Fields, DescriptorBelow256IsAnError) {
  std::uint8_t value = 0;
  const OutField outs[] = {{0x0001, {&value, 1}}};
  // A raw descriptor value under 256 is rejected with kFieldClass even though the field would fit.
  EXPECT_EQ(decode_outputs(Bytes{0x21, 0x05}, outs), kFieldClass);
}

TEST(Fields, FailedDecodeLeavesNoStaleValue) {
  std::uint8_t value = 99;
  const OutField outs[] = {out_u8(value)};
  EXPECT_EQ(decode_outputs(Bytes{0x22, 0x00, 0x05}, outs), kFieldLength);
  // A failed decode sets the destination to 0 instead of leaving 99.
  EXPECT_EQ(value, 0);
}

TEST(Reply, ResultTable) {
  struct Case {
    const char* name;
    Bytes reply;  // L, reply byte, fields (the checksum is not looked at)
    int expected;
  } cases[] = {
      {"expected answer", {0x04, 0x41, 0x21, 0x05}, kOk},
      {"0x90", {0x02, 0x90}, 104},
      {"0x97", {0x02, 0x97}, 105},
      {"0x99", {0x02, 0x99}, 106},
      {"0xD2", {0x02, 0xD2}, 108},
      {"0xD7", {0x02, 0xD7}, 109},
      {"balance error 42", {0x05, 0xD0, 0x22, 0x00, 0x2A}, 42},
      {"balance error without number", {0x02, 0xD0}, kFieldLength},
      {"balance error 0", {0x05, 0xD0, 0x22, 0x00, 0x00}, kUnexpectedReply},
      {"other byte", {0x02, 0x55}, kUnexpectedReply},
      {"answer to another command", {0x04, 0x42, 0x21, 0x05}, kUnexpectedReply},
      {"short reply", {0x02, 0x41}, kFieldLength},
      {"no frame", {0x00, 0x00}, kUnexpectedReply},
      {"status", {0x04, 0x41, 0x01, 0x09}, kStatusBase + 9},
  };
  for (const Case& c : cases) {
    std::uint8_t value = 0;
    const OutField outs[] = {out_u8(value)};
    // For command 0x01 the reply byte 0x41 is accepted and 0x42 is not; 0x90..0xD7 map to
    // 104..109, and 0xD0 carries the balance's own error number in a two-byte field, a number 0 or
    // L 0 counting as unexpected.
    EXPECT_EQ(decode_reply(0x01, c.reply, outs), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qtav
