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
inline constexpr APIRET ERROR_NOT_READY = 21;
inline constexpr APIRET ERROR_WRITE_FAULT = 29;
inline constexpr APIRET ERROR_READ_FAULT = 30;
inline constexpr APIRET ERROR_GEN_FAILURE = 31;
inline constexpr APIRET ERROR_SHARING_VIOLATION = 32;
inline constexpr APIRET ERROR_LOCK_VIOLATION = 33;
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

/// The OS/2 code nearest to a Linux errno value; an errno it does not know
/// is a general failure (ERROR_GEN_FAILURE). docs/platform.md has the table.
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

inline constexpr APIRET ERROR_INVALID_DRIVE = 15;
inline constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
inline constexpr APIRET ERROR_NO_MORE_SEARCH_HANDLES = 113;
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;
inline constexpr APIRET ERROR_NEGATIVE_SEEK = 131;
inline constexpr APIRET ERROR_SEEK_ON_DEVICE = 132;

/// A signed 64-bit number in the system's order, low half first.
struct LONGLONG {
  CARD32 low;
  INT32 high;
};

/// Attribute bits of a file; also the allowed-attribute mask of a search.
inline constexpr CARD32 FILE_NORMAL = 0x00;
inline constexpr CARD32 FILE_READONLY = 0x01;
inline constexpr CARD32 FILE_HIDDEN = 0x02;
inline constexpr CARD32 FILE_SYSTEM = 0x04;
inline constexpr CARD32 FILE_DIRECTORY = 0x10;
inline constexpr CARD32 FILE_ARCHIVED = 0x20;
/// In a search's attribute word: the entry must be a directory.
inline constexpr CARD32 MUST_HAVE_DIRECTORY = 0x1000;

/// Open-flags word: what to do when the file exists (low nibble) and when it
/// does not (high nibble).
inline constexpr CARD32 OPEN_ACTION_FAIL_IF_EXISTS = 0x00;
inline constexpr CARD32 OPEN_ACTION_OPEN_IF_EXISTS = 0x01;
inline constexpr CARD32 OPEN_ACTION_REPLACE_IF_EXISTS = 0x02;
inline constexpr CARD32 OPEN_ACTION_FAIL_IF_NEW = 0x00;
inline constexpr CARD32 OPEN_ACTION_CREATE_IF_NEW = 0x10;

/// Open-mode word.
inline constexpr CARD32 OPEN_ACCESS_READONLY = 0x0000;
inline constexpr CARD32 OPEN_ACCESS_WRITEONLY = 0x0001;
inline constexpr CARD32 OPEN_ACCESS_READWRITE = 0x0002;
inline constexpr CARD32 OPEN_SHARE_DENYREADWRITE = 0x0010;
inline constexpr CARD32 OPEN_SHARE_DENYWRITE = 0x0020;
inline constexpr CARD32 OPEN_SHARE_DENYREAD = 0x0030;
inline constexpr CARD32 OPEN_SHARE_DENYNONE = 0x0040;
inline constexpr CARD32 OPEN_FLAGS_NOINHERIT = 0x0080;
inline constexpr CARD32 OPEN_FLAGS_SEQUENTIAL = 0x0100;
inline constexpr CARD32 OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;

/// The action an open took.
inline constexpr CARD32 FILE_EXISTED = 1;
inline constexpr CARD32 FILE_CREATED = 2;
inline constexpr CARD32 FILE_TRUNCATED = 3;

/// Where a file-pointer move counts from.
inline constexpr CARD32 FILE_BEGIN = 0;
inline constexpr CARD32 FILE_CURRENT = 1;
inline constexpr CARD32 FILE_END = 2;

/// Search handles.
inline constexpr HDIR HDIR_CREATE = 0xFFFFFFFF;
inline constexpr HDIR HDIR_SYSTEM = 1;

/// Information levels.
inline constexpr CARD32 FIL_STANDARD = 1;
inline constexpr CARD32 FIL_QUERYEASIZE = 2;
inline constexpr CARD32 FIL_STANDARDL = 11;
inline constexpr CARD32 FIL_QUERYEASIZEL = 12;
inline constexpr CARD32 FSIL_ALLOC = 1;

