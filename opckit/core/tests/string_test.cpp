/*
 * Tests SOCmnString formatting, ASCII-only case folding, and searching and cutting.
 */
#include <gtest/gtest.h>

#include <string>

#include "opckit/core/cmnstring.h"

namespace {

// Results of 1000 and then 1301 characters (1000 + 300 + the digit 7) show that format and
// appendFormat grow the string to any length.
TEST(SOCmnString, FormatsLikePrintf) {
  EXPECT_EQ(SOCmnString::formatted("%d", 307), "307");
  EXPECT_EQ(SOCmnString::formatted("%-5s|%4.4d|0x%x", "ab", 12, 255u), "ab   |0012|0xff");
  SOCmnString s;
  s.format("%s", std::string(1000, 'x').c_str());
  EXPECT_EQ(s.getLength(), 1000u);
  s.appendFormat("%s%d", std::string(300, 'y').c_str(), 7);
  EXPECT_EQ(s.getLength(), 1301u);
  EXPECT_EQ(s.right(2), "y7");
  EXPECT_EQ(SOCmnString::formatted("%.2f", 0.5), "0.50");
}

// compareNoCase is checked by sign only; the two high-byte strings compare by byte value, and case
// changes leave such bytes alone.
TEST(SOCmnString, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"trace", "TRACE", 0}, {"cmn:Trace", "CMN:TRACE", 0}, {"a", "b", -1},
      {"ab", "a", 1},         {"", "", 0},                  {"\xC4", "\xE4", -1},  // Latin-1 letters stay apart
  };
  for (const Case& c : cases) {
    int r = SOCmnString(c.a).compareNoCase(c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  SOCmnString s("DeviceType\xC4");
  EXPECT_EQ(s.toLower(), "devicetype\xC4");
  EXPECT_EQ(s.makeUpper(), "DEVICETYPE\xC4");
}

// Positions are zero-based, with -1 for not found; mid past the end is empty, and right beyond the
// length returns the whole string.
TEST(SOCmnString, FindsAndCuts) {
  SOCmnString s("http://x|trace");
  EXPECT_EQ(s.find('|'), 8);
  EXPECT_EQ(s.find("trace"), 9);
  EXPECT_EQ(s.find('q'), -1);
  EXPECT_EQ(s.reverseFind('/'), 6);
  EXPECT_EQ(s.mid(9), "trace");
  EXPECT_EQ(s.mid(100), "");
  EXPECT_EQ(s.left(4), "http");
  EXPECT_EQ(s.right(100), s);
  EXPECT_TRUE(SOCmnString(nullptr).isEmpty());
  EXPECT_EQ(SOCmnString("a") + "b" + SOCmnString("c"), "abc");
}

}  // namespace
