#include "Conversions.h"

#include <cmath>

#include "LowLevel.h"
#include "Arith64.h"
#include "Runtime.h"
#include "Strings.h"

namespace Conversions {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("Conversions");
}

// ---- Number parsing ----

static bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Index of the first character that is not a space (tabs are not blanks
// for the integer readers).
static CARD32 SkipSpaces(std::span<const char> string) {
  CARD32 position = 0;
  while (position < string.size() && string[position] == ' ')
    ++position;
  return position;
}

CARD32 StringToHex(std::span<const char> string) {
  CARD32 value = 0;
  for (CARD32 position = SkipSpaces(string); position < string.size(); ++position) {
    char c = string[position];
    CARD32 digit;
    if (IsDecimalDigit(c))
      digit = static_cast<CARD32>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<CARD32>(c - 'A') + 10;
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<CARD32>(c - 'a') + 10;
    else
      break;
    // A ninth significant digit has no 32-bit value: stick at the top.
    if (value > 0x0FFFFFFF)
      value = 0xFFFFFFFF;
    else
      value = 16 * value + digit;
  }
  return value;
}

CARD32 StringToLongCard(std::span<const char> string) {
  constexpr CARD32 Max = 4294967295;
  CARD32 value = 0;
  for (CARD32 position = SkipSpaces(string); position < string.size(); ++position) {
    char c = string[position];
    if (!IsDecimalDigit(c))
      break;
    auto digit = static_cast<CARD32>(c - '0');
    if (value > 429496729)
      value = Max;
    else
      value = 10 * value;
    if (Max - digit < value)
      value = Max;
    else
      value += digit;
  }
  return value;
}

CARD32 StringToCardinal(std::span<const char> string) { return StringToLongCard(string); }

CARD64 StringToCard64(std::span<const char> string) {
  constexpr CARD64 Max{0xFFFFFFFF, 0xFFFFFFFF};
  // The largest value that can be multiplied by 10 within 64 bits.
  constexpr CARD64 MaxTimesTen{429496729, 2576980377};
  CARD64 value{0, 0};
  for (CARD32 position = SkipSpaces(string); position < string.size(); ++position) {
    char c = string[position];
    if (!IsDecimalDigit(c))
      break;
    auto digit = static_cast<CARD32>(c - '0');
    // Past 2^64 - 1 there is no value to give: stick at the top instead of
    // wrapping or tripping the overflow check.
    if (Arith64::Compare64(value, MaxTimesTen) > 0) {
      value = Max;
      continue;
    }
    value = Arith64::Mul64(value, CARD64{0, 10});
    if (Arith64::Compare64(value, CARD64{Max.high, Max.low - digit}) > 0) {
      value = Max;
      continue;
    }
    Arith64::Add64(value, digit);
  }
  return value;
}

double StringToLongReal(std::span<const char> string) {
  CARD32 position = 0;
  char nextchar = '\0';
  double result = 0.0;
  double placevalue = 0.0;
  CARD32 exponent = 0;
  bool negative = false;
  bool negativeexp = false;

  auto GetNextChar = [&] {
    if (position < string.size()) {
      nextchar = string[position];
      ++position;
    } else {
      nextchar = '\0';
    }
  };
  auto SkipBlanks = [&] {
    do
      GetNextChar();
    while (nextchar == ' ' || nextchar == '\t');
  };

  SkipBlanks();
  if (nextchar == '-' || nextchar == '+') {
    negative = nextchar == '-';
    SkipBlanks();
  }
  while (IsDecimalDigit(nextchar)) {
    result = result * 10.0 + static_cast<double>(nextchar - '0');
    GetNextChar();
  }
  if (nextchar == '.') {
    GetNextChar();
    placevalue = 0.1;
    while (IsDecimalDigit(nextchar)) {
      result = result + static_cast<double>(nextchar - '0') * placevalue;
      placevalue = placevalue * 0.1;
      GetNextChar();
    }
  }
  if (nextchar == 'E' || nextchar == 'e') {
    GetNextChar();
    if (nextchar == '+') {
      GetNextChar();
    } else if (nextchar == '-') {
      negativeexp = true;
      GetNextChar();
    }
    exponent = 0;
    while (IsDecimalDigit(nextchar)) {
      auto digit = static_cast<CARD32>(nextchar - '0');
      // An exponent past 32 bits is far past the real range anyway.
      if (exponent > 429496729 || 10 * exponent > 4294967295u - digit)
        exponent = 4294967295u;
      else
        exponent = 10 * exponent + digit;
      GetNextChar();
    }
    // Zero stays zero even where the power of ten is infinite (0 * inf
    // would be a NaN).
    if (result != 0.0) {
      if (negativeexp)
        result = result / TenToPower(exponent);
      else
        result = result * TenToPower(exponent);
    }
  }
  if (negative)
    result = -result; // flips the sign bit: "-0" is a negative zero
  return result;
}

float StringToReal(std::span<const char> string) {
  return static_cast<float>(StringToLongReal(string));
}

double atoi(double a, CARD32 i) {
  double result = 1.0;
  for (;;) {
    if (i % 2 == 1) {
      i = i - 1;
      result = result * a;
    }
    if (i == 0)
      return result;
    i = i / 2;
    a = a * a;
  }
}

double TenToPower(CARD32 N) { return atoi(10.0, N); }


// ---- Integer and hexadecimal formatting ----

// A caller that hands a buffer too small for the field it names has a bug;
// stop it the way the index checks do rather than write past the buffer.
static void CheckRoom(bool fits, const char *where) {
  if (!fits)
    Runtime::Fail("index out of range", where);
}

void LongCardToString(CARD32 number, std::span<char> buffer, CARD32 fieldsize) {
  CheckRoom(fieldsize <= buffer.size(), "Conversions.LongCardToString");
  if (fieldsize == 0)
    return;
  if (number <= 9) {
    for (CARD32 j = 0; j + 1 < fieldsize; ++j)
      buffer[j] = ' ';
    buffer[fieldsize - 1] = static_cast<char>('0' + number);
    return;
  }
  if (fieldsize == 1) {
    buffer[0] = '*';
    return;
  }
  LongCardToString(number / 10, buffer, fieldsize - 1);
  buffer[fieldsize - 1] = static_cast<char>('0' + number % 10);
}

void ShortCardToString(CARD8 number, std::span<char> buffer, CARD32 fieldsize) {
  LongCardToString(number, buffer, fieldsize);
}

void CardinalToString(CARD32 number, std::span<char> buffer, CARD32 fieldsize) {
  LongCardToString(number, buffer, fieldsize);
  if (fieldsize < buffer.size())
    buffer[fieldsize] = '\0';
}

void AssembleLongCardinal(CARD32 number, std::span<char> buffer, CARD32 &place, bool &error) {
  if (number >= 10) {
    AssembleLongCardinal(number / 10, buffer, place, error);
    if (error)
      return;
  }
  error = place >= buffer.size();
  if (error)
    return;
  buffer[place] = static_cast<char>('0' + number % 10);
  ++place;
}

void CardinalToStringLJ(CARD32 number, std::span<char> buffer) {
  CARD32 place = 0;
  bool error = false;
  AssembleLongCardinal(number, buffer, place, error);
  if (place < buffer.size())
    buffer[place] = '\0';
}

void Card64ToString(CARD64 number, std::span<char> buffer, CARD32 fieldsize) {
  CheckRoom(fieldsize <= buffer.size(), "Conversions.Card64ToString");
  if (fieldsize == 0)
    return;
  if (number.high == 0 && number.low <= 9) {
    for (CARD32 j = 0; j + 1 < fieldsize; ++j)
      buffer[j] = ' ';
    buffer[fieldsize - 1] = static_cast<char>('0' + number.low);
    return;
  }
  if (fieldsize == 1) {
    buffer[0] = '*';
    return;
  }
  CARD64 quotient;
  CARD32 remainder;
  Arith64::Div10(number, quotient, remainder);
  Card64ToString(quotient, buffer, fieldsize - 1);
  buffer[fieldsize - 1] = static_cast<char>('0' + remainder);
}

void Card64ToStringTS(CARD64 number, std::span<char> buffer, CARD32 startpos, CARD32 fieldsize,
                      char thous_sep) {
  CheckRoom(startpos <= buffer.size() && fieldsize <= buffer.size() - startpos,
            "Conversions.Card64ToStringTS");
  if (startpos + fieldsize < buffer.size())
    buffer[startpos + fieldsize] = '\0';
  if (fieldsize == 0)
    return;

  // One group of three digits at the right end of the remaining field f,
  // then the groups to its left.
  auto DoConversion = [&](auto &self, CARD64 n, CARD32 f) -> void {
    CARD64 q;
    CARD32 U, T, H;
    if (f < 3) {
      buffer[startpos] = '*';
      if (f == 2) {
        Arith64::Div10(n, q, U);
        buffer[startpos + 1] = static_cast<char>('0' + U);
      }
      return;
    }
    Arith64::Div10(n, q, U);
    Arith64::Div10(q, q, T);
    Arith64::Div10(q, q, H);
    const bool more = !Arith64::IsZero(q);
    const char fill = more ? '0' : ' ';
    const CARD32 p = startpos + f - 1;
    buffer[p] = static_cast<char>('0' + U);
    buffer[p - 1] = (T != 0 || H != 0) ? static_cast<char>('0' + T) : fill;
    buffer[p - 2] = H != 0 ? static_cast<char>('0' + H) : fill;
    if (more && f > 4) {
      buffer[p - 3] = thous_sep;
      self(self, q, f - 4);
      return;
    }
    if (more) {
      buffer[startpos] = '*';
      return;
    }
    for (CARD32 j = startpos; j + 3 <= p; ++j)
      buffer[j] = ' ';
  };
  DoConversion(DoConversion, number, fieldsize);
}

void AssembleCard64(CARD64 number, std::span<char> buffer, CARD32 &place, bool &error) {
  CARD64 quotient;
  CARD32 remainder;
  Arith64::Div10(number, quotient, remainder);
  if (!Arith64::IsZero(quotient)) {
    AssembleCard64(quotient, buffer, place, error);
    if (error)
      return;
  }
  error = place >= buffer.size();
  if (error)
    return;
  buffer[place] = static_cast<char>('0' + remainder);
  ++place;
}

void Card64ToStringLJ(CARD64 number, std::span<char> buffer) {
  CARD32 place = 0;
  bool error = false;
  AssembleCard64(number, buffer, place, error);
  if (place < buffer.size())
    buffer[place] = '\0';
}

char HexToChar(HexDigit number) {
  if (number > 15)
    Runtime::Fail("range error", "Conversions.HexToChar");
  return number < 10 ? static_cast<char>('0' + number) : static_cast<char>('A' + number - 10);
}

static char LowDigit(CARD32 value) { return HexToChar(static_cast<HexDigit>(LowLevel::IAND(value, 15))); }

void HexByteToString(CARD8 value, std::span<char> buffer, CARD32 pos) {
  CheckRoom(pos <= buffer.size() && buffer.size() - pos >= 2, "Conversions.HexByteToString");
  buffer[pos] = LowDigit(LowLevel::RS(value, 4));
  buffer[pos + 1] = LowDigit(value);
}

void Card32ToHexString(CARD32 value, std::span<char> buffer) {
  CheckRoom(buffer.size() >= 8, "Conversions.Card32ToHexString");
  for (CARD32 j = 8; j-- > 0;) {
    buffer[j] = LowDigit(value);
    value = LowLevel::RS(value, 4);
  }
  if (buffer.size() > 8)
    buffer[8] = '\0';
}

// Every position of the buffer, least significant digit last; positions
// beyond the value's digits get "0".
static void HexToString(CARD32 value, std::span<char> buffer) {
  for (std::size_t j = buffer.size(); j-- > 0;) {
    buffer[j] = LowDigit(value);
    value = LowLevel::RS(value, 4);
  }
}

void LongHexToString(CARD32 value, EightChar &buffer) { HexToString(value, buffer); }

void Card64ToHexString(CARD64 number, std::span<char> buffer) {
  Card32ToHexString(number.high, buffer);
  EightChar low;
  LongHexToString(number.low, low);
  Strings::Append(buffer, low);
}

static CARD32 HexDigitCount(CARD32 value) { return value > 15 ? 1 + HexDigitCount(LowLevel::RS(value, 4)) : 1; }

void HexToStringLJ(CARD32 value, std::span<char> buffer, CARD32 &pos) {
  CheckRoom(pos <= buffer.size() && buffer.size() - pos >= HexDigitCount(value), "Conversions.HexToStringLJ");
  if (value > 15)
    HexToStringLJ(LowLevel::RS(value, 4), buffer, pos);
  buffer[pos] = LowDigit(value);
  ++pos;
  if (pos < buffer.size())
    buffer[pos] = '\0';
}


// ---- Real-number formatting ----

// The largest 32-bit unsigned value, as a real: fixed-point text stops here.
static constexpr double MaxCard = 4294967295.0;

void ShiftRight(std::span<char> buffer, CARD32 first, CARD32 last, CARD32 amount) {
  if (amount == 0)
    return;
  // first + amount is at least 1, so j never wraps.
  for (CARD32 j = last; j >= first + amount; --j)
    buffer[j] = buffer[j - amount];
  // The freed positions; an amount wider than the field blanks just the field.
  for (CARD32 j = first; j < first + amount && j <= last; ++j)
    buffer[j] = ' ';
}

void Roundup(std::span<char> buffer, CARD32 first, CARD32 last) {
  bool pointseen = false;
  CARD32 pointpos = 0;
  for (CARD32 j = last;; --j) {
    if (buffer[j] == '9') {
      buffer[j] = '0';
    } else if (buffer[j] == '.') {
      pointseen = true;
      pointpos = j;
    } else {
      ++buffer[j];
      return;
    }
    if (j == first)
      break;
  }
  // Every digit was a 9: the number gains a digit within the same width, so
  // the point moves one place right and the last digit drops off.
  if (pointseen) {
    buffer[pointpos] = '0';
    if (pointpos + 1 <= last)
      buffer[pointpos + 1] = '.';
  }
  buffer[first] = '1';
}

void Fformat(double number, std::span<char> buffer, CARD32 start, CARD32 &finish,
             BOOLEAN LeftJustified, BOOLEAN &error) {
  error = false;
  auto integerpart = static_cast<CARD32>(number);
  CARD32 position = start;
  // The digits get only the field, so a number too wide for it never spills
  // over the terminator or the caller's text after it.
  AssembleLongCardinal(integerpart, buffer.first(finish + 1), position, error);
  if (error)
    return;
  if (position == finish + 1)
    return; // no room for a point: the fraction is dropped unrounded
  buffer[position] = '.';
  ++position;
  number = number - static_cast<double>(integerpart);
  while (position <= finish) {
    number = number * 10.0;
    auto nextdigit = static_cast<CARD32>(number);
    buffer[position] = static_cast<char>('0' + nextdigit);
    ++position;
    number = number - static_cast<double>(nextdigit);
  }
  if (number >= 0.5)
    Roundup(buffer, start, finish);

  // Roundup may have pushed the point out of the field ("99." became "100").
  bool haspoint = false;
  for (CARD32 j = start; j <= finish; ++j)
    if (buffer[j] == '.')
      haspoint = true;
  CARD32 last = finish;
  if (haspoint) {
    while (buffer[last] == '0') {
      buffer[last] = '\0';
      --last;
    }
    if (buffer[last] == '.') {
      buffer[last] = '\0';
      --last;
    }
  }
  if (LeftJustified) {
    finish = last;
    return;
  }
  ShiftRight(buffer, 0, finish, finish - last);
}

void Scale(double &mantissa, INT32 &exponent, CARD32 power, double lower, double upper) {
  while (mantissa >= upper) {
    exponent += static_cast<INT32>(power);
    mantissa = mantissa * lower;
  }
  while (mantissa < lower) {
    exponent -= static_cast<INT32>(power);
    mantissa = mantissa * upper;
  }
}

void Separate(double number, double &mantissa, INT32 &exponent) {
  mantissa = number;
  exponent = 0;
  Scale(mantissa, exponent, 256, 1.0E-256, 1.0E256);
  Scale(mantissa, exponent, 64, 1.0E-64, 1.0E64);
  Scale(mantissa, exponent, 16, 1.0E-16, 1.0E16);
  Scale(mantissa, exponent, 4, 1.0E-4, 1.0E4);
  Scale(mantissa, exponent, 1, 0.1, 10.0);
}

void AssembleExponent(INT32 number, std::span<char> buffer, CARD32 &position, BOOLEAN &error) {
  error = false;
  if (number == 0)
    return;
  if (position >= buffer.size()) {
    error = true;
    return;
  }
  buffer[position] = 'E';
  ++position;
  auto magnitude = static_cast<CARD32>(number);
  if (number < 0) {
    if (position >= buffer.size()) {
      error = true;
      return;
    }
    buffer[position] = '-';
    ++position;
    magnitude = 0u - magnitude;
  }
  AssembleLongCardinal(magnitude, buffer, position, error);
}

void Eformat(double number, std::span<char> buffer, CARD32 start, CARD32 finish,
             BOOLEAN &error) {
  double mantissa = 0.0;
  INT32 exponent = 0;
  Separate(number, mantissa, exponent);
  CARD32 position = start;
  // The exponent text gets only the field; it must leave at least one
  // position for the mantissa.
  AssembleExponent(exponent, buffer.first(finish + 1), position, error);
  if (error || position > finish) {
    error = true;
    if (finish + 1 < buffer.size())
      buffer[finish + 1] = '\0';
    return;
  }
  ShiftRight(buffer, start, finish, finish - position + 1);
  CARD32 L = position - start;
  CARD32 mantissafinish = finish - L;
  Fformat(mantissa, buffer, start, mantissafinish, false, error);
}

// Steps 1 to 3 of both public procedures: the field's end and terminator.
// FALSE when there is no field at all.
static bool SetUpField(std::span<char> buffer, CARD32 &fieldsize, CARD32 &finish) {
  if (fieldsize == 0)
    return false;
  if (fieldsize > buffer.size())
    fieldsize = static_cast<CARD32>(buffer.size());
  if (fieldsize == 0)
    return false; // an empty buffer has no field
  finish = fieldsize - 1;
  if (finish + 1 < buffer.size())
    buffer[finish + 1] = '\0';
  return true;
}

// Step 4: the sign. Returns the field's first digit position; error for a
// negative number in a field of one.
static CARD32 TakeSign(double &number, std::span<char> buffer, CARD32 &fieldsize,
                       BOOLEAN &error) {
  if (!(number < 0.0))
    return 0;
  if (fieldsize == 1) {
    error = true;
    return 0;
  }
  buffer[0] = '-';
  --fieldsize;
  number = -number;
  return 1;
}

static void FillStars(std::span<char> buffer, CARD32 finish) {
  for (CARD32 j = 0; j <= finish; ++j)
    buffer[j] = '*';
}

void LongRealToString(double number, std::span<char> buffer, CARD32 fieldsize) {
  CARD32 finish = 0;
  if (!SetUpField(buffer, fieldsize, finish))
    return;
  BOOLEAN error = !std::isfinite(number);
  CARD32 start = error ? 0 : TakeSign(number, buffer, fieldsize, error);
  if (!error) {
    CARD32 w = fieldsize;
    if (number == 0.0) {
      Fformat(number, buffer, start, finish, false, error);
    } else {
      double limit = TenToPower(w);
      if (number >= limit || number > MaxCard || number < 100.0 / limit)
        Eformat(number, buffer, start, finish, error);
      else
        Fformat(number, buffer, start, finish, false, error);
    }
  }
  if (error)
    FillStars(buffer, finish);
}

void RealToString(float number, std::span<char> buffer, CARD32 fieldsize) {
  LongRealToString(static_cast<double>(number), buffer, fieldsize);
}

void LongRealToF(double number, CARD32 &fieldsize, CARD32 decimalplaces, BOOLEAN LeftJustified,
                 std::span<char> buffer) {
  CARD32 finish = 0;
  if (!SetUpField(buffer, fieldsize, finish))
    return;
  BOOLEAN error = !std::isfinite(number);
  CARD32 start = error ? 0 : TakeSign(number, buffer, fieldsize, error);
  if (!error) {
    double scalefactor = TenToPower(decimalplaces);
    // Zero is zero at any number of decimals, even where the scale factor is
    // infinite and 0 * inf would be a NaN.
    double scaled = number == 0.0 ? 0.5 : number * scalefactor + 0.5;
    // TRUNC has no 32-bit result from 2^32 on.
    if (scaled < 4294967296.0) {
      number = static_cast<double>(static_cast<CARD32>(scaled)) / scalefactor;
      Fformat(number, buffer, start, finish, LeftJustified, error);
    } else {
      error = true;
    }
  }
  if (error)
    FillStars(buffer, finish);
  fieldsize = finish + 1;
}

void RealToF(float number, CARD32 &fieldsize, CARD32 decimalplaces, BOOLEAN LeftJustified,
             std::span<char> buffer) {
  LongRealToF(static_cast<double>(number), fieldsize, decimalplaces, LeftJustified, buffer);
}


} // namespace Conversions
