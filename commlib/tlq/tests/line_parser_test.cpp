// The print-line parser, the unit lookup and the classification.
#include "commlib/tlq/line_parser.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace tlq {
namespace {

using commlib::StatusRecord;
using commlib::WeightRecord;

// One row of the parser table: the line fed to tlq_parse_line and what it must yield. The
// classification is checked only when the parse result is kParsedLine, and the value fields only
// when `value` is not NaN.
struct LineCase {
  const char* name;
  std::string line;
  int result;         // of tlq_parse_line
  int classified;     // of tlq_classify in mode 1 (when parsed)
  double value;       // NaN: no value
  int decimals;
  int unit;
  char sign;          // '+', '-', ' '
  bool stable;
  int kind;
  std::array<std::uint8_t, 5> status;  // status bytes 0 to 4
};

// Marks the rows whose record must hold no value. For these the test checks number_is_none and
// returns before it looks at decimals, unit, sign, stability or kind.
constexpr double kNone = NAN;

// Every row is parsed with last_unit starting at 7. So "blank_unit_unstable" expects unit 7 with
// stable false: a blank unit takes over the last stable unit instead of naming one.
const LineCase kLines[] = {
    {"stable_grams", "+   12.345 g  \r\n", 0, 0, 12.345, 3, 2, '+', true, 0, {0, 0, 0x81, 0x08, 0x20}},
    {"stable_kilograms_minus", "-     0.50 kg \r\n", 0, 0, -0.5, 2, 3, '-', true, 0, {0, 0, 0x81, 0x08, 0x20}},
    {"no_sign_whole", "      1234 pcs\r\n", 0, 0, 1234, 0, 25, ' ', true, 0, {0, 0, 0x81, 0x08, 0x20}},
    {"blank_unit_unstable", "+   12.345    \r\n", 0, 0, 12.345, 3, 7, '+', false, 0, {0, 0, 0x81, 0, 0}},
    {"first_o_wins", "+   12.345 o  \r\n", 0, 0, 12.345, 3, 1, '+', true, 0, {0, 0, 0x81, 0x08, 0x20}},
    {"label_B", "B     +   12.345 g  \r\n", 0, 0, 12.345, 3, 2, '+', true, 3, {0, 0, 0x81, 0x08, 0x20}},
    {"label_N1", "N1    +   12.345 g  \r\n", 0, 0, 12.345, 3, 2, '+', true, 6, {0, 0, 0x81, 0x08, 0x20}},
    {"label_N2", "N2    +   12.345 g  \r\n", 0, 0, 12.345, 3, 2, '+', true, 7, {0, 0, 0x81, 0x08, 0x20}},
    {"label_N", "N     -    2.000 kg \r\n", 0, 0, -2.0, 3, 3, '-', true, 5, {0, 0, 0x81, 0x08, 0x20}},
    {"label_T", "T     +    1.000 g  \r\n", 0, 0, 1.0, 3, 2, '+', true, 8, {0, 0, 0x81, 0x08, 0x20}},
    {"label_other", "G     +    1.000 g  \r\n", 0, 0, 1.0, 3, 2, '+', true, 0, {0, 0, 0x81, 0x08, 0x20}},
    {"error_254", "+ERR 254      \r\n", 0, 3, kNone, 0, 0, ' ', false, 0, {0x54, 0x01, 0x91, 0, 0}},
    {"error_E12", "+    E 12     \r\n", 0, 3, kNone, 0, 0, ' ', false, 0, {0x12, 0x04, 0x91, 0, 0}},
    {"blank_tare_mark", "+             \r\n", 0, 1, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0x40, 0}},
    {"overload", "+      H      \r\n", 0, 4, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0x02, 0}},
    {"underload", "-      L      \r\n", 0, 5, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0x04, 0}},
    {"adjusting", "+      C      \r\n", 0, 1, kNone, 0, 0, ' ', false, 0, {0, 0, 0x89, 0x40, 0}},
    {"labelled_overload", "N     +   H         \r\n", 0, 4, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0x02, 0}},
    {"unknown_unit", "+   12.345 xyz\r\n", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"unit_glued_to_value", "+   12.345g   \r\n", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"weight_length_no_cr", "+   12.345 g   \n", 5, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"label_without_sign", "N1    X   12.345 g  \r\n", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"partial_line", "g  \r\n", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"empty_line", "", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
    {"garbage", "+   ABC       \r\n", 3, 0, kNone, 0, 0, ' ', false, 0, {0, 0, 0x81, 0, 0}},
};

