/*
 * Wraps the system calls for files, random bytes, signals, limits and user lookups, reporting
 * failure through the return value and, in most cases, errno. Where clean-up follows a failure,
 * errno is saved around it so that the first cause reaches the caller. DurableFile builds on these
 * helpers: Create or Adopt pairs a temporary file with a target, Write and Sync fill it, and
 * Replace or CreateNew renames it into place. SwapBack undoes a placement and Discard removes a
 * temporary that is still owned; the flags owned_, synced_, placed_, exchanged_ and hadTarget_
 * carry the state between these calls.
 */
#include "Posix.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathNames.h"

namespace Posix {

// Takes errno as it stands at the call, so nothing that may change errno can run between the
// failure and this.
Error Error::Now(std::string object) { return Error{errno, std::move(object), {}}; }

Error Error::System(int code, std::string object) { return Error{code, std::move(object), {}}; }

// Code 0 marks an error known only by its text, which Reason() prefers to the code.
Error Error::Because(std::string object, std::string text) { return Error{0, std::move(object), std::move(text)}; }

std::string Error::Reason() const {
  if (!text.empty())
    return text;
  // strerror(0) would describe success, so a zero code gets words of its own.
  return code == 0 ? std::string("unknown reason") : std::strerror(code);
}

// Joins object, what and the reason with ": ", leaving out empty parts: object "a.ini", what
// "cannot open" and text "missing" give "a.ini: cannot open: missing"; without the object it is
// "cannot open: missing".
std::string Error::Line(std::string_view what) const {
  std::string line = object;
  if (!what.empty())
    line += (line.empty() ? "" : ": ") + std::string(what);
  return line + (line.empty() ? "" : ": ") + Reason();
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0)
      return false;
    // Zero bytes taken from non-empty data sets no errno and could repeat for ever, so it is
    // turned into EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After a short write of 3 bytes out of 10, the next round offers the remaining 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = RetryOnInterrupt([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
    if (n < 0)
      return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // pwrite leaves the file position alone, so the offset has to advance together with the data.
    offset += n;
  }
  return true;
}

ssize_t Read(int fd, void *buffer, std::size_t size) {
  return RetryOnInterrupt([&] { return ::read(fd, buffer, size); });
}

bool ReadExactlyAt(int fd, void *buffer, std::size_t size, off_t offset) {
  auto *at = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t n = RetryOnInterrupt([&] { return ::pread(fd, at, size, offset); });
    // Zero is the end of the file before size bytes came. It sets no errno, so errno does not tell
    // a short file from a failed read.
    if (n <= 0)
      return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Reads straight into out, so a failure half-way leaves out changed; the other overload hands its
// buffer over only on success.
bool ReadWhole(int fd, std::string &out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  // One byte beyond the size seen shows the end without a second round.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before the read, because a read of zero bytes returns 0 and would
    // look like the end. A 10-byte file gets 11 bytes: one read brings 10, the next finds the end
    // in the spare byte. Had the file grown to fill all 11, the buffer would become 22.
    if (got == out.size())
      out.resize(out.size() * 2);
    ssize_t n = RetryOnInterrupt([&] { return ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got)); });
    if (n < 0)
      return false;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

