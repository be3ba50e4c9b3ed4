// MiscFuncs: string helpers, number text, hex encoding, the screen lock and the log file.
#pragma once

#include <span>

#include "Arith64.h"
#include "Types.h"

#include "FileOps.h" // the log file is a channel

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
//
// Procedures with `pos` in/out leave it just after what they wrote or read,
// and stop silently when the text's array is full. Hex text is upper-case,
// two digits a byte, high four bits first.

/// N in decimal, no leading spaces or zeros, on standard output.
void WriteCard(CARD32 N);

/// The decimal digits of `number` at result[pos] on. No terminator.
void ConvertCard(CARD32 number, std::span<char> result, CARD32 &pos);

/// Appends the decimal digits of `number` to the text in `message`, with a
/// terminator if there is room.
void AppendCard(CARD32 number, std::span<char> message);

/// As ConvertCard, for a 64-bit number.
void ConvertCard64(CARD64 number, std::span<char> result, CARD32 &pos);

/// `number` right-justified with spaces in a field of `fieldwidth` (at most
/// 32) characters at result[pos] on; "*" and the lowest-order digits when it
/// does not fit. No terminator. A wider field is an index check failure.
void ConvertCardRJ(CARD32 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos);

/// As ConvertCardRJ, for a 64-bit number.
void ConvertCard64RJ(CARD64 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos);

/// As ConvertCardRJ, with leading zeros instead of spaces.
void ConvertCardZ(CARD32 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos);

/// The decimal number that starts at numberstring[pos], as GetNum: no blanks
/// or sign; a number above 4294967295 gives 4294967295 with `pos` after its
/// last digit.
CARD32 ConvertDecimal(std::span<const char> numberstring, CARD32 &pos);

/// The decimal number that starts at string[pos], saturating at 2^64-1; `pos`
/// moves past every digit.
CARD64 ConvertDecimal64(std::span<const char> string, CARD32 &pos);

/// Hex text of the first `N` bytes of `input`, never more than `input` holds
/// and never cut inside a byte: as many bytes as half of `result` takes. A
/// terminator follows if there is room.
void HexEncodeArray(std::span<const CARD8> input, CARD32 N, std::span<char> result);

/// The value of the hex digits (either case) at the start of `input`; a
/// leading blank gives 0. A value above 32 bits gives 4294967295.
CARD32 DecodeHex(std::span<const char> input);

/// Bytes from pairs of hex digits of `input`, stopping at the first non-hex
/// character, at the end of `input` or when `result` is full; a last lone
/// digit becomes a byte of its own value ("ABC" gives 171, 12). The rest of
/// `result` is left alone.
void DecodeHexString(std::span<const char> input, std::span<CARD8> result);

/// The same, and `count` says how many bytes were stored.
void DecodeHexString(std::span<const char> input, std::span<CARD8> result, CARD32 &count);

/// Appends carriage return and line feed, and a terminator if there is room.
/// A text too long for both replaces its last characters with them. The
/// buffer holds at least 2 characters.
void AddEOL(std::span<char> buffer);


// ---- Screen lock and log file ----

/// Takes the screen lock, so that a run of console writes is not mixed with
/// another task's; re-entrant for its owner.
void LockScreen();

/// Gives the screen lock up.
void UnlockScreen();

/// Waits until no other task has the log file, takes its lock (one lock for
/// all log files, whatever their names) and opens `name` for appending,
/// creating it when it is missing. Returns with the lock held, also when the
/// open failed (InvalidChannel): every OpenLogFile is matched by exactly one
/// CloseLogFile.
FileOps::ChannelId OpenLogFile(std::span<const char> name);

/// Closes the channel (InvalidChannel does no harm) and gives the log-file
/// lock up.
void CloseLogFile(FileOps::ChannelId id);

} // namespace MiscFuncs
