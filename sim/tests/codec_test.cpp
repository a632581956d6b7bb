// The simulator's own codecs against the byte layouts of the protocol, built
// by hand here.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/balance_number.h"
#include "sim/qtav_codec.h"

using namespace sim;
using namespace sim::qtav;

// Every value is an exact binary fraction, so both directions can be compared exactly; the failing
// value is streamed with the message.
TEST(BalanceNumber, EncodesAndDecodesTheKnownPatterns) {
  struct Case {
    double value;
    BalanceNumber bytes;
  };
  const Case cases[] = {
      {12.5, {0x41, 0x48, 0x00, 0x00, 0x00}},
      {-2.0, {0xC0, 0x00, 0x00, 0x00, 0x00}},
      {1.0, {0x3F, 0x80, 0x00, 0x00, 0x00}},
      {0.0, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {12.375, {0x41, 0x46, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_number(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode_number(c.bytes), c.value) << c.value;
  }
}

// 12.345 has no exact binary form, and a tolerance of 1e-8 is finer than a single's spacing near
// 12 (about 1e-6), so only the extra fraction bits can meet it.
TEST(BalanceNumber, KeepsEightMoreFractionBitsThanASingle) {
  const double v = 12.345;
  auto n = encode_number(v);
  EXPECT_NEAR(*decode_number(n), v, 1e-8);
  EXPECT_NE(n[4], 0);  // the fifth byte carries fraction bits
}

// Decoding gives an empty optional for both patterns. Encoding saturates: overflow gives a pattern
// that differs only by sign, NaN gives kNoValue, and an underflow gives all zeros.
TEST(BalanceNumber, NoValueAndExponent255AreNotValues) {
  EXPECT_FALSE(decode_number(kNoValue));
  EXPECT_FALSE(decode_number({0x7F, 0x80, 0, 0, 0}));
  EXPECT_EQ(encode_number(1e60), (BalanceNumber{0x7F, 0x80, 0, 0, 0}));  // overflow pattern
  EXPECT_EQ(encode_number(-1e60), (BalanceNumber{0xFF, 0x80, 0, 0, 0}));
  EXPECT_EQ(encode_number(std::nan("")), kNoValue);
  EXPECT_EQ(encode_number(1e-60), (BalanceNumber{}));  // too small: zero
}

TEST(QtavFrame, BuildsLengthPayloadAndSum) {
  const Bytes payload{0x41, 0x21, 0x05, 0x22, 0x01};
  const Bytes frame = build_frame(payload);
  ASSERT_EQ(frame.size(), 7u);
  EXPECT_EQ(frame[0], 0x06);
  EXPECT_EQ(Bytes(frame.begin() + 1, frame.end() - 1), payload);
  // The length byte is payload size + 1 = 6, and the sum is the low 8 bits of
  // 6+0x41+0x21+0x05+0x22+0x01 = 144 (0x90).
  EXPECT_EQ(frame[6], static_cast<std::uint8_t>(0x06 + 0x41 + 0x21 + 0x05 + 0x22 + 0x01));
}

// A hand-made request frame: the sum of the bytes before it appended.
Bytes host_frame(Bytes body) {
  // The length byte counts the body plus the sum byte, and the sum covers the length byte: body
  // {1,9,0x1E} becomes {4,1,9,0x1E,0x2C}.
  body.insert(body.begin(), static_cast<std::uint8_t>(body.size() + 1));
  unsigned sum = 0;
  for (auto b : body) sum += b;
  body.push_back(static_cast<std::uint8_t>(sum));
  return body;
}

TEST(QtavFrame, ReaderTakesAddressAndSubAddressApart) {
  struct Case {
    Bytes head;
    int address, sub;
  };
  // An empty head must come back as address 0 and sub-address 0; the other heads pair with the
  // values the reader has to report.
  const Case cases[] = {
      {{}, 0, 0},
      {{0xC1}, 1, 0},
      {{0xCF}, 15, 0},
      {{0xE4}, 20, 0},
      {{0xEF}, 31, 0},
      {{0xC1, 0x81}, 1, 1},
      {{0x8F}, 0, 15},
  };
  for (const auto& c : cases) {
    Bytes body = c.head;
    body.insert(body.end(), {0x01, 0x09, 0x1E});
    FrameReader reader;
    std::optional<Frame> got;
    // got is overwritten by every feed, so the test passes only if the frame is completed by the
    // last byte and no sooner.
    for (auto b : host_frame(body)) got = reader.feed(b);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->sum_ok);
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->sub_address, c.sub);
    EXPECT_EQ(got->payload, (Bytes{0x01, 0x09, 0x1E}));
  }
}

TEST(QtavFrame, ReaderSkipsZeroBytesAndFlagsABadSum) {
  FrameReader reader;
  Bytes stream = host_frame({0x01, 0x09, 0x30});
  stream.insert(stream.end(), {0x00, 0x00});
  Bytes second = host_frame({0x01, 0x09, 0x30});
  // Flipping the low bit spoils only the sum byte; the reader must still return the frame, just
  // with sum_ok false.
  second.back() ^= 1;
  stream.insert(stream.end(), second.begin(), second.end());
  std::vector<Frame> frames;
  int zeros_before_second = 0;
  for (auto b : stream) {
    // Read before each feed, so the value saved when the second frame completes counts the zeros
    // skipped ahead of that frame.
    const int skipped = reader.skipped();
    if (auto f = reader.feed(b)) {
      frames.push_back(*f);
      zeros_before_second = skipped;
    }
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].sum_ok);
  EXPECT_FALSE(frames[1].sum_ok);
  EXPECT_EQ(zeros_before_second, 2);
}

