#include "FileOps.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "LowLevel.h"
#include "Conversions.h"
#include "Arith64.h"
#include "DosCalls.h"
#include "PathNames.h"
#include "Runtime.h"
#include "Strings.h"
#include "VioKbd.h"

namespace FileOps {

static bool initialised = false;

static void CheckSystemVersion();

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("FileOps");
  DosCalls::DosError(0); // a drive that is not ready gives a code, not a dialogue
  CheckSystemVersion();
}

// ---- Channels, opening and positions ----

using DosCalls::APIRET;
using DosCalls::NO_ERROR;

using OpenLProc = DosCalls::DosOpenLEntry;
using SetFilePtrLProc = DosCalls::DosSetFilePtrLEntry;
using SetFileSizeLProc = DosCalls::DosSetFileSizeLEntry;

// Written once by the probe, read on every call.
static bool LongSupport = false;
static OpenLProc OpenL = nullptr;
static SetFilePtrLProc SetFilePtrL = nullptr;
static SetFileSizeLProc SetFileSizeL = nullptr;

// Test seam: the probe step made to fail, 0 for none.
static CARD32 probeFailStep = 0;

template <class Proc> static bool LookUpEntry(DosCalls::HMODULE hmod, CARD32 ordinal, CARD32 step, Proc &proc) {
  void *pfn = nullptr;
  if (DosCalls::DosQueryProcAddr(hmod, ordinal, {}, pfn) != NO_ERROR || probeFailStep == step)
    return false;
  proc = reinterpret_cast<Proc>(pfn);
  return true;
}

static void CheckSystemVersion() {
  OpenL = nullptr;
  SetFilePtrL = nullptr;
  SetFileSizeL = nullptr;
  std::array<char, 512> failName{};
  DosCalls::HMODULE hmod = 0;
  LongSupport = DosCalls::DosLoadModule(failName, "DOSCALLS", hmod) == NO_ERROR && probeFailStep != 1;
  if (LongSupport)
    LongSupport = LookUpEntry(hmod, DosCalls::ORD_DOSOPENL, 2, OpenL);
  if (LongSupport)
    LongSupport = LookUpEntry(hmod, DosCalls::ORD_DOSSETFILEPTRL, 3, SetFilePtrL);
  if (LongSupport)
    LongSupport = LookUpEntry(hmod, DosCalls::ORD_DOSSETFILESIZEL, 4, SetFileSizeL);
}

bool HasLongSupport() { return LongSupport; }

void TestProbeFailsAt(CARD32 step) {
  probeFailStep = step;
  CheckSystemVersion();
}

static DosCalls::LONGLONG Offset64(CARD32 low, CARD32 high) {
  return DosCalls::LONGLONG{low, static_cast<INT32>(high)};
}

namespace DC = DosCalls;

// The open modes: every channel is kept from child processes and reports
// errors as codes. A channel that may write keeps others from writing.
static constexpr CARD32 OpenCommon = DC::OPEN_FLAGS_FAIL_ON_ERROR | DC::OPEN_FLAGS_NOINHERIT;
static constexpr CARD32 ModeReadWrite = OpenCommon | DC::OPEN_SHARE_DENYWRITE | DC::OPEN_ACCESS_READWRITE;
static constexpr CARD32 ModeReadShared = OpenCommon | DC::OPEN_SHARE_DENYNONE | DC::OPEN_ACCESS_READONLY;
static constexpr CARD32 ModeRead = OpenCommon | DC::OPEN_SHARE_DENYWRITE | DC::OPEN_ACCESS_READONLY;
static constexpr CARD32 ModeWrite = OpenCommon | DC::OPEN_SHARE_DENYWRITE | DC::OPEN_ACCESS_WRITEONLY;
static constexpr CARD32 OpenExisting = DC::OPEN_ACTION_OPEN_IF_EXISTS | DC::OPEN_ACTION_FAIL_IF_NEW;
static constexpr CARD32 CreateOnly = DC::OPEN_ACTION_FAIL_IF_EXISTS | DC::OPEN_ACTION_CREATE_IF_NEW;

// One system open through the interface the probe chose.
static APIRET SystemOpen(std::span<const char> name, CARD32 Attributes, CARD32 openFlags, CARD32 openMode,
                         DosCalls::HFILE &handle) {
  CARD32 action = 0;
  if (LongSupport)
    return OpenL(name, handle, action, Offset64(0, 0), Attributes, openFlags, openMode, nullptr);
  return DosCalls::DosOpen(name, handle, action, 0, Attributes, openFlags, openMode, nullptr);
}

// Raises the handle limit by 32; FALSE when it could not be raised at all.
static bool IncreaseFileHandles() {
  INT32 request = 0;
  CARD32 before = 0, after = 0;
  DosCalls::DosSetRelMaxFH(request, before);
  request = 32;
  DosCalls::DosSetRelMaxFH(request, after);
  return after > before;
}

// Opens, raising the handle limit while the process is out of handles and the
// limit still goes up.
static ChannelId OpenWithRetry(std::span<const char> name, CARD32 openFlags, CARD32 openMode) {
  for (;;) {
    DosCalls::HFILE handle = InvalidChannel;
    APIRET rc = SystemOpen(name, 0, openFlags, openMode, handle);
    if (rc == NO_ERROR)
      return handle;
    if (rc != DosCalls::ERROR_TOO_MANY_OPEN_FILES || !IncreaseFileHandles())
      return InvalidChannel;
  }
}

ChannelId OpenOldFile(std::span<const char> name, bool WillWrite, bool binary) {
  (void)binary;
  return OpenWithRetry(name, OpenExisting, WillWrite ? ModeReadWrite : ModeReadShared);
}

ChannelId OpenNewFile(std::span<const char> name, bool binary) {
  (void)binary;
  return OpenWithRetry(name, CreateOnly, ModeReadWrite);
}

static ChannelId OpenNewFile0(std::span<const char> name, CARD32 Attributes, bool &duplicate) {
  DosCalls::HFILE handle = InvalidChannel;
  APIRET rc = SystemOpen(name, Attributes, CreateOnly, ModeReadWrite, handle);
  duplicate = rc == DosCalls::ERROR_FILE_EXISTS || rc == DosCalls::ERROR_OPEN_FAILED;
  return rc == NO_ERROR ? handle : InvalidChannel;
}

ChannelId OpenNewFile1(std::span<const char> name, bool &duplicate) { return OpenNewFile0(name, 0, duplicate); }

ChannelId OpenNewHiddenFile(std::span<const char> name, bool &duplicate) {
  return OpenNewFile0(name, DC::FILE_HIDDEN, duplicate);
}

ChannelId OpenAtEnd(std::span<const char> name) {
  if (!Runtime::Exists(name))
    return OpenNewFile(name, false);
  ChannelId cid = OpenOldFile(name, true, false);
  if (cid == InvalidChannel)
    return cid;
  if (LongSupport) {
    DosCalls::LONGLONG actual{};
    SetFilePtrL(cid, Offset64(0, 0), DosCalls::FILE_END, actual);
  } else {
    CARD32 actual = 0;
    DosCalls::DosSetFilePtr(cid, 0, DosCalls::FILE_END, actual);
  }
  return cid;
}

ChannelId OpenGeneral(std::span<const char> name, bool read, bool write, bool append, bool create, bool trunc) {
  CARD32 openFlags = trunc ? DC::OPEN_ACTION_REPLACE_IF_EXISTS : DC::OPEN_ACTION_OPEN_IF_EXISTS;
  if (!read && (create || trunc))
    openFlags |= DC::OPEN_ACTION_CREATE_IF_NEW;
  CARD32 openMode = !write ? ModeRead : (read ? ModeReadWrite : ModeWrite);
  if (append)
    openMode |= DC::OPEN_FLAGS_SEQUENTIAL;
  return OpenWithRetry(name, openFlags, openMode);
}

void CloseFile(ChannelId cid) { DosCalls::DosClose(cid); }

void Flush(ChannelId cid) { DosCalls::DosResetBuffer(cid); }

// A 64-bit move; FALSE when the system refused it.
static bool MoveL(ChannelId cid, DosCalls::LONGLONG offset, CARD32 method, CARD64API &result) {
  DosCalls::LONGLONG actual{};
  if (SetFilePtrL(cid, offset, method, actual) != NO_ERROR)
    return false;
  result = CARD64API{actual.low, static_cast<CARD32>(actual.high)};
  return true;
}

