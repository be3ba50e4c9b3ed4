// Exceptq: the hook that installs the external trap-report handler.
//
// At start-up the trap-report library EXCEPTQ.DLL is looked for once: by its
// module name on the system's library path, then beside the program's own
// executable. When a task starts, the library is asked to install its
// handler for that thread, with an option string and the program's name and
// version. A missing or unusable library only means that threads run without
// the handler; nothing is reported.
#pragma once

#include <span>

#include "DosCalls.h"
#include "Types.h"

namespace Exceptq {

/// Start-up: runs once; initialises the modules this one uses, then looks for
/// the library.
void Initialise();

/// The system's exception registration record (prev_structure,
/// ExceptionHandler). The caller owns it; it must stay in place on the
/// thread's stack for as long as the handler is installed.
using EXCEPTIONREGISTRATIONRECORD = DosCalls::EXCEPTIONREGISTRATIONRECORD;

/// The library's installation entry: record, option string and
/// identification string (both NUL-terminated); 0 means installed.
using INSTEXQ = CARD32 (*)(EXCEPTIONREGISTRATIONRECORD *record, const char *options, const char *identification);

/// Asks the library to install its handler for the calling thread, with the
/// program's name and version as the identification. TRUE when installed.
/// After one refusal the library is not asked again in this run.
bool InstallExceptq(EXCEPTIONREGISTRATIONRECORD &ExRegRec);

/// Takes the record out of the calling thread's handler chain.
void UninstallExceptq(EXCEPTIONREGISTRATIONRECORD &ExRegRec);

/// Sets the option string (16 characters) and the identification string (80
/// characters). Each is cut so that it keeps its terminator: the library
/// reads them up to their NUL. The identification is replaced by the
/// program's name and version before every installation, as it always was.
void EqSetInfo(std::span<const char> Opts, std::span<const char> ID);

} // namespace Exceptq
