// SplitScreen: console output into a split screen.
#pragma once

#include "Types.h"

namespace SplitScreen {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace SplitScreen
