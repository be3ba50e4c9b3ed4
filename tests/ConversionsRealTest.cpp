#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Conversions.h"
#include "Strings.h"

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A buffer of `size` characters, all '#' so that stray writes show.
std::string Buffer(std::size_t size) { return std::string(size, '#'); }

struct StringCase {
  double number;
  CARD32 field;
  const char *text;
};

// The field and the terminator after it, in a buffer one larger.
void ExpectLongRealToString(const StringCase &c) {
  std::string buf = Buffer(c.field + 1);
  Conversions::LongRealToString(c.number, buf, c.field);
  EXPECT_EQ(buf.substr(0, c.field), c.text) << c.number << " in " << c.field;
  EXPECT_EQ(buf[c.field], '\0') << c.number << " in " << c.field;
}

TEST(ConversionsReal, LongRealToStringChoosesFixedOrExponentForm) {
  const StringCase cases[] = {
      {0.0, 6, "     0"},
      {0.0, 1, "0"},
      {-0.0, 3, "  0"},
      {1.5, 6, "   1.5"},
      {-1.5, 6, "  -1.5"},
      {123.456, 8, " 123.456"},
      {0.123456, 6, "0.1235"},
      {99.6, 3, "100"},
      {99.99, 5, "99.99"},
      {999999.5, 6, "999999"},
      {1234567.0, 6, "1.23E6"},
      {1234567.0, 3, "1E6"},
      {1234567.0, 2, "**"},
      {-1234567.0, 4, "-1E6"},
      {4294967295.0, 10, "4294967295"},
      {4294967296.0, 11, "4.2949673E9"},
      {5000000000.0, 10, "       5E9"},
      {-5000000000.0, 10, "      -5E9"},
      {0.00001234, 8, "0.000012"},
      {0.0000001234, 8, "0.123E-6"},
      {-0.0000001234, 9, "-0.123E-6"},
      {0.00009, 6, "0.9E-4"},
      {0.099, 3, "***"},
      {0.5, 2, " 1"},
      {-0.5, 3, " -1"},
      {7.0, 1, "7"},
      {12.0, 1, "*"},
      {-7.0, 1, "*"},
      {9600000.0, 4, "10E6"},
      {9.95, 3, "9.9"},  // the stored value lies just below 9.95
      {12.7, 2, "12"},  // digits end the field: the fraction is dropped unrounded
      {12.7, 3, " 13"}, // point at the field's end: the remainder still rounds
  };
  for (const auto &c : cases)
    ExpectLongRealToString(c);
}

TEST(ConversionsReal, LongRealToStringMarksWhatItCannotShow) {
  const StringCase cases[] = {
      {Inf, 4, "****"},
      {-Inf, 4, "****"},
      {NaN, 4, "****"},
      {1e300, 3, "***"},  // "E300" alone is wider than the field
      {-12.0, 2, "**"},   // sign plus a field of one
  };
  for (const auto &c : cases)
    ExpectLongRealToString(c);
}

TEST(ConversionsReal, LongRealToStringStaysInsideItsFieldAndBuffer) {
  // A failing exponent text must not leave anything past the terminator.
  std::string buf = Buffer(8);
  Conversions::LongRealToString(1234567.0, buf, 2);
  EXPECT_EQ(buf, std::string("**\0#####", 8));

  // A field wider than the buffer is cut to it; no room for a terminator.
  std::string tight = Buffer(4);
  Conversions::LongRealToString(1.5, tight, 10);
  EXPECT_EQ(tight, " 1.5");

  // Nothing at all for a field of 0, and for an empty buffer.
  std::string untouched = Buffer(4);
  Conversions::LongRealToString(1.5, untouched, 0);
  EXPECT_EQ(untouched, "####");
  Conversions::LongRealToString(1.5, std::span<char>{}, 5);
}

TEST(ConversionsReal, RealToStringWidensExactly) {
  std::string buf = Buffer(13);
  Conversions::RealToString(0.1f, buf, 12);
  EXPECT_EQ(buf.substr(0, 12), "0.1000000015"); // the digits of the stored single
  Conversions::LongRealToString(0.1, buf, 12);
  EXPECT_EQ(buf.substr(0, 12), "         0.1");
  Conversions::RealToString(-1234567.0f, buf, 4);
  EXPECT_EQ(buf.substr(0, 4), "-1E6");
}

struct FCase {
  double number;
  CARD32 field;
  CARD32 decimals;
  bool left;
  const char *text;
  CARD32 fieldOut;
};

