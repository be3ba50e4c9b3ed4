// Conversions: conversions between numbers and text.
#pragma once

#include <array>
#include <span>

#include "Arith64.h"
#include "Types.h"

namespace Conversions {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- Number parsing ----
//
// Lenient readers: each skips leading blanks, takes the longest prefix that
// fits its syntax and ignores what follows, so a text that does not begin
// with a number gives zero. A text ends at its first NUL or at the end of its
// array. None of them reports an error.

/// The hexadecimal number (digits 0-9, A-F, a-f) after leading spaces.
/// Beyond 8 significant digits the value saturates at 4294967295 and stays
/// there.
CARD32 StringToHex(std::span<const char> string);

/// The decimal number after leading spaces (tabs are not skipped);
/// saturates at 4294967295 for any larger number.
CARD32 StringToLongCard(std::span<const char> string);

/// Exactly StringToLongCard.
CARD32 StringToCardinal(std::span<const char> string);

/// The decimal number after leading spaces as a CARD64, exact up to
/// 2^64 - 1. Beyond that the value saturates at 2^64 - 1 and stays there.
CARD64 StringToCard64(std::span<const char> string);

/// The signed real number after leading spaces and tabs: optional sign
/// (blanks may follow it), digits, optional point and fraction, optional
/// exponent ("E" or "e", optional sign, digits). Every part is optional:
/// ".5" is 0.5, "5." is 5.0, "e5" and "+" are 0.0; "-0" is a negative zero.
/// Each fraction digit is weighted by a place value that is multiplied by 0.1
/// per step, and every intermediate result is stored as a 64-bit real.
/// Beyond the limits: an exponent of more than 32 bits saturates at
/// 4294967295; a power of ten beyond the 64-bit range makes a non-zero
/// mantissa infinite ("1e400") or zero ("1e-400"), and a zero mantissa stays
/// zero with its sign ("0e400", "-0e400").
double StringToLongReal(std::span<const char> string);

/// StringToLongReal rounded to a 32-bit real.
float StringToReal(std::span<const char> string);

/// a raised to the power i by square and multiply, each square and product
/// stored as a 64-bit real; atoi(a, 0) is 1.0. (A power function, whatever
/// the name says.)
double atoi(double a, CARD32 i);

/// atoi(10.0, N): exact up to N = 22; beyond that the stored roundings may
/// leave it one unit in the last place off (N = 33 comes out one unit high).
/// Infinite beyond 10^308. Internal to the module's real-number code.
double TenToPower(CARD32 N);


// ---- Integer and hexadecimal formatting ----
//
// Every procedure writes into the caller's buffer and never past its
// capacity. Where one promises "a terminator if there is room", the NUL is
// stored only when its position lies inside the buffer. A field or fixed width
// that does not lie inside the buffer is a caller's fault: it is caught as an
// index check ("index out of range", exit 2) before anything is written.

/// A hexadecimal digit's value, 0 to 15.
using HexDigit = CARD8;

/// Eight hexadecimal digits, no terminator.
using EightChar = std::array<char, 8>;

/// "0"-"9" for 0-9, "A"-"F" for 10-15; a value above 15 is a range error.
char HexToChar(HexDigit number);

/// Two hex digits of `value` at buffer[pos] and buffer[pos+1]. No terminator.
void HexByteToString(CARD8 value, std::span<char> buffer, CARD32 pos);

/// Exactly 8 hex digits, leading zeros kept, in buffer[0..7]; a terminator at
/// position 8 if there is room. The buffer holds at least 8 characters.
void Card32ToHexString(CARD32 value, std::span<char> buffer);

/// The same 8 digits in an EightChar.
void LongHexToString(CARD32 value, EightChar &buffer);

/// 16 hex digits, high half first; cut at the buffer's end, a terminator if
/// there is room. The buffer holds at least 8 characters.
void Card64ToHexString(CARD64 number, std::span<char> buffer);

/// Hex digits of `value` without leading zeros (0 gives "0") from buffer[pos]
/// on; `pos` ends after the last digit, where a terminator goes if there is
/// room.
void HexToStringLJ(CARD32 value, std::span<char> buffer, CARD32 &pos);

/// LongCardToString of the widened number. No terminator.
void ShortCardToString(CARD8 number, std::span<char> buffer, CARD32 fieldsize);

/// LongCardToString, then a terminator at position `fieldsize` if there is
/// room.
void CardinalToString(CARD32 number, std::span<char> buffer, CARD32 fieldsize);

/// `number` right-justified with spaces in buffer[0 .. fieldsize-1]. A number
/// too wide for the field is written as "*" and its fieldsize-1 lowest-order
/// digits (12345 in 3 positions is "*45"). A field of 0 writes nothing. No
/// terminator.
void LongCardToString(CARD32 number, std::span<char> buffer, CARD32 fieldsize);

/// The same field for a 64-bit number.
void Card64ToString(CARD64 number, std::span<char> buffer, CARD32 fieldsize);

/// `number` right-justified in buffer[startpos .. startpos+fieldsize-1] with
/// `thous_sep` between groups of three digits; a terminator at
/// startpos+fieldsize if there is room. Every group takes three positions, so
/// k groups need 4k-1 of them; interior groups are zero-padded, the leading
/// one space-padded. When the field runs out, its first position gets "*":
/// 1000 in 5 positions is "*,000", in 4 "*000", in 3 "*00". When it runs out
/// with two positions left, the second gets the units digit of what is left
/// (1005 in 6 positions is "*1,005"; 5 in 2 is "*5"), so the field never keeps
/// stale characters. A field of 0 writes only the terminator.
void Card64ToStringTS(CARD64 number, std::span<char> buffer, CARD32 startpos, CARD32 fieldsize,
                      char thous_sep);

/// Decimal digits from buffer[0], a terminator after them if there is room.
/// A number too long for the buffer leaves its leading digits that fit,
/// without terminator or mark.
void CardinalToStringLJ(CARD32 number, std::span<char> buffer);

/// The same for a 64-bit number.
void Card64ToStringLJ(CARD64 number, std::span<char> buffer);

/// Appends the decimal digits of `number` at buffer[place] on, advancing
/// `place`. `error` is TRUE when the buffer ran out: then the leading digits
/// that fit are in it and nothing more was written. No terminator. Shared with
/// the real-number side of this module.
void AssembleLongCardinal(CARD32 number, std::span<char> buffer, CARD32 &place, bool &error);

/// The same for a 64-bit number.
void AssembleCard64(CARD64 number, std::span<char> buffer, CARD32 &place, bool &error);


// ---- Real-number formatting ----
//
// A real goes into a field at position 0 of the caller's buffer. A field
// larger than the buffer is cut to the buffer; a NUL follows the field when
// the buffer has room for it. A negative number gets "-" in position 0.
// A number that cannot be shown fills the whole field with "*": a negative
// number in a field of 1, an exponent text that leaves no room for a
// mantissa, an integer part wider than the field, and (our choice) an
// infinity or a NaN. The digits come from the stored 64-bit value: 9.95 in a
// field of 3 gives "9.9".

/// LongRealToString of the number widened exactly to 64 bits.
void RealToString(float number, std::span<char> buffer, CARD32 fieldsize);

/// The number right-justified in buffer[0 .. fieldsize-1]: fixed-point text
/// when it fits, exponent text ("1.23E6", "0.123E-6") when the number is at
/// least 10^w, above 4294967295 or below 100/10^w, where w is the field's
/// width less the sign. Zero is always "0". A fieldsize of 0 writes nothing.
void LongRealToString(double number, std::span<char> buffer, CARD32 fieldsize);

/// LongRealToF of the number widened exactly to 64 bits.
void RealToF(float number, CARD32 &fieldsize, CARD32 decimalplaces, BOOLEAN LeftJustified,
             std::span<char> buffer);

/// The number in fixed-point text from position 0. The number is first
/// rounded to decimalplaces decimals, TRUNC(magnitude * 10^decimalplaces +
/// 0.5) / 10^decimalplaces on 64-bit reals, after the sign is taken (-0.004
/// with 2 decimals gives "-0"); that quotient is a 64-bit real, which
/// seldom is the decimal itself. It is then written like Fformat writes: every
/// fraction digit the field has room for, rounded on the rest, trailing
/// zeros of the fraction dropped (2.5 with 2 decimals gives "2.5"). So the
/// text holds at most decimalplaces decimals only while the field is too
/// narrow to show the stored real's error: from about 18 positions on, it
/// goes on with the binary value's further digits (1.1 with 1 decimal in 40
/// positions gives "1.10000000000000008881784197001252323389", in 17
/// positions "1.1"). On return
/// fieldsize holds the positions used: the text's length when
/// LeftJustified, the field's size otherwise; a fieldsize of 0 writes
/// nothing and stays 0. When the rounding sum reaches 2^32 (no 32-bit
/// integer holds it), or the number is not finite, the field is filled with
/// "*". Zero is "0" at any decimalplaces.
void LongRealToF(double number, CARD32 &fieldsize, CARD32 decimalplaces, BOOLEAN LeftJustified,
                 std::span<char> buffer);

// Steps of the real formatting, shared by the procedures above (and their
// tests); no other module calls them.

/// Fixed-point text of a non-negative number below 2^32 in start .. finish,
/// digits to finish, rounded on the remainder, trailing fraction zeros and
/// a trailing point removed (left as NULs). Right-justified, positions
/// 0 .. finish are shifted so the text ends at finish; LeftJustified sets
/// finish to the text's last position instead. error when the integer
/// digits do not fit in start .. finish (nothing is written past finish).
void Fformat(double number, std::span<char> buffer, CARD32 start, CARD32 &finish,
             BOOLEAN LeftJustified, BOOLEAN &error);

/// Mantissa and exponent text of a positive number in start .. finish, the
/// exponent text at the right end. error when the exponent text leaves no
/// position for the mantissa, or the mantissa's integer digit does not fit.
void Eformat(double number, std::span<char> buffer, CARD32 start, CARD32 finish,
             BOOLEAN &error);

/// Adds one unit in the last place to the decimal text (with a point) in
/// first .. last; a carry out of the leading digit keeps the width and drops
/// the last digit ("99.99" gives "100.0", "9.9" gives "10.").
void Roundup(std::span<char> buffer, CARD32 first, CARD32 last);

/// Moves the text in first .. last right by amount, filling the freed
/// positions with spaces; characters moved past last are lost.
void ShiftRight(std::span<char> buffer, CARD32 first, CARD32 last, CARD32 amount);

/// number = mantissa * 10^exponent with the mantissa in [0.1, 10), by the
/// scaling stages 10^256, 10^64, 10^16, 10^4 and 10. The number is positive
/// and finite (zero or an infinity would never leave the first stage).
void Separate(double number, double &mantissa, INT32 &exponent);

/// One scaling stage: multiplies the mantissa by lower while it is at least
/// upper, then by upper while it is below lower, counting power each time.
void Scale(double &mantissa, INT32 &exponent, CARD32 power, double lower, double upper);

/// The exponent text ("E", "-" when negative, the digits) at
/// buffer[position] onwards; nothing for 0. error as soon as a character
/// would fall beyond the buffer.
void AssembleExponent(INT32 number, std::span<char> buffer, CARD32 &position, BOOLEAN &error);


} // namespace Conversions
