// ProgName: the program's name and version.
#pragma once

#include "Types.h"

namespace ProgName {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace ProgName
