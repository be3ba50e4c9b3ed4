// DosCallsPrivate: what the DosCalls files share among themselves.
//
// Private to DosCalls. The public interface is DosCalls.h; this header holds
// only the few helpers that one subject's file offers to another: the
// file-information record that both the search and the information calls
// fill, the 64-bit halves, the built-in module's entry points and the
// millisecond counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "DosCalls.h"

namespace DosCalls {

/// ErrorFromErrno for a read that failed: an I/O error is a read fault.
APIRET ReadFault(int err);

/// ErrorFromErrno for a write or sync that failed: an I/O error is a write fault.
APIRET WriteFault(int err);

/// The largest size or position a 32-bit entry point can report.
inline constexpr std::int64_t Max32 = 0xFFFFFFFF;

/// The attribute bits a search can select on.
inline constexpr CARD32 AttrBits = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED | FILE_DIRECTORY;

/// What every information record has, whatever its level.
struct FileInfo {
  CARD16 fdateCreation = 0, ftimeCreation = 0;
  CARD16 fdateLastAccess = 0, ftimeLastAccess = 0;
  CARD16 fdateLastWrite = 0, ftimeLastWrite = 0;
  std::uint64_t cbFile = 0, cbFileAlloc = 0;
  CARD32 attrFile = 0;
  CARD32 cbList = 0;
};

/// The record of a file from its statx, the name it is known by (for the
/// hidden-by-name rule) and its stored attribute bits; cbList is left 0.
FileInfo InfoOf(const struct statx &st, std::string_view name, CARD32 stored);

/// The hidden, system and archived bits stored for path (not following a link).
CARD32 StoredBitsOfPath(const std::string &path);

/// Half the names and values of the file's own extended attributes.
CARD32 EaListSize(const std::string &path);

/// statx of path without following a link; 0 or an errno value.
int StatxPath(const std::string &path, struct statx &st);

/// v, or 0xFFFFFFFF when it does not fit 32 bits.
CARD32 Saturate32(std::uint64_t v);

/// v as the low and high halves of a 64-bit record.
CARD64API Split(std::uint64_t v);

/// The built-in module's 64-bit entry point with this ordinal, or nullptr.
void *BuiltinEntry(CARD32 ordinal);

/// The system's millisecond counter, wrapping at 2^32 (or the test's value).
CARD32 MillisecondCounter();

} // namespace DosCalls