CARD64API CurrentPosition(ChannelId cid) {
  CARD64API result{0, 0};
  if (LongSupport) {
    if (!MoveL(cid, Offset64(0, 0), DosCalls::FILE_CURRENT, result))
      return CARD64API{0, 0};
    return result;
  }
  if (DosCalls::DosSetFilePtr(cid, 0, DosCalls::FILE_CURRENT, result.low) != NO_ERROR)
    return CARD64API{0, 0};
  return result;
}

CARD64API StartPosition(ChannelId cid) {
  (void)cid;
  return CARD64API{0, 0};
}

static void SetPositionS(ChannelId cid, CARD32 position) {
  CARD32 current = 0;
  if (position <= 0x7FFFFFFF) {
    DosCalls::DosSetFilePtr(cid, static_cast<INT32>(position), DosCalls::FILE_BEGIN, current);
    return;
  }
  if (DosCalls::DosSetFilePtr(cid, 0, DosCalls::FILE_CURRENT, current) != NO_ERROR)
    return;
  // Each step is at most 2^31 - 1 either way; a refused step ends the walk.
  while (current != position) {
    INT32 step;
    if (position < current) {
      CARD32 gap = current - position;
      step = gap > 0x7FFFFFFF ? -0x7FFFFFFF : -static_cast<INT32>(gap);
    } else {
      CARD32 gap = position - current;
      step = gap > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT32>(gap);
    }
    if (DosCalls::DosSetFilePtr(cid, step, DosCalls::FILE_CURRENT, current) != NO_ERROR)
      return;
  }
}

CARD64API EndPosition(ChannelId cid) {
  CARD64API saved{0, 0}, answer{0, 0};
  if (LongSupport) {
    if (!MoveL(cid, Offset64(0, 0), DosCalls::FILE_CURRENT, saved))
      return CARD64API{0, 0};
    if (!MoveL(cid, Offset64(0, 0), DosCalls::FILE_END, answer))
      answer = CARD64API{0, 0};
    CARD64API back{};
    MoveL(cid, Offset64(saved.low, saved.high), DosCalls::FILE_BEGIN, back);
    return answer;
  }
  if (DosCalls::DosSetFilePtr(cid, 0, DosCalls::FILE_CURRENT, saved.low) != NO_ERROR)
    return CARD64API{0, 0};
  if (DosCalls::DosSetFilePtr(cid, 0, DosCalls::FILE_END, answer.low) != NO_ERROR)
    answer = CARD64API{0, 0};
  SetPositionS(cid, saved.low);
  return answer;
}

void SetPosition(ChannelId cid, CARD64API position) {
  if (LongSupport) {
    CARD64API actual{};
    MoveL(cid, Offset64(position.low, position.high), DosCalls::FILE_BEGIN, actual);
    return;
  }
  SetPositionS(cid, position.low);
}

void SetFileSize(ChannelId cid, CARD64 newsize) {
  if (LongSupport) {
    SetFileSizeL(cid, Offset64(newsize.low, newsize.high));
    return;
  }
  DosCalls::DosSetFileSize(cid, newsize.low);
}

// ---- Reading and formatted writing ----

static constexpr char CR = 13, LF = 10, CtrlZ = 26;
static constexpr ChannelId StandardOutput = 1;

// The number-writing procedures format into a buffer of this size, so no
// field is wider.
using NumberBuffer = std::array<char, 64>;

static void CheckRange(bool inRange, const char *where) {
  if (!inRange)
    Runtime::Fail("range error", where);
}

void ReadRaw(ChannelId cid, std::span<std::byte> data, CARD32 limit, CARD32 &NumberRead) {
  CARD32 count = static_cast<CARD32>(std::min<std::size_t>(limit, data.size()));
  NumberRead = 0;
  DosCalls::DosRead(cid, data.data(), count, NumberRead);
}

void ReadLine(ChannelId cid, std::span<char> data) {
  CARD32 j = 0;
  for (;;) {
    // One byte per read, so that nothing past the line end is consumed.
    char ch = 0;
    CARD32 NumberRead = 0;
    DosCalls::DosRead(cid, &ch, 1, NumberRead);
    if (NumberRead == 0) {
      if (j == 0 && !data.empty()) {
        data[0] = CtrlZ;
        j = 1;
      }
      break;
    }
    if (ch == CR)
      continue;
    if (ch == LF)
      break;
    if (j < data.size()) {
      data[j] = ch;
      ++j;
    }
  }
  if (j < data.size())
    data[j] = '\0';
}

void ReadKbdLine(bool MaskIt, std::span<char> data) {
  CARD32 j = 0;
  for (;;) {
    VioKbd::KBDKEYINFO key{};
    VioKbd::KbdCharIn(key, VioKbd::IO_WAIT, 0);
    char ch = static_cast<char>(key.chChar);
    if (ch == CR || ch == LF)
      break;
    if (j < data.size()) {
      data[j] = ch;
      ++j;
      FWriteChar(StandardOutput, MaskIt ? '*' : ch);
    }
  }
  if (j < data.size())
    data[j] = '\0';
  // A masked entry never shows how long it was, up to 15 keys.
  if (MaskIt)
    for (CARD32 padding = 0; j + padding < 15; ++padding)
      FWriteChar(StandardOutput, '*');
  FWriteLn(StandardOutput);
}

void WriteRaw(ChannelId cid, std::span<const std::byte> data, CARD32 amount) {
  CARD32 count = static_cast<CARD32>(std::min<std::size_t>(amount, data.size()));
  CARD32 written = 0;
  DosCalls::DosWrite(cid, data.data(), count, written);
}

void WriteRawV(ChannelId cid, std::span<const std::byte> data, CARD32 amount) { WriteRaw(cid, data, amount); }

void FWriteChar(ChannelId cid, char character) {
  CARD32 written = 0;
  DosCalls::DosWrite(cid, &character, 1, written);
}

void FWriteString(ChannelId cid, std::span<const char> string) {
  WriteRaw(cid, std::as_bytes(string), Strings::Length(string));
}

void FWriteStringV(ChannelId cid, std::span<const char> string) {
  WriteRaw(cid, std::as_bytes(string), Strings::Length(string));
}

void FWriteLn(ChannelId cid) {
  static constexpr std::array<std::byte, 2> LineEnd{std::byte{13}, std::byte{10}};
  WriteRawV(cid, LineEnd, 2);
}

static void FWriteHexDigit(ChannelId cid, CARD32 value) {
  FWriteChar(cid, static_cast<char>(value < 10 ? 48 + value : 55 + value));
}

void FWriteHexByte(ChannelId cid, CARD32 value) {
  CheckRange(value <= 255, "FileOps.FWriteHexByte");
  FWriteHexDigit(cid, value / 16);
  FWriteHexDigit(cid, value % 16);
}

void FWriteCard(ChannelId cid, CARD32 value, CARD32 fieldwidth) {
  CheckRange(fieldwidth <= 64, "FileOps.FWriteCard");
  NumberBuffer Buffer{};
  Conversions::CardinalToString(value, Buffer, fieldwidth);
  WriteRaw(cid, std::as_bytes(std::span(Buffer)), fieldwidth);
}

void FWriteCard64(ChannelId cid, CARD64 value, CARD32 fieldwidth) {
  CheckRange(fieldwidth <= 64, "FileOps.FWriteCard64");
  NumberBuffer Buffer{};
  Conversions::Card64ToString(value, Buffer, fieldwidth);
  WriteRaw(cid, std::as_bytes(std::span(Buffer)), fieldwidth);
}

void FWriteZCard(ChannelId cid, CARD32 value, CARD32 fieldwidth) {
  CheckRange(fieldwidth <= 64, "FileOps.FWriteZCard");
  NumberBuffer Buffer{};
  Conversions::CardinalToString(value, Buffer, fieldwidth);
  for (CARD32 j = 0; j < fieldwidth && Buffer[j] == ' '; ++j)
    Buffer[j] = '0';
  WriteRaw(cid, std::as_bytes(std::span(Buffer)), fieldwidth);
}

// Writes Buffer without its leading blanks.
static void FWriteLJString(ChannelId cid, NumberBuffer Buffer) {
  CARD32 blanks = 0;
  while (blanks < Buffer.size() && Buffer[blanks] == ' ')
    ++blanks;
  Strings::Delete(Buffer, 0, blanks);
  FWriteStringV(cid, Buffer);
}

void FWriteLJCard(ChannelId cid, CARD32 value) {
  NumberBuffer Buffer{};
  Conversions::CardinalToString(value, Buffer, 64);
  FWriteLJString(cid, Buffer);
}

void FWriteLJCard64(ChannelId cid, CARD64 value) {
  NumberBuffer Buffer{};
  Conversions::Card64ToString(value, Buffer, 64);
  FWriteLJString(cid, Buffer);
}

// ---- File and directory management ----

