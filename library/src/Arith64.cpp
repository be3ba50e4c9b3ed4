#include "Arith64.h"

#include "LowLevel.h"
#include "Runtime.h"

namespace Arith64 {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Runtime::RecordStartup("Arith64");
}

namespace {

constexpr CARD32 MaxCard = 0xFFFFFFFFu;
constexpr CARD32 MaxInt = 0x7FFFFFFFu;

[[noreturn]] void Overflow(const char *where) { Runtime::Fail("arithmetic overflow", where); }

/// X := (X + Y) mod 2^32; carry := the sum reached 2^32.
void INC32(CARD32 &X, CARD32 Y, BOOLEAN &carry) {
  carry = X > MaxCard - Y;
  X += Y;
}

/// The 16-bit digit of `x` that starts at bit `shift`.
CARD16 Digit(CARD32 x, unsigned shift) { return CARD16((x >> shift) & 0xFFFFu); }

/// to := to + from + carry in 16 bits; carry := the sum reached 65536.
void ADC(CARD16 from, CARD16 &to, BOOLEAN &carry) {
  CARD32 s = CARD32(to) + CARD32(from) + (carry ? 1u : 0u);
  carry = s >= 65536u;
  to = CARD16(s & 0xFFFFu);
}

/// A := A - B for A >= B. The low halves are subtracted modulo 2^32 and the
/// borrow taken from the high half; a difference below 0 is an overflow also
/// when the high halves are equal, where the borrow has nothing to take.
void LongSub64(CARD64 &A, CARD64 B, const char *where) {
  BOOLEAN borrow = A.low < B.low;
  A.low -= B.low;
  if (B.high > A.high)
    Overflow(where);
  A.high -= B.high;
  if (!borrow)
    return;
  if (A.high == 0)
    Overflow(where);
  A.high -= 1;
}

/// Adds a 32-bit amount to the low half, carrying into the high half.
void AddLow(CARD64 &A, CARD32 B, const char *where) {
  if (MaxCard - B >= A.low) {
    A.low += B;
    return;
  }
  A.low -= (MaxCard - B) + 1u; // 2^32 - B, for B >= 1
  if (A.high == MaxCard)
    Overflow(where);
  A.high += 1;
}

/// Subtracts a 32-bit amount from the low half, borrowing from the high half.
void SubLow(CARD64 &A, CARD32 B, const char *where) {
  if (A.low >= B) {
    A.low -= B;
    return;
  }
  A.low += (MaxCard - B) + 1u; // 2^32 - B, for B > low >= 0
  if (A.high == 0)
    Overflow(where);
  A.high -= 1;
}

} // namespace

CARD64API ToAPI64(CARD64 val) {
  CARD64API result;
  result.low = val.low;
  result.high = val.high;
  return result;
}

CARD64 FromAPI64(CARD64API val) {
  CARD64 result;
  result.high = val.high;
  result.low = val.low;
  return result;
}

BOOLEAN IsZero(CARD64 val) { return val.high == 0 && val.low == 0; }

INT32 Compare64(CARD64 A, CARD64 B) {
  if (A.high > B.high)
    return 1;
  if (A.high < B.high)
    return -1;
  if (A.low > B.low)
    return 1;
  if (A.low < B.low)
    return -1;
  return 0;
}

void Add64(CARD64 &A, CARD32 B) { AddLow(A, B, "Arith64.Add64"); }

void Sub64(CARD64 &A, CARD32 B) { SubLow(A, B, "Arith64.Sub64"); }

void INC64(CARD64 &A) {
  if (A.low != MaxCard) {
    A.low += 1;
    return;
  }
  if (A.high == MaxCard)
    Overflow("Arith64.INC64");
  A.low = 0;
  A.high += 1;
}

void DEC64(CARD64 &A) {
  if (A.low != 0) {
    A.low -= 1;
    return;
  }
  if (A.high == 0)
    Overflow("Arith64.DEC64");
  A.low = MaxCard;
  A.high -= 1;
}

CARD64 Sum64(CARD64 A, CARD64 B) {
  CARD64 result = A;
  AddLow(result, B.low, "Arith64.Sum64");
  if (B.high > MaxCard - result.high)
    Overflow("Arith64.Sum64");
  result.high += B.high;
  return result;
}

INT64 Diff64(CARD64 A, CARD64 B) {
  if (A.high > MaxInt)
    Runtime::Fail("range error", "Arith64.Diff64");
  INT64 result;
  result.high = INT32(A.high);
  result.low = A.low;
  BOOLEAN borrow = A.low < B.low;
  result.low -= B.low;
  if (B.high > MaxInt)
    Runtime::Fail("range error", "Arith64.Diff64");
  // Both high halves are below 2^31, so neither step leaves the INT32 range.
  result.high -= INT32(B.high);
  if (borrow)
    result.high -= 1;
  return result;
}

CARD32 ShortSub(CARD64 A, CARD64 B) {
  LongSub64(A, B, "Arith64.ShortSub");
  if (A.high != 0)
    return MaxCard;
  return A.low;
}

