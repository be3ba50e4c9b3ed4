// VersionDate: the program's version date.
#pragma once

#include "Types.h"

namespace VersionDate {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace VersionDate