TEST(ConversionsReal, LongRealToFRoundsToTheDecimalsAndReportsTheWidth) {
  const FCase cases[] = {
      {3.14159, 10, 2, false, "      3.14", 10},
      {3.14159, 10, 2, true, "3.14", 4},
      {2.5, 8, 2, false, "     2.5", 8},
      {-42.4, 6, 0, true, "-42", 3},
      {-42.5, 6, 0, false, "   -43", 6},
      {0.005, 6, 2, false, "  0.01", 6},
      {0.004, 6, 2, false, "     0", 6},
      {-0.004, 6, 2, false, "    -0", 6}, // the sign is taken before rounding
      {1234.5678, 12, 3, false, "    1234.568", 12},
      {123456.0, 3, 0, false, "***", 3},
      {-3.0, 1, 2, false, "*", 1},
      {0.0, 5, 2, true, "0", 1},
      {0.0, 5, 400, false, "    0", 5}, // infinite scale factor, still zero
      {4294967295.4, 12, 0, false, "  4294967295", 12},
      {4294967295.5, 12, 0, false, "************", 12}, // rounds to 2^32
      {1.0, 12, 10, true, "************", 12},          // 10^10 has no 32 bits
      {Inf, 3, 0, true, "***", 3},
      {NaN, 3, 0, false, "***", 3},
      {-Inf, 3, 0, false, "***", 3},
      // A wide field shows the stored real's digits beyond the decimals asked for.
      {1.1, 17, 1, true, "1.1", 3},
      {1.1, 18, 1, true, "1.1000000000000001", 18},
      {1.1, 40, 1, true, "1.10000000000000008881784197001252323389", 40},
  };
  for (const auto &c : cases) {
    std::string buf = Buffer(c.field + 1);
    CARD32 fieldsize = c.field;
    Conversions::LongRealToF(c.number, fieldsize, c.decimals, c.left, buf);
    EXPECT_EQ(Strings::View(buf), c.text) << c.number << " in " << c.field << ", " << c.decimals;
    EXPECT_EQ(fieldsize, c.fieldOut) << c.number << " in " << c.field << ", " << c.decimals;
  }
}

TEST(ConversionsReal, LongRealToFEdgesOfTheField) {
  std::string buf = Buffer(4);
  CARD32 fieldsize = 0;
  Conversions::LongRealToF(7.0, fieldsize, 2, false, buf);
  EXPECT_EQ(fieldsize, 0u);
  EXPECT_EQ(buf, "####");

  // Integer digits wider than the field never reach past it.
  std::string wide = Buffer(8);
  fieldsize = 3;
  Conversions::LongRealToF(123456.0, fieldsize, 0, false, wide);
  EXPECT_EQ(wide, std::string("***\0####", 8));

  // Cut to the buffer; a full buffer gets no terminator.
  std::string tight = Buffer(6);
  fieldsize = 20;
  Conversions::LongRealToF(2.5, fieldsize, 2, false, tight);
  EXPECT_EQ(tight, "   2.5");
  EXPECT_EQ(fieldsize, 6u);

  fieldsize = 5;
  Conversions::LongRealToF(2.5, fieldsize, 2, false, std::span<char>{});
  EXPECT_EQ(fieldsize, 0u);

  std::string single = Buffer(9);
  fieldsize = 8;
  Conversions::RealToF(2.5f, fieldsize, 2, true, single);
  EXPECT_EQ(Strings::View(single), "2.5");
  EXPECT_EQ(fieldsize, 3u);
}

TEST(ConversionsReal, RoundupCarriesThroughNinesAndThePoint) {
  struct Case {
    const char *before;
    CARD32 first;
    const char *after;
  };
  const Case cases[] = {
      {"12.34", 0, "12.35"}, {"1.29", 0, "1.30"},   {"99.99", 0, "100.0"},
      {"9.9", 0, "10."},     {"99.", 0, "100"},     {"-9.9", 1, "-10."},
      {"19.99", 0, "20.00"},
  };
  for (const auto &c : cases) {
    std::string buf = c.before;
    Conversions::Roundup(buf, c.first, static_cast<CARD32>(buf.size() - 1));
    EXPECT_EQ(buf, c.after) << c.before;
  }
}

TEST(ConversionsReal, ShiftRightFillsWithSpacesAndDropsThePastEnd) {
  struct Case {
    CARD32 first, last, amount;
    const char *after;
  };
  const Case cases[] = {
      {0, 4, 2, "  abc"}, {1, 4, 1, "a bcd"}, {0, 4, 0, "abcde"},
      {0, 4, 5, "     "}, {1, 3, 1, "a bce"},
  };
  for (const auto &c : cases) {
    std::string buf = "abcde";
    Conversions::ShiftRight(buf, c.first, c.last, c.amount);
    EXPECT_EQ(buf, c.after) << c.first << ' ' << c.last << ' ' << c.amount;
  }
}

TEST(ConversionsReal, SeparateScalesIntoMantissaAndPowerOfTen) {
  struct Case {
    double number, mantissa;
    INT32 exponent;
  };
  const Case cases[] = {
      {1.0, 1.0, 0},           {10.0, 1.0, 1},        {0.5, 0.5, 0},
      {0.05, 0.5, -1},         {1234567.0, 1.234567, 6}, {0.0000001234, 0.1234, -6},
      {4294967296.0, 4.294967296, 9},
  };
  for (const auto &c : cases) {
    double mantissa = 0;
    INT32 exponent = 0;
    Conversions::Separate(c.number, mantissa, exponent);
    EXPECT_EQ(exponent, c.exponent) << c.number;
    EXPECT_NEAR(mantissa, c.mantissa, 1e-14) << c.number;
  }
}

