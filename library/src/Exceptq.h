// Exceptq: the hook that installs the external trap-report handler.
#pragma once

#include "Types.h"

namespace Exceptq {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace Exceptq
