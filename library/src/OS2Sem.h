// OS2Sem: semaphore waits with fatal error reports.
#pragma once

#include "Types.h"

namespace OS2Sem {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace OS2Sem
