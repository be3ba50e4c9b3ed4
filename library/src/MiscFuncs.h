// MiscFuncs: string helpers, number text, hex encoding, the screen lock and the log file.
#pragma once

#include <span>

#include "Arith64.h"
#include "Types.h"

namespace MiscFuncs {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- String utilities ----
//
// Texts end at their first NUL or at the end of their array; nothing here
// writes past an array's capacity. Letter case is folded for ASCII letters
// only, by every procedure.

/// Ignores its argument: evaluates a function for its side effects and
/// throws the result away.
template <typename T> void EVAL(const T &f) { (void)f; }

/// Removes leading and trailing tabs, line feeds, carriage returns and
/// spaces. A text that fills its array and has nothing to cut at its end stays
/// without terminator.
void StripWhitespace(std::span<char> arg);

/// The same for the space character only (SplitArg's trimming).
void StripSpaces(std::span<char> arg);

/// TRUE when the two texts are equal after both are upper-cased; whole-text
/// equality, no wildcards, whatever the capacities of the arrays.
bool StringMatch(std::span<const char> str1, std::span<const char> str2);

/// TRUE when `template_` is a prefix of `str`, ignoring letter case. An empty
/// template matches every text.
bool HeadMatch(std::span<const char> str, std::span<const char> template_);

/// "A"-"Z" to "a"-"z", up to the text's end.
void ToLower(std::span<char> string);

/// Copies the characters of `new_` into result[pos] on, advancing `pos` for
/// each; stops silently when `result` is full. No terminator.
void AppendString(std::span<const char> new_, std::span<char> result, CARD32 &pos);

/// `first` := the first space-delimited word of `arg`; `arg` keeps the rest
/// without its leading spaces. Only the space separates words. `first` must
/// have room for the word and the space after it: when it has not, it gets the
/// cut word and `arg` becomes empty.
void SplitArg(std::span<char> first, std::span<char> arg);

/// `INIname` := `appname` followed by ".TNI" when `TNI` is TRUE, else ".INI";
/// cut at the capacity of `INIname`.
void SetINIorTNIname(std::span<const char> appname, bool TNI, std::span<char> INIname);

/// The decimal number that starts at str[pos]; `pos` ends on the first
/// character after its digits. No blanks are skipped and no sign is taken: a
/// non-digit at `pos` gives 0 and leaves `pos` alone. A number above
/// 4294967295 gives 4294967295, and `pos` still ends after its last digit.
CARD32 GetNum(std::span<const char> str, CARD32 &pos);


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----


} // namespace MiscFuncs
