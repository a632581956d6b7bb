/*
 * Checks how WeightRecord and StatusRecord decode their fields from raw bytes, how a copy of
 * weight bytes 5 to 7 and the whole status record is assembled and written out as hex, and the
 * unit name table. Each test sets bytes by hand and compares the accessors with the expected
 * values.
 */
#include "commlib/weight_record.h"

#include <gtest/gtest.h>

namespace commlib {
namespace {

TEST(WeightRecord, FieldsFromTheirBits) {
  WeightRecord w;
  // Bytes 0-4 hold the value. 0x24 splits into high nibble 2 for decimals and low nibble 4 for
  // blanking. 0x43 sets bit 0x40, which is the plus sign, and unit 3. 0x43 in byte 7 gives kind 3
  // and sets the stable bit.
  w.bytes = {0x41, 0x48, 0, 0, 0, 0x24, 0x43, 0x63};
  EXPECT_EQ(w.value(), (BalanceNumber{0x41, 0x48, 0, 0, 0}));
  EXPECT_EQ(w.decimals(), 2);
  EXPECT_EQ(w.blanking(), 4);
  EXPECT_EQ(w.unit_index(), 3);
  EXPECT_TRUE(w.sign_plus());
  EXPECT_FALSE(w.sign_minus());
  EXPECT_FALSE(w.sign_hidden());
  EXPECT_EQ(w.kind(), 3);
  EXPECT_EQ(w.range_index(), 2);
  EXPECT_TRUE(w.stable());
  EXPECT_FALSE(w.change_bit());
}

TEST(WeightRecord, ValidKinds) {
  for (int kind = 0; kind < 16; ++kind) {
    WeightRecord w;
    w.bytes[7] = static_cast<std::uint8_t>(kind);
    // Kinds 0 and 3 to 8 are valid weights; 1, 2 and anything above 8 are not.
    bool valid = kind != 1 && kind != 2 && kind <= 8;
    EXPECT_EQ(w.kind_is_valid_weight(), valid) << kind;
  }
}

TEST(StatusRecord, ErrorNumberIsBcdPlus200WhenFlagged) {
  struct Case {
    std::uint8_t b0, b1;
    int number;
  } cases[] = {{0x54, 0x01, 254}, {0x54, 0x00, 54}, {0x07, 0x00, 7}, {0x99, 0x01, 299}, {0x00, 0x00, 0}};
  for (const Case& c : cases) {
    StatusRecord s;
    s.bytes[0] = c.b0;
    s.bytes[1] = c.b1;
    EXPECT_EQ(s.error_number(), c.number) << int(c.b0);
  }
}

TEST(StatusRecord, Flags) {
  StatusRecord s;
  s.bytes[2] = 0x01 | 0x10 | 0x40;
  s.bytes[3] = 0x02 | 0x04 | 0x08;
  EXPECT_TRUE(s.ready());
  EXPECT_TRUE(s.error_present());
  EXPECT_TRUE(s.high_resolution());
  EXPECT_TRUE(s.overload());
  EXPECT_TRUE(s.underload());
  EXPECT_TRUE(s.stable_for_mode2());
  EXPECT_TRUE(s.ready_for_value());
  // Any one of these bits in byte 3 is enough to withdraw readiness for a value.
  s.bytes[3] |= 0x01;
  EXPECT_FALSE(s.ready_for_value());
}

TEST(WeightStatusCopy, WeightBytes5To7ThenStatusAsHex) {
  WeightRecord w;
  w.bytes = {1, 2, 3, 4, 5, 0x2A, 0x43, 0x4F};
  StatusRecord s;
  s.bytes = {0x54, 0x01, 0x11, 0x00, 0xAB, 0xCD, 0xEF, 0x10};
  // The 3 weight bytes followed by the 8 status bytes make 11 bytes, or 22 uppercase hex digits.
  WeightStatusCopy copy = make_status_copy(w, s);
  EXPECT_EQ(copy, (WeightStatusCopy{0x2A, 0x43, 0x4F, 0x54, 0x01, 0x11, 0x00, 0xAB, 0xCD, 0xEF, 0x10}));
  std::string hex = status_copy_hex(copy);
  EXPECT_EQ(hex, "2A434F54011100ABCDEF10");
  EXPECT_EQ(hex.size(), 22u);
}

TEST(UnitTable, NamesPaddedAndTrimmed) {
  struct Case {
    int index;
    const char* name;
  } cases[] = {{0, ""},     {1, "o"},   {2, "g"},   {3, "kg"},  {7, "ozt"}, {10, "tlt"}, {13, "mg"},
               {14, "/lb"}, {22, "o:t"}, {25, "pcs"}, {26, "%"}, {27, "o"},  {28, "!"},   {29, ""},
               {31, ""},    {-1, ""}};
  for (const Case& c : cases) EXPECT_EQ(unit_name(c.index), c.name) << c.index;
  EXPECT_EQ(unit_name_padded(3), "kg ");
  EXPECT_EQ(unit_name_padded(0), "   ");
  for (int i = 0; i < kUnitCount; ++i) EXPECT_EQ(unit_name_padded(i).size(), 3u) << i;
}

}  // namespace
}  // namespace commlib
