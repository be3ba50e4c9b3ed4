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


} // namespace Conversions