/// DosCopy options.
inline constexpr CARD32 DCPY_EXISTING = 1;
inline constexpr CARD32 DCPY_APPEND = 2;

// The system's records are byte-packed: a search result's name follows its
// one-byte length directly.
#pragma pack(push, 1)

/// Standard file information, 32-bit sizes (level 1, 24 bytes).
struct FILESTATUS3 {
  CARD16 fdateCreation, ftimeCreation;
  CARD16 fdateLastAccess, ftimeLastAccess;
  CARD16 fdateLastWrite, ftimeLastWrite;
  CARD32 cbFile;
  CARD32 cbFileAlloc;
  CARD32 attrFile;
};

/// Standard file information, 64-bit sizes (level 11, 32 bytes).
struct FILESTATUS3L {
  CARD16 fdateCreation, ftimeCreation;
  CARD16 fdateLastAccess, ftimeLastAccess;
  CARD16 fdateLastWrite, ftimeLastWrite;
  CARD64API cbFile;
  CARD64API cbFileAlloc;
  CARD32 attrFile;
};

/// One search result with the extended-attribute size, 32-bit sizes (level 2).
/// Only the header, the name and its terminator are written.
struct FILEFINDBUF4 {
  CARD32 oNextEntryOffset;
  CARD16 fdateCreation, ftimeCreation;
  CARD16 fdateLastAccess, ftimeLastAccess;
  CARD16 fdateLastWrite, ftimeLastWrite;
  CARD32 cbFile;
  CARD32 cbFileAlloc;
  CARD32 attrFile;
  CARD32 cbList;
  CARD8 cchName;
  char achName[256];
};

/// The same with 64-bit sizes (level 12).
struct FILEFINDBUF4L {
  CARD32 oNextEntryOffset;
  CARD16 fdateCreation, ftimeCreation;
  CARD16 fdateLastAccess, ftimeLastAccess;
  CARD16 fdateLastWrite, ftimeLastWrite;
  CARD64API cbFile;
  CARD64API cbFileAlloc;
  CARD32 attrFile;
  CARD32 cbList;
  CARD8 cchName;
  char achName[256];
};

/// A drive's allocation information (level 1).
struct FSALLOCATE {
  CARD32 idFileSystem;
  CARD32 cSectorUnit;
  CARD32 cUnit;
  CARD32 cUnitAvail;
  CARD16 cbSector;
};

#pragma pack(pop)

/// Opens or creates a file (see docs/platform.md for the flag words). The
/// handle is always close-on-exec; share modes are not enforced. peaop2 must
/// be null. A file of 4 GiB or more is refused: the 32-bit interface cannot
/// describe it.
APIRET DosOpen(std::span<const char> name, HFILE &hf, CARD32 &action, CARD32 cbFile, CARD32 attribute,
               CARD32 openFlags, CARD32 openMode, void *peaop2);

APIRET DosClose(HFILE hf);

/// Moves the file pointer by a signed 32-bit offset; a result outside 0 to
/// 2^32 - 1 is refused and leaves the pointer where it was.
APIRET DosSetFilePtr(HFILE hf, INT32 ib, CARD32 method, CARD32 &ibActual);

APIRET DosSetFileSize(HFILE hf, CARD32 cbSize);

/// Writes the file's data to the device (fsync).
APIRET DosResetBuffer(HFILE hf);

/// Changes the process's handle limit by reqCount (0 asks only) and reports
/// the limit then in force. It never goes past the hard limit.
APIRET DosSetRelMaxFH(INT32 &reqCount, CARD32 &curMaxFH);

/// Hard-error pop-ups on (1) or off (0); there are none here, the setting is
/// only recorded.
APIRET DosError(CARD32 error);

/// The 64-bit entry points, handed out by DosQueryProcAddr of the built-in
/// module: 981 open, 988 set-pointer, 989 set-size.
using DosOpenLEntry = APIRET (*)(std::span<const char> name, HFILE &hf, CARD32 &action, LONGLONG cbFile,
                                 CARD32 attribute, CARD32 openFlags, CARD32 openMode, void *peaop2);
