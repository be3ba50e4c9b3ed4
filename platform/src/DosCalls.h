// DosCalls: the control-program interface (DOSCALLS) on Linux.
//
// Each call keeps the OS/2 name, parameter meaning and result code that the
// library modules expect. Error codes are OS/2's; ErrorFromErrno is the one
// table that maps Linux's errno onto them.
#pragma once

#include <span>

#include "Types.h"

namespace DosCalls {

using APIRET = CARD32;
using HFILE = CARD32;
using HMODULE = CARD32;
using HDIR = CARD32;
using HMTX = CARD32;
using HEV = CARD32;

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_INVALID_FUNCTION = 1;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
inline constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
inline constexpr APIRET ERROR_NO_MORE_FILES = 18;
inline constexpr APIRET ERROR_SHARING_VIOLATION = 32;
inline constexpr APIRET ERROR_FILE_EXISTS = 80;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_INTERRUPT = 95;
inline constexpr APIRET ERROR_OPEN_FAILED = 110;
inline constexpr APIRET ERROR_DISK_FULL = 112;
inline constexpr APIRET ERROR_MOD_NOT_FOUND = 126;
inline constexpr APIRET ERROR_INVALID_ORDINAL = 182;
inline constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr APIRET ERROR_NOT_OWNER = 288;
inline constexpr APIRET ERROR_ALREADY_POSTED = 299;
inline constexpr APIRET ERROR_ALREADY_RESET = 300;
inline constexpr APIRET ERROR_SEM_BUSY = 301;
inline constexpr APIRET ERROR_TIMEOUT = 640;

/// The OS/2 code nearest to a Linux errno value.
APIRET ErrorFromErrno(int err);

// ---------------------------------------------------------------------------
// Processes, threads and modules
// ---------------------------------------------------------------------------

/// Process types reported in the process information block.
inline constexpr CARD32 PT_WINDOWABLEVIO = 2;
inline constexpr CARD32 PT_DETACHED = 4;

struct TIB2 {
  CARD32 tid;      ///< thread identifier, 1 for the main thread
  CARD32 priority; ///< priority class and level as last set
};

struct TIB {
  TIB2 *tib2;
};

struct PIB {
  CARD32 pid;
  CARD32 ppid;
  HMODULE hmte; ///< the executable's module handle
  CARD32 type;  ///< PT_DETACHED when neither standard output nor error is a terminal
};

/// The calling thread's and the process's information blocks.
APIRET DosGetInfoBlocks(TIB **ptib, PIB **ppib);

/// Loads a module. "DOSCALLS" gives the built-in module; "EXCEPTQ" is the file
/// EXCEPTQ.DLL; any other name is a shared object, searched on the library
/// path when it has no separator. On failure the failing name is copied into
/// objname.
APIRET DosLoadModule(std::span<char> objname, std::span<const char> modname, HMODULE &hmod);

/// An entry point by ordinal (name empty) or by name.
APIRET DosQueryProcAddr(HMODULE hmod, CARD32 ordinal, std::span<const char> name, void *&pfn);

APIRET DosFreeModule(HMODULE hmod);

/// The full path of a module; the executable's for its own handle.
APIRET DosQueryModuleName(HMODULE hmod, std::span<char> name);

// ---------------------------------------------------------------------------
// Files, directory search and file information
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Semaphores, the millisecond counter and exception handlers
// ---------------------------------------------------------------------------



// ---------------------------------------------------------------------------
// Keyboard, video and sockets live in VioKbd and Sockets
// ---------------------------------------------------------------------------

} // namespace DosCalls