static bool FirstDirEntryOf(std::span<const char> mask, CARD32 attrib, DirectoryEntry &D);

bool FileExists(std::span<const char> mask, bool &IsDirectory) {
  DosCalls::DosError(0);
  DirectoryEntry D;
  const CARD32 attrib = DC::FILE_READONLY | DC::FILE_HIDDEN | DC::FILE_SYSTEM | DC::FILE_DIRECTORY | DC::FILE_ARCHIVED;
  bool found = FirstDirEntryOf(mask, attrib, D);
  IsDirectory = found && InSet(D.attr, FileAttribute::directory);
  DosCalls::DosFindClose(D.dirHandle);
  return found;
}

void CreateFile(std::span<const char> name) {
  if (Exists(name))
    DeleteFile(name);
  CloseFile(OpenNewFile(name, true));
}

// Open for the attribute change: read-write, deny read-write, fail-on-error,
// not inherited.
static constexpr CARD32 HideMode = OpenCommon | DC::OPEN_SHARE_DENYREADWRITE | DC::OPEN_ACCESS_READWRITE;

static CARD32 HiddenAttributes(CARD32 attrFile, bool HideIt) {
  return HideIt ? (attrFile | DC::FILE_HIDDEN) : (attrFile & ~(DC::FILE_HIDDEN | DC::FILE_ARCHIVED));
}

// The information record and level of each interface.
template <bool Long> struct StatusOf {
  using Record = DC::FILESTATUS3;
  static constexpr CARD32 level = DC::FIL_STANDARD;
};
template <> struct StatusOf<true> {
  using Record = DC::FILESTATUS3L;
  static constexpr CARD32 level = DC::FIL_STANDARDL;
};

template <bool Long> static void HideFileWith(std::span<const char> name, bool HideIt) {
  DosCalls::HFILE handle = InvalidChannel;
  CARD32 action = 0;
  APIRET rc = Long ? OpenL(name, handle, action, Offset64(0, 0), 0, OpenExisting, HideMode, nullptr)
                   : DosCalls::DosOpen(name, handle, action, 0, 0, OpenExisting, HideMode, nullptr);
  if (rc != NO_ERROR)
    return;
  typename StatusOf<Long>::Record info{};
  // A record that could not be read is never written back.
  if (DosCalls::DosQueryFileInfo(handle, StatusOf<Long>::level, &info, sizeof info) == NO_ERROR) {
    info.attrFile = HiddenAttributes(info.attrFile, HideIt);
    DosCalls::DosSetFileInfo(handle, StatusOf<Long>::level, &info, sizeof info);
  }
  DosCalls::DosClose(handle);
}

void HideFile(std::span<const char> name, bool HideIt) {
  if (LongSupport)
    HideFileWith<true>(name, HideIt);
  else
    HideFileWith<false>(name, HideIt);
}

// The drive letter of a name with a drive prefix, upper-cased; 0 without one.
static char DriveOf(std::span<const char> name) {
  if (Strings::Length(name) < 2 || name[1] != ':')
    return 0;
  std::array<char, 1> letter{name[0]};
  Strings::Caps(letter);
  return letter[0];
}

static bool SameDrive(std::span<const char> oldname, std::span<const char> newname) {
  char a = DriveOf(oldname), b = DriveOf(newname);
  return a == 0 || b == 0 || a == b;
}

// Moves one file; `copied` tells that it went as a copy (to another drive or
// file system), whose source is still there for the caller to remove once
// the copy's directory entry is durable.
static APIRET CarryFile(std::span<const char> oldname, std::span<const char> newname, bool &copied) {
  copied = false;
  if (SameDrive(oldname, newname)) {
    APIRET status = DosCalls::DosMove(oldname, newname);
    // Another file system is moved like another drive.
    if (status != DosCalls::ERROR_NOT_SAME_DEVICE)
      return status;
  }
  APIRET status = DosCalls::DosCopy(oldname, newname, 0);
  copied = status == NO_ERROR;
  return status;
}

// Whether CarryFile copies rather than renames, for names whose directories
// lie on those mounts: to another drive, or to another mount, which the
// rename refuses.
static bool CarriedAsCopy(std::span<const char> oldname, std::span<const char> newname, std::uint64_t oldMount,
                          std::uint64_t newMount) {
  return !SameDrive(oldname, newname) || oldMount != newMount;
}

static void (*syncObserver)(std::span<const char> name) = nullptr;

void TestObserveDirectorySyncs(void (*observer)(std::span<const char> name)) { syncObserver = observer; }

static bool SyncDir(std::span<const char> name) {
  if (syncObserver != nullptr)
    syncObserver(name);
  return Runtime::SyncDirectory(name);
}

// The directory that holds `name`: everything before its last component,
// "." when it has none.
static void ParentOf(std::span<const char> name, std::span<char> parent) {
  Strings::Assign(parent, PathNames::Parent(Strings::View(name), PathNames::Style::Program));
}

// Our own code for a directory sync that failed, so a change may not last;
// no system call gives it.
static constexpr APIRET ERROR_NOT_DURABLE = 0xFFFF;

static APIRET MoveFileCode(std::span<const char> oldname, std::span<const char> newname) {
  bool copied = false;
  APIRET status = CarryFile(oldname, newname, copied);
  if (status != NO_ERROR || !copied)
    return status;
  // The copy's entry is on the device before the only other copy goes.
  std::array<char, 512> parent{};
  ParentOf(newname, parent);
  if (!SyncDir(parent))
    return ERROR_NOT_DURABLE; // both copies stay
  return Runtime::RemoveFile(oldname) ? NO_ERROR : DosCalls::ERROR_ACCESS_DENIED;
}

bool MoveFile(std::span<const char> oldname, std::span<const char> newname) {
  return MoveFileCode(oldname, newname) == NO_ERROR;
}

bool NewPartialCopyMark(std::span<char> mark) { return DosCalls::NewPartialCopyMark(mark); }

bool SetPartialCopyMark(std::span<const char> mark) { return DosCalls::SetPartialCopyMark(mark); }

bool CopyFile(std::span<const char> src, std::span<const char> dst) {
  return DosCalls::DosCopy(src, dst, 0) == NO_ERROR;
}

bool AppendFile(std::span<const char> src, std::span<const char> dst) {
  return DosCalls::DosCopy(src, dst, DosCalls::DCPY_APPEND) == NO_ERROR;
}

// result := dir + "\" + name; FALSE when that does not fit 255 characters, so
// that a cut name is never used.
static bool MakeSubName(std::span<const char> dir, std::span<const char> name, std::span<char> result) {
  Strings::Assign(result, dir);
  Strings::Append(result, "\\");
  Strings::Append(result, name);
  return Strings::Length(dir) + 1 + Strings::Length(name) < result.size();
}

static std::span<const char> WithoutTrailingSeparator(std::span<const char> name);

// ---- Directory moves ----
//
// Names read from the disk are joined to their directory with "\", which the
// host-path translation turns into "/". A name that holds a "\" itself would
// then name some other path (`..\..\etc` climbs out of the tree), so such a
// name, like "." and "..", is never joined: its entry stays where it is and
// the move fails.
//
// Durability: a rename is synced in the destination directory, then in the
// source; a created directory is synced in its parent before anything inside
// it leaves its source; a copy is fsynced before it gets its name and its
// name is synced before its source is removed. One sync per directory at the
// end of its walk does all of that for the directory's entries.
//
// CheckMove tells beforehand what MoveDirectory would meet. Both ask the
// rules below (which names are carried, how names are built, when a file at
// its destination counts as moved, what stops a directory); only where the
// move finds out by trying (a rename that another mount refuses) does the
// check look at the mounts instead.

using Kind = Runtime::FileIdentity::Kind;

// One line "PATH: reason", for MoveProblem and for each obstacle a check finds.
using ProblemText = std::array<char, 640>;
// A reason alone.
using ReasonText = std::array<char, 48>;

static ProblemText moveProblem{};

bool MoveProblem(std::span<char> text) {
  if (moveProblem[0] == '\0')
    return false;
  Strings::Assign(text, moveProblem);
  return true;
}

// The reasons, in one place for the move and the check.
static constexpr char NotCarriable[] = "name cannot be carried";
static constexpr char KeptForPartialCopies[] = "name is kept for partial copies";
static constexpr char TooLong[] = "name too long";
static constexpr char DifferentFile[] = "a different file is already there";
static constexpr char SourceFileItself[] = "is the source file itself";
static constexpr char NoDirectory[] = "a file or link is in the way of the directory";
static constexpr char IsAMountPoint[] = "is a mount point";
static constexpr char CannotBeCreated[] = "cannot be created";
static constexpr char SomethingThere[] = "something is already there";
static constexpr char SourceDirectoryItself[] = "is the source directory itself";
static constexpr char InsideSource[] = "lies inside the source directory";