using DosSetFilePtrLEntry = APIRET (*)(HFILE hf, LONGLONG ib, CARD32 method, LONGLONG &ibActual);
using DosSetFileSizeLEntry = APIRET (*)(HFILE hf, LONGLONG cbSize);
inline constexpr CARD32 ORD_DOSOPENL = 981;
inline constexpr CARD32 ORD_DOSSETFILEPTRL = 988;
inline constexpr CARD32 ORD_DOSSETFILESIZEL = 989;

/// Starts a search for the entries that match mask's last component ("*",
/// "?") and the attribute word, at level 2 or 12; one entry per call. hdir
/// HDIR_CREATE asks for a new handle.
APIRET DosFindFirst(std::span<const char> mask, HDIR &hdir, CARD32 attribute, void *findbuf, CARD32 cbBuf,
                    CARD32 &count, CARD32 level);
APIRET DosFindNext(HDIR hdir, void *findbuf, CARD32 cbBuf, CARD32 &count);
APIRET DosFindClose(HDIR hdir);

/// The open file's standard information at level 1 or 11.
APIRET DosQueryFileInfo(HFILE hf, CARD32 level, void *info, CARD32 cbInfo);

/// A named entry's standard information at level 1 (FILESTATUS3). The name
/// is taken literally, wildcards and all, and a symbolic link is reported as
/// itself, a file, as the directory search does.
APIRET DosQueryPathInfo(std::span<const char> name, CARD32 level, void *info, CARD32 cbInfo);
/// Test seam, never called by production code: while set, every
/// DosQueryFileInfo fails with ERROR_ACCESS_DENIED.
void TestFailFileInfoQueries(bool fail);

/// Sets the open file's times and attributes from a level 1 or 11 record;
/// sizes and the directory bit are ignored, zero date-time pairs kept.
APIRET DosSetFileInfo(HFILE hf, CARD32 level, const void *info, CARD32 cbInfo);

/// Renames a file or directory; never replaces an existing target. A
/// symbolic link is moved as the link.
APIRET DosMove(std::span<const char> oldname, std::span<const char> newname);

/// Copies one file (options 0: target must not exist) or appends it to the
/// target (DCPY_APPEND). A symbolic link is copied as a link; anything that
/// is neither a file nor a link (a directory, device, FIFO or socket) gives
/// ERROR_ACCESS_DENIED without being opened. A copy that fails part-way
/// leaves the target as it was.
/// - A new copy is written under a partial-copy name beside the target
///   (the prefix of QueryPartialCopyPrefix and the target's name), fsynced,
///   and only then renamed to the target without replacing anything, so a
///   copy cut short by a kill or a power loss never sits under the target's
///   name. A partial copy left for the same target by an earlier, killed
///   copy with the same mark is removed first. ERROR_GEN_FAILURE, before
///   anything is made, when there is no mark (no random bytes to draw one).
///   The rename is not synced in its directory: that is the caller's, who
///   knows when a batch of copies is complete.
APIRET DosCopy(std::span<const char> src, std::span<const char> dst, CARD32 option);

/// What the names of partial copies begin with; the mark and a "-" follow,
/// then the target's name. A name that merely begins with this is anybody's
/// file: only the mark makes a name a partial copy.
inline constexpr char PartialCopyPrefix[] = ".kestrin-partial-";

/// A mark is this many lower-case hexadecimal digits: 128 random bits, so
/// that no file gets a partial copy's name by chance, and none by design
/// without knowing the mark.
inline constexpr CARD32 PartialCopyMarkLength = 32;

/// Draws a new mark from the kernel's random source into `mark` (room for
/// PartialCopyMarkLength characters; terminated where there is room). FALSE,
/// and `mark` untouched, when there is less room or no random bytes.
bool NewPartialCopyMark(std::span<char> mark);

/// Makes `mark` the one that this process's partial copies carry, from the
/// next copy on: a program that resumes its own work sets the mark it kept,
/// so that it finds the copies it left. FALSE, and the mark unchanged, when
/// `mark` is not PartialCopyMarkLength lower-case hexadecimal digits.
bool SetPartialCopyMark(std::span<const char> mark);

/// The length of PartialCopyPrefix, a mark and the "-" after it.
inline constexpr CARD32 PartialCopyMarkedLength = sizeof PartialCopyPrefix - 1 + PartialCopyMarkLength + 1;

