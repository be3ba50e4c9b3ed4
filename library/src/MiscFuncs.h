// MiscFuncs: string helpers, number text, hex encoding, the screen lock and the log file.
#pragma once

#include "Types.h"

namespace MiscFuncs {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- String utilities ----


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----


} // namespace MiscFuncs