// "PATH: reason", the path in the host's notation, with `name` (raw, as read
// from the disk) below `dir` if given.
static void FormatProblem(std::span<char> text, std::span<const char> dir, std::span<const char> name,
                          std::span<const char> reason) {
  Strings::Assign(text, Runtime::HostPath(dir));
  if (Strings::Length(name) > 0) {
    Strings::Append(text, "/");
    Strings::Append(text, name);
  }
  Strings::Append(text, ": ");
  Strings::Append(text, reason);
}

// Records the first reason of a move.
static void Problem(std::span<const char> dir, std::span<const char> name, std::span<const char> reason) {
  if (moveProblem[0] == '\0')
    FormatProblem(moveProblem, dir, name, reason);
}

// The reason a system code gives.
static void ReasonOf(APIRET code, std::span<char> reason) {
  switch (code) {
  case DosCalls::ERROR_FILE_EXISTS:
    return Strings::Assign(reason, DifferentFile);
  case DosCalls::ERROR_ACCESS_DENIED:
  case DosCalls::ERROR_SHARING_VIOLATION:
    return Strings::Assign(reason, "access denied");
  case DosCalls::ERROR_FILE_NOT_FOUND:
  case DosCalls::ERROR_PATH_NOT_FOUND:
    return Strings::Assign(reason, "not found");
  case DosCalls::ERROR_DISK_FULL:
    return Strings::Assign(reason, "the disk is full");
  case DosCalls::ERROR_FILENAME_EXCED_RANGE:
    return Strings::Assign(reason, TooLong);
  case ERROR_NOT_DURABLE:
    return Strings::Assign(reason, "cannot be made durable (directory sync failed)");
  default:
    break;
  }
  NumberBuffer number{};
  Conversions::CardinalToStringLJ(code, number);
  Strings::Assign(reason, "system error ");
  Strings::Append(reason, number);
}

static void ProblemCode(std::span<const char> dir, std::span<const char> name, APIRET code) {
  ReasonText reason{};
  ReasonOf(code, reason);
  Problem(dir, name, reason);
}

// A name from the disk that the "\" notation carries exactly.
static bool Carriable(std::span<const char> name) {
  return Strings::Length(name) > 0 && !Strings::Equal(name, ".") && !Strings::Equal(name, "..") &&
         Strings::Pos("\\", name) == Strings::NotFound;
}

// The beginning of this process's partial-copy names: the prefix and the
// mark. Without one ("", no random bytes), nothing is a partial copy.
using MarkedPrefix = std::array<char, DosCalls::PartialCopyMarkedLength + 1>;

static bool IsPartialCopy(std::span<const char> name) {
  MarkedPrefix prefix{};
  DosCalls::QueryPartialCopyPrefix(prefix);
  return prefix[0] != '\0' && Strings::Pos(prefix, name) == 0;
}

// What keeps the entry `name` of srcdir (a file, or a directory) from being
// carried by its name alone, or nothing; srcname and dstname are then its
// names in both trees. The entry stays in srcdir.
static std::span<const char> NameRefusal(std::span<const char> srcdir, std::span<const char> dstdir,
                                         std::span<const char> name, bool file, FilenameString &srcname,
                                         FilenameString &dstname) {
  if (!Carriable(name))
    return NotCarriable;
  // Carried, it would be swept from the destination by the next walk there
  // as a copy of ours, after its source went. Only a name made with the
  // mark is refused, and the mark is ours alone: no user's file has it.
  if (file && IsPartialCopy(name))
    return KeptForPartialCopies;
  if (!MakeSubName(srcdir, name, srcname) || !MakeSubName(dstdir, name, dstname))
    return TooLong;
  return {};
}

static bool SameEntry(const Runtime::FileIdentity &a, const Runtime::FileIdentity &b) {
  return a.device == b.device && a.inode == b.inode;
}

// TRUE when two directories are one (after links and mounts).
static bool SameDirectory(std::span<const char> a, std::span<const char> b) {
  Runtime::FileIdentity ia{}, ib{};
  return Runtime::Identify(a, true, ia) && Runtime::Identify(b, true, ib) && SameEntry(ia, ib);
}

// Whether the file already at dstname (in dstdir) counts as srcname (in
// srcdir) moved: the same bytes, a link with the same target, or the very
// file under a name of its own in another directory (a rename cut short by
// a power loss can leave it under both); never the source's own entry, seen
// through another name of its directory. Else FALSE, with the reason. The
// move keeps equal files synced before their sources go (`sync`); a check
// only asks.
static bool CountsAsMoved(std::span<const char> srcdir, std::span<const char> dstdir, std::span<const char> srcname,
                          std::span<const char> dstname, bool sync, std::span<char> reason) {
  bool same = false;
  APIRET status = DosCalls::DosCompareFiles(srcname, dstname, same, sync);
  if (status == DosCalls::ERROR_SHARING_VIOLATION) {
    if (!SameDirectory(srcdir, dstdir))
      return true; // removing the source's name leaves the file under the other
    Strings::Assign(reason, SourceFileItself);
  } else if (status != NO_ERROR) {
    ReasonOf(status, reason);
  } else if (!same) {
    Strings::Assign(reason, DifferentFile);
  }
  return status == NO_ERROR && same;
}

// The directory above the directory `dir`: its "..", as the system resolves
// it (from a mount's top, the directory it is mounted on).
static bool IdentifyParent(std::span<const char> dir, Runtime::FileIdentity &parent) {
  std::array<char, 640> up{};
  if (Strings::Length(dir) + 3 >= up.size())
    return false;
  Strings::Assign(up, dir);
  Strings::Append(up, "\\..");
  return Runtime::Identify(up, true, parent);
}

// TRUE when the directory `dir`, identified as `id`, is a mount point: its
// mount differs from its parent's. It cannot be renamed, nor removed once a
// walk has emptied it.
static bool IsMountPoint(std::span<const char> dir, const Runtime::FileIdentity &id) {
  Runtime::FileIdentity parent{};
  return IdentifyParent(dir, parent) && parent.mount != id.mount;
}

// A directory itself, not a link to one: the walk never follows a link out
// of the tree.
static bool RealDirectory(std::span<const char> name) {
  Runtime::FileIdentity id{};
  return Runtime::Identify(name, false, id) && id.kind == Kind::directory;
}

// A directory, or a link to one.
static bool DirectoryAfterLinks(std::span<const char> name) {
  Runtime::FileIdentity id{};
  return Runtime::Identify(name, true, id) && id.kind == Kind::directory;
}

// What one directory's walk has changed, so that it syncs only what needs it.
struct WalkState {
  bool success = true;
  bool dstChanged = false;
  bool srcChanged = false;
  std::vector<FilenameString> copied; // sources whose copies are in the destination
};

// An entry that stays where it is: the reason is recorded, the walk fails.
static void Refuse(WalkState &w, std::span<const char> dir, std::span<const char> name, std::span<const char> reason) {
  Problem(dir, name, reason);
  w.success = false;
}

// A partial copy in the destination is what a killed copy with our mark left
// behind; its source is still in the tree and is copied again. Any other
// name, ".kestrin-partial-" and all, is somebody's file and stays. A partial
// copy's name is longer than its target's, so its path may not fit where
// the target's does: it is built in room for both.
static void RemovePartialCopies(std::span<const char> dstdir, WalkState &w) {
  MarkedPrefix prefix{};
  DosCalls::QueryPartialCopyPrefix(prefix);
  std::array<char, 512> mask{};
  if (prefix[0] == '\0' || !MakeSubName(dstdir, prefix, mask) || Strings::Length(mask) + 1 >= mask.size())
    return;
  Strings::Append(mask, "*");
  DirectoryEntry D;
  for (bool found = FirstDirEntry(mask, false, false, true, D); found; found = NextDirEntry(D)) {
    std::array<char, 512> name{};
    if (IsPartialCopy(D.name) && Carriable(D.name) && MakeSubName(dstdir, D.name, name) &&
        Runtime::RemoveFile(name))
      w.dstChanged = true;
  }
  DirSearchDone(D);
}

