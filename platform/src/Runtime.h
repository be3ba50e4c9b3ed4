// Runtime: the language run-time's services on Linux.
//
// Console line input and output, the file-system services that work on a
// name alone, heap blocks, stopping the program, the checked-arithmetic
// failure report and the start-up trace that records the order in which the
// modules ran their initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Types.h"

namespace Runtime {

/// Records that a module has started its own initialisation statements.
void RecordStartup(const char *module);

/// The modules in the order in which they recorded themselves.
const std::vector<std::string> &StartupTrace();

/// Writes a text to standard output at once (no buffering, so nothing is
/// lost when the process is killed).
void WriteString(std::span<const char> s);
void WriteString(const char *s);

/// Writes a line end to standard output.
void WriteLn();

/// Shows one status line on standard error, rewritten in place, when
/// standard error is a terminal; otherwise does nothing. An empty text
/// clears it. Output to standard output clears it first, so messages never
/// mix with it.
void ShowStatus(std::span<const char> text);

/// TRUE when standard error is a terminal, so that a person watches the run.
bool ErrorIsTerminal();

/// Writes one line to standard error, after clearing the status line.
void WriteErrorLine(std::span<const char> text);

/// Writes a text to standard error (no line end), after clearing the status
/// line.
void WriteErrorString(std::span<const char> text);

/// TRUE once a write to standard output or standard error failed (a full
/// disk, a closed pipe): what was written may not have reached anyone.
bool ConsoleFailed();

/// TRUE when standard input is a terminal.
bool InputIsTerminal();

/// The signals of a run that changes files. A closed pipe no longer ends the
/// process (its writes fail and ConsoleFailed says so). An interrupt
/// (SIGINT, SIGTERM, SIGHUP) ends the process at once, with `message` on
/// standard error, until DeferInterrupts(true); from then on it is only
/// noted, for the run to stop at a safe point (Interrupted). `message` must
/// last as long as the process.
void WatchInterrupts(const char *message);
void DeferInterrupts(bool on);
bool Interrupted();

/// Reads one line of standard input: the line end is dropped, and so are
/// leading and trailing blanks (space, tab, CR). The text is stored cut at the
/// capacity of `line`. A NUL byte in the line is stored as Substitute, so that
/// the text holds the whole line. Nothing after the line end is read. A line
/// of LineBound(capacity) bytes or more is read only up to that bound, which
/// leaves the rest of it unread, and counts as cut. FALSE at end of input with
/// no line at all (`line` is then empty).
bool ReadLine(std::span<char> line);

/// TRUE when the line that the last ReadLine met did not fit its text (the
/// text then holds only its beginning), so a caller can refuse it.
bool LastLineCut();

/// TRUE when the last ReadLine's line ended with a line end; FALSE when the
/// end of input came first.
bool LastLineEnded();

/// How many bytes of a line ReadLine reads at most for a text of that
/// capacity: four times the capacity, at least 4 KiB, at most 64 KiB.
std::size_t LineBound(std::size_t capacity);

/// The control character that stands for a byte that cannot be stored (SUB).
inline constexpr char Substitute = '\x1A';

/// Registers a procedure that ReadLine runs before it reads (the keyboard
/// gives the terminal back to line input there).
void BeforeLineInput(void (*hook)());

/// A path as Linux wants it: every "\" becomes "/".
std::string HostPath(std::span<const char> name);

/// Is there a file or directory of that name? A dangling link counts too.
bool Exists(std::span<const char> name);

/// Creates one directory. TRUE on success.
bool CreateDirectory(std::span<const char> name);

/// Removes an empty directory. TRUE on success.
bool RemoveDirectory(std::span<const char> name);

/// Removes a file (or a link, never what it points to). TRUE on success.
bool RemoveFile(std::span<const char> name);

/// Makes the entries of a directory durable (created, renamed and removed
/// names), as a power loss would otherwise undo them. One trailing
/// separator is ignored. TRUE on success.
bool SyncDirectory(std::span<const char> name);

/// TRUE when both names exist and name the same file (device and inode,
/// after following symbolic links).
bool SameFile(std::span<const char> a, std::span<const char> b);

/// What a name is and where it lies, as the file layer's checks need it.
struct FileIdentity {
  enum class Kind : CARD8 { file, directory, link, other };
  Kind kind = Kind::other; ///< other: a FIFO, socket or device
  std::uint64_t device = 0, inode = 0;
  /// The mount it lies on (its id, or its device where the system gives no
  /// id): a rename between directories of two mounts is refused, and a
  /// directory whose mount differs from its parent's is a mount point.
  std::uint64_t mount = 0;
};

/// Looks at a name and changes nothing (one statx). With followLinks a
/// symbolic link stands for what it points to, so a dangling one is not
/// found; without, the link itself is reported. FALSE when nothing can be
/// found under the name (missing, or a part of the path is no directory or
/// may not be searched).
bool Identify(std::span<const char> name, bool followLinks, FileIdentity &id);

/// A directory held open by the run, so that work inside it needs no search
/// of its path: the name is looked up once, at Hold, and what it led to then
/// stays the directory the calls below work in, whatever the name leads to
/// later. Its entries are named by one component each (no separator, not
/// "." or ".."). Move-only; the descriptor closes with the object.
class HeldDirectory {
public:
  HeldDirectory() noexcept;
  HeldDirectory(HeldDirectory &&other) noexcept;
  HeldDirectory &operator=(HeldDirectory &&other) noexcept;
  ~HeldDirectory();