CARD64 Mul32(CARD32 A, CARD32 B) {
  const CARD32 Ahi = A >> 16, Alo = A & 0xFFFFu;
  const CARD32 Bhi = B >> 16, Blo = B & 0xFFFFu;
  CARD64 result;
  result.high = Ahi * Bhi;
  CARD32 reslow = Alo * Blo;
  CARD32 middle = reslow >> 16;
  BOOLEAN carry;
  INC32(middle, Ahi * Blo, carry);
  if (carry)
    result.high += 65536u;
  INC32(middle, Alo * Bhi, carry);
  if (carry)
    result.high += 65536u;
  reslow = (middle << 16) | (reslow & 0xFFFFu);
  result.low = reslow;
  result.high += middle >> 16;
  return result;
}

CARD64 Mul64(CARD64 A, CARD64 B) {
  const CARD16 AA[4] = {Digit(A.low, 0), Digit(A.low, 16), Digit(A.high, 0), Digit(A.high, 16)};
  const CARD16 BB[4] = {Digit(B.low, 0), Digit(B.low, 16), Digit(B.high, 0), Digit(B.high, 16)};
  CARD16 ans[6] = {0, 0, 0, 0, 0, 0};
  // Only digit positions j + k <= 3 reach the low 64 bits.
  for (unsigned j = 0; j <= 3; ++j) {
    for (unsigned k = 0; k <= 3 - j; ++k) {
      const CARD32 part = CARD32(AA[j]) * BB[k];
      BOOLEAN carry = false;
      ADC(Digit(part, 0), ans[j + k], carry);
      ADC(Digit(part, 16), ans[j + k + 1], carry);
      for (unsigned d = j + k + 2; carry && d <= 5; ++d) {
        ans[d] = CARD16(ans[d] + 1u);
        carry = ans[d] == 0;
      }
    }
  }
  CARD64 result;
  result.low = CARD32(ans[1]) << 16 | ans[0];
  result.high = CARD32(ans[3]) << 16 | ans[2];
  return result;
}

CARD64 ShortMul64(CARD64 A, CARD32 B) {
  CARD64 wide;
  wide.high = 0;
  wide.low = B;
  return Mul64(A, wide);
}

void LongDiv64(CARD64 A, CARD32 B, CARD64 &quotient, CARD32 &remainder) {
  if (B == 0)
    Runtime::Fail("division by zero", "Arith64.LongDiv64");
  CARD64 Q, R;
  Q.high = A.high / B;
  R.high = A.high % B;
  Q.low = 0;
  R.low = A.low;
  // R.high < B from here on, so the quotient's remaining bits fit in the low
  // half: try B * 2^31 down to B * 2^0 until the remainder fits in 32 bits.
  CARD64 BZ;
  BZ.high = B >> 1;
  BZ.low = (B & 1u) != 0 ? 0x80000000u : 0u;
  CARD32 Z = 0x80000000u;
  for (;;) {
    if (Compare64(BZ, R) <= 0) {
      Add64(Q, Z);
      LongSub64(R, BZ, "Arith64.LongDiv64");
    }
    if (R.high == 0)
      break;
    Z >>= 1;
    BZ.low = (BZ.low >> 1) | (BZ.high << 31);
    BZ.high >>= 1;
  }
  Add64(Q, R.low / B);
  remainder = R.low % B;
  quotient = Q;
}

CARD32 ShortDiv(CARD64 A, CARD32 B) {
  if (B == 0)
    Runtime::Fail("division by zero", "Arith64.ShortDiv");
  CARD64 quotient;
  CARD32 remainder;
  LongDiv64(A, B, quotient, remainder);
  if (quotient.high != 0)
    return MaxCard;
  return quotient.low;
}

CARD32 ShortMod(CARD64 A, CARD32 B) {
  if (B == 0)
    Runtime::Fail("division by zero", "Arith64.ShortMod");
  CARD64 quotient;
  CARD32 remainder;
  LongDiv64(A, B, quotient, remainder);
  return remainder;
}

void Div10(CARD64 number, CARD64 &quotient, CARD32 &remainder) {
  LongDiv64(number, 10, quotient, remainder);
}

void RS64(CARD64 &number, CARD32 N, CARD32 &remainder) {
  if (N == 32) {
    remainder = number.low;
    number.low = number.high;
    number.high = 0;
    return;
  }
  if (N == 0) {
    remainder = 0;
    return;
  }
  if (N > 32)
    Overflow("Arith64.RS64");
  const CARD32 maskR = LowLevel::RS(MaxCard, 32 - N);
  remainder = LowLevel::IAND(number.low, maskR);
  number.low = LowLevel::LS(LowLevel::IAND(number.high, maskR), 32 - N) + LowLevel::RS(number.low, N);
  number.high = LowLevel::RS(number.high, N);
}

double FLOAT64(CARD64 number) {
  return static_cast<double>(number.high) * 4294967296.0 + static_cast<double>(number.low);
}

CARD32 ORDL(INT64 number) {
  if (number.high != 0)
    return MaxCard;
  return number.low;
}

} // namespace Arith64