TEST(QtavFields, ParsesEveryFieldClass) {
  const Bytes bytes{0x09, 0x1E,                    // one-byte identifier 30
                    0x0A, 0x07, 0x0E,              // two-byte identifier 1806
                    0x21, 0x05,                    // one-byte integer
                    0x22, 0x04, 0x3A,              // two-byte integer 1082
                    0x35, 0x41, 0x48, 0, 0, 0,     // balance number
                    0x43, 'a', 'b', 'c',           // text of 3
                    0x40, 0x02, 'x', 'y',          // text with a length byte
                    0x10, 0x01, 0x07,              // class 0x10 with a length byte
                    0x02, 0x05, 0x06};             // status field of two bytes
  auto fields = parse_fields(bytes.data(), bytes.size());
  ASSERT_TRUE(fields);
  // Nine fields from ten entries in the table, with the one-byte integer at index 2 unchecked; the
  // field with type byte 0x35 must report class 0x30.
  ASSERT_EQ(fields->size(), 9u);
  EXPECT_TRUE((*fields)[0].is_identifier());
  EXPECT_EQ((*fields)[0].number(), 30u);
  EXPECT_EQ((*fields)[1].number(), 1806u);
  EXPECT_EQ((*fields)[3].number(), 1082u);
  EXPECT_EQ((*fields)[4].field_class(), 0x30);
  EXPECT_EQ((*fields)[5].text(), "abc");
  EXPECT_EQ((*fields)[6].text(), "xy");
  EXPECT_EQ((*fields)[7].number(), 7u);
  EXPECT_TRUE((*fields)[8].is_status());
}

TEST(QtavFields, RefusesMalformedFields) {
  const Bytes cases[] = {
      {0x22, 0x01},        // two-byte integer cut short
      {0x40},              // length byte missing
      {0x80, 0x01},        // no such type
      {0x44, 'a', 'b'},    // text cut short
  };
  // Each malformed input must make the whole parse fail rather than return the fields before the
  // fault.
  for (const auto& c : cases) EXPECT_FALSE(parse_fields(c.data(), c.size()));
}

TEST(QtavFields, WritesBigEndianIntegersAndTexts) {
  Bytes out;
  FieldWriter w(out);
  w.integer(2, 0x1234);
  w.integer(4, 0x01020304, 0x10);
  w.integer_lsb_first(0x01020304);
  w.text("ok");
  w.block(Bytes(70, 0xAA));
  // The 70-byte block is checked only by its 0x40 head with length byte 70 and by the total size;
  // integer_lsb_first writes 1,2,3,4 reversed as 4,3,2,1.
  const Bytes head{0x22, 0x12, 0x34, 0x14, 1, 2, 3, 4, 0x24, 4, 3, 2, 1, 0x42, 'o', 'k', 0x40, 70};
  ASSERT_EQ(out.size(), head.size() + 70);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(head.size())), head);
}