/// The beginning of every partial-copy name this process makes now:
/// PartialCopyPrefix, the mark, "-". Until SetPartialCopyMark, the mark is
/// drawn at random at the first use and kept for the process (a forked
/// child keeps it too). "" when no random bytes could be had, or when
/// `prefix` has room for less than PartialCopyMarkedLength characters: a
/// cut prefix would match more than the copies. Not an OS/2 call.
void QueryPartialCopyPrefix(std::span<char> prefix);

/// Compares two entries without following links: `same` is TRUE when both
/// are regular files with equal bytes (sizes first, then the contents,
/// streamed), or both symbolic links to the same target text. Equal files
/// are then fsynced, so the one kept is on the device before the other is
/// removed (not when syncEqual is FALSE, for a check that only asks).
/// ERROR_SHARING_VIOLATION when the two names are one file, which must never
/// count as two copies. Not an OS/2 call: the file layer's test for mail
/// already at its destination.
APIRET DosCompareFiles(std::span<const char> a, std::span<const char> b, bool &same, bool syncEqual = true);

/// The current directory of a drive (0 the current one), without drive and
/// without leading separator, "\" between components. cbBuf: the room to use
/// (at most buf's size); ERROR_BUFFER_OVERFLOW when it does not fit.
APIRET DosQueryCurrentDir(CARD32 disknum, std::span<char> buf, CARD32 &cbBuf);

/// The current drive (1 = A) and the map of drives present.
APIRET DosQueryCurrentDisk(CARD32 &disknum, CARD32 &logical);

/// A drive's allocation information (level 1).
APIRET DosQueryFSInfo(CARD32 disknum, CARD32 level, void *buf, CARD32 cbBuf);

/// Reads up to cbRead bytes in one system read; cbActual is the count read,
/// 0 at end of file and on any failure. A read interrupted by a signal is
/// repeated.
APIRET DosRead(HFILE hf, void *buffer, CARD32 cbRead, CARD32 &cbActual);

/// Writes cbWrite bytes, going on after a partial write until all are
/// written or the system refuses; cbActual is the count written. A pipe or
/// socket whose reader has gone gives an error code, never SIGPIPE.
APIRET DosWrite(HFILE hf, const void *buffer, CARD32 cbWrite, CARD32 &cbActual);

// ---------------------------------------------------------------------------
// Semaphores, the millisecond counter and exception handlers
// ---------------------------------------------------------------------------

/// Semaphore attributes; only private (unshared) semaphores exist here.
inline constexpr CARD32 DC_SEM_SHARED = 0x01;

/// Infinite time limit for the waits.
inline constexpr CARD32 SEM_INDEFINITE_WAIT = 0xFFFFFFFF;
inline constexpr CARD32 SEM_IMMEDIATE_RETURN = 0;

/// Creates a mutex semaphore. Only unnamed, private semaphores are offered: a
/// name gives ERROR_INVALID_PARAMETER, and so does DC_SEM_SHARED. With
/// `state` TRUE the calling thread owns it at once.
APIRET DosCreateMutexSem(std::span<const char> name, HMTX &hmtx, CARD32 attr, bool state);

/// Closes a mutex semaphore; ERROR_SEM_BUSY while it is owned or waited on.
APIRET DosCloseMutexSem(HMTX hmtx);

/// Waits until the calling thread owns the mutex. The owner may request it
/// again: each request counts, and it takes as many releases to free it.
/// ERROR_TIMEOUT when the limit (milliseconds) runs out first.
APIRET DosRequestMutexSem(HMTX hmtx, CARD32 timeout);

/// Gives up one request; ERROR_NOT_OWNER unless the calling thread owns it.
APIRET DosReleaseMutexSem(HMTX hmtx);

/// The owner's process and thread (0 and 0 when free) and its request count.
APIRET DosQueryMutexSem(HMTX hmtx, CARD32 &pid, CARD32 &tid, CARD32 &count);

/// Creates an event semaphore, posted or reset; the same rules for names and
/// attributes as for mutex semaphores.
APIRET DosCreateEventSem(std::span<const char> name, HEV &hev, CARD32 attr, bool state);

