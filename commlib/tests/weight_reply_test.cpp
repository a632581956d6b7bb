/*
 * Checks the text format_weight_reply builds from a weight record, a status record, an id and a
 * level. The helpers build records from decimal text and single bytes, and one table fixes the
 * state letter, sign, digits, blanking and unit name for each case.
 */
#include "commlib/weight_reply.h"

#include <gtest/gtest.h>

#include "commlib/number_format.h"

namespace commlib {
namespace {

BalanceNumber number(const char* text) {
  BalanceNumber n{};
  // A conversion result of 1 means the text was accepted; any other result fails the test that
  // uses this helper.
  EXPECT_EQ(text_to_number(n, text), 1) << text;
  return n;
}

// A weight record: value, decimals and blanking, sign and unit byte, kind byte.
WeightRecord record(const char* value, std::uint8_t byte5, std::uint8_t byte6, std::uint8_t byte7) {
  WeightRecord w;
  w.set_value(number(value));
  w.bytes[5] = byte5;
  w.bytes[6] = byte6;
  w.bytes[7] = byte7;
  return w;
}

// Byte 2 always gets 0x01; in byte 3, 0x04 marks underload and 0x02 overload.
StatusRecord status(std::uint8_t byte3) {
  StatusRecord s;
  s.bytes[2] = 0x01;
  s.bytes[3] = byte3;
  return s;
}

TEST(WeightReply, Table) {
  struct Case {
    const char* name;
    WeightRecord weight;
    StatusRecord status;
    int id;
    int level;
    const char* text;
  } cases[] = {
      {"stable plus kg", record("12.5", 0x20, 0x43, 0x43), status(0), 30, 0, "S;+12.50;kg"},
      {"dynamic", record("12.5", 0x20, 0x43, 0x03), status(0), 30, 0, "D;+12.50;kg"},
      {"kind 0 at level 0", record("1", 0x00, 0x42, 0x40), status(0), 30, 0, "N;+1;g"},
      {"kind 0 at level 2", record("1", 0x00, 0x42, 0x40), status(0), 30, 2, "S;+1;g"},
      {"underload", record("1", 0x00, 0x42, 0x43), status(0x04), 31, 0, "L;+1;g"},
      {"overload wins over underload", record("1", 0x00, 0x42, 0x43), status(0x06), 32, 0, "H;+1;g"},
      {"minus", record("-0.25", 0x30, 0x82, 0x43), status(0), 30, 0, "S;-0.250;g"},
      {"minus wins over plus", record("-0.25", 0x30, 0xC2, 0x43), status(0), 30, 0, "S;-0.250;g"},
      {"sign hidden", record("-0.25", 0x30, 0xA2, 0x43), status(0), 30, 0, "S; 0.250;g"},
      {"no sign bits", record("3", 0x00, 0x05, 0x43), status(0), 30, 0, "S; 3;lb"},
      {"blank unit", record("3", 0x10, 0x40, 0x43), status(0), 30, 0, "S;+3.0;"},
      {"unit outside the table", record("3", 0x10, 0x5F, 0x43), status(0), 30, 0, "S;+3.0;"},
      {"three-letter unit", record("3", 0x10, 0x59, 0x43), status(0), 30, 0, "S;+3.0;pcs"},
      {"blanked digit, step 5", record("12.375", 0x25, 0x42, 0x43), status(0), 30, 0, "S;+12.5 ;g"},
      {"tare read has no state letter", record("4.2", 0x10, 0x42, 0x43), status(0x06), 34, 0, "+4.2;g"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_weight_reply(c.weight, c.status, c.id, c.level), c.text) << c.name;
}

TEST(WeightReply, NoValueShowsBlanks) {
  WeightRecord w;
  w.set_value(kNoNumber);
  w.bytes[6] = 0x43;
  // With no value, the sign and digits come out as two blanks, but the unit name is still printed.
  EXPECT_EQ(format_weight_reply(w, status(0), 34, 0), "  ;kg");
}

}  // namespace
}  // namespace commlib
