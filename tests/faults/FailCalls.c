// FailCalls: loaded into a program with LD_PRELOAD, it makes one of the
// program's file system calls fail, so that a test can see what the program
// does with an I/O error or a full disk at every point of a run.
//
// It counts the calls that write, sync, create, remove, rename or change
// something on the file system: only those of the process's main thread, so
// that the count of a run is the same every time, and of the calls on a
// descriptor only those on a regular file or a directory, so that console
// output to a pipe or a terminal neither counts nor fails. It is written in
// C so that its definitions replace the C library's declarations exactly.
//
//   FAILCALLS_AT=N         the call to fail, from 1; none when unset or 0
//   FAILCALLS_MODE=eio     that call alone fails with EIO (the default)
//   FAILCALLS_MODE=enospc  the disk is full from that call on: every call
//                          from the N-th that needs room fails with ENOSPC;
//                          removals, renames, shrinking a file, opening one
//                          that exists, and changes of mode, owner or times
//                          still work, as on a real full disk
//   FAILCALLS_LOG=path     one line per counted call, written before the call
//                          is made (so the log is whole however the process
//                          ends): its number, the function, the last
//                          component of the path it names (two for a rename
//                          or a link) or of the descriptor's file, and
//                          "pass", "EIO" or "ENOSPC"
//
// The variables are taken out of the environment at start-up, so a program
// that this process starts is not counted.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

enum Mode { ModeEio, ModeEnospc };

static long counted;
static long failAt;
static enum Mode mode = ModeEio;
static int logFd = -1;
static pid_t owner;
static int ready;

