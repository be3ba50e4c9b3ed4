// Strings: the one helper for fixed-capacity texts.
//
// A text is a character array that ends at its first NUL or at the end of the
// array. Every procedure takes the array as a span, so its capacity travels
// with it (a string literal, std::array, std::string or std::string_view
// all pass as spans); copies are cut at the destination's capacity and a terminator is
// written only where there is room for it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "Types.h"

namespace Strings {

/// What Pos returns when the pattern does not occur.
inline constexpr CARD32 NotFound = 0xFFFFFFFF;

/// Characters before the first NUL, or the capacity when there is none.
CARD32 Length(std::span<const char> s);

/// dst := src, cut at dst's capacity.
void Assign(std::span<char> dst, std::span<const char> src);

/// dst := dst followed by src, cut at dst's capacity.
void Append(std::span<char> dst, std::span<const char> src);

/// Texts compared up to their ends, whatever the capacities.
bool Equal(std::span<const char> a, std::span<const char> b);

/// -1, 0 or +1 by unsigned character codes.
int Compare(std::span<const char> a, std::span<const char> b);

/// Removes up to count characters from position pos on.
void Delete(std::span<char> s, CARD32 pos, CARD32 count);

/// Inserts src before position pos (at the end when pos is past it), cut at
/// the capacity.
void Insert(std::span<char> s, std::span<const char> src, CARD32 pos);

/// Index of the first occurrence of pattern in s at or after start, or
/// NotFound. An empty pattern is found at start when start <= Length(s).
CARD32 Pos(std::span<const char> pattern, std::span<const char> s, CARD32 start = 0);

/// ASCII letters a-z to upper case, up to the text's end.
void Caps(std::span<char> s);

/// The text as a view, without its terminator.
std::string_view View(std::span<const char> s);

/// The text as a string, for handing to the system.
std::string ToStd(std::span<const char> s);

} // namespace Strings
