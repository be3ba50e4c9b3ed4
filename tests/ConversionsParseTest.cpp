#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "Conversions.h"

namespace {

// A text as the parsers see it: the literal's characters and its NUL.
std::span<const char> Text(const std::string &s) { return {s.data(), s.size() + 1}; }

struct CardCase {
  std::string text;
  CARD32 value;
};

TEST(ConversionsParse, StringToLongCardSkipsSpacesOnlyAndSaturates) {
  const CardCase cases[] = {
      {"   42abc", 42},
      {"", 0},
      {"\t5", 0}, // a tab is not a blank here
      {"0x1A", 0},
      {"1,5", 1},
      {"+7", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"4294967300", 4294967295u}, // fits the multiplication, not the digit
      {"99999999999", 4294967295u},
      {"42949672950000000000001", 4294967295u}, // stays at the top
      {"0000000000000004294967295", 4294967295u},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Conversions::StringToLongCard(Text(c.text)), c.value) << '"' << c.text << '"';
    EXPECT_EQ(Conversions::StringToCardinal(Text(c.text)), c.value) << '"' << c.text << '"';
  }
}

TEST(ConversionsParse, IntegerParsersStopAtTheArrayEndAndAtNul) {
  std::array<char, 3> full{'1', '2', '3'}; // no terminator: the array ends the text
  EXPECT_EQ(Conversions::StringToLongCard(full), 123u);
  EXPECT_EQ(Conversions::StringToHex(full), 0x123u);
  EXPECT_EQ(Conversions::StringToCard64(full).low, 123u);

  std::array<char, 4> cut{'1', '\0', '2', '3'}; // nothing after the NUL is read
  EXPECT_EQ(Conversions::StringToLongCard(cut), 1u);
  EXPECT_EQ(Conversions::StringToHex(cut), 1u);
  EXPECT_EQ(Conversions::StringToCard64(cut).low, 1u);

  std::array<char, 3> blanks{' ', ' ', ' '};
  EXPECT_EQ(Conversions::StringToLongCard(blanks), 0u);
  EXPECT_EQ(Conversions::StringToHex(std::span<const char>{}), 0u);
}

TEST(ConversionsParse, StringToHexTakesBothCasesAndSaturatesPastEightDigits) {
  const CardCase cases[] = {
      {"  ff", 255},
      {"FF", 255},
      {"1g", 1},
      {"aBcDeF12", 0xABCDEF12u},
      {"00000000FFFFFFFF", 4294967295u}, // leading zeros are not significant
      {"0x1A", 0},
      {"\tff", 0},
      {"G", 0},
      {"123456789", 4294967295u}, // a ninth significant digit
      {"100000000FF", 4294967295u},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Conversions::StringToHex(Text(c.text)), c.value) << '"' << c.text << '"';
}

TEST(ConversionsParse, StringToCard64IsExactToTheTopAndSaturatesBeyond) {
  struct Case {
    std::string text;
    CARD32 high, low;
  };
  const Case cases[] = {
      {"18446744073709551615", 4294967295u, 4294967295u},
      {"4294967296", 1, 0},
      {"  12x", 0, 12},
      {"", 0, 0},
      {"0x5", 0, 0},
      {"1844674407370955161", 429496729u, 2576980377u}, // the last that takes a digit
      {"18446744073709551610", 4294967295u, 4294967290u},
      {"18446744073709551616", 4294967295u, 4294967295u},
      {"18446744073709551620", 4294967295u, 4294967295u}, // past it by the multiplication
      {"99999999999999999999999", 4294967295u, 4294967295u},
  };
  for (const auto &c : cases) {
    CARD64 v = Conversions::StringToCard64(Text(c.text));
    EXPECT_EQ(v.high, c.high) << '"' << c.text << '"';
    EXPECT_EQ(v.low, c.low) << '"' << c.text << '"';
  }
}

