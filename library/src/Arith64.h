// Arith64: 64-bit unsigned arithmetic on two 32-bit halves.
//
// File sizes and positions, and the decimal conversion of large numbers, need
// values past 4 GB. Every operation works on the two halves with explicit
// carries and borrows, never on a native 64-bit integer, so the results are
// the same wherever the library runs. Results that do not fit end the program
// through the checked-arithmetic report (Runtime::Fail, exit code 2) with the
// kind "arithmetic overflow", "range error" or "division by zero" and the
// place "Arith64.<operation>".
#pragma once

#include "Types.h"

namespace Arith64 {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

/// The same number in the system's layout.
CARD64API ToAPI64(CARD64 val);

/// The same number in the library's layout.
CARD64 FromAPI64(CARD64API val);

/// TRUE when both halves are 0.
BOOLEAN IsZero(CARD64 val);

/// +1 if A > B, -1 if A < B, 0 if equal; the high halves decide first.
INT32 Compare64(CARD64 A, CARD64 B);

/// A := A + B, carrying into the high half. Overflow if the sum reaches 2^64.
void Add64(CARD64 &A, CARD32 B);

/// A := A - B, borrowing from the high half. Overflow if B > A.
void Sub64(CARD64 &A, CARD32 B);

/// A := A + 1. Overflow at 2^64 - 1.
void INC64(CARD64 &A);

/// A := A - 1. Overflow at 0.
void DEC64(CARD64 &A);

/// A + B. Overflow if the sum reaches 2^64.
CARD64 Sum64(CARD64 A, CARD64 B);

/// A - B as a signed number, negative allowed. Both operands must be below
/// 2^63 (high at most 2147483647), else a range error.
INT64 Diff64(CARD64 A, CARD64 B);

/// A - B as a 32-bit number, or 4294967295 when the difference does not fit
/// in 32 bits. A < B is an overflow, as for every other difference below 0.
CARD32 ShortSub(CARD64 A, CARD64 B);

/// The exact 64-bit product of two 32-bit numbers (never overflows).
CARD64 Mul32(CARD32 A, CARD32 B);

/// The low 64 bits of A * B; a larger product is cut, not reported.
CARD64 Mul64(CARD64 A, CARD64 B);

/// Mul64(A, B) with B as a 64-bit number.
CARD64 ShortMul64(CARD64 A, CARD32 B);

/// The exact quotient and remainder of A / B, by long division of the 64-bit
/// number by the 32-bit one. B = 0 is a division by zero.
void LongDiv64(CARD64 A, CARD32 B, CARD64 &quotient, CARD32 &remainder);

/// The quotient A / B, or 4294967295 when it does not fit in 32 bits. B = 0
/// is a division by zero.
CARD32 ShortDiv(CARD64 A, CARD32 B);

/// The remainder of A / B. B = 0 is a division by zero.
CARD32 ShortMod(CARD64 A, CARD32 B);

/// LongDiv64(number, 10, quotient, remainder): one decimal digit off.
void Div10(CARD64 number, CARD64 &quotient, CARD32 &remainder);

/// Shifts `number` right by N bits (0 <= N <= 32); `remainder` gets the bits
/// shifted out. N > 32 is an overflow.
void RS64(CARD64 &number, CARD32 N, CARD32 &remainder);

/// The number as a double, both halves taken as unsigned.
double FLOAT64(CARD64 number);

/// The low half when the high half is 0, else 4294967295 (also for every
/// negative value).
CARD32 ORDL(INT64 number);

} // namespace Arith64
