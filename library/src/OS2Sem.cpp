/*
 * Waits on event and mutex semaphores through one loop, and turns an unexpected status into a
 * screen message and a stop. Success or timeout ends the loop; only an interruption sends it round
 * again, with the limit cut by the time already spent.
 */
#include "OS2Sem.h"

#include <array>

#include "DosCalls.h"
#include "SplitScreen.h"
#include "Runtime.h"

namespace OS2Sem {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  SplitScreen::Initialise();
  Runtime::RecordStartup("OS2Sem");
}

// Recursion puts the leading digits out first: 207 goes down to 2, then writes 0 and 7 on the way
// back.
static void WriteCard(CARD32 N) {
  if (N >= 10)
    WriteCard(N / 10);
  SplitScreen::WriteChar(static_cast<char>('0' + N % 10));
}

void SemError(SemKind kind, CARD32 errornum) {
  SplitScreen::LockScreen();
  if (kind == mutex)
    SplitScreen::WriteString("Mutex");
  else if (kind == event)
    SplitScreen::WriteString("Event");
  else
    SplitScreen::WriteString("Unknown");
  SplitScreen::WriteString(" semaphore error ");
  WriteCard(errornum);
  SplitScreen::WriteLn();
  SplitScreen::UnlockScreen();
  Runtime::Stop(3);
}

static CARD32 MillisecondCounter() {
  std::array<CARD32, 1> value{0};
  DosCalls::DosQuerySysInfo(DosCalls::QSV_MS_COUNT, DosCalls::QSV_MS_COUNT, value);
  return value[0];
}

bool TimedWaitOnSemaphore(SemKind kind, CARD32 sem, CARD32 TimeLimit) {
  CARD32 t1 = TimeLimit != NoTimeLimit ? MillisecondCounter() : 0;
  bool TimedOut = false;
  bool done = false;
  do {
    DosCalls::APIRET status;
    if (kind == event) {
      status = DosCalls::DosWaitEventSem(sem, TimeLimit);
      CARD32 postcount = 0;
      DosCalls::APIRET statusr = DosCalls::DosResetEventSem(sem, postcount);
      // An event that nobody posted is already reset, which is no failure. An invalid handle
      // passes here because the status of the wait itself is judged below.
      if (statusr != DosCalls::NO_ERROR && statusr != DosCalls::ERROR_INVALID_HANDLE &&
          statusr != DosCalls::ERROR_ALREADY_RESET)
        SemError(event, statusr);
    } else {
      status = DosCalls::DosRequestMutexSem(sem, TimeLimit);
    }
    if (status == DosCalls::ERROR_TIMEOUT) {
      TimedOut = true;
    } else if (status == DosCalls::NO_ERROR) {
      done = true;
    } else if (status == DosCalls::ERROR_INTERRUPT) {
      if (TimeLimit != NoTimeLimit) {
        CARD32 t2 = MillisecondCounter();
        CARD32 diff = t2 - t1; // modulo 2^32: a wrapped counter still gives the time gone
        // The next round measures from this interruption, since TimeLimit has already paid for the
        // time before it: a limit of 1000 interrupted after 300 goes on with 700.
        t1 = t2;
        if (diff >= TimeLimit)
          TimedOut = true;
        else
          TimeLimit -= diff;
      }
    } else {
      SemError(kind, status);
    }
  } while (!done && !TimedOut);
  return TimedOut;
}

void WaitOnSemaphore(SemKind kind, CARD32 sem) { TimedWaitOnSemaphore(kind, sem, NoTimeLimit); }

} // namespace OS2Sem
