// OS2Sem: semaphore waits with fatal error reports.
//
// One wait for the two kinds of system semaphore the library uses, with an
// optional time limit, and the library's one way of reporting a failed
// semaphore call: a line on the screen and a stop with exit code 3. A
// semaphore failure is never handed back to a caller.
#pragma once

#include "Types.h"

namespace OS2Sem {

/// Start-up: runs once; initialises the modules this one uses.
void Initialise();

enum SemKind : CARD32 { mutex = 0, event = 1 };

/// A time limit that is no limit.
inline constexpr CARD32 NoTimeLimit = 4294967295U;

/// Writes "Mutex", "Event" or "Unknown", " semaphore error " and the code on
/// a line of its own under the screen lock, then stops the program with exit
/// code 3.
[[noreturn]] void SemError(SemKind kind, CARD32 errornum);

/// Waits for the event to be posted or the mutex to be owned, at most
/// TimeLimit milliseconds; TRUE when the limit ran out. An event is reset
/// after every wait, also one that timed out. An interrupted wait goes on for
/// the time that remains, measured on the system's millisecond counter
/// (which may wrap meanwhile).
bool TimedWaitOnSemaphore(SemKind kind, CARD32 sem, CARD32 TimeLimit);

/// Waits without time limit.
void WaitOnSemaphore(SemKind kind, CARD32 sem);

} // namespace OS2Sem
