// Posix: the one way the platform stand-ins call the system.
//
// Private to platform/src. Every stand-in goes through these few helpers
// where a call can be interrupted by a signal, write only part of its data,
// or must make something durable, so that each of those rules is written
// once: a call interrupted by a signal is made again; a write goes on until
// all of it is written; a file is synced, and so is the directory that holds
// a name; a name that may not be a regular file is opened without blocking;
// a descriptor has one owner that closes it once (Fd); a file takes a name
// only once it is wholly on the disk (DurableFile).
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

namespace Posix {

/// A failure as the stand-ins carry it: the file or name it concerns, and
/// why: the system's errno, taken at once (before any clean-up call can
/// change errno), or, for a failure that is not the system's (a database's,
/// a damaged file's), the reason in words. Turned into the callers' own
/// result codes and message lines at the edge of each module.
struct Error {
  int code = 0;       ///< errno; 0 when the system gave none
  std::string object; ///< the file or name it concerns; "" when none
  std::string text;   ///< the reason in words, when it is not the system's

  /// The failure that errno stands for now.
  static Error Now(std::string object = {});
  /// The failure that the errno code stands for.
  static Error System(int code, std::string object = {});
  /// A failure in words.
  static Error Because(std::string object, std::string text);
  /// The reason: the words given, else the system's words for the code
  /// ("No space left on device").
  std::string Reason() const;
  /// "OBJECT: WHAT: Reason", leaving out an empty object or what.
  std::string Line(std::string_view what = {}) const;
  explicit operator bool() const noexcept { return code != 0 || !text.empty(); }
};

/// Calls f until it no longer fails with EINTR, and gives its last result.
/// For calls that report failure as -1 (or a negative value) with errno.
template <typename F> auto RetryOnInterrupt(F &&f) -> decltype(f()) {
  decltype(f()) result;
  do
    result = f();
  while (result < 0 && errno == EINTR);
  return result;
}

/// Writes all of data to fd. FALSE, with errno set, when a write fails.
bool WriteAll(int fd, std::string_view data);

/// Writes all of data to fd at the offset, without moving the file position.
bool WriteAllAt(int fd, std::string_view data, off_t offset);

/// Reads up to size bytes, retrying after a signal; -1 with errno on failure.
ssize_t Read(int fd, void *buffer, std::size_t size);

/// Reads exactly size bytes at the offset; FALSE on a failure or an early
/// end of the file.
bool ReadExactlyAt(int fd, void *buffer, std::size_t size, off_t offset);

/// The whole contents of the file behind fd, from its first byte to its end
/// (read with positioned reads, so the file position stays).
bool ReadWhole(int fd, std::string &out);

/// The same into a buffer of its own, which is not filled with zeros first:
/// size bytes of it hold the file (for a large file, half the work).
bool ReadWhole(int fd, std::unique_ptr<char[]> &out, std::size_t &size);

/// fsync, or fdatasync when only the data must be durable. TRUE on success.
bool SyncFile(int fd, bool dataOnly = false);

/// Makes a directory's entries durable (created, renamed and removed names).
bool SyncDirectory(const std::string &dir);

/// Syncs the directory that holds path ("." for a bare name).
bool SyncDirectoryOf(const std::string &path);

/// Opens without ever blocking on a FIFO or device: O_NONBLOCK, O_NOCTTY and
/// O_CLOEXEC are added; once open, O_NONBLOCK is cleared again, so reads and
/// writes on a regular file behave as usual. -1 with errno on failure.
int OpenNonBlocking(const std::string &path, int flags, mode_t mode = 0);

/// Fills buffer with bytes from the kernel's random source (getrandom, or
/// /dev/urandom where that call is missing). FALSE when neither gives them.
bool RandomBytes(void *buffer, std::size_t size);

/// Closes fd; a close interrupted by a signal is not retried (Linux has
/// released the descriptor already). FALSE when close reported an error.
bool Close(int fd);

/// Owns one descriptor and closes it exactly once: in Close(), in reset(),
/// or in the destructor, whichever comes first; release() gives it up
/// unclosed. Move-only. The destructor leaves errno as it found it, so a
/// caller may report an error after its descriptors have gone.
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// The descriptor, no longer owned: the caller closes it.
  int release() noexcept;
  /// Closes now. FALSE, with errno, when close reported an error; TRUE when
  /// nothing was owned. The owner is empty afterwards either way.
  bool Close() noexcept;
  /// Closes what is owned (an error is not reported) and owns fd instead.
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

/// Opens a regular file for reading, never blocking on a FIFO or a device
/// and never as a controlling terminal: an empty Fd for a name that is not
/// a regular file (looked at before and after the open) or cannot be
/// opened. st gets the status of the file opened.
Fd OpenRegular(const std::string &path, struct stat &st);

/// The steps of a DurableFile, as its step hook sees them.
enum class DurableStep {
  Create,        ///< the temporary is created (or adopted)
  SyncFile,      ///< the temporary's data and status are synced
  Place,         ///< the temporary gets the target's name
  SyncDirectory, ///< the directory is synced
  RemoveOld,     ///< after an exchange, the old file's remaining name goes
  Restore,       ///< SwapBack puts the old state back
};

/// A new file that takes a target's name only once it is wholly on the disk:
/// created under a temporary name in the target's directory, written,
/// synced, then put in place and the directory synced. Until a commit
/// succeeds the target is as it was; the destructor removes the temporary
/// when no commit put it in place. One object serves one file.
///
///   Posix::DurableFile out;
///   if (!out.Create(target) || !out.Write(bytes) || !out.Sync() ||
///       out.Replace() != Posix::DurableFile::Outcome::Done)
///     ...   // target unchanged, unless the outcome was Unsynced
class DurableFile {
public:
  /// Called before each step; TRUE makes that step fail, untaken, with
  /// errno EIO. A test seam (and a place to stop a process at a step).
  using StepHook = std::function<bool(DurableStep)>;

