// Types: the fixed-width number types that every module shares.
#pragma once

#include <cstdint>

using CARD8 = std::uint8_t;
using CARD16 = std::uint16_t;
using CARD32 = std::uint32_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using BOOLEAN = bool;

namespace Types {
/// Start-up: records the module; it has no statements of its own.
void Initialise();
} // namespace Types