// Moves the file `name` from srcdir to dstdir. A file already there with the
// same bytes counts as moved: a run that was cut short is finished, not
// refused.
static void MoveEntryFile(std::span<const char> srcdir, std::span<const char> dstdir, std::span<const char> name,
                          WalkState &w) {
  FilenameString srcname{}, dstname{};
  if (auto why = NameRefusal(srcdir, dstdir, name, true, srcname, dstname); !why.empty()) {
    return Refuse(w, srcdir, name, why);
  }
  bool copied = false;
  APIRET status = CarryFile(srcname, dstname, copied);
  if (status == NO_ERROR) {
    w.dstChanged = true;
    if (copied)
      w.copied.push_back(srcname);
    else
      w.srcChanged = true;
    return;
  }
  w.success = false;
  if (status != DosCalls::ERROR_FILE_EXISTS) {
    ProblemCode(srcdir, name, status);
    return;
  }
  ReasonText why{};
  if (!CountsAsMoved(srcdir, dstdir, srcname, dstname, true, why)) {
    Problem(dstdir, name, why);
    return;
  }
  // Its entry may be a cut-short run's, not yet synced: the sync at the end
  // of this walk covers it before the source goes.
  w.success = true;
  w.dstChanged = true;
  w.copied.push_back(srcname);
}

static bool WalkDirectory(std::span<const char> srcdir, std::span<const char> dstdir, bool dstIsNew);

// Moves the subdirectory `name` of srcdir into dstdir: in one rename where
// its destination is not there yet, else by a walk of its own.
static void MoveEntryDirectory(std::span<const char> srcdir, std::span<const char> dstdir, std::span<const char> name,
                               WalkState &w) {
  FilenameString srcname{}, dstname{};
  if (auto why = NameRefusal(srcdir, dstdir, name, false, srcname, dstname); !why.empty()) {
    return Refuse(w, srcdir, name, why);
  }
  // Another file system mounted in the tree would be copied out and then
  // stay behind, empty: it is left whole.
  Runtime::FileIdentity id{};
  if (Runtime::Identify(srcname, false, id) && IsMountPoint(srcname, id)) {
    return Refuse(w, srcdir, name, IsAMountPoint);
  }
  if (!Exists(dstname) && DosCalls::DosMove(srcname, dstname) == NO_ERROR) {
    w.dstChanged = true;
    w.srcChanged = true;
    return;
  }
  bool created = Runtime::CreateDirectory(dstname);
  if (!Exists(dstname)) {
    return Refuse(w, dstdir, name, CannotBeCreated);
  }
  // A link already in the destination would carry the walk to wherever it
  // points, outside the tree.
  if (!RealDirectory(dstname)) {
    return Refuse(w, dstdir, name, NoDirectory);
  }
  // Its entry must last before anything moves into it and leaves its source.
  if (created && !SyncDir(dstdir)) {
    ProblemCode(dstdir, "", ERROR_NOT_DURABLE);
    w.success = false;
    return;
  }
  w.success = WalkDirectory(srcname, dstname, created);
  if (!Exists(srcname))
    w.srcChanged = true;
}

// Moves everything in srcdir into the existing dstdir, files first, then
// subdirectories, makes the changes durable in both, and removes srcdir
// when it is empty. TRUE when everything moved and srcdir is gone.
static bool WalkDirectory(std::span<const char> srcdir, std::span<const char> dstdir, bool dstIsNew) {
  FilenameString mask{};
  if (!MakeSubName(srcdir, "*", mask)) {
    Problem(srcdir, "", TooLong);
    return false;
  }
  WalkState w;
  if (!dstIsNew)
    RemovePartialCopies(dstdir, w);

  DirectoryEntry D;
  bool found = FirstDirEntry(mask, false, false, true, D);
  while (found && w.success) {
    MoveEntryFile(srcdir, dstdir, D.name, w);
    found = NextDirEntry(D);
  }
  DirSearchDone(D);

  DirectoryEntry S;
  found = FirstDirEntry(mask, false, true, true, S);
  while (found) {
    if (w.success && !Strings::Equal(S.name, ".") && !Strings::Equal(S.name, ".."))
      MoveEntryDirectory(srcdir, dstdir, S.name, w);
    found = NextDirEntry(S);
  }
  DirSearchDone(S);

  bool success = w.success;
  if (w.dstChanged && !SyncDir(dstdir)) {
    // The copies may not last: their sources stay.
    ProblemCode(dstdir, "", ERROR_NOT_DURABLE);
    success = false;
    w.copied.clear();
  }
  for (const FilenameString &source : w.copied) {
    if (Runtime::RemoveFile(source)) {
      w.srcChanged = true;
    } else if (success) {
      Problem(source, "", "cannot be removed after its copy");
      success = false;
    }
  }
  if (w.srcChanged && !SyncDir(srcdir)) {
    ProblemCode(srcdir, "", ERROR_NOT_DURABLE);
    success = false;
  }
  DeleteDir(srcdir);
  // A directory that could not be listed in full is still there: not moved.
  if (success && Exists(srcdir)) {
    Problem(srcdir, "", "still holds entries that could not be listed or moved");
    success = false;
  }
  return success;
}

// TRUE when `dstdir` lies inside the directory `src`. From dstdir when it is
// a directory, else from the nearest part of its name that exists, ".." is
// followed up to the root, so links in the name (dstdir's own included)
// count as the system resolves them. The climb ends early at src's parent
// `above` (when known), since src is none of its parent's ancestors. (A
// directory shows up in two places only through a bind mount, and the walk
// refuses mount points: it never walks into itself that way either.)
static bool InsideOf(std::span<const char> dstdir, const Runtime::FileIdentity &src,
                     const Runtime::FileIdentity *above) {
  std::array<char, 512> at{}, up{};
  if (DirectoryAfterLinks(dstdir)) {
    Strings::Assign(at, dstdir);
  } else {
    ParentOf(dstdir, at);
    while (!Exists(at)) {
      ParentOf(at, up);
      if (Strings::Equal(up, at))
        return false;
      Strings::Assign(at, up);
    }
  }
  Runtime::FileIdentity here{}, next{};
  if (!Runtime::Identify(at, true, here))
    return false; // nor can anything above it be looked at through this name
  for (;;) {
    if (SameEntry(here, src))
      return true;
    if ((above != nullptr && SameEntry(here, *above)) || Strings::Length(at) + 4 >= at.size())
      return false;
    Strings::Assign(up, at);
    Strings::Append(up, "\\..");
    if (!Runtime::Identify(up, true, next) || SameEntry(next, here))
      return false; // the root
    here = next;
    Strings::Assign(at, up);
  }
}

// The top of a move, in the order CheckMove follows too: srcdir as one entry
// when it is no directory; refused when it is dstdir or a mount point; one
// rename to a missing dstdir; else dstdir outside srcdir, made or already a
// directory (through links), and the walk.
bool MoveDirectory(std::span<const char> srcdir, std::span<const char> dstdir) {
  moveProblem[0] = '\0';
  // A source that is not a directory itself (a symbolic link, above all) is
  // moved as one entry and never followed.
  std::span<const char> bare = WithoutTrailingSeparator(srcdir);
  Runtime::FileIdentity src{};
  bool found = Runtime::Identify(bare, false, src);
  if (found && src.kind != Kind::directory) {
    APIRET status = MoveFileCode(bare, dstdir);
    bool missing = status == DosCalls::ERROR_FILE_NOT_FOUND || status == DosCalls::ERROR_PATH_NOT_FOUND;
    if (status == DosCalls::ERROR_FILE_EXISTS)
      Problem(dstdir, "", SomethingThere);
    else if (missing && Runtime::Exists(bare))
      Problem(dstdir, "", CannotBeCreated); // the source is there: the destination's directory is not
    else if (status != NO_ERROR)
      ProblemCode(bare, "", status);
    return status == NO_ERROR;
  }
  // Moving a directory into itself would empty it.
  Runtime::FileIdentity dst{};
  if (found && Runtime::Identify(dstdir, true, dst) && SameEntry(src, dst)) {
    Problem(dstdir, "", SourceDirectoryItself);
    return false;
  }
  // Neither renamed nor removed: the walk would copy it out and fail at the
  // end, with the mail in two places.
  Runtime::FileIdentity above{};
  bool aboveKnown = found && IdentifyParent(srcdir, above);
  if (aboveKnown && above.mount != src.mount) {
    Problem(srcdir, "", IsAMountPoint);
    return false;
  }
  // Shortcut: a tree whose destination does not exist yet goes in one rename.
  if (found && !Exists(dstdir) && DosCalls::DosMove(srcdir, dstdir) == NO_ERROR)
    return true;
  // A destination inside the source would be walked into over and over.
  if (found && InsideOf(dstdir, src, aboveKnown ? &above : nullptr)) {
    Problem(dstdir, "", InsideSource);
    return false;
  }

  // Without the destination there is nowhere to move to; a missing source
  // would otherwise count as moved.
  bool created = Runtime::CreateDirectory(dstdir);
  if (!Exists(dstdir)) {
    Problem(dstdir, "", CannotBeCreated);
    return false;
  }
  // Named as what is in the way, not as the first file that cannot go there.
  if (!created && !DirectoryAfterLinks(dstdir)) {
    Problem(dstdir, "", NoDirectory);
    return false;
  }
  // The caller syncs dstdir's entry too, but only after this returns, and
  // the walk removes sources before that. Without a source nothing leaves,
  // and the caller's sync is enough.
  if (created && found) {
    std::array<char, 512> parent{};
    ParentOf(dstdir, parent);
    if (!SyncDir(parent)) {
      ProblemCode(parent, "", ERROR_NOT_DURABLE);
      return false;
    }
  }
  return WalkDirectory(srcdir, dstdir, created);
}