  struct Options {
    mode_t mode = 0666;    ///< the temporary's mode, before the umask
    bool readable = false; ///< opened O_RDWR rather than O_WRONLY
    /// The temporary's full name, when the caller has its own scheme (its
    /// leftovers are then the caller's to find); "" draws a hidden one,
    /// ".NAME.PID-N.tmp" beside the target.
    std::string temporary;
    StepHook hook;
    /// FALSE: CreateNew does not sync the directory, and ends Done once the
    /// name is placed; the caller syncs it, once for a batch of new files.
    bool syncDirectory = true;
  };

  enum class ReplaceMode {
    Exchange, ///< the two names are exchanged where the file system can, so
              ///< the old file is at hand until the directory is synced
    Rename,   ///< a plain rename: the old file goes at once
  };

  enum class Outcome {
    Failed,   ///< the target is as it was (errno says why)
    Unsynced, ///< the new file has the name, but the directory sync failed
              ///< (errno says why): SwapBack can undo it
    Done,     ///< the new file has the name, durably
  };

  DurableFile() = default;
  DurableFile(const DurableFile &) = delete;
  DurableFile &operator=(const DurableFile &) = delete;
  ~DurableFile() { Discard(); }

  /// Creates the temporary beside target, O_CREAT | O_EXCL, never through a
  /// symbolic link, never as a controlling terminal, closed on exec. FALSE,
  /// with errno, when it cannot be made.
  bool Create(const std::string &target, const Options &options);
  bool Create(const std::string &target) { return Create(target, Options{}); }

  /// Takes a file that the caller made under `temporary` (beside target) as
  /// the new file, opened read-only without following a link. The name is
  /// this object's from the call on, also when the open fails (FALSE, with
  /// errno).
  bool Adopt(const std::string &target, const std::string &temporary, StepHook hook = {});

  /// The temporary's descriptor, for what the caller writes or sets itself
  /// (before Sync).
  int fd() const { return fd_.get(); }
  const std::string &target() const { return target_; }
  const std::string &temporary() const { return temporary_; }
  /// The directory that holds both names.
  const std::string &directory() const { return dir_; }

  /// Appends data. FALSE, with errno, when a write fails.
  bool Write(std::string_view data);
  /// fsync of the temporary; a commit makes it first when it has not been
  /// made since the last Write.
  bool Sync();

  /// Puts the new file in place of whatever has the target's name (or of
  /// nothing), then syncs the directory. After Done, an old file left under
  /// the temporary name by an exchange is removed as well (should that
  /// fail, the change stands and the old file stays under that name).
  Outcome Replace(ReplaceMode mode = ReplaceMode::Exchange);

  /// Gives the new file the target's name only while no file has it
  /// (renameat2 RENAME_NOREPLACE, else a hard link, else a look and a
  /// rename), then syncs the directory. Failed with errno EEXIST when the
  /// name is taken.
  Outcome CreateNew();

  /// After an Unsynced commit: the old file back under the target's name
  /// (when an exchange kept it) or the name removed (when nothing had it
  /// before), the new file removed, and the directory synced. FALSE when
  /// the old state cannot be had again (a plain rename over an old file) or
  /// a step fails.
  bool SwapBack();

  /// TRUE after a commit that exchanged the names and has not yet removed
  /// the old file's remaining name.
  bool HoldsOld() const { return exchanged_; }
  /// TRUE once a commit gave the new file the target's name.
  bool Placed() const { return placed_; }

  /// The descriptor of the new file, handed over (after a commit, to keep
  /// a lock on it); the object no longer closes it.
  Fd TakeFd() { return std::move(fd_); }

