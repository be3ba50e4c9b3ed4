/*
 * Checks 64-bit arithmetic on pairs of 32-bit halves against the compiler's native 64-bit
 * integers. C splits a native value into halves and V or S joins them again, so each result can be
 * compared as one number. The comparison loops draw on one operand list of boundary and seeded
 * random values, and step around operands whose result would not fit. Those cases are left to the
 * death test, which expects a run-time error and exit status 2.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Arith64.h"

namespace {

using u64 = std::uint64_t;
// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

CARD64 C(u64 v) { return CARD64{CARD32(v >> 32), CARD32(v)}; }
u64 V(CARD64 c) { return (u64(c.high) << 32) | c.low; }
// The signed high half is sign-extended before the shift, so high -1 with low 0xFFFFFFFF joins to
// -1.
std::int64_t S(INT64 i) { return std::int64_t(u64(std::int64_t(i.high)) << 32 | i.low); }

// Halves that sit on the carry and sign boundaries, in every combination,
// then random numbers of every magnitude from a fixed seed.
std::vector<u64> Operands() {
  // Nine edges give 9 * 9 = 81 pairs, which fill the first 81 places of the list.
  // TwoOperandOperationsAgainstNative picks its boundary partners with % 81, so a change here
  // needs the same change there.
  const CARD32 edges[] = {0, 1, 2, 9, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<u64> v;
  for (CARD32 h : edges)
    for (CARD32 l : edges)
      v.push_back(V(CARD64{h, l}));
  std::mt19937_64 rng(20240611);
  // Shifting by 0 to 63 spreads the values over all bit lengths; unshifted draws would nearly all
  // be close to 64 bits long.
  for (int i = 0; i < 3000; ++i)
    v.push_back(rng() >> (rng() % 64));
  return v;
}

std::vector<CARD32> Divisors() {
  std::vector<CARD32> v = {1, 2, 3, 7, 10, 65535, 65536, 65537, 0x7FFFFFFF, 0x80000000, 0x80000001,
                           0xFFFFFFFE, 0xFFFFFFFF};
  std::mt19937 rng(77);
  // The shift can leave 0, which is raised to 1 because dividing by zero ends the program.
  for (int i = 0; i < 40; ++i)
    v.push_back(std::max<CARD32>(1, rng() >> (rng() % 32)));
  return v;
}

const std::vector<u64> &Ops() {
  // Built on the first call and then shared by the tests, in the same order each time.
  static const std::vector<u64> ops = Operands();
  return ops;
}

} // namespace

TEST(Arith64, LayoutsAndConversionBetweenThem) {
  static_assert(offsetof(CARD64, high) == 0 && offsetof(CARD64, low) == 4);
  static_assert(offsetof(CARD64API, low) == 0 && offsetof(CARD64API, high) == 4);
  static_assert(offsetof(INT64, high) == 0 && offsetof(INT64, low) == 4);
  for (u64 a : {u64(0), u64(0x0000000100000002), ~u64(0), u64(0xDEADBEEF00C0FFEE)}) {
    CARD64API api = Arith64::ToAPI64(C(a));
    EXPECT_EQ(api.high, C(a).high);
    EXPECT_EQ(api.low, C(a).low);
    // The system reads the record as a little-endian 64-bit integer.
    u64 raw;
    // Copying the bytes reads the record as an integer without breaking the aliasing rules. The
    // match with a holds because low comes first in CARD64API and the host is little-endian.
    std::memcpy(&raw, &api, sizeof raw);
    EXPECT_EQ(raw, a);
    EXPECT_EQ(V(Arith64::FromAPI64(api)), a);
  }
}

TEST(Arith64, CarryAndBorrowCrossTheHalves) {
  CARD64 a{0, 0xFFFFFFFF};
  Arith64::Add64(a, 1);
  EXPECT_EQ(a.high, 1u);
  EXPECT_EQ(a.low, 0u);
  Arith64::Sub64(a, 1);
  EXPECT_EQ(a.high, 0u);
  EXPECT_EQ(a.low, 0xFFFFFFFFu);
  Arith64::INC64(a);
  EXPECT_EQ(V(a), u64(1) << 32);
  Arith64::DEC64(a);
  EXPECT_EQ(V(a), 0xFFFFFFFFu);
  // The high halves decide, whatever the low halves say.
  EXPECT_EQ(Arith64::Compare64(CARD64{1, 0}, CARD64{0, 0xFFFFFFFF}), 1);
  EXPECT_EQ(Arith64::Compare64(CARD64{0, 0xFFFFFFFF}, CARD64{1, 0}), -1);
  EXPECT_TRUE(Arith64::IsZero(CARD64{0, 0}));
  EXPECT_FALSE(Arith64::IsZero(CARD64{1, 0}));
  EXPECT_FALSE(Arith64::IsZero(CARD64{0, 1}));
}

TEST(Arith64, AddSubIncDecAgainstNative) {
  for (u64 a : Ops()) {
    // The last value follows from a, cut to its low 32 bits, so the small operand varies beyond
    // the fixed edges.
    for (CARD32 b : {CARD32(0), CARD32(1), CARD32(0x80000000), CARD32(0xFFFFFFFF), CARD32(a * 31)}) {
      CARD64 x = C(a);
      // Tests for overflow without overflowing: with b = 1 and a = 2^64 - 1 the limit is 2^64 - 2,
      // so the addition is skipped.
      if (a <= ~u64(0) - b) {
        Arith64::Add64(x, b);
        ASSERT_EQ(V(x), a + b) << a << " + " << b;
      }
      // Add64 changed x in place, so the subtraction needs a fresh copy of a.
      x = C(a);
      if (a >= b) {
        Arith64::Sub64(x, b);
        ASSERT_EQ(V(x), a - b) << a << " - " << b;
      }
    }
    CARD64 x = C(a);
    if (a != ~u64(0)) {
      Arith64::INC64(x);
      ASSERT_EQ(V(x), a + 1);
    }
    x = C(a);
    if (a != 0) {
      Arith64::DEC64(x);
      ASSERT_EQ(V(x), a - 1);
    }
  }
}

TEST(Arith64, TwoOperandOperationsAgainstNative) {
  const auto &ops = Ops();
  std::mt19937 pick(5);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Every operand meets the boundary ones and a few random partners.
    for (int n = 0; n < 8; ++n) {
      const u64 a = ops[i];
      // The first four partners come from the 81 boundary values. The step of 7 shares no factor
      // with 81, so successive operands reach them all: i = 12, n = 0 gives 84 % 81 = 3, the pair
      // {0, 9}.
      const u64 b = n < 4 ? ops[(i * 7 + n) % 81] : ops[pick() % ops.size()];
      const INT32 cmp = a > b ? 1 : a < b ? -1 : 0;
      ASSERT_EQ(Arith64::Compare64(C(a), C(b)), cmp) << a << " vs " << b;
      if (a <= ~u64(0) - b) {
        ASSERT_EQ(V(Arith64::Sum64(C(a), C(b))), a + b) << a << " + " << b;
      }
      // Diff64 accepts only operands below 2^63, which also keeps the native signed difference in
      // range.
      if (a < (u64(1) << 63) && b < (u64(1) << 63)) {
        ASSERT_EQ(S(Arith64::Diff64(C(a), C(b))), std::int64_t(a) - std::int64_t(b)) << a << " - " << b;
      }
      if (a >= b) {
        const u64 d = a - b;
        // A difference above 32 bits saturates: 2^32 - 0 must give 0xFFFFFFFF, not the truncated
        // 0.
        ASSERT_EQ(Arith64::ShortSub(C(a), C(b)), d > 0xFFFFFFFFu ? 0xFFFFFFFFu : CARD32(d)) << a << " - " << b;
      }
      // No guard is needed here: Mul64 and native unsigned multiplication both keep the low 64
      // bits.
      ASSERT_EQ(V(Arith64::Mul64(C(a), C(b))), a * b) << a << " * " << b;
      ASSERT_EQ(V(Arith64::ShortMul64(C(a), CARD32(b))), a * CARD32(b)) << a << " * " << CARD32(b);
      // Widening comes before the multiplication, since a product of two CARD32 values would be
      // cut to 32 bits. The largest product, 0xFFFFFFFE00000001, still fits u64.
      const u128 wide = u128(CARD32(a)) * CARD32(b);
      ASSERT_EQ(V(Arith64::Mul32(CARD32(a), CARD32(b))), u64(wide)) << CARD32(a) << " * " << CARD32(b);
    }
  }
}

TEST(Arith64, MultiplicationEdges) {
  // (2^32 - 1)^2 = 2^64 - 2^33 + 1, which splits into 0xFFFFFFFE and 1.
  CARD64 big = Arith64::Mul32(0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(big.high, 0xFFFFFFFEu);
  EXPECT_EQ(big.low, 1u);
  // 2^64 keeps its low 64 bits: 0.
  EXPECT_TRUE(Arith64::IsZero(Arith64::Mul64(CARD64{1, 0}, CARD64{1, 0})));
  // A carry that ripples through every digit up to the top one.
  EXPECT_EQ(V(Arith64::Mul64(C(~u64(0)), C(~u64(0)))), 1u);
  // (2^48 - 1) * (2^16 + 1) passes 2^64, so both sides wrap to 0xFFFFFFFEFFFF.
  EXPECT_EQ(V(Arith64::Mul64(C(0xFFFFFFFFFFFF), C(0x10001))), u64(0xFFFFFFFFFFFF) * 0x10001);
}

TEST(Arith64, DivisionAgainstNative) {
  for (u64 a : Ops()) {
    for (CARD32 b : Divisors()) {
      // The 7s are leftovers that LongDiv64 must overwrite; a result it failed to set would show
      // in the comparison.
      CARD64 q{7, 7};
      CARD32 r = 7;
      Arith64::LongDiv64(C(a), b, q, r);
      ASSERT_EQ(V(q), a / b) << a << " / " << b;
      ASSERT_EQ(r, a % b) << a << " % " << b;
      ASSERT_EQ(Arith64::ShortDiv(C(a), b), a / b > 0xFFFFFFFFu ? 0xFFFFFFFFu : CARD32(a / b));
      ASSERT_EQ(Arith64::ShortMod(C(a), b), a % b);
    }
    CARD64 q;
    CARD32 r;
    Arith64::Div10(C(a), q, r);
    ASSERT_EQ(V(q), a / 10);
    ASSERT_EQ(r, a % 10);
  }
}

TEST(Arith64, DivisionEdges) {
  CARD64 q;
  CARD32 r;
  Arith64::Div10(C(~u64(0)), q, r);
  EXPECT_EQ(V(q), 1844674407370955161u);
  EXPECT_EQ(r, 5u);
  // By 1, also where only the low half is set and its top bit is on.
  for (u64 a : {u64(0x80000000), u64(0xFFFFFFFF), ~u64(0), u64(0x100000000)}) {
    Arith64::LongDiv64(C(a), 1, q, r);
    EXPECT_EQ(V(q), a);
    EXPECT_EQ(r, 0u);
  }
  // The quotient 2^33 does not fit 32 bits and saturates, while the remainder is still exact.
  EXPECT_EQ(Arith64::ShortDiv(CARD64{2, 0}, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ShortMod(CARD64{2, 0}, 1), 0u);
  // The quotient's high half alone decides the saturation.
  EXPECT_EQ(Arith64::ShortDiv(CARD64{1, 0xFFFFFFFF}, 2), 0xFFFFFFFFu);
  // This quotient is 2^32 and saturates; in the calls before and after it the true quotient is
  // exactly 0xFFFFFFFF.
  EXPECT_EQ(Arith64::ShortDiv(CARD64{2, 0}, 2), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ShortDiv(CARD64{1, 0xFFFFFFFE}, 2), 0xFFFFFFFFu);
}

TEST(Arith64, ShiftRightAgainstNative) {
  for (u64 a : Ops()) {
    // 32 is the largest shift RS64 accepts; 33 ends the program.
    for (CARD32 n = 0; n <= 32; ++n) {
      CARD64 x = C(a);
      CARD32 rem = 12345;
      Arith64::RS64(x, n, rem);
      ASSERT_EQ(V(x), a >> n) << a << " >> " << n;
      // The remainder is the n bits shifted out. For n = 0 it must be written as 0, replacing the
      // 12345 set above.
      ASSERT_EQ(rem, n == 0 ? 0u : CARD32(a & ((u64(1) << n) - 1))) << a << " >> " << n;
    }
  }
  // The value is 2^32 + 17; divided by 16 it gives 268435456 + 1, remainder 1.
  CARD64 x{1, 17};
  CARD32 rem;
  Arith64::RS64(x, 4, rem);
  EXPECT_EQ(x.high, 0u);
  EXPECT_EQ(x.low, 268435457u);
  EXPECT_EQ(rem, 1u);
}

TEST(Arith64, FloatAndOrdl) {
  EXPECT_EQ(Arith64::FLOAT64(CARD64{1, 0}), 4294967296.0);
  // Both halves unsigned: the top bits never make the value negative.
  EXPECT_EQ(Arith64::FLOAT64(CARD64{0, 0x80000000}), 2147483648.0);
  // Above 2^53 a double cannot hold every integer, so exact equality also requires the same
  // rounding as the native conversion.
  for (u64 a : Ops())
    ASSERT_EQ(Arith64::FLOAT64(C(a)), static_cast<double>(a)) << a;

  INT64 minusOne = Arith64::Diff64(C(0), C(1));
  EXPECT_EQ(minusOne.high, -1);
  EXPECT_EQ(minusOne.low, 0xFFFFFFFFu);
  // Negative values and values of 2^32 or more give 0xFFFFFFFF, while 123 passes through
  // unchanged.
  EXPECT_EQ(Arith64::ORDL(minusOne), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ORDL(INT64{0, 123}), 123u);
  EXPECT_EQ(Arith64::ORDL(INT64{1, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ORDL(INT64{INT32(0x80000000u), 5}), 0xFFFFFFFFu);
  // The extremes of the allowed operands.
  EXPECT_EQ(S(Arith64::Diff64(C(0), C(0x7FFFFFFFFFFFFFFF))), -0x7FFFFFFFFFFFFFFF);
  EXPECT_EQ(S(Arith64::Diff64(C(0x7FFFFFFFFFFFFFFF), C(0))), 0x7FFFFFFFFFFFFFFF);
}

// One death-test row: a label for failures, the call that must end the program, and the message
// expected after the common prefix.
struct Trap {
  const char *name;
  std::function<void()> call;
  const char *report;
};

TEST(Arith64DeathTest, ResultsThatDoNotFitEndTheProgram) {
  const CARD64 max = C(~u64(0));
  const Trap traps[] = {
      {"Add64 carry out", [&] { CARD64 a = max; Arith64::Add64(a, 1); }, "arithmetic overflow in Arith64.Add64"},
      {"Sub64 below 0", [] { CARD64 a{0, 5}; Arith64::Sub64(a, 6); }, "arithmetic overflow in Arith64.Sub64"},
      {"INC64 at max", [&] { CARD64 a = max; Arith64::INC64(a); }, "arithmetic overflow in Arith64.INC64"},
      {"DEC64 at 0", [] { CARD64 a{0, 0}; Arith64::DEC64(a); }, "arithmetic overflow in Arith64.DEC64"},
      {"Sum64 low carry", [&] { Arith64::Sum64(max, C(1)); },
       "arithmetic overflow in Arith64.Sum64"},
      {"Sum64 high sum", [] { Arith64::Sum64(CARD64{0x80000000, 0}, CARD64{0x80000000, 0}); },
       "arithmetic overflow in Arith64.Sum64"},
      {"Diff64 A too big", [] { Arith64::Diff64(CARD64{0x80000000, 0}, C(0)); }, "range error in Arith64.Diff64"},
      {"Diff64 B too big", [] { Arith64::Diff64(C(0), CARD64{0x80000000, 0}); }, "range error in Arith64.Diff64"},
      {"ShortSub high below", [] { Arith64::ShortSub(CARD64{1, 0}, CARD64{2, 0}); },
       "arithmetic overflow in Arith64.ShortSub"},
      {"ShortSub equal highs", [] { Arith64::ShortSub(CARD64{0, 1}, CARD64{0, 2}); },
       "arithmetic overflow in Arith64.ShortSub"},
      {"ShortSub equal highs above 0", [] { Arith64::ShortSub(CARD64{3, 1}, CARD64{3, 2}); },
       "arithmetic overflow in Arith64.ShortSub"},
      {"LongDiv64 by 0", [] { CARD64 q; CARD32 r; Arith64::LongDiv64(C(1), 0, q, r); },
       "division by zero in Arith64.LongDiv64"},
      {"ShortDiv by 0", [] { Arith64::ShortDiv(C(1), 0); }, "division by zero in Arith64.ShortDiv"},
      {"ShortMod by 0", [] { Arith64::ShortMod(C(1), 0); }, "division by zero in Arith64.ShortMod"},
      {"RS64 by 33", [] { CARD64 a{1, 1}; CARD32 r; Arith64::RS64(a, 33, r); }, "arithmetic overflow in Arith64.RS64"},
  };
  for (const Trap &t : traps) {
    SCOPED_TRACE(t.name);
    // The call runs in a child process, so its exit does not end the test run. The anchors require
    // the report to be all the child writes to standard error.
    EXPECT_EXIT(t.call(), ::testing::ExitedWithCode(2), std::string("^Run-time error: ") + t.report + "\n$");
  }
}

TEST(Arith64, ShortSubAtTheEdgeOfItsRange) {
  // 2^32 - 1 is the largest exact result. The next call's 2^32 saturates to the same value, and
  // the last call reaches 2^32 - 1 through a borrow from the high half.
  EXPECT_EQ(Arith64::ShortSub(CARD64{1, 0}, CARD64{0, 1}), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ShortSub(CARD64{1, 0}, CARD64{0, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(Arith64::ShortSub(CARD64{1, 5}, CARD64{1, 5}), 0u);
  EXPECT_EQ(Arith64::ShortSub(CARD64{2, 0}, CARD64{1, 1}), 0xFFFFFFFFu);
}
