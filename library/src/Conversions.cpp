#include "Conversions.h"

#include "LowLevel.h"
#include "Arith64.h"
#include "Runtime.h"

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


// ---- Real-number formatting ----


} // namespace Conversions
