// FileOps: files as channels, reading and formatted writing on them, directory
// search, file and directory management.
//
// Channels are the system's file handles; positions are CARD64API (low half
// first), sizes CARD64 (high half first). At start-up the module probes for
// the system's 64-bit file interfaces; every operation that exists in a
// 32-bit and a 64-bit form picks one on each call from that probe's result.
// Names are passed by value and never changed; "\" and "/" both separate.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Arith64.h"
#include "Types.h"

namespace FileOps {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

/// An open file: the system's file handle itself.
using ChannelId = CARD32;
/// What every failed open returns.
inline constexpr ChannelId InvalidChannel = 0xFFFFFFFF;
/// A file name inside the file layer.
using FilenameString = std::array<char, 256>;

// ---- Channels, opening and positions ----

/// Creates a new, empty file for reading and writing; InvalidChannel if it
/// already exists or cannot be created.
ChannelId OpenNewFile(std::span<const char> name, bool binary);

/// Closes the channel.
void CloseFile(ChannelId cid);

/// Opens an existing file: read-only when WillWrite is FALSE, read-write
/// otherwise. Never creates. `binary` has no effect. InvalidChannel on any
/// failure; when the process is out of handles the limit is raised by 32 and
/// the open repeated, until the limit cannot be raised any further.
ChannelId OpenOldFile(std::span<const char> name, bool WillWrite, bool binary);

/// Creates a new file with normal attributes; duplicate is TRUE exactly when
/// the failure was because the file exists.
ChannelId OpenNewFile1(std::span<const char> name, bool &duplicate);

/// The same with the hidden attribute (kept in the user.DOSATTRIB extended
/// attribute where the file system has them).
ChannelId OpenNewHiddenFile(std::span<const char> name, bool &duplicate);

/// Opens an existing file for writing at its end, or creates it.
ChannelId OpenAtEnd(std::span<const char> name);

/// Opens with access, creation and replacement chosen by the flags: `trunc`
/// replaces an existing file; a missing file is created only when `read` is
/// FALSE and `create` or `trunc` is TRUE; `append` is only a sequential-access
/// hint, the channel starts at position 0.
ChannelId OpenGeneral(std::span<const char> name, bool read, bool write, bool append, bool create, bool trunc);

/// Writes the channel's data to the device.
void Flush(ChannelId cid);

/// The current byte position; 0 when the system cannot say.
CARD64API CurrentPosition(ChannelId cid);

/// Position 0, for any channel; the channel is not touched.
CARD64API StartPosition(ChannelId cid);

/// The file's size as a position, leaving the current position unchanged; 0
/// when the system cannot say. Through the 32-bit interfaces a file of 4 GiB
/// or more has no end position (0).
CARD64API EndPosition(ChannelId cid);

/// Moves to an absolute position. Through the 32-bit interfaces only the low
/// half counts, and a move that the system refuses ends the stepping.
void SetPosition(ChannelId cid, CARD64API position);

/// Sets the size of the open file; through the 32-bit interfaces only the
/// low half counts.
void SetFileSize(ChannelId cid, CARD64 newsize);

/// TRUE when the start-up probe found the 64-bit interfaces.
bool HasLongSupport();

/// Test seam, never called by production code: runs the start-up probe again
/// and makes it fail at `step` (1 loading DOSCALLS, 2 to 4 the lookups of
/// ordinals 981, 988, 989; 0 for no failure).
void TestProbeFailsAt(CARD32 step);

// ---- Reading and formatted writing ----
//
// Straight to the system's read and write calls, nothing buffered here. No
// procedure reports a failure: a read that fails counts as end of input, and a
// write to InvalidChannel or a closed channel does nothing.

/// Reads up to `limit` bytes (at most data's size) in one system read;
/// NumberRead is the count read, 0 at end of file or on a failed read.
void ReadRaw(ChannelId cid, std::span<std::byte> data, CARD32 limit, CARD32 &NumberRead);

/// Reads one line, one byte per system read, so the channel is left just past
/// its line feed. Carriage returns are dropped wherever they are; bytes past
/// data's capacity are read and lost; the text is terminated where there is
/// room. At end of input with nothing read, the text is the single character
/// 26 (Ctrl-Z); a Ctrl-Z inside the data is an ordinary character. An empty
/// array receives nothing.
void ReadLine(ChannelId cid, std::span<char> data);

/// Reads a line typed at the keyboard up to carriage return or line feed,
/// echoing each stored key to channel 1 (an asterisk for each when MaskIt).
/// No line editing: every other key, Backspace included, is stored as the
/// code the keyboard gives. Keys past data's capacity are neither stored nor
/// echoed. A masked entry is padded to at least 15 asterisks; a line end
/// follows. End of input on the keyboard ends the line.
void ReadKbdLine(bool MaskIt, std::span<char> data);

/// Writes the first `amount` bytes of data (at most its size).
void WriteRaw(ChannelId cid, std::span<const std::byte> data, CARD32 amount);

/// The same for data passed by value (a constant, say).
void WriteRawV(ChannelId cid, std::span<const std::byte> data, CARD32 amount);

/// Writes one character.
void FWriteChar(ChannelId cid, char character);

/// Writes the text's characters up to its length: no terminator, no line end.
void FWriteString(ChannelId cid, std::span<const char> string);

/// The same for a text passed by reference.
void FWriteStringV(ChannelId cid, std::span<const char> string);

/// Writes carriage return and line feed.
void FWriteLn(ChannelId cid);

/// Writes `value` (0 to 255; beyond is a range error) as two upper-case hex
/// digits, high digit first, in two system writes.
void FWriteHexByte(ChannelId cid, CARD32 value);

/// Writes exactly `fieldwidth` characters (at most 64; beyond is a range
/// error): `value` right-justified with blanks, or "*" and its low-order
/// digits when it does not fit.
void FWriteCard(ChannelId cid, CARD32 value, CARD32 fieldwidth);

/// The same for a 64-bit number.
void FWriteCard64(ChannelId cid, CARD64 value, CARD32 fieldwidth);

/// As FWriteCard with leading zeros instead of blanks.
void FWriteZCard(ChannelId cid, CARD32 value, CARD32 fieldwidth);

/// Writes `value` in decimal without padding.
void FWriteLJCard(ChannelId cid, CARD32 value);

/// The same for a 64-bit number.
void FWriteLJCard64(ChannelId cid, CARD64 value);

// ---- File and directory management ----

/// TRUE when anything matches `mask` (files, directories and hidden entries
/// all count); IsDirectory tells whether the first match is a directory. A
/// symbolic link counts as a file.
bool FileExists(std::span<const char> mask, bool &IsDirectory);

/// Leaves an empty file of that name, replacing an existing one.
void CreateFile(std::span<const char> name);

/// Sets (HideIt) or clears the hidden attribute; clearing also clears the
/// archived bit. A file whose information cannot be read is left alone. A
/// name beginning with "." stays hidden whatever the bits say.
void HideFile(std::span<const char> name, bool HideIt);

/// TRUE when the file now exists under newname and no longer under oldname.
/// Names on different drives, or on different file systems, are copied and
/// the source removed: the copy is written under a partial-copy name, fsynced,
/// renamed into place and synced in its directory before the source goes, so
/// neither a kill nor a power loss leaves a cut copy under newname or no copy
/// at all. A copy that fails removes its partial target, never the source. An
/// existing newname is never replaced. A rename on one file system is not
/// synced here.
bool MoveFile(std::span<const char> oldname, std::span<const char> newname);

// Partial copies (MoveFile, CopyFile, MoveDirectory) are named
// ".kestrin-partial-MARK-" and the target's name. MARK is 32 lower-case hex
// digits, random, so a name that only begins with ".kestrin-partial-" is an
// ordinary file: moved like any other and never removed. A program that
// resumes its own moves keeps a mark and sets it before them, so that the
// walk finds the copies an earlier, killed run left; without one, each
// process draws its own at its first copy.

/// Draws a new mark for SetPartialCopyMark (room for 32 characters). FALSE
/// when the system gives no random bytes or there is less room.
bool NewPartialCopyMark(std::span<char> mark);

/// Makes `mark` the mark of every partial copy from now on. FALSE, and the
/// mark unchanged, unless it is 32 lower-case hexadecimal digits.
bool SetPartialCopyMark(std::span<const char> mark);

/// TRUE when src was copied to dst, which must not exist. A symbolic link is
/// copied as a link.
bool CopyFile(std::span<const char> src, std::span<const char> dst);

/// TRUE when the data of src was appended to dst.
bool AppendFile(std::span<const char> src, std::span<const char> dst);

/// Moves a whole directory tree into dstdir, files before subdirectories, and
/// removes the emptied source directories. TRUE when every move succeeded and
/// srcdir is gone (a missing srcdir gives TRUE and an empty dstdir; FALSE
/// when dstdir cannot be created, is no directory, is srcdir itself or lies
/// inside it, after links). After a failure nothing is moved back, and
/// MoveProblem names the entry that stopped it. CheckMove tells beforehand.
/// - srcdir is taken literally, wildcards and all. A srcdir, or a directory
///   in its tree, that is a mount point is neither renamed nor walked: it
///   stays whole and the move is FALSE ("is a mount point").
/// - Names read from the disk are taken exactly: an entry whose name holds a
///   "\" (which the path notation would read as a separator) is never joined
///   into a path; it stays, and the move is FALSE ("name cannot be carried").
///   Nothing outside srcdir and dstdir is touched.
/// - Symbolic links are never followed: a link in the tree, and srcdir when it
///   is not a directory itself, is moved as an entry; a link (or file) in
///   dstdir where the walk needs a directory stops the move.
/// - A built name that does not fit 255 characters is never cut: that entry
///   is not moved and the result is FALSE.
/// - A file already at its destination with the same bytes (or a link with
///   the same target, or the very file under a name of its own there, as a
///   rename cut short by a power loss can leave it) counts as moved, so a run
///   cut short is finished by the next one; with other bytes it stops the
///   move and the source stays.
/// - Copies to another drive or file system go through partial-copy names
///   with the current mark; the walk removes files with such names that it
///   finds in a destination directory that already existed, and copies
///   again. Other names are left alone, whatever they look like. A source
///   file named with the current mark is not moved ("name is kept for
///   partial copies"): in the destination the next walk would take it for
///   a copy of ours.
/// - When dstdir does not exist and srcdir is a directory, the tree is first
///   tried as one rename; where that is refused (another file system, say)
///   the walk does the work. The renamed tree keeps its directories'
///   permissions, which the walk creates anew.
/// - Durable before it returns: every change inside srcdir and dstdir
///   (renames synced in the destination directory, then the source; created
///   directories in their parents before anything leaves its source; copies
///   fsynced, and their names synced before their sources are removed), at
///   most a few syncs per directory. The entries of srcdir and dstdir in their
///   own parents (the one rename, the removal of srcdir) are the caller's to
///   sync; a dstdir that the walk creates for an existing srcdir is synced
///   in its parent here.
bool MoveDirectory(std::span<const char> srcdir, std::span<const char> dstdir);

/// TRUE, with one line naming the path that stopped it and the reason, when
/// the last MoveDirectory returned FALSE: "PATH: reason", the path in the
/// host's notation ("/var/mail/dom/alice/x: a different file is already
/// there"). Cleared at the start of each MoveDirectory.
bool MoveProblem(std::span<char> text);

/// How many obstacles CheckMove lists at most.
inline constexpr CARD32 MoveObstacleLimit = 100;

/// Tells, without changing anything, whether MoveDirectory(srcdir, dstdir)
/// would move everything: TRUE when it would. Otherwise FALSE, and `report`
/// (if set) is called once for every obstacle the move would meet, in the
/// order the move would meet them, each a line in MoveProblem's words
/// ("PATH: reason", the path in the host's notation); the first is the line
/// MoveProblem would give. After MoveObstacleLimit obstacles one more line
/// says "SRCDIR: more than 100 obstacles; the check stopped", and nothing
/// further is looked at. The text passed lasts for the call only.
/// - It asks the rules the move asks: names that cannot be carried or are
///   kept for partial copies, built names over 255 characters on either
///   side, a file at its destination that does not count as moved (other
///   bytes, a directory, the source itself), a link or file where a
///   directory must go, a directory that is a mount point, a FIFO, socket
///   or device that would have to be copied, a dstdir that is srcdir or lies
///   inside it, a dstdir that cannot be made. A missing srcdir is checked
///   only for its dstdir (and for a name too long to be searched); a srcdir
///   that is no directory as the one entry it is moved as.
/// - Where the move would rename the tree at once (dstdir missing, its
///   parent on srcdir's mount), that is the answer: a handful of status
///   queries, however large the tree. Only where the move would walk (dstdir
///   there, or on another mount, where everything is copied) does the check
///   walk both trees, reading files only where one is already at its
///   destination.
/// - It cannot foresee what depends on the moment: permissions and access
///   lists, a full disk, failing devices, a directory that cannot be listed
///   or synced, and changes made by others between the check and the move.
bool CheckMove(std::span<const char> srcdir, std::span<const char> dstdir,
               const std::function<void(std::span<const char>)> &report);

/// Many moves checked at once, each of one entry of a directory to a name
/// in a directory (a mail root's users into a domain directory): every
/// directory that holds a source or a destination is listed once, with the
/// entry types the listing gives, and looked at once; a check asks the file
/// system about its own names only where that leaves a question. Its
/// answers are CheckMove's and Exists's, reports and all:
/// - the listings answer a move of a directory (neither a link nor a mount
///   point) or of a missing source to a name that is free in a directory on
///   the source's mount, where the destination's directory does not lie
///   inside the source;
/// - a source of another kind (a link, a file, an entry whose type the
///   listing does not give, a mount point), a destination's name that is
///   taken, a name that the listings cannot tell apart from another (a
///   directory that ignores letter case, a name beyond ASCII), or a
///   directory that cannot be listed: CheckMove itself.
/// The listings are taken when a directory is first asked about: like
/// CheckMove, a survey cannot foresee changes made after its look.
class MoveSurvey {
public:
  MoveSurvey();
  ~MoveSurvey();
  MoveSurvey(const MoveSurvey &) = delete;
  MoveSurvey &operator=(const MoveSurvey &) = delete;

