// Arith64: 64-bit unsigned arithmetic on two 32-bit halves.
#pragma once

#include "Types.h"

/// A 64-bit unsigned number as two halves, high first: the library's own order.
struct CARD64 {
  CARD32 high;
  CARD32 low;
};

/// The same number in the system's order, low half first, for the 64-bit
/// file interfaces.
struct CARD64API {
  CARD32 low;
  CARD32 high;
};

/// A signed 64-bit number: signed high half, then the low half.
struct INT64 {
  INT32 high;
  CARD32 low;
};

namespace Arith64 {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace Arith64