TEST(ConversionsParse, StringToLongRealReadsSignFractionAndExponent) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {" \t-\t3.25E+2", -325.0},
      {"12.5e-1", 1.25},
      {"1e5x", 100000.0},
      {"  7 8", 7.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"e5", 0.0},
      {"+", 0.0},
      {"", 0.0},
      {"abc", 0.0},
      {"+ 2.5", 2.5},
      {"1E", 1.0},     // no exponent digits: power 0
      {"1e-", 1.0},
      {"2E3", 2000.0},
      {"-4e-2", -0.04},
      {"1.5.5", 1.5},
      {"3,5", 3.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"1e99999999999", std::numeric_limits<double>::infinity()}, // exponent past 32 bits
      {"5e-99999999999", 0.0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Conversions::StringToLongReal(Text(c.text)), c.value) << '"' << c.text << '"';
}

TEST(ConversionsParse, FractionDigitsAreWeightedByRepeatedTenths) {
  // 3 * 0.1 is one unit above the nearest real to 0.3: the place value
  // method shows in the last bit.
  EXPECT_EQ(Conversions::StringToLongReal(Text("0.3")), 3 * 0.1);
  EXPECT_NE(Conversions::StringToLongReal(Text("0.3")), 0.3);
  // The second place value is 0.1 * 0.1, not 0.01.
  EXPECT_EQ(Conversions::StringToLongReal(Text("0.01")), 0.1 * 0.1);
  EXPECT_NE(Conversions::StringToLongReal(Text("0.01")), 0.01);
}

TEST(ConversionsParse, StringToLongRealKeepsTheSignOfZero) {
  struct Case {
    std::string text;
    bool negative;
  };
  const Case cases[] = {{"-0", true}, {"-0.0e5", true}, {"0e400", false}, {"-0e400", true},
                        {"-", true}, {"0", false}};
  for (const auto &c : cases) {
    double v = Conversions::StringToLongReal(Text(c.text));
    EXPECT_EQ(v, 0.0) << '"' << c.text << '"'; // never a NaN from 0 * inf
    EXPECT_EQ(std::signbit(v), c.negative) << '"' << c.text << '"';
  }
}

TEST(ConversionsParse, StringToLongRealReadsToTheArrayEnd) {
  std::array<char, 4> full{'-', '2', '.', '5'};
  EXPECT_EQ(Conversions::StringToLongReal(full), -2.5);
  std::array<char, 6> cut{'2', '\0', '5', 'e', '1', '\0'};
  EXPECT_EQ(Conversions::StringToLongReal(cut), 2.0);
  std::array<char, 2> exp{'1', 'e'};
  EXPECT_EQ(Conversions::StringToLongReal(exp), 1.0);
}

TEST(ConversionsParse, StringToRealRoundsToSinglePrecision) {
  EXPECT_EQ(Conversions::StringToReal(Text("16777217")), 16777216.0f);
  EXPECT_EQ(Conversions::StringToReal(Text("-2.5")), -2.5f);
  EXPECT_EQ(Conversions::StringToReal(Text("1e39")), std::numeric_limits<float>::infinity());
}

TEST(ConversionsParse, PowerFunction) {
  EXPECT_EQ(Conversions::atoi(2.0, 10), 1024.0);
  EXPECT_EQ(Conversions::atoi(0.0, 0), 1.0);
  EXPECT_EQ(Conversions::atoi(-2.0, 3), -8.0);
  EXPECT_EQ(Conversions::atoi(0.5, 3), 0.125);
  EXPECT_EQ(Conversions::atoi(2.0, 1023), std::ldexp(1.0, 1023));
  EXPECT_EQ(Conversions::TenToPower(0), 1.0);
  EXPECT_EQ(Conversions::TenToPower(309), std::numeric_limits<double>::infinity());
}

TEST(ConversionsParse, TenToPowerIsExactTo22AndRoundsEachStepBeyond) {
  double exact = 1.0; // every power up to 10^22 is a 64-bit real, so this is exact
  for (CARD32 n = 0; n <= 22; ++n) {
    EXPECT_EQ(Conversions::TenToPower(n), exact) << n;
    exact *= 10.0;
  }
  // 10^33 = 10 * 10^32 via stored squares: one unit above the nearest real.
  EXPECT_EQ(Conversions::TenToPower(33), std::nextafter(1e33, 2e33));
  // 10^32 is a pure chain of squares: 10^2, 10^4, ..., 10^32, each stored.
  double a = 10.0;
  for (int k = 0; k < 5; ++k)
    a = a * a;
  EXPECT_EQ(Conversions::TenToPower(32), a);
}

} // namespace
