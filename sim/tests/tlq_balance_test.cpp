// The simulated TLQ balance's printed lines and its command reader.
#include <gtest/gtest.h>

#include <clocale>

#include "sim/tlq_balance.h"

using namespace sim;

TEST(TlqBalance, PrintedLinesTable) {
  struct Case {
    const char* name;
    void (*set)(TlqState&);
    std::string line;
  };
  // Each line is a sign, a 13-character body and CR LF, 16 characters in all. Long lines put a
  // 6-character label in front, making 22.
  const Case cases[] = {
      {"stable grams", [](TlqState& s) { s.load = 12.345; }, "+   12.345 g  \r\n"},
      {"unstable", [](TlqState& s) { s.load = 12.345, s.stable = false; }, "+   12.345    \r\n"},
      {"negative kg", [](TlqState& s) { s.load = -1.5, s.unit = 3, s.decimals = 1; }, "-      1.5 kg \r\n"},
      {"no decimals pcs", [](TlqState& s) { s.load = 42, s.unit = 25, s.decimals = 0; }, "+       42 pcs\r\n"},
      {"overload", [](TlqState& s) { s.overload = true; }, "+       H     \r\n"},
      {"underload", [](TlqState& s) { s.underload = true; }, "-       L     \r\n"},
      {"error", [](TlqState& s) { s.error = 254; }, "+ERR 254      \r\n"},
      {"small error", [](TlqState& s) { s.error = 54; }, "+ERR 054      \r\n"},
      {"blank", [](TlqState& s) { s.blank = true; }, "+             \r\n"},
      {"adjusting", [](TlqState& s) { s.adjusting = true; }, "+       C     \r\n"},
      {"too wide", [](TlqState& s) { s.load = 1e9; }, "+       H     \r\n"},
      {"labelled gross", [](TlqState& s) { s.load = 1, s.long_lines = true; }, "B     +    1.000 g  \r\n"},
      {"labelled N1", [](TlqState& s) { s.load = 1, s.long_lines = true, s.label = "N1"; },
       "N1    +    1.000 g  \r\n"},
      {"labelled error", [](TlqState& s) { s.error = 7, s.long_lines = true, s.label = "T"; },
       "T     +ERR 007      \r\n"},
  };
  // Each case gets a fresh balance, so no state carries over. In "too wide", 1e9 with 3 decimals
  // is 1000000000.000, 14 characters against the 9 allowed, so it prints the H line.
  for (const auto& c : cases) {
    TlqBalance b;
    c.set(b.state());
    const std::string line = b.print_line();
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_TRUE(line.size() == 16 || line.size() == 22) << c.name;
  }
}

TEST(TlqBalance, PrintsADecimalPointWhateverTheLocale) {
  // The numeric locale is saved and put back before the check, so a failing check does not leave a
  // comma locale in place for later tests.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  const std::string restore = saved ? saved : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale installed";
  TlqBalance b;
  b.state().load = 12.345;
  const std::string line = b.print_line();
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ(line, "+   12.345 g  \r\n");
}

TEST(TlqBalance, UnstablePrintsCountDownAndTareMakesItNet) {
  TlqBalance b;
  b.state().load = 3;
  // With unstable_prints at 1, the first print has no unit. T then tares 3, so the next line is a
  // net 0.000 with the label N.
  b.state().unstable_prints = 1;
  b.state().long_lines = true;
  EXPECT_EQ(b.command("P"), "B     +    3.000    \r\n");
  EXPECT_EQ(b.command("T"), "");
  EXPECT_EQ(b.command("P"), "N     +    0.000 g  \r\n");
  EXPECT_EQ(b.state().tares, 1);
  EXPECT_EQ(b.state().prints, 2);
  b.command("S");
  // S counts a restart and drops the tare.
  EXPECT_EQ(b.state().tare, 0.0);
  EXPECT_EQ(b.state().restarts, 1);
}

TEST(TlqBalance, KeyboardSettingsAndInformation) {
  TlqBalance b;
  b.command("O");
  EXPECT_TRUE(b.state().keyboard_locked);
  b.command("R");
  EXPECT_FALSE(b.state().keyboard_locked);
  b.command("M");
  // K to N set 1 to 4, so M gives 3.
  EXPECT_EQ(b.state().setting, 3);
  EXPECT_EQ(b.command("x1_"), "TLQ SIM 1.00\r\n");
  EXPECT_EQ(b.command("x2_"), "SNR 0012345\r\n");
  // An unknown command changes nothing and prints nothing.
  EXPECT_EQ(b.command("Q"), "");
}

TEST(TlqCommandReader, TakesEscapeCommandsAndFlagsBrokenOnes) {
  TlqCommandReader r;
  std::vector<TlqCommand> got;
  // The stream splits into P, x1_, zz with no ESC, T cut off by the next ESC, K, P ended by LF
  // alone, and M left for flush.
  const std::string stream = "\x1bP\r\n\x1bx1_\r\nzz\n\x1bT\x1bK\r\n\x1bP\n\x1bM";
  for (char c : stream)
    if (auto cmd = r.feed(c)) got.push_back(*cmd);
  if (auto rest = r.flush()) got.push_back(*rest);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].text, "P");
  EXPECT_TRUE(got[0].well_formed);
  EXPECT_EQ(got[1].text, "x1_");
  EXPECT_FALSE(got[2].well_formed);  // no ESC
  EXPECT_EQ(got[3].text, "T");       // cut off by the next ESC
  EXPECT_FALSE(got[3].well_formed);
  EXPECT_EQ(got[4].text, "K");
  EXPECT_TRUE(got[4].well_formed);
  EXPECT_FALSE(got[5].well_formed);  // LF without CR
  EXPECT_EQ(got[6].text, "M");       // never ended
  EXPECT_FALSE(got[6].well_formed);
}
