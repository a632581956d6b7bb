// Conversions of the kit's variant: the table of what converts to what, and
// that no conversion depends on the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>

#include "opckit/da/variant.h"

namespace {

// One row of the conversion table; text is only checked when ok is true.
struct Conversion {
  SOCmnVariant from;
  VARTYPE to;
  bool ok;
  std::string text;  // the converted value as text
};

class VariantConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(VariantConversion, ConvertsOrRefuses) {
  const Conversion& c = GetParam();
  bool ok = false;
  // converted leaves from unchanged and reports success through ok.
  SOCmnVariant converted = c.from.converted(c.to, &ok);
  EXPECT_EQ(ok, c.ok) << c.from.toString() << " -> " << c.to;
  if (c.ok) {
    EXPECT_EQ(converted.vt(), c.to);
    EXPECT_EQ(converted.toString(), c.text);
  }
}

// Fractions round to the nearest integer and halves to even (12.5 → 12, −0.5 → 0). Text may carry
// spaces or an exponent. A decimal comma, values out of the target's range (3000000000 >
// 2147483647, −1 unsigned, 300 > 255, 1e300 beyond a float), NaN and an unknown type are refused.
// An empty variant becomes "" or 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantConversion,
    ::testing::Values(Conversion{SOCmnVariant(12.7), VT_I4, true, "13"},
                      Conversion{SOCmnVariant(12.5), VT_I4, true, "12"},  // half to even
                      Conversion{SOCmnVariant(-0.5), VT_I4, true, "0"},
                      Conversion{SOCmnVariant("0.5"), VT_R8, true, "0.5"},
                      Conversion{SOCmnVariant(" 17 "), VT_I4, true, "17"},
                      Conversion{SOCmnVariant("1e3"), VT_I4, true, "1000"},
                      Conversion{SOCmnVariant("0,5"), VT_R8, false, ""},
                      Conversion{SOCmnVariant("abc"), VT_I4, false, ""},
                      Conversion{SOCmnVariant("3000000000"), VT_I4, false, ""},
                      Conversion{SOCmnVariant("-1"), VT_UI4, false, ""},
                      Conversion{SOCmnVariant(300.0), VT_UI1, false, ""},
                      Conversion{SOCmnVariant(1e300), VT_R4, false, ""},
                      Conversion{SOCmnVariant("TRUE"), VT_BOOL, true, "true"},
                      Conversion{SOCmnVariant("0"), VT_BOOL, true, "false"},
                      Conversion{SOCmnVariant("maybe"), VT_BOOL, false, ""},
                      Conversion{SOCmnVariant(true), VT_I4, true, "1"},
                      Conversion{SOCmnVariant(true), VT_BSTR, true, "true"},
                      Conversion{SOCmnVariant(0.1), VT_BSTR, true, "0.1"},
                      Conversion{SOCmnVariant(std::int32_t{-5}), VT_R8, true, "-5"},
                      Conversion{SOCmnVariant(), VT_BSTR, true, ""},
                      Conversion{SOCmnVariant(), VT_I4, true, "0"},
                      Conversion{SOCmnVariant(std::nan("")), VT_I4, false, ""},
                      Conversion{SOCmnVariant("x"), static_cast<VARTYPE>(99), false, ""}));

TEST(Variant, FailedChangeKeepsTheValue) {
  SOCmnVariant v("not a number");
  // A failed change leaves both the type and the text as they were.
  EXPECT_FALSE(v.changeType(VT_R8));
  EXPECT_EQ(v.vt(), VT_BSTR);
  EXPECT_EQ(v.stringValue(), "not a number");
}

// A copy of a text is its own; a value read as another kind is 0.
TEST(Variant, CopiesOwnTheirTextAndOtherKindsReadAsZero) {
  SOCmnVariant text("balance");
  SOCmnVariant copy = text;
  text = SOCmnVariant(2.5);
  EXPECT_EQ(copy.stringValue(), "balance");
  EXPECT_EQ(text.stringValue(), "");
  EXPECT_EQ(text.intValue(), 0);
  EXPECT_FALSE(text.boolValue());
  EXPECT_DOUBLE_EQ(text.realValue(), 2.5);
  // An I8 is an integer kind, so reading it as a real gives 0 while intValue keeps −3.
  EXPECT_DOUBLE_EQ(SOCmnVariant::fromInteger(VT_I8, -3).realValue(), 0.0);
  EXPECT_EQ(SOCmnVariant::fromInteger(VT_I8, -3).intValue(), -3);
  EXPECT_EQ(copy, SOCmnVariant("balance"));
}

TEST(Variant, LeadingNumberReadsLikeStrtodInTheCLocale) {
  // Only the leading number is read. Text that does not start with a number gives 0, overflow
  // gives infinity, and underflow gives 0.
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("  12.7 g"), 12.7);
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("-0.512kg"), -0.512);
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("+3"), 3.0);
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("g 12"), 0.0);
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber(""), 0.0);
  EXPECT_TRUE(std::isinf(SOCmnVariant::leadingNumber("1e999")));
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("1e-999"), 0.0);
}

// A locale that writes and reads numbers with a decimal comma.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(Variant, NumbersIgnoreTheProcessLocale) {
  // Both the C++ global locale and the C numeric locale are switched to a decimal comma; setlocale
  // simply fails when the machine lacks de_DE, leaving the C locale as it was.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  std::string cLocale = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // when the machine has it
  EXPECT_EQ(SOCmnVariant(0.5).toString(), "0.5");
  bool ok = false;
  EXPECT_DOUBLE_EQ(SOCmnVariant("0.5").converted(VT_R8, &ok).realValue(), 0.5);
  EXPECT_TRUE(ok);
  EXPECT_DOUBLE_EQ(SOCmnVariant::leadingNumber("2.25"), 2.25);
  // The EXPECT checks do not return early, so both locales are always restored for the tests that
  // follow.
  std::setlocale(LC_NUMERIC, cLocale.c_str());
  std::locale::global(previous);
}

}  // namespace