bool ReadWhole(int fd, std::unique_ptr<char[]> &out, std::size_t &size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  // One byte beyond the size seen shows the end without a second round.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t got = 0;
  for (;;) {
    // Grown by hand, since the array cannot be resized: only the bytes already read are copied,
    // and the rest stays uninitialised.
    if (got == capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(larger.get(), buffer.get(), got);
      buffer = std::move(larger);
      capacity *= 2;
    }
    ssize_t n = RetryOnInterrupt([&] { return ::pread(fd, buffer.get() + got, capacity - got, static_cast<off_t>(got)); });
    if (n < 0)
      return false;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  // The caller's buffer and size change together, and only once the whole file is in.
  out = std::move(buffer);
  size = got;
  return true;
}

bool SyncFile(int fd, bool dataOnly) {
  return RetryOnInterrupt([&] { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }) == 0;
}

bool SyncDirectory(const std::string &dir) {
  int fd = RetryOnInterrupt([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0)
    return false;
  bool ok = SyncFile(fd);
  // The result of the sync is what the caller asks about; close must not replace its errno.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool SyncDirectoryOf(const std::string &path) { return SyncDirectory(PathNames::Parent(path)); }

int OpenNonBlocking(const std::string &path, int flags, mode_t mode) {
  int fd = RetryOnInterrupt(
      [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); });
  if (fd < 0)
    return -1;
  int now = ::fcntl(fd, F_GETFL);
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (now >= 0 && (flags & O_NONBLOCK) == 0)
    ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

bool RandomBytes(void *buffer, std::size_t size) {
  auto *at = static_cast<unsigned char *>(buffer);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = RetryOnInterrupt([&] { return ::getrandom(at + got, size - got, 0); });
    if (n < 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  // This test comes before the one on errno, which means something only when the loop ended on a
  // failed call. A size of 0 succeeds here at once.
  if (got == size)
    return true;
  if (errno != ENOSYS)
    return false;
  // A kernel older than getrandom: the device gives the same bytes.
  int fd = OpenNonBlocking("/dev/urandom", O_RDONLY);
  if (fd < 0)
    return false;
  // Goes on after the bytes already obtained; the count alone decides the result.
  while (got < size) {
    ssize_t n = Read(fd, at + got, size - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

bool Close(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// ---- Fd ----

namespace {
/// close() whose error nobody asked for: errno stays as it was.
void CloseQuietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}
} // namespace

// The other object gives up its descriptor before this one stores it, so the two never both own
// it.
Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0)
    CloseQuietly(fd_);
}

// The caller becomes the owner and must close the descriptor.
int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// The descriptor is given up before the close, even if the close reports an error; otherwise the
// destructor would close the same number again, which may by then belong to another file. An empty
// Fd counts as closed.
bool Fd::Close() noexcept { return fd_ < 0 || Posix::Close(release()); }

void Fd::reset(int fd) noexcept {
  // Resetting to the number already held must not close it, as it is about to be stored again.
  if (fd_ >= 0 && fd_ != fd)
    CloseQuietly(fd_);
  fd_ = fd;
}

// Looks at the type by name first, because merely opening some devices has effects, and again
// through the descriptor, because the name may lead elsewhere by then. On success st describes the
// file that was opened. A file of another kind gives an empty Fd without setting errno.
Fd OpenRegular(const std::string &path, struct stat &st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fd();
  Fd fd(RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fd();
  return fd;
}

// ---- DurableFile ----

bool DurableFile::Step(DurableStep step) {
  // A hook that returns true makes the step fail as an I/O error would; without a hook each step
  // passes.
  if (hook_ && hook_(step)) {
    errno = EIO;
    return false;
  }
  return true;
}

void DurableFile::Start() {
  // Must come before the fields are cleared: it needs temporary_ and owned_ to remove what an
  // earlier use left.
  Discard();
  target_.clear();
  temporary_.clear();
  dir_.clear();
  hook_ = nullptr;
  owned_ = synced_ = placed_ = exchanged_ = hadTarget_ = false;
  syncDirectory_ = true;
}

bool DurableFile::SyncDir() { return Step(DurableStep::SyncDirectory) && SyncDirectory(dir_); }

bool DurableFile::Create(const std::string &target, const Options &options) {
  Start();
  target_ = target;
  dir_ = PathNames::Parent(target);
  hook_ = options.hook;
  syncDirectory_ = options.syncDirectory;
  if (!Step(DurableStep::Create))
    return false;
  // Shared by all DurableFile objects of the process, and atomic so that two threads never draw
  // the same number; the process number in the name keeps processes apart.
  static std::atomic<unsigned> made{0};
  // O_CREAT with O_EXCL refuses a name that exists, a symbolic link included, so the file opened
  // is always a new one.
  const int flags = (options.readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // A drawn name taken already (left by a killed process of the same
  // number) only means another draw.
  for (int draw = 0;; ++draw) {
    // The drawn name lies in the target's directory, since a rename cannot cross file systems. For
    // target "d/a.ini" in process 42 the first draw is "d/.a.ini.42-1.tmp".
    std::string name = options.temporary;
    if (name.empty())
      name = PathNames::Join(dir_, "." + PathNames::LastComponent(target) + "." + std::to_string(::getpid()) + "-" +
                                       std::to_string(++made) + ".tmp");
    int fd = RetryOnInterrupt([&] { return ::open(name.c_str(), flags, options.mode); });
    if (fd >= 0) {
      fd_.reset(fd);
      temporary_ = std::move(name);
      // Set only once the file is made here, so a failed Create never leads Discard to remove
      // somebody else's file.
      owned_ = true;
      return true;
    }
    // A name given by the caller is tried once; drawn names get 101 tries, draw 0 to draw 100.
    if (errno != EEXIST || !options.temporary.empty() || draw >= 100)
      return false;
  }
}

bool DurableFile::Adopt(const std::string &target, const std::string &temporary, StepHook hook) {
  Start();
  target_ = target;
  dir_ = PathNames::Parent(target);
  temporary_ = temporary;
  hook_ = std::move(hook);
  // Ownership starts before the open, so the temporary is removed by Discard even when Adopt
  // fails.
  owned_ = true;
  if (!Step(DurableStep::Create))
    return false;
  // Reading rights are enough for the sync before placement; Write on an adopted file fails, as
  // the descriptor is read-only.
  int fd = RetryOnInterrupt([&] { return ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0)
    return false;
  fd_.reset(fd);
  return true;
}

bool DurableFile::Write(std::string_view data) {
  // New data makes an earlier sync worthless; Replace and CreateNew sync again when this is false.
  synced_ = false;
  return WriteAll(fd_.get(), data);
}

bool DurableFile::Sync() {
  if (!Step(DurableStep::SyncFile) || !SyncFile(fd_.get()))
    return false;
  synced_ = true;
  return true;
}

// Failed means the target name still leads to what it did before. Unsynced means the new file is
// in place but its directory entry may not survive a power loss; the caller may accept that or
// call SwapBack.
DurableFile::Outcome DurableFile::Replace(ReplaceMode mode) {
  if (!fd_ || !owned_ || placed_) {
    errno = EBADF;
    return Outcome::Failed;
  }
  // The contents must be on disk before the rename; otherwise a power loss could leave the target
  // name on an incomplete file.
  if ((!synced_ && !Sync()) || !Step(DurableStep::Place))
    return Outcome::Failed;
  struct stat st {};
  // lstat, because the rename replaces a symbolic link itself, not the file it points to. SwapBack
  // needs the answer later.
  hadTarget_ = ::lstat(target_.c_str(), &st) == 0;
  // After an exchange the temporary name holds the old file, which SwapBack can put back. Where
  // the exchange fails, the plain rename below is used and the old file is gone.
  exchanged_ = mode == ReplaceMode::Exchange && hadTarget_ &&
               ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0;
  if (!exchanged_ && ::rename(temporary_.c_str(), target_.c_str()) != 0)
    return Outcome::Failed;
  // The temporary name now holds the old file, or nothing: not ours to
  // remove on the way out.
  placed_ = true;
  owned_ = false;
  // Returning here keeps an exchanged old file under the temporary name, so SwapBack can still
  // restore it.
  if (!SyncDir())
    return Outcome::Unsynced;
  // The old file's remaining name would keep the previous contents; its
  // removal is made durable too.
  if (exchanged_ && Step(DurableStep::RemoveOld) && ::unlink(temporary_.c_str()) == 0) {
    // Nothing is left to exchange back. hadTarget_ stays true, so a later SwapBack fails with
    // EEXIST instead of removing the target.
    exchanged_ = false;
    // The replacement is already durable, so the result of this sync does not change the outcome.
    SyncDir();
  }
  return Outcome::Done;
}

// Tries three ways in turn, moving to the next only when the error says the file system does not
// support the current one. An existing target ends it with EEXIST.
bool DurableFile::PlaceNoReplace() {
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return false;
  // The file system refuses the no-replace rename; a hard link cannot
  // replace anything either.
  if (::link(temporary_.c_str(), target_.c_str()) == 0) {
    // The link gave the file two names, and the temporary one has to go.
    if (::unlink(temporary_.c_str()) == 0)
      return true;
    // The target name is taken back, so a failure leaves only the temporary, still owned; the
    // caller gets the error of the first unlink.
    int error = errno;
    ::unlink(target_.c_str());
    errno = error;
    return false;
  }
  if (errno != EPERM && errno != EOPNOTSUPP)
    return false;
  // Nor links: a look, then the rename.
  struct stat st {};
  // lstat also counts a dangling symbolic link as an existing target.
  if (::lstat(target_.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(temporary_.c_str(), target_.c_str()) == 0;
}

DurableFile::Outcome DurableFile::CreateNew() {
  if (!fd_ || !owned_ || placed_) {
    errno = EBADF;
    return Outcome::Failed;
  }
  if ((!synced_ && !Sync()) || !Step(DurableStep::Place) || !PlaceNoReplace())
    return Outcome::Failed;
  placed_ = true;
  owned_ = false;
  // Nothing was replaced, so SwapBack undoes this placement by removing the target.
  hadTarget_ = false;
  exchanged_ = false;
  // With syncDirectory_ false, Done says nothing about whether the new name is durable.
  return !syncDirectory_ || SyncDir() ? Outcome::Done : Outcome::Unsynced;
}

// Undoes a placement by what it left behind: an exchanged file is exchanged back, a target that
// did not exist before is removed, and an old file lost to a plain rename cannot come back. With
// nothing placed it succeeds at once.
bool DurableFile::SwapBack() {
  if (!placed_)
    return true;
  bool restored = false;
  if (Step(DurableStep::Restore)) {
    if (exchanged_) {
      restored = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0;
      if (restored) {
        // The temporary name has the new file again.
        exchanged_ = false;
        // If the unlink fails, the new file is owned again and Discard makes another try.
        owned_ = ::unlink(temporary_.c_str()) != 0;
      }
    } else if (!hadTarget_) {
      restored = ::unlink(target_.c_str()) == 0;
    } else {
      errno = EEXIST; // the old file went with the rename
    }
  }
  if (restored)
    placed_ = false;
  // The directory is synced even after a failed restore, but the restore's errno is the one
  // reported.
  int error = errno;
  bool synced = SyncDir();
  if (!restored)
    errno = error;
  return restored && synced;
}

// Keeps errno, so it can run on a failure path. After a placement owned_ is false and only the
// descriptor is closed.
void DurableFile::Discard() {
  int saved = errno;
  fd_.reset();
  if (owned_ && !temporary_.empty())
    ::unlink(temporary_.c_str());
  owned_ = false;
  errno = saved;
}

// ---- Thin wrappers over single system calls ----

namespace {
/// TRUE for a call that reports success as 0.
template <typename F> bool Zero(F &&f) { return RetryOnInterrupt(std::forward<F>(f)) == 0; }
} // namespace

// Adds no flags of its own, unlike OpenNonBlocking: O_CLOEXEC and the like must come from the
// caller.
Fd Open(const std::string &path, int flags, mode_t mode) {
  return Fd(RetryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); }));
}
bool Stat(const std::string &path, struct stat &st) { return ::stat(path.c_str(), &st) == 0; }
bool Lstat(const std::string &path, struct stat &st) { return ::lstat(path.c_str(), &st) == 0; }
bool Fstat(int fd, struct stat &st) { return ::fstat(fd, &st) == 0; }
bool FstatAt(int dirFd, const char *name, struct stat &st, int flags) {
  return ::fstatat(dirFd, name, &st, flags) == 0;
}
bool Statx(int dirFd, const std::string &path, int flags, unsigned mask, struct statx &st) {
  return ::statx(dirFd, path.c_str(), flags, mask, &st) == 0;
}
bool Statvfs(const std::string &path, struct statvfs &st) { return Zero([&] { return ::statvfs(path.c_str(), &st); }); }
// AT_EACCESS asks for the effective user and group, the ones that count when a file is opened;
// plain access() would ask for the real ones.
bool Access(const std::string &path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }
// The text has no closing NUL, and one that is too long is cut without an error, so a result equal
// to size may be incomplete.
ssize_t ReadLink(const std::string &path, char *buffer, std::size_t size) {
  return ::readlink(path.c_str(), buffer, size);
}
ssize_t ReadAt(int fd, void *buffer, std::size_t size, off_t offset) {
  return RetryOnInterrupt([&] { return ::pread(fd, buffer, size, offset); });
}
// A single write, which may take only part of the data; WriteAll is the one that goes on to the
// end.
ssize_t WriteSome(int fd, const void *buffer, std::size_t size) {
  return RetryOnInterrupt([&] { return ::write(fd, buffer, size); });
}
off_t Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
bool Truncate(int fd, off_t size) { return Zero([&] { return ::ftruncate(fd, size); }); }
// May copy fewer bytes than asked; 0 means the input's end. A null offset uses and moves that
// file's own position.
ssize_t CopyFileRange(int in, loff_t *inOffset, int out, loff_t *outOffset, std::size_t size) {
  return RetryOnInterrupt([&] { return ::copy_file_range(in, inOffset, out, outOffset, size, 0); });
}
// Length 0 reaches to the end of the file. This is only a hint, so its result does not matter.
void AdviseSequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }
// Not retried after a signal: LockProfileFile takes EINTR like a busy lock and tries again until
// its deadline.
bool Lock(int fd, int operation) { return ::flock(fd, operation) == 0; }
bool Unlink(const std::string &path) { return ::unlink(path.c_str()) == 0; }
bool UnlinkAt(int dirFd, const char *name) { return ::unlinkat(dirFd, name, 0) == 0; }
bool RemoveDirectory(const std::string &path) { return ::rmdir(path.c_str()) == 0; }
bool Rename(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()) == 0; }
bool RenameAt2(const std::string &from, const std::string &to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}
bool Link(const std::string &from, const std::string &to) { return ::link(from.c_str(), to.c_str()) == 0; }
bool Symlink(const std::string &target, const std::string &path) {
  return ::symlink(target.c_str(), path.c_str()) == 0;
}
// The pattern must end in "XXXXXX"; it is overwritten in place and then holds the directory's
// name.
bool MakeTemporaryDirectory(std::string &pattern) { return ::mkdtemp(pattern.data()) != nullptr; }
bool ChangeMode(int fd, mode_t mode) { return Zero([&] { return ::fchmod(fd, mode); }); }
// An id of -1 leaves that owner or group as it is, which KeepFileIdentity uses to change the group
// alone.
bool ChangeOwner(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid) == 0; }
bool ChangeLinkOwner(const std::string &path, uid_t uid, gid_t gid) { return ::lchown(path.c_str(), uid, gid) == 0; }
bool SetTimes(int fd, const struct timespec times[2]) { return ::futimens(fd, times) == 0; }
// A buffer that is too small gives -1 with ERANGE, on which KeepFileIdentity enlarges it and asks
// again.
ssize_t GetXattr(int fd, const char *name, void *value, std::size_t size) { return ::fgetxattr(fd, name, value, size); }
ssize_t GetLinkXattr(const std::string &path, const char *name, void *value, std::size_t size) {
  return ::lgetxattr(path.c_str(), name, value, size);
}
bool SetXattr(int fd, const char *name, const void *value, std::size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags) == 0;
}
bool RemoveXattr(int fd, const char *name) { return ::fremovexattr(fd, name) == 0; }
// The names come one after another, each with its NUL, so a caller steps by the length plus one.
ssize_t ListXattr(int fd, char *names, std::size_t size) { return ::flistxattr(fd, names, size); }
ssize_t ListLinkXattr(const std::string &path, char *names, std::size_t size) {
  return ::llistxattr(path.c_str(), names, size);
}

// Passes on "." and ".." too, so f must skip them where they matter. Both dirFd and name are valid
// only during the call to f.
bool ForEachEntry(const std::string &dir, const std::function<void(int dirFd, const char *name)> &f) {
  DIR *d = ::opendir(dir.c_str());
  if (!d)
    return false;
  while (struct dirent *e = ::readdir(d))
    f(::dirfd(d), e->d_name);
  int saved = errno;
  ::closedir(d);
  errno = saved;
  return true;
}

bool CurrentDirectory(std::string &path) {
  std::vector<char> buffer(PATH_MAX + 1);
  if (!::getcwd(buffer.data(), buffer.size()))
    return false;
  path = buffer.data();
  return true;
}

bool GetLimit(int resource, struct rlimit &limit) { return ::getrlimit(resource, &limit) == 0; }
bool SetLimit(int resource, const struct rlimit &limit) { return ::setrlimit(resource, &limit) == 0; }

// pthread_sigmask returns its error instead of setting errno, so it is copied there. Only the
// calling thread's mask changes.
bool SignalMask(int how, const sigset_t *set, sigset_t *old) {
  int error = ::pthread_sigmask(how, set, old);
  if (error != 0)
    errno = error;
  return error == 0;
}
bool PendingSignals(sigset_t &set) { return ::sigpending(&set) == 0; }
// Takes at most one signal off the queue. With none pending the call fails with EAGAIN, which ends
// the retry. The signals in set should be blocked beforehand, or they are delivered the usual way.
void TakePendingSignal(const sigset_t &set) {
  // A zero wait has no time-out to shrink, so a plain retry suits it.
  const timespec noWait{0, 0};
  RetryOnInterrupt([&] { return ::sigtimedwait(&set, nullptr, &noWait); });
}

// One call without a loop or a fallback: fewer bytes than asked count as failure, where
// RandomBytes would go on.
bool RandomTag(void *buffer, std::size_t size) {
  return ::getrandom(buffer, size, 0) == static_cast<ssize_t>(size);
}
pid_t ProcessId() { return ::getpid(); }

// SIGKILL cannot be caught, so no handlers, destructors or buffered output run on the way out.
void KillSelf() {
  ::kill(::getpid(), SIGKILL);
  std::abort(); // not reached
}
uid_t EffectiveUser() { return ::geteuid(); }
gid_t EffectiveGroup() { return ::getegid(); }

// Asks for the count, then for the list, and trims to what the second call gave. The effective
// group may be absent, which is why CallerInGroup compares it separately.
std::vector<gid_t> Groups() {
  int n = ::getgroups(0, nullptr);
  if (n <= 0)
    return {};
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  n = ::getgroups(n, groups.data());
  groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return groups;
}

bool UserOf(uid_t uid, std::string &name, gid_t &group) {
  std::vector<char> buffer(4096);
  struct passwd pw {}, *found = nullptr;
  // An unknown user is no error to getpwuid_r: it returns 0 with found null, so both are tested.
  // The strings lie in buffer, hence the copy of the name.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  name = found->pw_name;
  group = found->pw_gid;
  return true;
}

std::vector<gid_t> GroupsOf(const std::string &user, gid_t group) {
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  // When the array is too small the call fails and sets n to the number needed: with 100 groups
  // the first try at 64 fails, the array grows to 100 and the second fits.
  while (::getgrouplist(user.c_str(), group, groups.data(), &n) < 0) {
    // A failure that asks for no more room would repeat for ever, so it gives an empty list.
    if (n <= static_cast<int>(groups.size()))
      return {};
    groups.resize(static_cast<std::size_t>(n));
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

bool GroupName(gid_t gid, std::string &name) {
  std::vector<char> buffer(4096);
  struct group gr {}, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  name = found->gr_name;
  return true;
}

// The whole pause goes into the nanosecond field, so it must stay below 1,000,000,000; 2,000,000
// is 2 ms. A signal ends the pause early.
void Sleep(long nanoseconds) {
  struct timespec pause {0, nanoseconds};
  ::nanosleep(&pause, nullptr);
}

struct timespec Clock(clockid_t clock) {
  // Zeroed first, so a clock that cannot be read gives time 0.
  struct timespec t {};
  ::clock_gettime(clock, &t);
  return t;
}

} // namespace Posix