  /// Opens the directory the name leads to (with followLinks a link to a
  /// directory stands for it, as in Identify; without, a link is refused)
  /// and takes its identity from the open directory itself. Whatever was
  /// held before is let go first. FALSE, with the system's reason, when the
  /// name leads to no directory that this process may read.
  bool Hold(std::span<const char> name, bool followLinks);
  /// Lets the directory go.
  void Release() noexcept;
  bool Held() const noexcept;
  /// Device, inode and mount (kind directory) of what is held; all zero
  /// unless Held.
  const FileIdentity &Identity() const noexcept;
  /// TRUE when the name (links followed) still leads to the held directory:
  /// one statx of the name, whose finding goes to `seen` when given (not
  /// found: kind other, all zero).
  bool StillAt(std::span<const char> name, FileIdentity *seen = nullptr) const;
  /// TRUE when the held directory has an entry of that name (a dangling
  /// link counts, as in Exists): one look inside it, no search of its path.
  bool HasEntry(std::span<const char> entry) const;
  /// Makes the held directory's entries durable, as SyncDirectory does for
  /// a name. FALSE, with the system's reason, on failure.
  bool Sync() const;

private:
  friend bool RenameHeld(const HeldDirectory &, std::span<const char>, const HeldDirectory &, std::span<const char>);
  friend bool CreateDirectoryIn(const HeldDirectory &, std::span<const char>);
public:
  struct State; // the descriptor (a Posix::Fd) and the identity

private:
  std::unique_ptr<State> state_;
};

/// Renames entry `from` of the held directory `fromDir` to entry `to` of
/// `toDir`, never replacing an existing `to` (where the file system refuses
/// the no-replace rename: a hard link for what is no directory, else a look
/// and a plain rename). FALSE, with the system's reason (EEXIST when `to` is
/// taken), otherwise.
bool RenameHeld(const HeldDirectory &fromDir, std::span<const char> from, const HeldDirectory &toDir,
                std::span<const char> to);

/// Creates the directory `entry` in the held directory, with the mode
/// CreateDirectory gives. FALSE, with the system's reason, otherwise.
bool CreateDirectoryIn(const HeldDirectory &dir, std::span<const char> entry);

/// One entry of a directory listing, as the listing itself gives it.
struct ListedEntry {
  /// unknown: the file system gives no type in its listings (the entry
  /// must be looked at on its own to tell).
  enum class Kind : CARD8 { file, directory, link, other, unknown };
  std::string name;
  Kind kind = Kind::unknown;
  std::uint64_t inode = 0; ///< as the listing gives it
};

/// Lists a directory once, in the order the system gives ("." and ".."
/// left out), with the types the listing carries: no entry is looked at on
/// its own. FALSE, and `entries` empty, when the directory cannot be opened
/// or read to its end.
bool ListDirectory(std::span<const char> name, std::vector<ListedEntry> &entries);

/// The names of the entries of the directory `name` that something is
/// mounted on, from the system's table of mounts (the directory's own path
/// resolved first). FALSE when the table cannot be read or the path cannot
/// be resolved.
bool MountPointsIn(std::span<const char> name, std::vector<std::string> &names);

/// Test seam: while set, ListDirectory gives every entry's kind as unknown,
/// as a file system without types in its listings does.
void TestListWithoutTypes(bool on);

/// TRUE when this process may change the file, or create and remove names in
/// the directory, that `name` leads to (permissions, access lists and a
/// read-only mount considered; links followed). Nothing is created, so a
/// dry run can ask.
bool MayWrite(std::span<const char> name);

/// The system's own words for why the last MayWrite, CreateDirectory,
/// SyncDirectory, HeldDirectory::Hold or Sync, RenameHeld or CreateDirectoryIn
/// that failed did ("Permission denied", "Read-only file system").
std::string LastSystemReason();

/// Heap blocks; Allocate gives nullptr when there is no memory.
void *Allocate(std::size_t size);
void Release(void *block);

/// A heap block whose address is a multiple of `alignment` (a power of two,
/// at least a pointer's size); nullptr when there is no memory. Freed with
/// Release like any other.
void *AllocateAligned(std::size_t size, std::size_t alignment);

/// Reports a failed run-time check ("Run-time error: <kind> in <where>") on
/// standard error and ends the process with exit code 2.
[[noreturn]] void Fail(const char *kind, const char *where);

/// Ends the process at once with the given exit code.
[[noreturn]] void Stop(int code);

} // namespace Runtime

// ---- Threads ----

namespace Runtime {

/// A thread body: no parameters; it asks ThreadParameter for its start
/// parameter.
using ThreadBody = void (*)();

/// Starts a thread that runs `body` with a stack of `stackSize` bytes and the
/// given priority (0 .. 159, lowest to highest; on Linux a nice value, see
/// docs/platform.md). `parameter` is what ThreadParameter gives the new
/// thread. The result is the new thread's identifier (as DosGetInfoBlocks
/// reports it there), or 0 when the system refused the thread.
CARD32 CreateThread(ThreadBody body, CARD32 stackSize, CARD32 priority, void *parameter);

/// The start parameter of the calling thread (nullptr for the main thread).
void *ThreadParameter();

/// Ends the calling thread; its stack is unwound first. From the main thread
/// this ends the process as soon as the last other thread ends.
[[noreturn]] void StopThread();

/// The nice value that a priority maps onto (0 -> 19, 80 -> 0, 159 -> -20).
int NiceFromPriority(CARD32 priority);

/// Registers a procedure that Stop and Fail call before the process ends
/// (such as putting the terminal back into its normal mode). At most a few.
void AtStop(void (*hook)());

/// Test seam: while set, CreateThread refuses every new thread.
void TestRefuseThreads(bool refuse);

} // namespace Runtime