  /// What Exists(name) says.
  bool Exists(std::span<const char> name);

  /// What CheckMove(srcdir, dstdir, report) says, with the same reports.
  bool CheckMove(std::span<const char> srcdir, std::span<const char> dstdir,
                 const std::function<void(std::span<const char>)> &report);

  /// Test seam, never called by production code: how many answers so far
  /// came from the listings alone.
  CARD32 TestListedAnswers() const { return listed_; }

private:
  struct Site;
  Site &SiteOf(std::span<const char> dir);
  /// The site of the directory holding `name`, and name's last part; nullptr
  /// when the name is no plain entry of a directory.
  Site *Split(std::span<const char> name, std::string &last);
  /// Whether a directory of `src` lies above `dst`'s directory, as CheckMove
  /// climbs from it: 0 none can, 1 only the entry `holder` can, 2 unknown.
  int Holder(Site &src, Site &dst, std::string &holder);

  std::vector<std::unique_ptr<Site>> sites_;
  CARD32 listed_ = 0;
};

/// MoveDirectory for a move that was checked beforehand (by CheckMove or a
/// MoveSurvey), `srcFound` telling whether srcdir was there: first the one
/// step the check foresaw, the tree renamed to the free dstdir or, for a
/// missing srcdir that is still missing, dstdir made empty. Where that step
/// is refused (a destination that appeared, another file system, a mount
/// point, a source that is gone), MoveDirectory does the work, with all its
/// checks. Its result, its MoveProblem and what it leaves are
/// MoveDirectory's; only the checks that the step itself makes are not
/// asked twice.
bool MoveCheckedDirectory(std::span<const char> srcdir, std::span<const char> dstdir, bool srcFound);

/// Test seam, never called by production code: `observer` (nullptr for none)
/// is told the name of every directory the file layer syncs, before it does.
void TestObserveDirectorySyncs(void (*observer)(std::span<const char> name));

// ---- Directory search and program location ----

/// Bit numbers of DirectoryEntry::attr.
enum class FileAttribute : CARD8 { readonly = 0, hidden = 1, system = 2, b3 = 3, directory = 4, archive = 5 };

/// TRUE when attribute `a` is in the set `attr`.
constexpr bool InSet(CARD8 attr, FileAttribute a) { return (attr >> static_cast<CARD8>(a)) & 1; }

/// One search in progress and its current entry. Dates and times are packed
/// FAT words in local time (0 when unknown, e.g. a creation time the file
/// system does not keep).
struct DirectoryEntry {
  CARD32 dirHandle = 0xFFFFFFFF;
  CARD8 attr = 0; ///< set of FileAttribute
  CARD16 timePkd = 0, datePkd = 0;
  CARD16 timeCre = 0, dateCre = 0;
  CARD16 timeAcc = 0, dateAcc = 0;
  CARD64 size{0, 0};
  CARD32 easize = 0; ///< half the size of the entry's extended attributes
  FilenameString name{};
};

/// Starts a search on `mask` (wildcards "*" and "?" in its last component):
/// files and directories when Either, else directories only (Subdirectory) or
/// files only; hidden entries only with AllowHidden. Searches that include
/// directories report "." and ".." too. A symbolic link is a file. TRUE when
/// an entry was found; call DirSearchDone afterwards in every case.
bool FirstDirEntry(std::span<const char> mask, bool Either, bool Subdirectory, bool AllowHidden,
                   DirectoryEntry &D);

/// The next entry of the search; FALSE at the end and on any error.
bool NextDirEntry(DirectoryEntry &D);

/// Closes the search.
void DirSearchDone(const DirectoryEntry &D);

/// The size of the first file (never a directory) that `name` matches, 0 if
/// none. Through the 32-bit interfaces a size of 4 GiB or more reads
/// 0xFFFFFFFF.
CARD64 GetFileSize(std::span<const char> name);

/// The current directory as "\" and its path, without a drive; "" when the
/// system cannot report it in the room there is.
void GetCurrentDirectory(std::span<char> CurrentDir);

/// The current drive and directory, e.g. "C:\DATA\WORK"; "" when the system
/// cannot report the directory.
void GetWorkingDirectory(std::span<char> currentdir);

/// The directory of the program's executable without a trailing "\"; only
/// "\" separates here. "" when the system cannot name the executable.
void GetEXEDirectory(std::span<char> Dir);

/// The executable's file name without directory and extension.
void GetProgName(std::span<char> name);

/// Free space on the drive in units of 1024 bytes, saturated at 0xFFFFFFFF;
/// 0 for a bad drive letter or a failed query.
CARD32 FreeSpace(char drive);

// ---- Existence tests, directory creation and removal ----

/// TRUE when a file or directory of that name exists; one trailing "\" or
/// "/" is ignored.
bool Exists(std::span<const char> name);

/// Creates the directory unless a file or directory of that name exists.
void CreateDir(std::span<const char> name);

/// Removes an empty directory.
void DeleteDir(std::span<const char> name);

/// Removes a file.
void DeleteFile(std::span<const char> name);

} // namespace FileOps