  /// Closes the descriptor and removes the temporary when no commit put it
  /// in place. The destructor does this.
  void Discard();

private:
  void Start();
  bool Step(DurableStep step);
  bool SyncDir();
  bool PlaceNoReplace();

  Fd fd_;
  std::string target_, temporary_, dir_;
  StepHook hook_;
  bool owned_ = false;  ///< the temporary name is ours to remove
  bool synced_ = false; ///< synced since the last Write
  bool placed_ = false;
  bool exchanged_ = false;
  bool hadTarget_ = false;
  bool syncDirectory_ = true; ///< CreateNew syncs the directory
};

// ---- Thin wrappers over single system calls ----
//
// One call each, made again after a signal where the call can be
// interrupted, with errno as the call left it. They return what the call
// returns (bool for a call whose only result is success), so callers read
// like the call itself.

/// open(2); an empty Fd, with errno, on failure.
Fd Open(const std::string &path, int flags, mode_t mode = 0);
bool Stat(const std::string &path, struct stat &st);
bool Lstat(const std::string &path, struct stat &st);
bool Fstat(int fd, struct stat &st);
bool FstatAt(int dirFd, const char *name, struct stat &st, int flags);
/// statx of path (of fd itself with AT_EMPTY_PATH and an empty path).
bool Statx(int dirFd, const std::string &path, int flags, unsigned mask, struct statx &st);
bool Statvfs(const std::string &path, struct statvfs &st);
bool Access(const std::string &path, int mode); ///< faccessat with the effective ids
ssize_t ReadLink(const std::string &path, char *buffer, std::size_t size);
ssize_t ReadAt(int fd, void *buffer, std::size_t size, off_t offset); ///< one pread
ssize_t WriteSome(int fd, const void *buffer, std::size_t size);       ///< one write
off_t Seek(int fd, off_t offset, int whence);
bool Truncate(int fd, off_t size);
ssize_t CopyFileRange(int in, loff_t *inOffset, int out, loff_t *outOffset, std::size_t size);
void AdviseSequential(int fd);
bool Lock(int fd, int operation); ///< flock
bool Unlink(const std::string &path);
bool UnlinkAt(int dirFd, const char *name);
bool RemoveDirectory(const std::string &path);
bool Rename(const std::string &from, const std::string &to);
bool RenameAt2(const std::string &from, const std::string &to, unsigned flags);
bool Link(const std::string &from, const std::string &to);
bool Symlink(const std::string &target, const std::string &path);
bool MakeTemporaryDirectory(std::string &pattern); ///< mkdtemp; pattern gets the name
bool ChangeMode(int fd, mode_t mode);
bool ChangeOwner(int fd, uid_t uid, gid_t gid);
bool ChangeLinkOwner(const std::string &path, uid_t uid, gid_t gid);
bool SetTimes(int fd, const struct timespec times[2]);
ssize_t GetXattr(int fd, const char *name, void *value, std::size_t size);
ssize_t GetLinkXattr(const std::string &path, const char *name, void *value, std::size_t size);
bool SetXattr(int fd, const char *name, const void *value, std::size_t size, int flags);
bool RemoveXattr(int fd, const char *name);
ssize_t ListXattr(int fd, char *names, std::size_t size);
ssize_t ListLinkXattr(const std::string &path, char *names, std::size_t size);
/// Calls f(directory descriptor, name) for each entry of dir, "." and ".."
/// included. FALSE, with errno, when dir cannot be opened.
bool ForEachEntry(const std::string &dir, const std::function<void(int dirFd, const char *name)> &f);
bool CurrentDirectory(std::string &path);
bool GetLimit(int resource, struct rlimit &limit);
bool SetLimit(int resource, const struct rlimit &limit);
/// pthread_sigmask; FALSE, with errno, on failure.
bool SignalMask(int how, const sigset_t *set, sigset_t *old);
bool PendingSignals(sigset_t &set);
/// Takes one of the signals in set that is pending now, waiting no time.
void TakePendingSignal(const sigset_t &set);
bool RandomTag(void *buffer, std::size_t size); ///< one getrandom, whole or FALSE
pid_t ProcessId();
/// Ends this process at once with SIGKILL, as a kill from outside would
/// (for test seams that stop a run at a chosen step).
[[noreturn]] void KillSelf();
uid_t EffectiveUser();
gid_t EffectiveGroup();
/// The process's supplementary groups.
std::vector<gid_t> Groups();
/// The name and the primary group of a user; FALSE when unknown.
bool UserOf(uid_t uid, std::string &name, gid_t &group);
/// The groups a user is in (the primary group among them).
std::vector<gid_t> GroupsOf(const std::string &user, gid_t group);
/// The name of a group; FALSE when unknown.
bool GroupName(gid_t gid, std::string &name);
void Sleep(long nanoseconds);
struct timespec Clock(clockid_t clock);

} // namespace Posix