bool MoveCheckedDirectory(std::span<const char> srcdir, std::span<const char> dstdir, bool srcFound) {
  moveProblem[0] = '\0';
  // The step as MoveDirectory would take it: the one rename of the tree,
  // or, without a source, the empty destination and the source's search
  // that finds nothing.
  FilenameString mask{};
  if (Strings::Length(WithoutTrailingSeparator(srcdir)) == Strings::Length(srcdir) && SameDrive(srcdir, dstdir)) {
    if (srcFound ? DosCalls::DosMove(srcdir, dstdir) == NO_ERROR
                 : !Runtime::Exists(srcdir) && MakeSubName(srcdir, "*", mask) && Runtime::CreateDirectory(dstdir))
      return true;
  }
  return MoveDirectory(srcdir, dstdir);
}

// ---- Checking a move beforehand ----

// What a check has found so far, and whom it tells.
struct CheckState {
  const std::function<void(std::span<const char>)> &report;
  std::span<const char> srcdir;
  CARD32 found = 0;
  bool stopped = false; // past MoveObstacleLimit: nothing more is looked at
};

static void Obstacle(CheckState &c, std::span<const char> dir, std::span<const char> name,
                     std::span<const char> reason) {
  if (c.stopped)
    return;
  ProblemText line{};
  if (c.found < MoveObstacleLimit) {
    ++c.found;
    FormatProblem(line, dir, name, reason);
  } else {
    c.stopped = true;
    NumberBuffer number{};
    Conversions::CardinalToStringLJ(MoveObstacleLimit, number);
    ReasonText more{};
    Strings::Assign(more, "more than ");
    Strings::Append(more, number);
    Strings::Append(more, " obstacles; the check stopped");
    FormatProblem(line, c.srcdir, "", more);
  }
  if (c.report)
    c.report(line);
}

// DosCopy takes files and links only; anything else it refuses.
static bool Copyable(std::span<const char> name) {
  Runtime::FileIdentity id{};
  return !Runtime::Identify(name, false, id) || id.kind == Kind::file || id.kind == Kind::link;
}

static void CheckCopyable(CheckState &c, std::span<const char> dir, std::span<const char> name,
                          std::span<const char> srcname) {
  if (Copyable(srcname))
    return;
  ReasonText why{};
  ReasonOf(DosCalls::ERROR_ACCESS_DENIED, why);
  Obstacle(c, dir, name, why);
}

static void CheckWalk(std::span<const char> srcdir, std::span<const char> dstdir, bool dstExists,
                      const Runtime::FileIdentity &src, std::uint64_t dstMount, CheckState &c);

// What MoveEntryFile would meet with the file `name` of srcdir. dstExists:
// dstdir is there already (else the walk creates it empty).
static void CheckEntryFile(std::span<const char> srcdir, std::span<const char> dstdir, std::span<const char> name,
                           bool dstExists, std::uint64_t srcMount, std::uint64_t dstMount, CheckState &c) {
  FilenameString srcname{}, dstname{};
  if (auto why = NameRefusal(srcdir, dstdir, name, true, srcname, dstname); !why.empty())
    return Obstacle(c, srcdir, name, why);
  // Anything at the destination stops the rename and the copy alike.
  if (dstExists && Runtime::Exists(dstname)) {
    ReasonText why{};
    if (!CountsAsMoved(srcdir, dstdir, srcname, dstname, false, why))
      Obstacle(c, dstdir, name, why);
    return;
  }
  if (CarriedAsCopy(srcname, dstname, srcMount, dstMount))
    CheckCopyable(c, srcdir, name, srcname);
}

// What MoveEntryDirectory would meet with the subdirectory `name` of srcdir.
static void CheckEntryDirectory(std::span<const char> srcdir, std::span<const char> dstdir,
                                std::span<const char> name, bool dstExists, std::uint64_t dstMount, CheckState &c) {
  FilenameString srcname{}, dstname{};
  if (auto why = NameRefusal(srcdir, dstdir, name, false, srcname, dstname); !why.empty())
    return Obstacle(c, srcdir, name, why);
  Runtime::FileIdentity sub{};
  if (!Runtime::Identify(srcname, false, sub))
    return; // gone since it was listed
  if (IsMountPoint(srcname, sub))
    return Obstacle(c, srcdir, name, IsAMountPoint);
  if (!dstExists || !Exists(dstname)) {
    // One rename within a mount; to another, a walk into a new directory.
    if (sub.mount != dstMount)
      CheckWalk(srcname, dstname, false, sub, dstMount, c);
    return;
  }
  if (!RealDirectory(dstname))
    return Obstacle(c, dstdir, name, NoDirectory);
  Runtime::FileIdentity there{};
  Runtime::Identify(dstname, false, there);
  CheckWalk(srcname, dstname, true, sub, there.mount, c);
}

// What WalkDirectory would meet in srcdir (identified as `src`), whose
// destination dstdir lies on the mount dstMount: files first, then
// subdirectories, in the order of the directory search.
static void CheckWalk(std::span<const char> srcdir, std::span<const char> dstdir, bool dstExists,
                      const Runtime::FileIdentity &src, std::uint64_t dstMount, CheckState &c) {
  FilenameString mask{};
  if (!MakeSubName(srcdir, "*", mask))
    return Obstacle(c, srcdir, "", TooLong);
  DirectoryEntry D;
  for (bool found = FirstDirEntry(mask, false, false, true, D); found && !c.stopped; found = NextDirEntry(D))
    CheckEntryFile(srcdir, dstdir, D.name, dstExists, src.mount, dstMount, c);
  DirSearchDone(D);
  DirectoryEntry S;
  for (bool found = FirstDirEntry(mask, false, true, true, S); found && !c.stopped; found = NextDirEntry(S))
    if (!Strings::Equal(S.name, ".") && !Strings::Equal(S.name, ".."))
      CheckEntryDirectory(srcdir, dstdir, S.name, dstExists, dstMount, c);
  DirSearchDone(S);
}

// A name that ends in a separator: a file cannot be renamed to it.
static bool EndsWithSeparator(std::span<const char> name) {
  return Strings::Length(WithoutTrailingSeparator(name)) != Strings::Length(name);
}

bool CheckMove(std::span<const char> srcdir, std::span<const char> dstdir,
               const std::function<void(std::span<const char>)> &report) {
  CheckState c{report, srcdir};
  std::span<const char> bare = WithoutTrailingSeparator(srcdir);
  Runtime::FileIdentity src{};
  bool found = Runtime::Identify(bare, false, src);
  std::array<char, 512> parentName{};
  ParentOf(dstdir, parentName);
  Runtime::FileIdentity parent{};
  bool parentIsDirectory = Runtime::Identify(parentName, true, parent) && parent.kind == Kind::directory;
  if (found && src.kind != Kind::directory) {
    // One entry, moved as a file is.
    if (Exists(dstdir))
      Obstacle(c, dstdir, "", SomethingThere);
    else if (!parentIsDirectory || EndsWithSeparator(dstdir))
      Obstacle(c, dstdir, "", CannotBeCreated);
    else if (CarriedAsCopy(bare, dstdir, src.mount, parent.mount))
      CheckCopyable(c, bare, "", bare);
    return c.found == 0;
  }
  Runtime::FileIdentity dst{};
  bool dstFound = Runtime::Identify(dstdir, true, dst);
  if (found && dstFound && SameEntry(src, dst)) {
    Obstacle(c, dstdir, "", SourceDirectoryItself);
    return false;
  }
  Runtime::FileIdentity above{};
  bool aboveKnown = found && IdentifyParent(srcdir, above);
  if (aboveKnown && above.mount != src.mount) {
    Obstacle(c, srcdir, "", IsAMountPoint);
    return false;
  }
  // The one rename works within one mount, to a destination outside the
  // source (which the system refuses too).
  bool dstExists = Exists(dstdir);
  bool inside = found && InsideOf(dstdir, src, aboveKnown ? &above : nullptr);
  if (found && !dstExists && parentIsDirectory && parent.mount == src.mount && !inside)
    return true;
  if (inside) {
    Obstacle(c, dstdir, "", InsideSource);
    return false;
  }
  if (!dstExists && !parentIsDirectory) {
    Obstacle(c, dstdir, "", CannotBeCreated);
    return false;
  }
  if (dstExists && !(dstFound && dst.kind == Kind::directory)) {
    Obstacle(c, dstdir, "", NoDirectory);
    return false;
  }
  CheckWalk(srcdir, dstdir, dstExists, src, dstExists ? dst.mount : parent.mount, c);
  return c.found == 0;
}

