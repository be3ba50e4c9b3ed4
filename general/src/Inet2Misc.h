// Inet2Misc: IPv4 address text, classification, host-name lookup and socket waits.
#pragma once

#include "Types.h"

namespace Inet2Misc {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace Inet2Misc