/// Closes an event semaphore; ERROR_SEM_BUSY while a thread waits on it.
APIRET DosCloseEventSem(HEV hev);

/// Posts the event and wakes every waiter. The post count grows by one;
/// ERROR_ALREADY_POSTED when it was posted before (the post still counts).
APIRET DosPostEventSem(HEV hev);

/// Resets the event and gives the post count it had; ERROR_ALREADY_RESET when
/// that was 0.
APIRET DosResetEventSem(HEV hev, CARD32 &postcount);

/// Waits until the event is posted (it stays posted) or the limit runs out
/// (ERROR_TIMEOUT). A limit of 0 only looks.
APIRET DosWaitEventSem(HEV hev, CARD32 timeout);

/// The event's post count.
APIRET DosQueryEventSem(HEV hev, CARD32 &postcount);

/// The system-information item that is the millisecond counter.
inline constexpr CARD32 QSV_MS_COUNT = 14;

/// System information items iStart .. iLast into buf, one 32-bit value each.
/// Only item 14 exists: a monotonic millisecond counter that wraps at 2^32.
/// ERROR_INVALID_PARAMETER for any other item, ERROR_BUFFER_OVERFLOW when buf
/// is too small.
APIRET DosQuerySysInfo(CARD32 iStart, CARD32 iLast, std::span<CARD32> buf);

/// What the system knows of a trap when it calls the handlers.
struct EXCEPTIONREPORTRECORD {
  CARD32 ExceptionNum;    ///< the Linux signal number (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
  void *ExceptionAddress; ///< the faulting address the system reported
};

struct EXCEPTIONREGISTRATIONRECORD;

/// A handler returns XCPT_CONTINUE_SEARCH to pass the trap on to the next
/// handler in the chain, XCPT_CONTINUE_EXECUTION when it has dealt with it.
using ERR = CARD32 (*)(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *registration, void *context,
                       void *dispatcher);
inline constexpr CARD32 XCPT_CONTINUE_SEARCH = 0;
inline constexpr CARD32 XCPT_CONTINUE_EXECUTION = 1;

/// One link of a thread's handler chain; the caller owns its storage.
struct EXCEPTIONREGISTRATIONRECORD {
  EXCEPTIONREGISTRATIONRECORD *prev_structure;
  ERR ExceptionHandler;
};

/// Puts a record at the head of the calling thread's chain. From then on a
/// trap of that thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL) calls the chain's
/// handlers, newest first; when none deals with it the signal takes its
/// course as if no handler had been set.
APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record);

/// Takes a record out of the calling thread's chain, wherever it is;
/// ERROR_INVALID_PARAMETER when it is not in the chain.
APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record);

/// The head of the calling thread's chain (nullptr when empty).
EXCEPTIONREGISTRATIONRECORD *CurrentExceptionChain();

/// The built-in module's entry points by name, for the import table of a
/// loaded module: a shared object that exports
/// `extern "C" void DosCallsImports(void *(*entry)(const char *name))` gets
/// it called once when it is loaded, as the system's loader would fix up its
/// imports from DOSCALLS. Names: "DosSetExceptionHandler",
/// "DosUnsetExceptionHandler", "DosGetInfoBlocks".
void *ImportByName(const char *name);

/// Calls a freshly loaded shared object's DosCallsImports, if it has one.
void ResolveImports(void *handle);

// ---- Test seams: tests only, never production code ----

/// While set, the millisecond counter stands still at this value (tests move
/// it with TestSetMillisecondCounter again); cleared with `set` FALSE.
void TestSetMillisecondCounter(bool set, CARD32 value = 0);

/// A hook that each DosWaitEventSem and DosRequestMutexSem asks first with
/// the time limit it was given; when the hook returns TRUE the call returns
/// `result` at once without waiting (an interrupted wait is result 95).
/// nullptr removes it.
using WaitHook = bool (*)(CARD32 timeout, APIRET &result);
void TestSetWaitHook(WaitHook hook);


// ---------------------------------------------------------------------------
// Keyboard, video and sockets live in VioKbd and Sockets
// ---------------------------------------------------------------------------

} // namespace DosCalls
