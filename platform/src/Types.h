// Types: the fixed-width number types that every module shares, the
// platform's included: the 32-bit aliases and the 64-bit records of two
// halves (their arithmetic is Arith64's).
#pragma once

#include <cstdint>

using CARD8 = std::uint8_t;
using CARD16 = std::uint16_t;
using CARD32 = std::uint32_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using BOOLEAN = bool;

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

namespace Types {
/// Start-up: records the module; it has no statements of its own.
void Initialise();
} // namespace Types