// ---- Many moves checked from listings ----
//
// A survey stands in for CheckMove where a listing already holds the answer
// and passes every other case to CheckMove itself. Where it answers, it
// follows CheckMove's steps for a source that is a directory of its own
// (or missing) and a destination that is free: no obstacle unless the
// source is a mount point, the destination's directory is on another
// mount or lies inside the source, or (for a missing source) its search
// mask would not fit. The listing answers what the source and the
// destination are; the directories' identities, mounts and ancestors are
// looked at once for all their entries.

struct MoveSurvey::Site {
  struct Listed {
    Runtime::ListedEntry::Kind kind;
    std::uint64_t inode;
  };
  std::string dir;              // as ParentOf gives it
  bool listed = false;          // a directory (after links), listed whole
  Runtime::FileIdentity id{};
  std::unordered_map<std::string, Listed> entries;
  bool presentTrusted = false;  // a listed name is found by its name too
  bool absentTrusted = false;   // a name the listing lacks is missing
  bool mountsKnown = false;
  std::unordered_set<std::string> mountPoints;
  struct HolderOf {
    const Site *src;
    int answer;
    std::string holder;
  };
  std::vector<HolderOf> holders; // Holder's answers, by source directory
};

MoveSurvey::MoveSurvey() = default;
MoveSurvey::~MoveSurvey() = default;

static std::span<const char> Chars(const std::string &text) { return {text.data(), text.size()}; }

// Letters the survey can compare by their bytes; beyond ASCII a file system
// may take two spellings for one name.
static bool PlainAscii(const std::string &name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The name with the case of every ASCII letter turned; FALSE without one.
static bool TurnedCase(const std::string &name, std::string &turned) {
  turned = name;
  bool any = false;
  for (char &c : turned) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else
      continue;
    any = true;
  }
  return any;
}

static bool EntryExists(const std::string &dir, const std::string &name) {
  std::array<char, 512> path{};
  return MakeSubName(Chars(dir), Chars(name), path) && Runtime::Exists(path);
}

MoveSurvey::Site &MoveSurvey::SiteOf(std::span<const char> dir) {
  std::string name(Strings::View(dir));
  for (const std::unique_ptr<Site> &site : sites_)
    if (site->dir == name)
      return *site;
  auto site = std::make_unique<Site>();
  site->dir = name;
  std::vector<Runtime::ListedEntry> list;
  site->listed = Runtime::Identify(dir, true, site->id) && site->id.kind == Kind::directory &&
                 Runtime::ListDirectory(dir, list);
  if (site->listed) {
    site->entries.reserve(list.size());
    for (Runtime::ListedEntry &e : list)
      site->entries.emplace(std::move(e.name), Site::Listed{e.kind, e.inode});
    // Two looks by name, once for the directory: a listed name must be found
    // (the directory may be read but not searched), and the same name in
    // the other letter case must not be (a directory that ignores case
    // finds names the listing spells otherwise).
    if (site->entries.empty()) {
      site->presentTrusted = site->absentTrusted = true;
    } else {
      const std::string *probe = &site->entries.begin()->first;
      std::string turned, candidate;
      bool haveTurned = false;
      for (const auto &entry : site->entries)
        if (TurnedCase(entry.first, candidate) && site->entries.count(candidate) == 0) {
          probe = &entry.first;
          turned = candidate;
          haveTurned = true;
          break;
        }
      site->presentTrusted = EntryExists(site->dir, *probe);
      site->absentTrusted = site->presentTrusted && haveTurned && !EntryExists(site->dir, turned);
    }
    std::vector<std::string> mounts;
    site->mountsKnown = Runtime::MountPointsIn(dir, mounts);
    site->mountPoints.insert(mounts.begin(), mounts.end());
  }
  sites_.push_back(std::move(site));
  return *sites_.back();
}

MoveSurvey::Site *MoveSurvey::Split(std::span<const char> name, std::string &last) {
  CARD32 L = Strings::Length(name);
  if (L == 0 || name[L - 1] == '\\' || name[L - 1] == '/')
    return nullptr;
  CARD32 cut = L;
  while (cut > 0 && name[cut - 1] != '\\' && name[cut - 1] != '/')
    --cut;
  last.assign(name.data() + cut, L - cut);
  if (last == "." || last == "..")
    return nullptr;
  std::array<char, 512> parent{};
  ParentOf(name, parent);
  return &SiteOf(parent);
}

// InsideOf's climb from dst's directory, done once for all the entries of
// src: the climb meets a directory of src only as the step just before src
// itself (a directory's ".." is the one that holds it), and a climb that
// ends at the root without src met none.
int MoveSurvey::Holder(Site &src, Site &dst, std::string &holder) {
  for (const Site::HolderOf &known : dst.holders)
    if (known.src == &src) {
      holder = known.holder;
      return known.answer;
    }
  int answer = 2;
  holder.clear();
  std::array<char, 512> at{}, up{};
  Strings::Assign(at, Chars(dst.dir));
  Runtime::FileIdentity here = dst.id, next{}, previous{};
  bool havePrevious = false;
  for (;;) {
    if (SameEntry(here, src.id)) {
      answer = havePrevious ? 1 : 0;
      break;
    }
    if (Strings::Length(at) + 4 >= at.size())
      break;
    Strings::Assign(up, at);
    Strings::Append(up, "\\..");
    if (!Runtime::Identify(up, true, next))
      break;
    if (SameEntry(next, here)) {
      answer = 0; // the root
      break;
    }
    previous = here;
    havePrevious = true;
    here = next;
    Strings::Assign(at, up);
  }
  if (answer == 1) {
    // Its name among src's entries: the listing's inode, then a look.
    answer = 2;
    for (const auto &[name, entry] : src.entries) {
      Runtime::FileIdentity id{};
      std::array<char, 512> path{};
      if (entry.kind == Runtime::ListedEntry::Kind::directory && entry.inode == previous.inode &&
          MakeSubName(Chars(src.dir), Chars(name), path) && Runtime::Identify(path, false, id) &&
          SameEntry(id, previous)) {
        holder = name;
        answer = 1;
        break;
      }
    }
  }
  dst.holders.push_back({&src, answer, holder});
  return answer;
}

bool MoveSurvey::Exists(std::span<const char> name) {
  std::string last;
  Site *site = Split(name, last);
  if (site != nullptr && site->listed) {
    bool there = site->entries.count(last) != 0;
    if (there ? site->presentTrusted : site->absentTrusted && PlainAscii(last)) {
      ++listed_;
      return there;
    }
  }
  return FileOps::Exists(name);
}

bool MoveSurvey::CheckMove(std::span<const char> srcdir, std::span<const char> dstdir,
                           const std::function<void(std::span<const char>)> &report) {
  auto clear = [&] {
    std::string srcName, dstName;
    Site *src = Split(srcdir, srcName);
    Site *dst = src == nullptr ? nullptr : Split(dstdir, dstName);
    if (dst == nullptr || !src->listed || !dst->listed || !SameDrive(srcdir, dstdir))
      return false;
    // The destination is free.
    if (dst->entries.count(dstName) != 0 || !dst->absentTrusted || !PlainAscii(dstName))
      return false;
    auto it = src->entries.find(srcName);
    if (it == src->entries.end()) {
      // A missing source: only its search mask is built.
      FilenameString mask{};
      return src->absentTrusted && PlainAscii(srcName) && MakeSubName(srcdir, "*", mask);
    }
    // A directory of its own, renamed in one step within the mount.
    if (it->second.kind != Runtime::ListedEntry::Kind::directory || !src->presentTrusted || !src->mountsKnown ||
        src->mountPoints.count(srcName) != 0 || dst->id.mount != src->id.mount)
      return false;
    std::string holder;
    int inside = Holder(*src, *dst, holder);
    return inside == 0 || (inside == 1 && holder != srcName);
  };
  if (clear()) {
    ++listed_;
    return true;
  }
  return FileOps::CheckMove(srcdir, dstdir, report);
}

