// UTF-8: its repair and the balances' 8-bit code page (Windows-1252).
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

TEST(Utf8, StrayBytesAreReplacedAndWellFormedTextStays) {
  struct Case {
    std::string in, out;
    std::size_t valid;  // the well-formed prefix of `in`
  } cases[] = {
      {"plain", "plain", 5},
      {"\xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x98\x80", 12},
      {"+220;\xB0" "C", "+220;\xEF\xBF\xBD" "C", 5},
      {"a\xE2\x82", "a\xEF\xBF\xBD", 1},              // a cut sequence is one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},    // an overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::utf8_repaired(c.in), c.out) << c.in;
    EXPECT_EQ(plat::utf8_valid_prefix(c.in), c.valid) << c.in;
  }
}

TEST(Utf8, Windows1252BothWays) {
  EXPECT_EQ(plat::utf8_from_cp1252("+220.0000;\xB0" "C"), "+220.0000;\u00B0C");
  EXPECT_EQ(plat::utf8_from_cp1252("\x80\x8A\x9F\xE9\xFF"), "\u20AC\u0160\u0178\u00E9\u00FF");
  EXPECT_EQ(plat::utf8_from_cp1252("\x81\x8D"), "\u0081\u008D");  // undefined: the control of that value
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(plat::utf8_valid_prefix(plat::utf8_from_cp1252(all)), plat::utf8_from_cp1252(all).size());
  EXPECT_EQ(plat::cp1252_from_utf8(plat::utf8_from_cp1252(all)), all);
  EXPECT_EQ(plat::cp1252_from_utf8("5-40 \u00B0C \u20AC \u4E2D \xFF"), "5-40 \xB0" "C \x80 ? ?");
}

}  // namespace
