// Conversions: conversions between numbers and text.
#pragma once

#include "Types.h"

namespace Conversions {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- Number parsing ----


// ---- Integer and hexadecimal formatting ----


// ---- Real-number formatting ----


} // namespace Conversions