// ---- Directory search and program location ----

// Both search records, 32-bit and 64-bit, differ only in their sizes.
static CARD64 SizeOf(CARD32 cbFile) { return CARD64{0, cbFile}; }
static CARD64 SizeOf(CARD64API cbFile) { return CARD64{cbFile.high, cbFile.low}; }

template <class Record> static void ConvertFindResult(const Record &FindBuffer, DirectoryEntry &D) {
  D.attr = static_cast<CARD8>(FindBuffer.attrFile & 0xFF);
  D.timeAcc = FindBuffer.ftimeLastAccess;
  D.dateAcc = FindBuffer.fdateLastAccess;
  D.timePkd = FindBuffer.ftimeLastWrite;
  D.datePkd = FindBuffer.fdateLastWrite;
  D.timeCre = FindBuffer.ftimeCreation;
  D.dateCre = FindBuffer.fdateCreation;
  D.size = SizeOf(FindBuffer.cbFile);
  D.easize = FindBuffer.cbList / 2;
  Strings::Assign(D.name, FindBuffer.achName);
}

// The room offered to the system for one result.
static constexpr CARD32 FirstRoomS = 286, NextRoomS = 290, RoomL = 300;
static_assert(sizeof(DC::FILEFINDBUF4L) <= RoomL);

// The record, level and room of each interface.
template <bool Long> struct SearchOf {
  using Record = DC::FILEFINDBUF4;
  static constexpr CARD32 level = DC::FIL_QUERYEASIZE, firstRoom = FirstRoomS, nextRoom = NextRoomS;
};
template <> struct SearchOf<true> {
  using Record = DC::FILEFINDBUF4L;
  static constexpr CARD32 level = DC::FIL_QUERYEASIZEL, firstRoom = RoomL, nextRoom = RoomL;
};

template <bool Long> static bool FirstDirEntryWith(std::span<const char> mask, CARD32 attrib, DirectoryEntry &D) {
  typename SearchOf<Long>::Record FindBuffer{};
  CARD32 count = 1;
  APIRET rc = DosCalls::DosFindFirst(mask, D.dirHandle, attrib, &FindBuffer, SearchOf<Long>::firstRoom, count,
                                     SearchOf<Long>::level);
  ConvertFindResult(FindBuffer, D);
  return rc == NO_ERROR;
}

template <bool Long> static bool NextDirEntryWith(DirectoryEntry &D) {
  typename SearchOf<Long>::Record FindBuffer{};
  CARD32 count = 1;
  APIRET rc = DosCalls::DosFindNext(D.dirHandle, &FindBuffer, SearchOf<Long>::nextRoom, count);
  ConvertFindResult(FindBuffer, D);
  return rc == NO_ERROR;
}

static bool FirstDirEntryOf(std::span<const char> mask, CARD32 attrib, DirectoryEntry &D) {
  return LongSupport ? FirstDirEntryWith<true>(mask, attrib, D) : FirstDirEntryWith<false>(mask, attrib, D);
}

bool FirstDirEntry(std::span<const char> mask, bool Either, bool Subdirectory, bool AllowHidden,
                   DirectoryEntry &D) {
  DosCalls::DosError(0);
  D.dirHandle = 0xFFFFFFFF;
  // Read-only, system and archived files always; directories when asked,
  // and only them for a subdirectory search; hidden entries on request.
  const CARD32 files = DC::FILE_READONLY | DC::FILE_SYSTEM | DC::FILE_ARCHIVED;
  CARD32 attrib = Either ? (files | DC::FILE_DIRECTORY)
                         : (Subdirectory ? (DC::MUST_HAVE_DIRECTORY | files | DC::FILE_DIRECTORY) : files);
  if (AllowHidden)
    attrib |= DC::FILE_HIDDEN;
  return FirstDirEntryOf(mask, attrib, D);
}

bool NextDirEntry(DirectoryEntry &D) { return LongSupport ? NextDirEntryWith<true>(D) : NextDirEntryWith<false>(D); }

void DirSearchDone(const DirectoryEntry &D) { DosCalls::DosFindClose(D.dirHandle); }

CARD64 GetFileSize(std::span<const char> name) {
  DirectoryEntry D;
  CARD64 result{0, 0};
  if (FirstDirEntry(name, false, false, true, D))
    result = D.size;
  DirSearchDone(D);
  return result;
}

void GetCurrentDirectory(std::span<char> CurrentDir) {
  if (CurrentDir.empty())
    return;
  std::array<char, 256> buffer{};
  CARD32 length = std::min<CARD32>(static_cast<CARD32>(CurrentDir.size() - 1), 256);
  if (DosCalls::DosQueryCurrentDir(0, buffer, length) != NO_ERROR) {
    Strings::Assign(CurrentDir, "");
    return;
  }
  Strings::Assign(CurrentDir, "\\");
  Strings::Append(CurrentDir, buffer);
}

void GetWorkingDirectory(std::span<char> currentdir) {
  CARD32 drive = 0, map = 0;
  DosCalls::DosQueryCurrentDisk(drive, map);
  std::array<char, 256> buffer{};
  CARD32 length = 256;
  if (DosCalls::DosQueryCurrentDir(drive, buffer, length) != NO_ERROR) {
    Strings::Assign(currentdir, "");
    return;
  }
  Strings::Assign(currentdir, "A:\\");
  if (!currentdir.empty())
    currentdir[0] = static_cast<char>(drive + 64);
  Strings::Append(currentdir, buffer);
}

// The executable's full path into buffer; FALSE when the system cannot name it.
static bool ExecutablePath(std::span<char> buffer) {
  DosCalls::TIB *tib = nullptr;
  DosCalls::PIB *pib = nullptr;
  if (DosCalls::DosGetInfoBlocks(&tib, &pib) != NO_ERROR || pib == nullptr)
    return false;
  return DosCalls::DosQueryModuleName(pib->hmte, buffer) == NO_ERROR;
}

void GetEXEDirectory(std::span<char> Dir) {
  if (Dir.empty())
    return;
  if (!ExecutablePath(Dir)) {
    Strings::Assign(Dir, "");
    return;
  }
  CARD32 j = std::min<CARD32>(Strings::Length(Dir), static_cast<CARD32>(Dir.size() - 1));
  while (j > 0 && Dir[j] != '\\')
    --j;
  Dir[j] = '\0';
}

void GetProgName(std::span<char> name) {
  std::array<char, 256> buffer{};
  if (!ExecutablePath(buffer))
    Strings::Assign(buffer, "");
  Strings::Assign(buffer, PathNames::LastComponent(Strings::View(buffer), PathNames::Style::Program));
  CARD32 L = Strings::Length(buffer);
  if (L > 0) {
    CARD32 dot = L;
    while (dot > 0 && buffer[dot - 1] != '.')
      --dot;
    if (dot > 0)
      buffer[dot - 1] = '\0';
  }
  Strings::Assign(name, buffer);
}

CARD32 FreeSpace(char drive) {
  std::array<char, 1> letter{drive};
  Strings::Caps(letter);
  unsigned char c = static_cast<unsigned char>(letter[0]);
  if (c < 'A')
    return 0;
  DosCalls::FSALLOCATE info{};
  if (DosCalls::DosQueryFSInfo(c - 65 + 1, DosCalls::FSIL_ALLOC, &info, sizeof info) != NO_ERROR)
    return 0;
  // In floating point, so that the product cannot overflow.
  double kib = static_cast<double>(info.cUnitAvail) * static_cast<double>(info.cbSector) *
               static_cast<double>(info.cSectorUnit) / 1024.0;
  if (kib >= 4294967295.0)
    return 0xFFFFFFFF;
  return static_cast<CARD32>(kib);
}

// ---- Existence tests, directory creation and removal ----

// The name without one trailing "\" or "/": a shorter view, so the caller's
// text is never touched.
static std::span<const char> WithoutTrailingSeparator(std::span<const char> name) {
  CARD32 L = Strings::Length(name);
  if (L > 0 && (name[L - 1] == '\\' || name[L - 1] == '/'))
    return name.first(L - 1);
  return name.first(L);
}

bool Exists(std::span<const char> name) { return Runtime::Exists(WithoutTrailingSeparator(name)); }

void CreateDir(std::span<const char> name) {
  std::span<const char> copy = WithoutTrailingSeparator(name);
  if (!Exists(copy))
    Runtime::CreateDirectory(copy);
}

void DeleteDir(std::span<const char> name) { Runtime::RemoveDirectory(name); }

void DeleteFile(std::span<const char> name) { Runtime::RemoveFile(name); }

} // namespace FileOps
