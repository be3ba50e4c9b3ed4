// DosCallsExceptions: exception-handler chains on the trap signals.
//
// Each thread has its own chain. The first registration puts one dispatcher
// on the four trap signals for the whole process; it runs on an alternate
// stack, so that a thread that overran its stack still gets its handlers
// called.
#include "DosCalls.h"

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace DosCalls {

namespace {

constexpr int TrapSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[std::size(TrapSignals)];
std::once_flag dispatcherInstalled;
thread_local EXCEPTIONREGISTRATIONRECORD *chainHead = nullptr;

struct AlternateStack {
  void *memory = nullptr;
  ~AlternateStack() {
    if (!memory)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local AlternateStack alternateStack;
} // namespace

static void Dispatch(int sig, siginfo_t *info, void *context) {
  // Only a fault has a faulting address; a sent signal reports none.
  bool caused = info != nullptr && info->si_code > 0;
  EXCEPTIONREPORTRECORD report{static_cast<CARD32>(sig), caused ? info->si_addr : nullptr};
  for (EXCEPTIONREGISTRATIONRECORD *r = chainHead; r; r = r->prev_structure)
    if (r->ExceptionHandler && r->ExceptionHandler(&report, r, context, nullptr) == XCPT_CONTINUE_EXECUTION)
      return;
  // Nobody dealt with it: let the signal take the course it had before.
  for (std::size_t i = 0; i < std::size(TrapSignals); ++i)
    if (TrapSignals[i] == sig)
      sigaction(sig, &previousAction[i], nullptr);
  if (!caused)
    raise(sig); // it would not come again by itself
}

static void InstallDispatcher() {
  struct sigaction action{};
  action.sa_sigaction = Dispatch;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(TrapSignals); ++i)
    sigaction(TrapSignals[i], &action, &previousAction[i]);
}

static void EnsureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return; // the thread has one already
  constexpr std::size_t size = 65536;
  void *memory = std::malloc(size);
  if (!memory)
    return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(memory);
    return;
  }
  alternateStack.memory = memory;
}

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record) {
  if (!record)
    return ERROR_INVALID_PARAMETER;
  std::call_once(dispatcherInstalled, InstallDispatcher);
  EnsureAlternateStack();
  record->prev_structure = chainHead;
  chainHead = record;
  return NO_ERROR;
}

APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record) {
  for (EXCEPTIONREGISTRATIONRECORD **link = &chainHead; *link; link = &(*link)->prev_structure)
    if (*link == record) {
      *link = record->prev_structure;
      return NO_ERROR;
    }
  return ERROR_INVALID_PARAMETER;
}

EXCEPTIONREGISTRATIONRECORD *CurrentExceptionChain() { return chainHead; }

} // namespace DosCalls
