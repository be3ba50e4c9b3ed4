// TaskControl: tasks and locks.
#pragma once

#include "Types.h"

namespace TaskControl {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace TaskControl