// The next definition of a function, behind this library.
#define REAL(name)                                                                                                     \
  static __typeof__(name) *real_##name;                                                                               \
  if (!real_##name)                                                                                                    \
  Resolve(#name, &real_##name, sizeof real_##name)

static void Resolve(const char *name, void *slot, size_t size) {
  void *found = dlsym(RTLD_NEXT, name);
  memcpy(slot, &found, size);
}

static int OpenLog(const char *path) {
  REAL(open);
  return real_open ? real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
}

__attribute__((constructor)) static void Setup(void) {
  const char *at = getenv("FAILCALLS_AT");
  const char *how = getenv("FAILCALLS_MODE");
  const char *log = getenv("FAILCALLS_LOG");
  failAt = at ? strtol(at, NULL, 10) : 0;
  if (how && strcmp(how, "enospc") == 0)
    mode = ModeEnospc;
  if (log && *log)
    logFd = OpenLog(log);
  unsetenv("FAILCALLS_AT");
  unsetenv("FAILCALLS_MODE");
  unsetenv("FAILCALLS_LOG");
  owner = getpid();
  ready = 1;
}

static const char *LastComponent(const char *path) {
  if (!path)
    return "";
  const char *slash = strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

// The last component of the file a descriptor is open on.
static void FileOf(int fd, char *out, size_t size) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  const char *last = LastComponent(target);
  size_t len = strlen(last) < size - 1 ? strlen(last) : size - 1;
  memcpy(out, last, len);
  out[len] = '\0';
}

// Whether a call on this descriptor counts: one on a file system object.
static int OnFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return 0;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Counts a call and says whether it is to fail; sets errno when it is.
// `needsRoom` tells whether a full disk refuses it.
static int Fails(const char *function, const char *what, const char *what2, int needsRoom) {
  if (!ready || getpid() != owner || gettid() != owner)
    return 0;
  long n = ++counted;
  int err = 0;
  if (failAt > 0 && mode == ModeEio && n == failAt)
    err = EIO;
  if (failAt > 0 && mode == ModeEnospc && n >= failAt && needsRoom)
    err = ENOSPC;
  if (logFd >= 0) {
    REAL(write);
    char line[1024];
    int len = snprintf(line, sizeof line, "%ld %s %s%s%s %s\n", n, function, what, what2 ? "->" : "",
                       what2 ? what2 : "", err == EIO ? "EIO" : err == ENOSPC ? "ENOSPC" : "pass");
    if (len > 0 && real_write)
      (void)real_write(logFd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  }
  if (err)
    errno = err;
  return err != 0;
}

static int FailsPath(const char *function, const char *path, const char *path2, int needsRoom) {
  return Fails(function, LastComponent(path), path2 ? LastComponent(path2) : NULL, needsRoom);
}

static int FailsFd(const char *function, int fd, int needsRoom) {
  if (!ready || !OnFile(fd))
    return 0;
  char file[512];
  FileOf(fd, file, sizeof file);
  return Fails(function, file, NULL, needsRoom);
}

// An open that creates: a full disk still lets an existing file be opened.
static int FailsOpen(const char *function, int dirfd, const char *path, int flags) {
  if (!(flags & O_CREAT) && (flags & O_TMPFILE) != O_TMPFILE)
    return 0;
  struct stat st;
  int exists = (flags & O_TMPFILE) != O_TMPFILE && !(flags & O_EXCL) && fstatat(dirfd, path, &st, 0) == 0;
  return FailsPath(function, path, NULL, !exists);
}

// Shrinking a file frees room; only growing it needs some.
static int Grows(int fd, off64_t length) {
  struct stat st;
  return fstat(fd, &st) != 0 || length > st.st_size;
}

// ---- Writing ----

ssize_t write(int fd, const void *buf, size_t count) {
  REAL(write);
  if (FailsFd("write", fd, 1))
    return -1;
  return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  REAL(pwrite);
  if (FailsFd("pwrite", fd, 1))
    return -1;
  return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
  REAL(pwrite64);
  if (FailsFd("pwrite64", fd, 1))
    return -1;
  return real_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  REAL(writev);
  if (FailsFd("writev", fd, 1))
    return -1;
  return real_writev(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
  REAL(pwritev);
  if (FailsFd("pwritev", fd, 1))
    return -1;
  return real_pwritev(fd, iov, iovcnt, offset);
}

ssize_t pwritev64(int fd, const struct iovec *iov, int iovcnt, off64_t offset) {
  REAL(pwritev64);
  if (FailsFd("pwritev64", fd, 1))
    return -1;
  return real_pwritev64(fd, iov, iovcnt, offset);
}

ssize_t pwritev2(int fd, const struct iovec *iov, int iovcnt, off_t offset, int flags) {
  REAL(pwritev2);
  if (FailsFd("pwritev2", fd, 1))
    return -1;
  return real_pwritev2(fd, iov, iovcnt, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int iovcnt, off64_t offset, int flags) {
  REAL(pwritev64v2);
  if (FailsFd("pwritev64v2", fd, 1))
    return -1;
  return real_pwritev64v2(fd, iov, iovcnt, offset, flags);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t length, unsigned int flags) {
  REAL(copy_file_range);
  if (FailsFd("copy_file_range", out, 1))
    return -1;
  return real_copy_file_range(in, inOffset, out, outOffset, length, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t count) {
  REAL(sendfile);
  if (FailsFd("sendfile", out, 1))
    return -1;
  return real_sendfile(out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t count) {
  REAL(sendfile64);
  if (FailsFd("sendfile64", out, 1))
    return -1;
  return real_sendfile64(out, in, offset, count);
}

// ---- Syncing ----

int fsync(int fd) {
  REAL(fsync);
  if (FailsFd("fsync", fd, 1))
    return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (FailsFd("fdatasync", fd, 1))
    return -1;
  return real_fdatasync(fd);
}

int syncfs(int fd) {
  REAL(syncfs);
  if (FailsFd("syncfs", fd, 1))
    return -1;
  return real_syncfs(fd);
}

// ---- Sizes ----

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  if (FailsFd("ftruncate", fd, Grows(fd, length)))
    return -1;
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  if (FailsFd("ftruncate64", fd, Grows(fd, length)))
    return -1;
  return real_ftruncate64(fd, length);
}

int truncate(const char *path, off_t length) {
  REAL(truncate);
  struct stat st;
  if (FailsPath("truncate", path, NULL, stat(path, &st) != 0 || length > st.st_size))
    return -1;
  return real_truncate(path, length);
}

int truncate64(const char *path, off64_t length) {
  REAL(truncate64);
  struct stat st;
  if (FailsPath("truncate64", path, NULL, stat(path, &st) != 0 || length > st.st_size))
    return -1;
  return real_truncate64(path, length);
}

int fallocate(int fd, int how, off_t offset, off_t length) {
  REAL(fallocate);
  if (FailsFd("fallocate", fd, 1))
    return -1;
  return real_fallocate(fd, how, offset, length);
}

int fallocate64(int fd, int how, off64_t offset, off64_t length) {
  REAL(fallocate64);
  if (FailsFd("fallocate64", fd, 1))
    return -1;
  return real_fallocate64(fd, how, offset, length);
}

// posix_fallocate reports its error as its result, not in errno.
int posix_fallocate(int fd, off_t offset, off_t length) {
  REAL(posix_fallocate);
  if (FailsFd("posix_fallocate", fd, 1))
    return errno;
  return real_posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  REAL(posix_fallocate64);
  if (FailsFd("posix_fallocate64", fd, 1))
    return errno;
  return real_posix_fallocate64(fd, offset, length);
}

// ---- Creating ----

// The mode is there only when the flags create a file.
#define MODE_ARG(flags, mode)                                                                                          \
  mode_t mode = 0;                                                                                                     \
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {                                                         \
    va_list args;                                                                                                      \
    va_start(args, flags);                                                                                             \
    mode = (mode_t)va_arg(args, int);                                                                                  \
    va_end(args);                                                                                                      \
  }

int open(const char *path, int flags, ...) {
  REAL(open);
  MODE_ARG(flags, mode);
  if (FailsOpen("open", AT_FDCWD, path, flags))
    return -1;
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(open64);
  MODE_ARG(flags, mode);
  if (FailsOpen("open64", AT_FDCWD, path, flags))
    return -1;
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  MODE_ARG(flags, mode);
  if (FailsOpen("openat", dirfd, path, flags))
    return -1;
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  REAL(openat64);
  MODE_ARG(flags, mode);
  if (FailsOpen("openat64", dirfd, path, flags))
    return -1;
  return real_openat64(dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
  REAL(creat);
  if (FailsOpen("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC))
    return -1;
  return real_creat(path, mode);
}

int creat64(const char *path, mode_t mode) {
  REAL(creat64);
  if (FailsOpen("creat64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC))
    return -1;
  return real_creat64(path, mode);
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir);
  if (FailsPath("mkdir", path, NULL, 1))
    return -1;
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat);
  if (FailsPath("mkdirat", path, NULL, 1))
    return -1;
  return real_mkdirat(dirfd, path, mode);
}

int link(const char *from, const char *to) {
  REAL(link);
  if (FailsPath("link", from, to, 1))
    return -1;
  return real_link(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  REAL(linkat);
  if (FailsPath("linkat", from, to, 1))
    return -1;
  return real_linkat(fromDir, from, toDir, to, flags);
}

int symlink(const char *target, const char *path) {
  REAL(symlink);
  if (FailsPath("symlink", path, NULL, 1))
    return -1;
  return real_symlink(target, path);
}

int symlinkat(const char *target, int dirfd, const char *path) {
  REAL(symlinkat);
  if (FailsPath("symlinkat", path, NULL, 1))
    return -1;
  return real_symlinkat(target, dirfd, path);
}

// ---- Renaming and removing: these work on a full disk ----

int rename(const char *from, const char *to) {
  REAL(rename);
  if (FailsPath("rename", from, to, 0))
    return -1;
  return real_rename(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  REAL(renameat);
  if (FailsPath("renameat", from, to, 0))
    return -1;
  return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
  REAL(renameat2);
  if (FailsPath("renameat2", from, to, 0))
    return -1;
  return real_renameat2(fromDir, from, toDir, to, flags);
}

int unlink(const char *path) {
  REAL(unlink);
  if (FailsPath("unlink", path, NULL, 0))
    return -1;
  return real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat);
  if (FailsPath("unlinkat", path, NULL, 0))
    return -1;
  return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char *path) {
  REAL(rmdir);
  if (FailsPath("rmdir", path, NULL, 0))
    return -1;
  return real_rmdir(path);
}

// ---- Attributes: mode, owner and times change in place; extended
// attributes may need a block of their own ----

int chmod(const char *path, mode_t mode) {
  REAL(chmod);
  if (FailsPath("chmod", path, NULL, 0))
    return -1;
  return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (FailsFd("fchmod", fd, 0))
    return -1;
  return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
  REAL(fchmodat);
  if (FailsPath("fchmodat", path, NULL, 0))
    return -1;
  return real_fchmodat(dirfd, path, mode, flags);
}

int chown(const char *path, uid_t uid, gid_t gid) {
  REAL(chown);
  if (FailsPath("chown", path, NULL, 0))
    return -1;
  return real_chown(path, uid, gid);
}

int lchown(const char *path, uid_t uid, gid_t gid) {
  REAL(lchown);
  if (FailsPath("lchown", path, NULL, 0))
    return -1;
  return real_lchown(path, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  REAL(fchown);
  if (FailsFd("fchown", fd, 0))
    return -1;
  return real_fchown(fd, uid, gid);
}

int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags) {
  REAL(fchownat);
  if (FailsPath("fchownat", path, NULL, 0))
    return -1;
  return real_fchownat(dirfd, path, uid, gid, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(futimens);
  if (FailsFd("futimens", fd, 0))
    return -1;
  return real_futimens(fd, times);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
  REAL(utimensat);
  if (FailsPath("utimensat", path, NULL, 0))
    return -1;
  return real_utimensat(dirfd, path, times, flags);
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  REAL(setxattr);
  if (FailsPath("setxattr", path, NULL, 1))
    return -1;
  return real_setxattr(path, name, value, size, flags);
}

int lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  REAL(lsetxattr);
  if (FailsPath("lsetxattr", path, NULL, 1))
    return -1;
  return real_lsetxattr(path, name, value, size, flags);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  REAL(fsetxattr);
  if (FailsFd("fsetxattr", fd, 1))
    return -1;
  return real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name) {
  REAL(fremovexattr);
  if (FailsFd("fremovexattr", fd, 0))
    return -1;
  return real_fremovexattr(fd, name);
}
