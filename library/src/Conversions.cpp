#include "Conversions.h"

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


} // namespace Conversions
