/*
 * Edits NUL-terminated text in place, turns numbers into text and back, and serialises use of the
 * console and the log file. The number writers format into a local field through Conversions and
 * hand the characters to AppendString, which enforces the capacity of the result and advances the
 * caller's position. The readers advance a position in the same way and stick at the largest value
 * instead of wrapping. Initialise must run first, because it creates both locks and computes the
 * limit that ConvertDecimal64 tests against.
 */
#include "MiscFuncs.h"

#include "TaskControl.h"
#include "FileOps.h"
#include "Conversions.h"
#include "Arith64.h"
#include "Runtime.h"
#include "Strings.h"

#include <algorithm>
#include <array>
#include <vector>

namespace MiscFuncs {

// Largest value that may still be multiplied by 10 without passing 2^64-1.
static CARD64 Max64DIV10 = {0, 0};

static constexpr CARD64 kMax64 = {0xFFFFFFFFu, 0xFFFFFFFFu};

static bool initialised = false;

// Set up once by the start-up and never changed afterwards.
static TaskControl::Lock ScreenLock = 0;
static TaskControl::Lock LogFileLock = 0;

void Initialise() {
  if (initialised)
    return;
  // Set before the calls below, so that a call coming back here from one of those modules returns
  // at once instead of recursing.
  initialised = true;
  TaskControl::Initialise();
  FileOps::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("MiscFuncs");
  TaskControl::CreateLock(ScreenLock);
  TaskControl::CreateLock(LogFileLock);
  CARD32 remainder; // 5, of no use here
  // Yields 1844674407370955161. While the limit is still zero, ConvertDecimal64 would saturate on
  // the second digit of "12".
  Arith64::Div10(kMax64, Max64DIV10, remainder);
}

// ---- String utilities ----

static bool IsWhitespace(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' '; }

static bool IsSpace(char ch) { return ch == ' '; }

static bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

static char UpperASCII(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

// Both trims: cut the leading blanks by moving the rest down, then end the
// text after its last non-blank character.
static void Strip(std::span<char> arg, bool (*blank)(char)) {
  CARD32 n = 0;
  while (n < arg.size() && arg[n] != '\0' && blank(arg[n]))
    ++n;
  if (n > 0)
    Strings::Delete(arg, 0, n);
  // Measured after the deletion, since the text has moved. "  ab " has become "ab " with length 3;
  // j drops to 2 and the terminator goes there.
  CARD32 j = Strings::Length(arg);
  while (j > 0 && blank(arg[j - 1]))
    --j;
  if (j < arg.size())
    arg[j] = '\0';
}

void StripWhitespace(std::span<char> arg) { Strip(arg, IsWhitespace); }

void StripSpaces(std::span<char> arg) { Strip(arg, IsSpace); }

bool StringMatch(std::span<const char> str1, std::span<const char> str2) {
  // Caps works in place, so the comparison needs private copies to leave the caller's texts
  // unchanged.
  std::vector<char> copy1(str1.begin(), str1.end());
  std::vector<char> copy2(str2.begin(), str2.end());
  Strings::Caps(copy1);
  Strings::Caps(copy2);
  return Strings::Equal(copy1, copy2);
}

bool HeadMatch(std::span<const char> str, std::span<const char> template_) {
  for (CARD32 j = 0;; ++j) {
    // The template's end is tested before that of `str`; in the other order, two texts of equal
    // length would not match.
    if (j >= template_.size() || template_[j] == '\0')
      return true;
    if (j >= str.size() || str[j] == '\0')
      return false;
    if (UpperASCII(str[j]) != UpperASCII(template_[j]))
      return false;
  }
}

void ToLower(std::span<char> string) {
  for (char &ch : string) {
    if (ch == '\0')
      return;
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
  }
}

void AppendString(std::span<const char> new_, std::span<char> result, CARD32 &pos) {
  for (CARD32 j = 0; pos < result.size() && j < new_.size() && new_[j] != '\0'; ++j) {
    result[pos] = new_[j];
    ++pos;
  }
}

void SplitArg(std::span<char> first, std::span<char> arg) {
  StripSpaces(arg);
  Strings::Assign(first, arg);
  CARD32 p = Strings::Pos(" ", first);
  // No space means that `arg` was a single word or that `first` was too small to reach the space;
  // either way nothing is kept for a later call.
  if (p == Strings::NotFound) {
    if (!arg.empty())
      arg[0] = '\0';
    return;
  }
  first[p] = '\0';
  // `first` is a copy of the start of `arg`, so the index holds in both. For "copy  a b", p is 4
  // and k ends at 6, leaving "a b".
  CARD32 k = p;
  while (k < arg.size() && arg[k] == ' ')
    ++k;
  Strings::Delete(arg, 0, k);
}

void SetINIorTNIname(std::span<const char> appname, bool TNI, std::span<char> INIname) {
  Strings::Assign(INIname, appname);
  Strings::Append(INIname, TNI ? ".TNI" : ".INI");
}

// Decimal digits from text[pos] on; a number past 32 bits sticks at the
// largest value while `pos` still moves over all of its digits.
static CARD32 ReadDecimal(std::span<const char> text, CARD32 &pos) {
  constexpr CARD32 max = 4294967295u;
  CARD32 ans = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    CARD32 digit = static_cast<CARD32>(text[pos] - '0');
    // Tested before multiplying, because the product could wrap unnoticed. After 429496729 a digit
    // 5 still fits exactly, while a digit 6 lowers the limit to 429496728 and gives `max`. Once
    // there, `ans` exceeds every limit and stays.
    ans = ans > (max - digit) / 10 ? max : 10 * ans + digit;
    ++pos;
  }
  return ans;
}

CARD32 GetNum(std::span<const char> str, CARD32 &pos) { return ReadDecimal(str, pos); }


// ---- Number text and hex encoding ----

void WriteCard(CARD32 N) {
  // The higher digits are written first by recursion: 305 calls for 30, which calls for 3, and the
  // digits come out on the way back.
  if (N > 9)
    WriteCard(N / 10);
  const char digit = static_cast<char>('0' + N % 10);
  Runtime::WriteString(std::span<const char>(&digit, 1));
}

// The digits of a right-justified field: what follows its leading spaces.
static std::span<const char> Digits(std::span<const char> field) {
  std::size_t j = 0;
  while (j < field.size() && field[j] == ' ')
    ++j;
  // The result points into `field` and is valid only as long as that array.
  return field.subspan(j);
}

void ConvertCard(CARD32 number, std::span<char> result, CARD32 &pos) {
  // Wider than the ten digits of the largest CARD32, so the number always fits.
  std::array<char, 16> field;
  Conversions::CardinalToString(number, field, 16);
  AppendString(Digits(field), result, pos);
}

void AppendCard(CARD32 number, std::span<char> message) {
  CARD32 pos = Strings::Length(message);
  ConvertCard(number, message, pos);
  if (pos < message.size())
    message[pos] = '\0';
}

void ConvertCard64(CARD64 number, std::span<char> result, CARD32 &pos) {
  // One more than the 20 digits of 2^64-1.
  std::array<char, 21> field;
  Conversions::Card64ToString(number, field, 21);
  AppendString(Digits(field), result, pos);
}

void ConvertCardRJ(CARD32 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos) {
  std::array<char, 32> field;
  Conversions::CardinalToString(number, field, fieldwidth);
  // Takes the whole field, not Digits, so the padding is kept. `fieldwidth` must not exceed the
  // array's size.
  AppendString(std::span<const char>(field).first(fieldwidth), result, pos);
}

void ConvertCard64RJ(CARD64 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos) {
  std::array<char, 32> field;
  Conversions::Card64ToString(number, field, fieldwidth);
  AppendString(std::span<const char>(field).first(fieldwidth), result, pos);
}

void ConvertCardZ(CARD32 number, std::span<char> result, CARD32 fieldwidth, CARD32 &pos) {
  std::array<char, 32> field;
  Conversions::CardinalToString(number, field, fieldwidth);
  // Stops at the first character that is not a space: 7 in width 3 goes from "  7" to "007", and
  // an overflow mark stays.
  for (CARD32 j = 0; j < fieldwidth && field[j] == ' '; ++j)
    field[j] = '0';
  AppendString(std::span<const char>(field).first(fieldwidth), result, pos);
}

CARD32 ConvertDecimal(std::span<const char> numberstring, CARD32 &pos) { return ReadDecimal(numberstring, pos); }

CARD64 ConvertDecimal64(std::span<const char> string, CARD32 &pos) {
  CARD64 value = {0, 0};
  while (pos < string.size() && IsDigit(string[pos])) {
    const CARD32 digit = static_cast<CARD32>(string[pos] - '0');
    if (Arith64::Compare64(value, Max64DIV10) > 0)
      value = kMax64;
    else
      value = Arith64::ShortMul64(value, 10);
    // The multiplication is covered above; this covers the addition. 18446744073709551610 accepts
    // a digit 5, but for 6 `test` ends in 609 and the value saturates.
    CARD64 test = kMax64;
    Arith64::Sub64(test, digit);
    if (Arith64::Compare64(value, test) > 0)
      value = kMax64;
    else
      Arith64::Add64(value, digit);
    ++pos;
  }
  return value;
}

static char HexEncodeDigit(CARD32 val) { return val < 10 ? static_cast<char>('0' + val) : static_cast<char>('A' + val - 10); }

// The caller guarantees room for two characters at `pos`.
static void HexEncodeByte(CARD8 V, std::span<char> result, CARD32 pos) {
  result[pos] = HexEncodeDigit(V >> 4);
  result[pos + 1] = HexEncodeDigit(V & 15u);
}

static bool IsHexDigit(char ch) {
  return IsDigit(ch) || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Valid only for characters that IsHexDigit accepts.
static CARD32 DecodeHexDigit(char ch) {
  if (IsDigit(ch))
    return static_cast<CARD32>(ch - '0');
  return static_cast<CARD32>(UpperASCII(ch) - 'A' + 10);
}

void HexEncodeArray(std::span<const CARD8> input, CARD32 N, std::span<char> result) {
  // Halving rounds down, so a result of 5 characters takes 2 bytes and the terminator lands at
  // index 4.
  const std::size_t count = std::min<std::size_t>({N, input.size(), result.size() / 2});
  for (std::size_t j = 0; j < count; ++j)
    HexEncodeByte(input[j], result, static_cast<CARD32>(2 * j));
  if (2 * count < result.size())
    result[2 * count] = '\0';
}

CARD32 DecodeHex(std::span<const char> input) {
  CARD32 result = 0;
  // Another digit shifts by four bits, so anything above 0x0FFFFFFF would lose its top bits.
  for (std::size_t j = 0; j < input.size() && IsHexDigit(input[j]); ++j)
    result = result > 0x0FFFFFFFu ? 0xFFFFFFFFu : 16 * result + DecodeHexDigit(input[j]);
  return result;
}

void DecodeHexString(std::span<const char> input, std::span<CARD8> result, CARD32 &count) {
  std::size_t k = 0;
  CARD32 j = 0;
  while (k < input.size() && IsHexDigit(input[k]) && j < result.size()) {
    CARD32 ans = DecodeHexDigit(input[k]);
    ++k;
    if (k < input.size() && IsHexDigit(input[k])) {
      ans = 16 * ans + DecodeHexDigit(input[k]);
      ++k;
    }
    result[j] = static_cast<CARD8>(ans);
    ++j;
  }
  count = j;
}

void DecodeHexString(std::span<const char> input, std::span<CARD8> result) {
  CARD32 count;
  DecodeHexString(input, result, count);
}

void AddEOL(std::span<char> buffer) {
  if (buffer.size() < 2)
    Runtime::Fail("index out of range", "MiscFuncs.AddEOL");
  const CARD32 H = static_cast<CARD32>(buffer.size() - 1);
  CARD32 L = Strings::Length(buffer);
  // Both characters must fit at or below index H. With 5 characters holding "abcd", L moves from 4
  // to 3, the "d" is overwritten and no terminator fits.
  if (L >= H)
    L = H - 1;
  buffer[L] = '\r';
  buffer[L + 1] = '\n';
  if (L + 2 < buffer.size())
    buffer[L + 2] = '\0';
}


// ---- Screen lock and log file ----

void LockScreen() { TaskControl::Obtain(ScreenLock); }

void UnlockScreen() { TaskControl::Release(ScreenLock); }

FileOps::ChannelId OpenLogFile(std::span<const char> name) {
  // Locked before opening, so that no other task using this pair can append between finding the
  // end of the file and writing there.
  TaskControl::Obtain(LogFileLock);
  return FileOps::OpenAtEnd(name);
}

void CloseLogFile(FileOps::ChannelId id) {
  // Closed before the lock is released, so the next waiting task opens the file only after this
  // channel is finished.
  FileOps::CloseFile(id);
  TaskControl::Release(LogFileLock);
}

} // namespace MiscFuncs