TEST(ConversionsReal, SeparateCoversTheWholeRange) {
  std::mt19937_64 gen(20261222);
  std::uniform_real_distribution<double> decade(-323.0, 308.0);
  std::vector<double> numbers = {std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min()};
  for (int k = 0; k < 2000; ++k)
    numbers.push_back(std::pow(10.0, decade(gen)));
  for (double x : numbers) {
    double mantissa = 0;
    INT32 exponent = 0;
    Conversions::Separate(x, mantissa, exponent);
    ASSERT_GE(mantissa, 0.1) << x;
    ASSERT_LT(mantissa, 10.0) << x;
    if (x >= 1.0) {
      ASSERT_GE(mantissa, 0.99999999) << x; // [1, 10) but for the scaling's rounding
    }
    // Each scaling product is rounded, so allow a little drift in the last places.
    ASSERT_NEAR(std::log10(mantissa) + exponent, std::log10(x), 1e-9) << x;
  }
}

TEST(ConversionsReal, AssembleExponentWritesMarkSignAndDigits) {
  struct Case {
    INT32 number;
    std::size_t size;
    CARD32 position;
    const char *text; // the buffer afterwards
    CARD32 positionOut;
    bool error;
  };
  const Case cases[] = {
      {0, 4, 1, "####", 1, false},
      {6, 4, 1, "#E6#", 3, false},
      {-6, 4, 1, "#E-6", 4, false},
      {308, 6, 0, "E308##", 4, false},
      {-2147483647 - 1, 12, 0, "E-2147483648", 12, false},
      {-6, 2, 0, "E-", 2, true},
      {6, 1, 0, "E", 1, true},
      {12, 2, 0, "E1", 2, true},
      {5, 3, 3, "###", 3, true},
  };
  for (const auto &c : cases) {
    std::string buf = Buffer(c.size);
    CARD32 position = c.position;
    bool error = !c.error;
    Conversions::AssembleExponent(c.number, buf, position, error);
    EXPECT_EQ(buf, c.text) << c.number;
    EXPECT_EQ(error, c.error) << c.number;
    if (!c.error) {
      EXPECT_EQ(position, c.positionOut) << c.number;
    }
  }
}

// The exact decimal of k / 10^d with trailing fraction zeros and point dropped.
std::string DecimalOf(bool negative, CARD32 k, CARD32 d) {
  std::string digits = std::to_string(k);
  if (digits.size() <= d)
    digits.insert(0, d + 1 - digits.size(), '0');
  std::string text = digits.substr(0, digits.size() - d);
  std::string fraction = digits.substr(digits.size() - d);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  if (!fraction.empty())
    text += "." + fraction;
  if (negative)
    text.insert(0, "-");
  return text;
}

TEST(ConversionsReal, FixedTextReadsBackAsTheRoundedValue) {
  std::mt19937_64 gen(31415926);
  std::uniform_real_distribution<double> decade(-6.0, 9.6);
  std::uniform_int_distribution<int> places(0, 7);
  std::bernoulli_distribution sign(0.5);
  int checked = 0;
  for (int n = 0; n < 5000; ++n) {
    bool negative = sign(gen);
    double magnitude = std::pow(10.0, decade(gen));
    auto d = static_cast<CARD32>(places(gen));
    double scalefactor = Conversions::TenToPower(d);
    double scaled = magnitude * scalefactor + 0.5;
    if (scaled >= 4294967296.0)
      continue; // "*" territory, covered by the table
    auto k = static_cast<CARD32>(scaled);
    double rounded = static_cast<double>(k) / scalefactor;
    std::string expected = DecimalOf(negative && magnitude != 0.0, k, d);

    // A field just wide enough for sign, integer digits, point and decimals.
    std::string buf = Buffer(40);
    auto kdigits = static_cast<CARD32>(std::to_string(k).size());
    CARD32 fieldsize = (negative ? 1 : 0) + (kdigits > d ? kdigits - d : 1) + (d > 0 ? d + 1 : 0);
    Conversions::LongRealToF(negative ? -magnitude : magnitude, fieldsize, d, true, buf);
    ASSERT_EQ(Strings::View(buf), expected) << magnitude << ", " << d;
    ASSERT_EQ(fieldsize, expected.size());

    double back = Conversions::StringToLongReal(buf);
    // The text is exact; reading it back sums place values of repeated
    // tenths, each stored, so it may miss the rounded value by a few units
    // in the last place, never by a decimal.
    double want = negative ? -rounded : rounded;
    ASSERT_NEAR(back, want, 8 * std::numeric_limits<double>::epsilon() * std::fabs(want) + 1e-300)
        << Strings::View(buf);
    ASSERT_EQ(static_cast<CARD32>(std::fabs(back) * scalefactor + 0.5), k) << Strings::View(buf);
    ++checked;
  }
  EXPECT_GT(checked, 1000); // the draw really reached the formatter
}

} // namespace