// Makes gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineParser : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineParser, FillsAndClassifiesAsTheLineSays) {
  const LineCase& c = GetParam();
  WeightRecord weight;
  StatusRecord status;
  // Starts at 7, not at any unit the table names, so a row that carries the unit over shows it
  // plainly.
  std::uint8_t last_unit = 7;
  ASSERT_EQ(tlq_parse_line(status, weight, c.line, last_unit), c.result);
  // The status bytes are compared for every row, failed parses included, because the table gives
  // the status each bad line must leave.
  for (std::size_t i = 0; i < c.status.size(); ++i) EXPECT_EQ(status.bytes[i], c.status[i]) << "status byte " << i;
  if (c.result == kParsedLine) {
    EXPECT_EQ(tlq_classify(weight, status, kModeSingle), c.classified);
  }
  // A row without a value ends here, so a NaN row's zeros for decimals, unit and kind are never
  // compared.
  if (std::isnan(c.value)) {
    EXPECT_TRUE(commlib::number_is_none(weight.value()));
    return;
  }
  EXPECT_NEAR(commlib::number_to_double(weight.value()), c.value, 1e-6);
  EXPECT_EQ(weight.decimals(), c.decimals);
  EXPECT_EQ(weight.unit_index(), c.unit);
  EXPECT_EQ(weight.sign_plus(), c.sign == '+');
  EXPECT_EQ(weight.sign_minus(), c.sign == '-');
  EXPECT_EQ(weight.stable(), c.stable);
  EXPECT_EQ(weight.kind(), c.kind);
  // Only a stable reading may move last_unit, so the new unit is checked just for stable rows.
  if (c.stable) {
    EXPECT_EQ(last_unit, c.unit);
  }
}

// Uses each row's name as the test name, so names must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LineParser, ::testing::ValuesIn(kLines),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The labelled line is 22 characters up to and including CR LF: "N1" plus four spaces (6), sign
// (7), three spaces (10), "12.345" (16), space, "g", two spaces (20), CR LF (22). The trailing
// "XYZ" after that must not spoil the parse.
TEST(LineParser, CutsTheLineAfter22Characters) {
  WeightRecord weight;
  StatusRecord status;
  std::uint8_t last_unit = 0;
  EXPECT_EQ(tlq_parse_line(status, weight, "N1    +   12.345 g  \r\nXYZ", last_unit), kParsedLine);
}

// The same value read twice. With a blank unit it is unstable, which mode stable rejects; with "g"
// it is stable and valid.
TEST(LineParser, StableModeWantsAStableValue) {
  WeightRecord weight;
  StatusRecord status;
  std::uint8_t last_unit = 2;
  ASSERT_EQ(tlq_parse_line(status, weight, "+   12.345    \r\n", last_unit), kParsedLine);
  EXPECT_EQ(tlq_classify(weight, status, kModeStable), kReadingUnstable);
  ASSERT_EQ(tlq_parse_line(status, weight, "+   12.345 g  \r\n", last_unit), kParsedLine);
  EXPECT_EQ(tlq_classify(weight, status, kModeStable), kReadingValid);
}

// Traces the lookup. "kg " gives 3, stable, last 3. A blank unit returns the last unit 3 and
// clears stable. "o:t" gives 22 and updates last. "kg" without its padding space and upper-case
// "KG " both give 255, and last stays 22, so names are matched exactly over three characters.
TEST(UnitLookup, FindsNamesAndKeepsTheLastStableUnit) {
  bool stable = true;
  std::uint8_t last = 0;
  EXPECT_EQ(tlq_unit_lookup("kg ", stable, last), 3);
  EXPECT_TRUE(stable);
  EXPECT_EQ(last, 3);
  EXPECT_EQ(tlq_unit_lookup("   ", stable, last), 3);
  EXPECT_FALSE(stable);
  EXPECT_EQ(tlq_unit_lookup("o:t", stable, last), 22);
  EXPECT_EQ(last, 22);
  EXPECT_EQ(tlq_unit_lookup("kg", stable, last), 255);
  EXPECT_EQ(tlq_unit_lookup("KG ", stable, last), 255);
  EXPECT_EQ(last, 22);
}

// A decimal-comma locale (built into a private folder) must not change how
// "12.345" reads.
TEST(LineParser, ReadsNumbersTheSameInADecimalCommaLocale) {
  // The locale is built into a private folder, so the test needs no locale installed system-wide.
  // If localedef fails the test is skipped rather than failed.
  std::string dir = plat::make_private_temp_dir("tlq-locale-");
  std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
  // Makes setlocale look for de_DE.UTF-8 in the private folder.
  setenv("LOCPATH", dir.c_str(), 1);
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(set, nullptr);
  // Without a comma decimal point the test would prove nothing, so it stops here.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  WeightRecord weight;
  StatusRecord status;
  std::uint8_t last_unit = 0;
  int r = tlq_parse_line(status, weight, "+   12.345 g  \r\n", last_unit);
  // The C locale and the environment are restored before any assertion. A failing ASSERT returns
  // early, and it must not leave later tests in the comma locale.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  plat::remove_tree(dir);
  ASSERT_EQ(r, kParsedLine);
  EXPECT_NEAR(commlib::number_to_double(weight.value()), 12.345, 1e-6);
  EXPECT_EQ(weight.decimals(), 3);
}

}  // namespace
}  // namespace tlq
