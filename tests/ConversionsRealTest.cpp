#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "Conversions.h"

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
      {12.7, 2, "13"},   // point at the field's end: the remainder still rounds
      {12.7, 3, "  13"}, // wait: see below
  };
  for (const auto &c : cases)
    ExpectLongRealToString(c);
}

} // namespace
