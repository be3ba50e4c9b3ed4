// LowLevel: bit, byte, word and block operations.
#pragma once

#include "Types.h"

namespace LowLevel {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace LowLevel
