#include "MiscFuncs.h"

#include "TaskControl.h"
#include "FileOps.h"
#include "Conversions.h"
#include "Arith64.h"
#include "Runtime.h"
#include "Strings.h"

#include <vector>

namespace MiscFuncs {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  TaskControl::Initialise();
  FileOps::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("MiscFuncs");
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
  CARD32 j = Strings::Length(arg);
  while (j > 0 && blank(arg[j - 1]))
    --j;
  if (j < arg.size())
    arg[j] = '\0';
}

void StripWhitespace(std::span<char> arg) { Strip(arg, IsWhitespace); }

void StripSpaces(std::span<char> arg) { Strip(arg, IsSpace); }

bool StringMatch(std::span<const char> str1, std::span<const char> str2) {
  std::vector<char> copy1(str1.begin(), str1.end());
  std::vector<char> copy2(str2.begin(), str2.end());
  Strings::Caps(copy1);
  Strings::Caps(copy2);
  return Strings::Equal(copy1, copy2);
}

bool HeadMatch(std::span<const char> str, std::span<const char> template_) {
  for (CARD32 j = 0;; ++j) {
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
  if (p == Strings::NotFound) {
    if (!arg.empty())
      arg[0] = '\0';
    return;
  }
  first[p] = '\0';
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
    ans = ans > (max - digit) / 10 ? max : 10 * ans + digit;
    ++pos;
  }
  return ans;
}

CARD32 GetNum(std::span<const char> str, CARD32 &pos) { return ReadDecimal(str, pos); }


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----


} // namespace MiscFuncs
