// A small trap-report library for the tests, built as EXCEPTQ.DLL.
//
// InstallExceptq registers a handler for the calling thread with the
// system's exception-handler chain. Options: "I" installs (without it the
// installation is refused with code 87), "V" also writes one line on
// standard error for each installation. When a thread it was installed for
// traps, the handler writes a short report to standard error (the
// identification, the thread, the signal, a backtrace) and ends the program
// with exit status 128 + the signal number, as a shell shows a program that
// a signal killed, without leaving a core file.
#include <csignal>
#include <cstddef>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

#include "DosCalls.h"

using DosCalls::EXCEPTIONREGISTRATIONRECORD;
using DosCalls::EXCEPTIONREPORTRECORD;

namespace {

using SetHandler = DosCalls::APIRET (*)(EXCEPTIONREGISTRATIONRECORD *);
using GetInfoBlocks = DosCalls::APIRET (*)(DosCalls::TIB **, DosCalls::PIB **);

SetHandler setHandler = nullptr;
GetInfoBlocks getInfoBlocks = nullptr;

// Each thread keeps the identification it was installed with; the handler
// runs on the trapping thread.
thread_local char identification[80];

// Async-signal-safe output: fixed buffers and write(2) only.
struct Line {
  char text[256];
  std::size_t used = 0;
  void Add(const char *s) {
    while (*s && used < sizeof text)
      text[used++] = *s++;
  }
  void Number(unsigned long long n, unsigned base = 10) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[n % base];
      n /= base;
    } while (n != 0 && k < 24);
    while (k > 0 && used < sizeof text)
      text[used++] = digits[--k];
  }
  void Write() const {
    std::size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(2, text + done, used - done);
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }
};

const char *SignalName(unsigned sig) {
  switch (sig) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  default:
    return "signal";
  }
}

unsigned long ThreadNumber() {
  DosCalls::TIB *tib = nullptr;
  if (getInfoBlocks && getInfoBlocks(&tib, nullptr) == 0 && tib)
    return tib->tib2->tid;
  return 0;
}

CARD32 Handler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *, void *, void *) {
  Line line;
  line.Add("Trap in ");
  line.Add(identification);
  line.Add(": thread ");
  line.Number(ThreadNumber());
  line.Add(", ");
  line.Add(SignalName(report->ExceptionNum));
  line.Add(" (signal ");
  line.Number(report->ExceptionNum);
  line.Add(") at address 0x");
  line.Number(reinterpret_cast<unsigned long long>(report->ExceptionAddress), 16);
  line.Add("\nBacktrace:\n");
  line.Write();
  void *frames[32];
  int n = ::backtrace(frames, 32);
  ::backtrace_symbols_fd(frames, n, 2);
  ::_exit(128 + static_cast<int>(report->ExceptionNum));
}

} // namespace

extern "C" __attribute__((visibility("default"))) void DosCallsImports(void *(*entry)(const char *name)) {
  setHandler = reinterpret_cast<SetHandler>(entry("DosSetExceptionHandler"));
  getInfoBlocks = reinterpret_cast<GetInfoBlocks>(entry("DosGetInfoBlocks"));
}

extern "C" __attribute__((visibility("default"))) CARD32 InstallExceptq(EXCEPTIONREGISTRATIONRECORD *record,
                                                                        const char *options,
                                                                        const char *id) {
  if (!record || !options || !std::strchr(options, 'I'))
    return 87;
  if (!setHandler)
    return 1;
  std::size_t n = id ? ::strnlen(id, sizeof identification - 1) : 0;
  std::memcpy(identification, id ? id : "", n);
  identification[n] = '\0';
  void *warm[1];
  ::backtrace(warm, 1); // loads what backtrace needs now, not in the handler
  record->ExceptionHandler = Handler;
  if (setHandler(record) != 0)
    return 1;
  if (std::strchr(options, 'V')) {
    Line line;
    line.Add("EXCEPTQ: installed for thread ");
    line.Number(ThreadNumber());
    line.Add(", options \"");
    line.Add(options);
    line.Add("\", id \"");
    line.Add(identification);
    line.Add("\"\n");
    line.Write();
  }
  return 0;
}
