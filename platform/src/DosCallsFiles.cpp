// DosCallsFiles: files, file information, move and copy, drives.
//
// Opening, positions and sizes, reading and writing, the information levels,
// moves that never replace, copies made beside the target and renamed into
// place, and the one drive Linux has. The 64-bit entry points are reached
// only through the built-in module, by ordinal.
#include "DosCalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "DosCallsPrivate.h"
#include "PathNames.h"
#include "Posix.h"
#include "Runtime.h"
#include "Strings.h"

namespace DosCalls {

namespace {

// Program-set hidden, system and archived bits live in this extended
// attribute, as a hexadecimal text such as "0x22".
constexpr const char *AttrXattr = "user.DOSATTRIB";
constexpr CARD32 StoredBits = FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

// Linux has one tree: the current drive is C, and its current directory is
// the process's. Another drive letter names the directory "X:" in the
// current directory, as every path with a drive prefix does.
constexpr CARD32 CurrentDrive = 3;

std::atomic<CARD32> hardErrors{1};
std::atomic<bool> failFileInfoQueries{false};

CARD32 ParseStoredBits(const char *text, ssize_t n) {
  if (n <= 0)
    return 0;
  std::string value(text, static_cast<std::size_t>(n));
  char *end = nullptr;
  unsigned long bits = std::strtoul(value.c_str(), &end, 16);
  if (end == value.c_str())
    return 0;
  return static_cast<CARD32>(bits) & StoredBits;
}

CARD32 StoredBitsOfFd(int fd) {
  char buf[32];
  ssize_t n = Posix::GetXattr(fd, AttrXattr, buf, sizeof buf);
  return ParseStoredBits(buf, n);
}

// Writes the stored bits; none stored means no attribute at all.
int SetStoredBits(int fd, CARD32 bits) {
  bits &= StoredBits;
  if (bits == StoredBitsOfFd(fd))
    return 0;
  if (bits == 0) {
    if (!Posix::RemoveXattr(fd, AttrXattr) && errno != ENODATA)
      return errno;
    return 0;
  }
  char text[16];
  int n = std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(bits));
  if (!Posix::SetXattr(fd, AttrXattr, text, static_cast<std::size_t>(n), 0))
    return errno;
  return 0;
}

bool HiddenByName(std::string_view name) { return !name.empty() && name[0] == '.' && name != "." && name != ".."; }

// The text after a host path's last '/'. Unlike PathNames::LastComponent it
// does not skip a trailing separator: "dir/" ends in an empty name, so a
// path given with a trailing '\' is not hidden by its name, and the partial
// copy for such a target goes inside it, where the copy then fails as the
// target's own creation would.
std::string_view AfterLastSlash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

CARD32 Attributes(const struct statx &st, std::string_view name, CARD32 stored) {
  CARD32 attr = stored;
  if (S_ISDIR(st.stx_mode))
    attr |= FILE_DIRECTORY;
  if (!S_ISLNK(st.stx_mode) && (st.stx_mode & S_IWUSR) == 0)
    attr |= FILE_READONLY;
  if (HiddenByName(name))
    attr |= FILE_HIDDEN;
  return attr;
}

// Packed FAT date and time in local time; 0 outside 1980 to 2107.
void Pack(const struct statx_timestamp &ts, CARD16 &date, CARD16 &time) {
  date = 0;
  time = 0;
  std::time_t t = static_cast<std::time_t>(ts.tv_sec);
  struct tm tm;
  if (!::localtime_r(&t, &tm))
    return;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107)
    return;
  date = static_cast<CARD16>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<CARD16>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool Unpack(CARD16 date, CARD16 time, struct timespec &ts) {
  struct tm tm {};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1))
    return false;
  ts.tv_sec = t;
  ts.tv_nsec = 0;
  return true;
}

std::int64_t Join(LONGLONG v) { return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<CARD32>(v.high)) << 32) | v.low); }

LONGLONG SplitSigned(std::int64_t v) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  return LONGLONG{static_cast<CARD32>(u), static_cast<INT32>(static_cast<CARD32>(u >> 32))};
}

int StatxFd(int fd, struct statx &st) {
  if (!Posix::Statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st))
    return errno;
  return 0;
}

// The name an open file was opened under, for the hidden-by-name rule.
std::string NameOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = Posix::ReadLink(link, buf, sizeof buf - 1);
  if (n <= 0)
    return "";
  return PathNames::LastComponent(std::string_view(buf, static_cast<std::size_t>(n)));
}

} // namespace

// ---- Shared with the search ----

CARD32 StoredBitsOfPath(const std::string &path) {
  char buf[32];
  ssize_t n = Posix::GetLinkXattr(path, AttrXattr, buf, sizeof buf);
  return ParseStoredBits(buf, n);
}

FileInfo InfoOf(const struct statx &st, std::string_view name, CARD32 stored) {
  FileInfo info;
  if (st.stx_mask & STATX_BTIME)
    Pack(st.stx_btime, info.fdateCreation, info.ftimeCreation);
  Pack(st.stx_atime, info.fdateLastAccess, info.ftimeLastAccess);
  Pack(st.stx_mtime, info.fdateLastWrite, info.ftimeLastWrite);
  info.cbFile = st.stx_size;
  info.cbFileAlloc = st.stx_blocks * 512;
  info.attrFile = Attributes(st, name, stored);
  return info;
}

CARD32 Saturate32(std::uint64_t v) { return v > static_cast<std::uint64_t>(Max32) ? 0xFFFFFFFF : static_cast<CARD32>(v); }

CARD64API Split(std::uint64_t v) { return CARD64API{static_cast<CARD32>(v), static_cast<CARD32>(v >> 32)}; }

// Half the names and values of the file's own extended attributes; ours,
// user.DOSATTRIB, stands for attributes and does not count.
CARD32 EaListSize(const std::string &path) {
  ssize_t n = Posix::ListLinkXattr(path, nullptr, 0);
  if (n <= 0)
    return 0;
  std::string names(static_cast<std::size_t>(n), '\0');
  n = Posix::ListLinkXattr(path, names.data(), names.size());
  if (n <= 0)
    return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
    std::string_view name(names.c_str() + i);
    i += name.size() + 1;
    if (name.substr(0, 5) != "user." || name == AttrXattr)
      continue;
    ssize_t v = Posix::GetLinkXattr(path, std::string(name).c_str(), nullptr, 0);
    total += (name.size() - 5) + static_cast<std::uint64_t>(v > 0 ? v : 0);
  }
  return Saturate32(total);
}

int StatxPath(const std::string &path, struct statx &st) {
  if (!Posix::Statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, st))
    return errno;
  return 0;
}

APIRET DosError(CARD32 error) {
  hardErrors = error;
  return NO_ERROR;
}

static APIRET OpenFile(std::span<const char> name, HFILE &hf, CARD32 &action, std::uint64_t cbFile,
                       CARD32 attribute, CARD32 openFlags, CARD32 openMode, void *peaop2, bool large) {
  hf = 0xFFFFFFFF;
  action = 0;
  CARD32 ifExists = openFlags & 0x0F;
  CARD32 ifNew = openFlags & 0xF0;
  if (peaop2 != nullptr || ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
      (ifNew != OPEN_ACTION_FAIL_IF_NEW && ifNew != OPEN_ACTION_CREATE_IF_NEW) || openFlags == 0)
    return ERROR_INVALID_PARAMETER;
  int access;
  switch (openMode & 0x07) {
  case OPEN_ACCESS_READONLY:
    access = O_RDONLY;
    break;
  case OPEN_ACCESS_WRITEONLY:
    access = O_WRONLY;
    break;
  case OPEN_ACCESS_READWRITE:
    access = O_RDWR;
    break;
  default:
    return ERROR_INVALID_PARAMETER;
  }
  std::string path = Runtime::HostPath(name);
  if (path.empty())
    return ERROR_FILE_NOT_FOUND;
  // Every handle is kept from child processes, whatever the no-inherit bit.
  const int base = access | O_CLOEXEC | O_NOCTTY;
  Posix::Fd fd;
  for (;;) {
    if (ifExists != OPEN_ACTION_FAIL_IF_EXISTS) {
      fd = Posix::Open(path, base | (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? O_TRUNC : 0));
      if (fd) {
        action = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? FILE_TRUNCATED : FILE_EXISTED;
        break;
      }
      if (errno != ENOENT || ifNew != OPEN_ACTION_CREATE_IF_NEW)
        return ErrorFromErrno(errno);
    }
    if (ifNew != OPEN_ACTION_CREATE_IF_NEW)
      return ERROR_OPEN_FAILED;
    mode_t mode = (attribute & FILE_READONLY) ? 0444 : 0666;
    fd = Posix::Open(path, base | O_CREAT | O_EXCL, mode);
    if (fd) {
      action = FILE_CREATED;
      break;
    }
    if (errno != EEXIST)
      return ErrorFromErrno(errno);
    if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS)
      return ERROR_OPEN_FAILED; // what create-if-new gives on an existing file
    // Someone created it between the two opens: open it as existing.
  }
  struct stat st;
  if (!Posix::Fstat(fd.get(), st) || S_ISDIR(st.st_mode))
    return ERROR_ACCESS_DENIED;
  if (!large && S_ISREG(st.st_mode) && st.st_size > Max32)
    return ERROR_ACCESS_DENIED;
  if (action != FILE_EXISTED) {
    if (cbFile > 0 && !Posix::Truncate(fd.get(), static_cast<off_t>(cbFile)))
      return ErrorFromErrno(errno);
    if (action == FILE_CREATED)
      SetStoredBits(fd.get(), attribute); // kept where the file system has xattrs
  }
  if (openMode & OPEN_FLAGS_SEQUENTIAL)
    Posix::AdviseSequential(fd.get());
  hf = static_cast<HFILE>(fd.release());
  return NO_ERROR;
}

APIRET DosOpen(std::span<const char> name, HFILE &hf, CARD32 &action, CARD32 cbFile, CARD32 attribute,
               CARD32 openFlags, CARD32 openMode, void *peaop2) {
  return OpenFile(name, hf, action, cbFile, attribute, openFlags, openMode, peaop2, false);
}

static APIRET DosOpenL(std::span<const char> name, HFILE &hf, CARD32 &action, LONGLONG cbFile, CARD32 attribute,
                       CARD32 openFlags, CARD32 openMode, void *peaop2) {
  std::int64_t size = Join(cbFile);
  if (size < 0) {
    hf = 0xFFFFFFFF;
    return ERROR_INVALID_PARAMETER;
  }
  return OpenFile(name, hf, action, static_cast<std::uint64_t>(size), attribute, openFlags, openMode, peaop2,
                  true);
}

APIRET DosClose(HFILE hf) {
  if (hf > static_cast<HFILE>(INT_MAX))
    return ERROR_INVALID_HANDLE;
  if (!Posix::Close(static_cast<int>(hf)))
    return ErrorFromErrno(errno);
  return NO_ERROR;
}

static bool ValidFd(HFILE hf) { return hf <= static_cast<HFILE>(INT_MAX); }

// A move to an absolute target worked out first, so that a refused move
// leaves the pointer where it was.
static APIRET Seek(HFILE hf, std::int64_t offset, CARD32 method, std::int64_t limit, std::int64_t &actual) {
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  int fd = static_cast<int>(hf);
  std::int64_t from;
  switch (method) {
  case FILE_BEGIN:
    from = 0;
    break;
  case FILE_CURRENT:
    from = Posix::Seek(fd, 0, SEEK_CUR);
    break;
  case FILE_END: {
    struct stat st;
    from = Posix::Fstat(fd, st) ? st.st_size : -1;
    if (from >= 0 && Posix::Seek(fd, 0, SEEK_CUR) < 0)
      from = -1; // not a seekable file
    break;
  }
  default:
    return ERROR_INVALID_FUNCTION;
  }
  if (from < 0)
    return ErrorFromErrno(errno);
  if ((offset > 0 && from > INT64_MAX - offset))
    return ERROR_INVALID_PARAMETER;
  std::int64_t target = from + offset;
  if (target < 0)
    return ERROR_NEGATIVE_SEEK;
  if (target > limit)
    return ERROR_INVALID_PARAMETER;
  off_t result = Posix::Seek(fd, static_cast<off_t>(target), SEEK_SET);
  if (result < 0)
    return ErrorFromErrno(errno);
  actual = result;
  return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE hf, INT32 ib, CARD32 method, CARD32 &ibActual) {
  std::int64_t actual = 0;
  APIRET rc = Seek(hf, ib, method, Max32, actual);
  if (rc == NO_ERROR)
    ibActual = static_cast<CARD32>(actual);
  return rc;
}

static APIRET DosSetFilePtrL(HFILE hf, LONGLONG ib, CARD32 method, LONGLONG &ibActual) {
  std::int64_t actual = 0;
  APIRET rc = Seek(hf, Join(ib), method, INT64_MAX, actual);
  if (rc == NO_ERROR)
    ibActual = SplitSigned(actual);
  return rc;
}

static APIRET SetSize(HFILE hf, std::int64_t size) {
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  if (size < 0)
    return ERROR_INVALID_PARAMETER;
  if (!Posix::Truncate(static_cast<int>(hf), static_cast<off_t>(size)))
    return ErrorFromErrno(errno);
  return NO_ERROR;
}

APIRET DosSetFileSize(HFILE hf, CARD32 cbSize) { return SetSize(hf, cbSize); }

static APIRET DosSetFileSizeL(HFILE hf, LONGLONG cbSize) { return SetSize(hf, Join(cbSize)); }

APIRET DosResetBuffer(HFILE hf) {
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  if (!Posix::SyncFile(static_cast<int>(hf)))
    return WriteFault(errno);
  return NO_ERROR;
}

APIRET DosSetRelMaxFH(INT32 &reqCount, CARD32 &curMaxFH) {
  struct rlimit rl;
  if (!Posix::GetLimit(RLIMIT_NOFILE, rl))
    return ErrorFromErrno(errno);
  auto report = [&](rlim_t v) { curMaxFH = v == RLIM_INFINITY || v > static_cast<rlim_t>(Max32) ? 0xFFFFFFFF : static_cast<CARD32>(v); };
  if (reqCount == 0 || rl.rlim_cur == RLIM_INFINITY) {
    report(rl.rlim_cur);
    return NO_ERROR;
  }
  // Never past the hard limit, never below the 20 handles a process starts with.
  std::int64_t wanted = static_cast<std::int64_t>(rl.rlim_cur) + reqCount;
  if (wanted < 20)
    wanted = 20;
  rlim_t next = static_cast<rlim_t>(wanted);
  if (rl.rlim_max != RLIM_INFINITY && next > rl.rlim_max)
    next = rl.rlim_max;
  if (next != rl.rlim_cur) {
    rl.rlim_cur = next;
    if (!Posix::SetLimit(RLIMIT_NOFILE, rl)) {
      APIRET rc = ErrorFromErrno(errno);
      Posix::GetLimit(RLIMIT_NOFILE, rl);
      report(rl.rlim_cur);
      return rc;
    }
  }
  report(rl.rlim_cur);
  return NO_ERROR;
}

// ---- File information ----

void TestFailFileInfoQueries(bool fail) { failFileInfoQueries = fail; }

/// The dates, times and attributes of a status record of either width.
template <typename Status> void FillDatesAndAttributes(const FileInfo &fi, Status &r) {
  r.fdateCreation = fi.fdateCreation;
  r.ftimeCreation = fi.ftimeCreation;
  r.fdateLastAccess = fi.fdateLastAccess;
  r.ftimeLastAccess = fi.ftimeLastAccess;
  r.fdateLastWrite = fi.fdateLastWrite;
  r.ftimeLastWrite = fi.ftimeLastWrite;
  r.attrFile = fi.attrFile;
}

APIRET DosQueryFileInfo(HFILE hf, CARD32 level, void *info, CARD32 cbInfo) {
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  if (failFileInfoQueries)
    return ERROR_ACCESS_DENIED;
  if (level != FIL_STANDARD && level != FIL_STANDARDL)
    return ERROR_INVALID_LEVEL;
  std::size_t need = level == FIL_STANDARD ? sizeof(FILESTATUS3) : sizeof(FILESTATUS3L);
  if (info == nullptr || cbInfo < need)
    return ERROR_BUFFER_OVERFLOW;
  int fd = static_cast<int>(hf);
  struct statx st;
  if (int err = StatxFd(fd, st))
    return ErrorFromErrno(err);
  FileInfo fi = InfoOf(st, NameOfFd(fd), StoredBitsOfFd(fd));
  if (level == FIL_STANDARD) {
    FILESTATUS3 r{};
    FillDatesAndAttributes(fi, r);
    r.cbFile = Saturate32(fi.cbFile);
    r.cbFileAlloc = Saturate32(fi.cbFileAlloc);
    std::memcpy(info, &r, sizeof r);
  } else {
    FILESTATUS3L r{};
    FillDatesAndAttributes(fi, r);
    r.cbFile = Split(fi.cbFile);
    r.cbFileAlloc = Split(fi.cbFileAlloc);
    std::memcpy(info, &r, sizeof r);
  }
  return NO_ERROR;
}

APIRET DosQueryPathInfo(std::span<const char> name, CARD32 level, void *info, CARD32 cbInfo) {
  if (level != FIL_STANDARD)
    return ERROR_INVALID_LEVEL;
  if (info == nullptr || cbInfo < sizeof(FILESTATUS3))
    return ERROR_BUFFER_OVERFLOW;
  std::string path = Runtime::HostPath(name);
  if (path.empty())
    return ERROR_FILE_NOT_FOUND;
  struct statx st;
  if (int err = StatxPath(path, st))
    return ErrorFromErrno(err);
  CARD32 stored = S_ISLNK(st.stx_mode) ? 0 : StoredBitsOfPath(path);
  FileInfo fi = InfoOf(st, AfterLastSlash(path), stored);
  FILESTATUS3 r{};
  FillDatesAndAttributes(fi, r);
  r.cbFile = Saturate32(fi.cbFile);
  r.cbFileAlloc = Saturate32(fi.cbFileAlloc);
  std::memcpy(info, &r, sizeof r);
  return NO_ERROR;
}

APIRET DosSetFileInfo(HFILE hf, CARD32 level, const void *info, CARD32 cbInfo) {
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  if (level != FIL_STANDARD && level != FIL_STANDARDL)
    return ERROR_INVALID_LEVEL;
  std::size_t need = level == FIL_STANDARD ? sizeof(FILESTATUS3) : sizeof(FILESTATUS3L);
  if (info == nullptr || cbInfo < need)
    return ERROR_INVALID_PARAMETER;
  CARD16 dateWrite, timeWrite, dateAccess, timeAccess;
  CARD32 attr;
  if (level == FIL_STANDARD) {
    FILESTATUS3 r;
    std::memcpy(&r, info, sizeof r);
    dateWrite = r.fdateLastWrite, timeWrite = r.ftimeLastWrite;
    dateAccess = r.fdateLastAccess, timeAccess = r.ftimeLastAccess;
    attr = r.attrFile;
  } else {
    FILESTATUS3L r;
    std::memcpy(&r, info, sizeof r);
    dateWrite = r.fdateLastWrite, timeWrite = r.ftimeLastWrite;
    dateAccess = r.fdateLastAccess, timeAccess = r.ftimeLastAccess;
    attr = r.attrFile;
  }
  int fd = static_cast<int>(hf);
  struct statx st;
  if (int err = StatxFd(fd, st))
    return ErrorFromErrno(err);

  // A time is changed only when it differs from what a query would give, so
  // writing back an unchanged record keeps the exact times.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  auto plan = [&](CARD16 date, CARD16 time, const struct statx_timestamp &now, struct timespec &out) {
    if (date == 0 && time == 0)
      return;
    CARD16 d, t;
    Pack(now, d, t);
    if (d == date && t == time)
      return;
    Unpack(date, time, out);
  };
  plan(dateAccess, timeAccess, st.stx_atime, times[0]);
  plan(dateWrite, timeWrite, st.stx_mtime, times[1]);
  if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && !Posix::SetTimes(fd, times))
    return ErrorFromErrno(errno);

  bool readOnlyNow = (st.stx_mode & S_IWUSR) == 0;
  bool readOnly = (attr & FILE_READONLY) != 0;
  if (readOnly != readOnlyNow && !S_ISDIR(st.stx_mode)) {
    mode_t mode = st.stx_mode & 07777;
    mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (!Posix::ChangeMode(fd, mode))
      return ErrorFromErrno(errno);
  }
  if (int err = SetStoredBits(fd, attr))
    return ErrorFromErrno(err);
  return NO_ERROR;
}

// ---- Move and copy ----

// A rename of host paths that never replaces an existing target.
static APIRET RenameNoReplace(const std::string &from, const std::string &to) {
  if (Posix::RenameAt2(from, to, RENAME_NOREPLACE))
    return NO_ERROR;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return ErrorFromErrno(errno);
  // The file system refuses the no-replace rename. A hard link cannot
  // replace anything; directories (and file systems without links) get a
  // test before the rename.
  struct stat st;
  if (!Posix::Lstat(from, st))
    return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (Posix::Link(from, to)) {
      if (Posix::Unlink(from))
        return NO_ERROR;
      int err = errno;
      Posix::Unlink(to);
      return ErrorFromErrno(err);
    }
    if (errno != EPERM && errno != EOPNOTSUPP)
      return ErrorFromErrno(errno);
  }
  struct stat target;
  if (Posix::Lstat(to, target))
    return ERROR_FILE_EXISTS;
  if (!Posix::Rename(from, to))
    return ErrorFromErrno(errno);
  return NO_ERROR;
}

APIRET DosMove(std::span<const char> oldname, std::span<const char> newname) {
  std::string from = Runtime::HostPath(oldname), to = Runtime::HostPath(newname);
  if (from.empty() || to.empty())
    return ERROR_FILE_NOT_FOUND;
  return RenameNoReplace(from, to);
}

namespace {

// Copies [from, to) of in to out, each byte `base` further on in out. An I/O
// error is a read or a write fault by the side that failed; the kernel's
// copy cannot say which, so its error is taken as it is.
APIRET CopyRange(int in, int out, off_t from, off_t to, off_t base) {
  bool kernelCopy = true;
  std::vector<char> buffer;
  while (from < to) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, 1 << 20));
    if (kernelCopy) {
      loff_t inOff = from, outOff = base + from;
      ssize_t n = Posix::CopyFileRange(in, &inOff, out, &outOff, want);
      if (n > 0) {
        from += n;
        continue;
      }
      if (n == 0)
        return NO_ERROR; // the source shrank
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return ErrorFromErrno(errno);
      kernelCopy = false;
      buffer.resize(1 << 20);
    }
    ssize_t n = Posix::ReadAt(in, buffer.data(), want, from);
    if (n < 0)
      return ReadFault(errno);
    if (n == 0)
      return NO_ERROR;
    if (!Posix::WriteAllAt(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), base + from))
      return WriteFault(errno);
    from += n;
  }
  return NO_ERROR;
}

// Copies the data of in to out starting at base, keeping holes.
APIRET CopyData(int in, int out, off_t size, off_t base) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = Posix::Seek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO)
        break; // only a hole is left
      data = pos;
    }
    off_t hole = Posix::Seek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size)
      hole = size;
    if (APIRET rc = CopyRange(in, out, data, hole, base))
      return rc;
    pos = hole;
  }
  if (!Posix::Truncate(out, base + size))
    return ErrorFromErrno(errno);
  return NO_ERROR;
}

void CopyXattrs(int in, int out) {
  ssize_t n = Posix::ListXattr(in, nullptr, 0);
  if (n <= 0)
    return;
  std::string names(static_cast<std::size_t>(n), '\0');
  n = Posix::ListXattr(in, names.data(), names.size());
  for (std::size_t i = 0; n > 0 && i < static_cast<std::size_t>(n);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.rfind("user.", 0) != 0)
      continue;
    ssize_t v = Posix::GetXattr(in, name.c_str(), nullptr, 0);
    if (v < 0)
      continue;
    std::string value(static_cast<std::size_t>(v), '\0');
    v = Posix::GetXattr(in, name.c_str(), value.data(), value.size());
    if (v >= 0)
      Posix::SetXattr(out, name.c_str(), value.data(), static_cast<std::size_t>(v), 0);
  }
}

APIRET CopyLink(const std::string &from, const std::string &to) {
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = Posix::ReadLink(from, target.data(), target.size() - 1);
  if (n < 0)
    return ErrorFromErrno(errno);
  target[static_cast<std::size_t>(n)] = '\0';
  if (!Posix::Symlink(target.data(), to))
    return ErrorFromErrno(errno);
  struct stat st;
  if (Posix::Lstat(from, st))
    (void)Posix::ChangeLinkOwner(to, st.st_uid, st.st_gid); // only root can, and only root needs it
  return NO_ERROR;
}



// The mark of this process's partial copies: set by the program, or drawn
// at the first copy. Empty until then.
std::mutex markLock;
std::array<char, PartialCopyMarkLength + 1> partialMark{};

bool IsMark(std::span<const char> mark) {
  if (Strings::Length(mark) != PartialCopyMarkLength)
    return false;
  for (CARD32 i = 0; i < PartialCopyMarkLength; ++i)
    if (!((mark[i] >= '0' && mark[i] <= '9') || (mark[i] >= 'a' && mark[i] <= 'f')))
      return false;
  return true;
}

// The partial-copy name beside a target: same directory, the marked prefix,
// then the target's own name, cut where the whole would not be a valid name.
// "" when there is no mark.
std::string PartialName(const std::string &to) {
  std::array<char, PartialCopyMarkedLength + 1> prefix{};
  QueryPartialCopyPrefix(prefix);
  if (prefix[0] == '\0')
    return "";
  const std::string_view base = AfterLastSlash(to);
  std::string name = prefix.data() + std::string(base);
  if (name.size() > NAME_MAX)
    name.resize(NAME_MAX);
  return to.substr(0, to.size() - base.size()) + name;
}

// Writes the data, attributes, owner, times and permissions of `in` into
// the new file `out`, and fsyncs it.
APIRET FillCopy(int in, Posix::DurableFile &out, const struct stat &st) {
  if (APIRET rc = CopyData(in, out.fd(), st.st_size, 0))
    return rc;
  CopyXattrs(in, out.fd());
  (void)Posix::ChangeOwner(out.fd(), st.st_uid, st.st_gid); // only root can, and only root needs it
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  Posix::SetTimes(out.fd(), times);
  if (!Posix::ChangeMode(out.fd(), st.st_mode & 07777))
    return ErrorFromErrno(errno);
  return out.Sync() ? NO_ERROR : WriteFault(errno);
}

// Appends the data of `in` to `out` and fsyncs it; on failure `out` is cut
// back to its old size.
APIRET AppendData(int in, int out, const struct stat &st) {
  struct stat ost;
  if (!Posix::Fstat(out, ost))
    return ErrorFromErrno(errno);
  if (ost.st_dev == st.st_dev && ost.st_ino == st.st_ino)
    return ERROR_SHARING_VIOLATION; // a file appended to itself would never end
  off_t base = ost.st_size;
  APIRET rc = CopyData(in, out, st.st_size, base);
  if (rc == NO_ERROR && !Posix::SyncFile(out))
    rc = WriteFault(errno);
  if (rc != NO_ERROR && Posix::Truncate(out, base))
    Posix::SyncFile(out);
  return rc;
}

} // namespace

bool NewPartialCopyMark(std::span<char> mark) {
  unsigned char bits[PartialCopyMarkLength / 2];
  if (mark.size() < PartialCopyMarkLength || !Posix::RandomBytes(bits, sizeof bits))
    return false;
  static constexpr char digits[] = "0123456789abcdef";
  std::array<char, PartialCopyMarkLength + 1> text{};
  for (std::size_t i = 0; i < sizeof bits; ++i) {
    text[2 * i] = digits[bits[i] >> 4];
    text[2 * i + 1] = digits[bits[i] & 0x0F];
  }
  Strings::Assign(mark, text);
  return true;
}

bool SetPartialCopyMark(std::span<const char> mark) {
  if (!IsMark(mark))
    return false;
  std::lock_guard<std::mutex> hold(markLock);
  Strings::Assign(partialMark, mark);
  return true;
}

void QueryPartialCopyPrefix(std::span<char> prefix) {
  Strings::Assign(prefix, "");
  if (prefix.size() < PartialCopyMarkedLength)
    return;
  std::lock_guard<std::mutex> hold(markLock);
  if (partialMark[0] == '\0' && !NewPartialCopyMark(partialMark))
    return;
  Strings::Assign(prefix, PartialCopyPrefix);
  Strings::Append(prefix, partialMark);
  Strings::Append(prefix, "-");
}

APIRET DosCopy(std::span<const char> src, std::span<const char> dst, CARD32 option) {
  if (option != 0 && option != DCPY_APPEND)
    return ERROR_INVALID_PARAMETER;
  std::string from = Runtime::HostPath(src), to = Runtime::HostPath(dst);
  if (from.empty() || to.empty())
    return ERROR_FILE_NOT_FOUND;
  struct stat lst;
  if (!Posix::Lstat(from, lst))
    return ErrorFromErrno(errno);
  if (option == 0 && S_ISLNK(lst.st_mode))
    return CopyLink(from, to); // a link is created whole or not at all
  // A device, FIFO or socket is refused unopened: an open can have effects.
  if (!S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode))
    return ERROR_ACCESS_DENIED;
  // Without blocking: a FIFO's open would wait for a writer.
  Posix::Fd in(Posix::OpenNonBlocking(from, O_RDONLY));
  if (!in)
    return ErrorFromErrno(errno);
  struct stat st;
  if (!Posix::Fstat(in.get(), st) || !S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED; // one regular file at a time: no directories, devices or FIFOs

  if (option == DCPY_APPEND) {
    Posix::Fd out(Posix::Open(to, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (out)
      return AppendData(in.get(), out.get(), st);
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    // No target yet: a new copy, made as below.
  }

  // A target that exists stops the copy before any byte is written; the
  // commit at the end refuses one that appears meanwhile.
  struct stat target;
  if (Posix::Lstat(to, target))
    return ERROR_FILE_EXISTS;
  Posix::DurableFile::Options options;
  options.temporary = PartialName(to);
  if (options.temporary.empty())
    return ERROR_GEN_FAILURE;
  options.mode = (st.st_mode & 07777) | S_IWUSR;
  options.syncDirectory = false; // the caller's, once for a batch of copies
  Posix::DurableFile out;
  bool made = out.Create(to, options);
  if (!made && errno == EEXIST) {
    // Left by a copy that was killed: only the partial-copy name is ever
    // removed here, never a directory.
    struct stat old;
    if (Posix::Lstat(options.temporary, old) && !S_ISDIR(old.st_mode) && Posix::Unlink(options.temporary))
      made = out.Create(to, options);
    else
      errno = EEXIST;
  }
  if (!made)
    return ErrorFromErrno(errno);
  // Until the commit gives it the target's name, the partial copy is removed
  // on the way out: the target stays as it was, absent or someone else's.
  if (APIRET rc = FillCopy(in.get(), out, st))
    return rc;
  if (out.CreateNew() != Posix::DurableFile::Outcome::Done)
    return ErrorFromErrno(errno);
  return NO_ERROR;
}

namespace {

// Reads up to `want` bytes, as many as there are; -1 on an error.
ssize_t ReadFully(int fd, char *buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = Posix::Read(fd, buf + got, want - got);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

} // namespace

APIRET DosCompareFiles(std::span<const char> a, std::span<const char> b, bool &same, bool syncEqual) {
  same = false;
  std::string pa = Runtime::HostPath(a), pb = Runtime::HostPath(b);
  if (pa.empty() || pb.empty())
    return ERROR_FILE_NOT_FOUND;
  struct stat la, lb;
  if (!Posix::Lstat(pa, la) || !Posix::Lstat(pb, lb))
    return ErrorFromErrno(errno);
  if (la.st_dev == lb.st_dev && la.st_ino == lb.st_ino)
    return ERROR_SHARING_VIOLATION;
  if (S_ISLNK(la.st_mode) && S_ISLNK(lb.st_mode)) {
    std::vector<char> ta(PATH_MAX + 1), tb(PATH_MAX + 1);
    ssize_t na = Posix::ReadLink(pa, ta.data(), ta.size());
    ssize_t nb = Posix::ReadLink(pb, tb.data(), tb.size());
    if (na < 0 || nb < 0)
      return ErrorFromErrno(errno);
    same = na == nb && std::memcmp(ta.data(), tb.data(), static_cast<std::size_t>(na)) == 0;
    return NO_ERROR;
  }
  if (!S_ISREG(la.st_mode) || !S_ISREG(lb.st_mode) || la.st_size != lb.st_size)
    return NO_ERROR;
  const int flags = O_RDONLY | O_NOFOLLOW;
  Posix::Fd fa(Posix::OpenNonBlocking(pa, flags));
  if (!fa)
    return ErrorFromErrno(errno);
  Posix::Fd fb(Posix::OpenNonBlocking(pb, flags));
  if (!fb)
    return ErrorFromErrno(errno);
  APIRET rc = NO_ERROR;
  struct stat sa, sb;
  // The files opened must be the ones measured: a swap in between is no match.
  if (!Posix::Fstat(fa.get(), sa) || !Posix::Fstat(fb.get(), sb) || sa.st_ino != la.st_ino ||
      sb.st_ino != lb.st_ino || sa.st_dev != la.st_dev || sb.st_dev != lb.st_dev)
    return NO_ERROR;
  constexpr std::size_t Chunk = 1 << 16;
  std::vector<char> ba(Chunk), bb(Chunk);
  bool equal = true;
  while (equal) {
    ssize_t na = ReadFully(fa.get(), ba.data(), Chunk), nb = ReadFully(fb.get(), bb.data(), Chunk);
    if (na < 0 || nb < 0) {
      rc = ReadFault(errno);
      equal = false;
      break;
    }
    equal = na == nb && std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
    if (na == 0 || na < static_cast<ssize_t>(Chunk))
      break;
  }
  if (equal && syncEqual && !Posix::SyncFile(fb.get()))
    rc = ErrorFromErrno(errno);
  same = equal && rc == NO_ERROR;
  return rc;
}

// ---- Current directory and drives ----

static bool DriveDirectory(CARD32 disknum, std::string &path) {
  if (disknum < 1 || disknum > 26)
    return false;
  path = std::string(1, static_cast<char>('A' + disknum - 1)) + ":";
  struct stat st;
  return Posix::Stat(path, st) && S_ISDIR(st.st_mode);
}

APIRET DosQueryCurrentDir(CARD32 disknum, std::span<char> buf, CARD32 &cbBuf) {
  if (disknum != 0 && disknum != CurrentDrive)
    return ERROR_INVALID_DRIVE;
  std::string path;
  if (!Posix::CurrentDirectory(path))
    return ErrorFromErrno(errno);
  path.erase(0, path.find_first_not_of('/'));
  for (char &c : path)
    if (c == '/')
      c = '\\';
  std::size_t room = std::min<std::size_t>(buf.size(), cbBuf);
  if (path.size() + 1 > room) {
    cbBuf = static_cast<CARD32>(path.size() + 1);
    return ERROR_BUFFER_OVERFLOW;
  }
  Strings::Assign(buf, std::string_view(path));
  cbBuf = static_cast<CARD32>(path.size() + 1);
  return NO_ERROR;
}

APIRET DosQueryCurrentDisk(CARD32 &disknum, CARD32 &logical) {
  disknum = CurrentDrive;
  logical = 1u << (CurrentDrive - 1);
  std::string path;
  for (CARD32 d = 1; d <= 26; ++d)
    if (DriveDirectory(d, path))
      logical |= 1u << (d - 1);
  return NO_ERROR;
}

APIRET DosQueryFSInfo(CARD32 disknum, CARD32 level, void *buf, CARD32 cbBuf) {
  if (level != FSIL_ALLOC)
    return ERROR_INVALID_LEVEL;
  if (buf == nullptr || cbBuf < sizeof(FSALLOCATE))
    return ERROR_BUFFER_OVERFLOW;
  std::string path;
  if (!DriveDirectory(disknum, path)) {
    if (disknum != 0 && disknum != CurrentDrive)
      return ERROR_INVALID_DRIVE;
    path = ".";
  }
  struct statvfs vfs;
  if (!Posix::Statvfs(path, vfs))
    return ErrorFromErrno(errno);
  std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  std::uint64_t sector = (unit % 512 == 0) ? 512 : std::min<std::uint64_t>(unit, 0xFFFF);
  std::uint64_t sectorsPerUnit = std::max<std::uint64_t>(unit / sector, 1);
  std::uint64_t units = vfs.f_blocks, avail = vfs.f_bavail;
  // Counts too large for 32 bits are carried by larger units.
  while (units > static_cast<std::uint64_t>(Max32) && sectorsPerUnit <= 0x7FFFFFFF) {
    units /= 2;
    avail /= 2;
    sectorsPerUnit *= 2;
  }
  FSALLOCATE fsa{};
  fsa.idFileSystem = static_cast<CARD32>(vfs.f_fsid);
  fsa.cSectorUnit = static_cast<CARD32>(sectorsPerUnit);
  fsa.cUnit = Saturate32(units);
  fsa.cUnitAvail = Saturate32(avail);
  fsa.cbSector = static_cast<CARD16>(sector);
  std::memcpy(buf, &fsa, sizeof fsa);
  return NO_ERROR;
}

// ---- The built-in module's 64-bit entry points ----

void *BuiltinEntry(CARD32 ordinal) {
  switch (ordinal) {
  case ORD_DOSOPENL:
    return reinterpret_cast<void *>(static_cast<DosOpenLEntry>(&DosOpenL));
  case ORD_DOSSETFILEPTRL:
    return reinterpret_cast<void *>(static_cast<DosSetFilePtrLEntry>(&DosSetFilePtrL));
  case ORD_DOSSETFILESIZEL:
    return reinterpret_cast<void *>(static_cast<DosSetFileSizeLEntry>(&DosSetFileSizeL));
  default:
    return nullptr;
  }
}

// ---- Reading and writing ----

APIRET DosRead(HFILE hf, void *buffer, CARD32 cbRead, CARD32 &cbActual) {
  cbActual = 0;
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  ssize_t n = Posix::Read(static_cast<int>(hf), buffer, cbRead);
  if (n < 0)
    return ReadFault(errno);
  cbActual = static_cast<CARD32>(n);
  return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void *buffer, CARD32 cbWrite, CARD32 &cbActual) {
  cbActual = 0;
  if (!ValidFd(hf))
    return ERROR_INVALID_HANDLE;
  // OS/2 has no SIGPIPE: block it for this thread while writing, and take
  // away the one that a write to a reader-less pipe raised.
  sigset_t pipeSignal, oldMask, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  Posix::SignalMask(SIG_BLOCK, &pipeSignal, &oldMask);
  Posix::PendingSignals(pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const char *from = static_cast<const char *>(buffer);
  int err = 0;
  while (cbActual < cbWrite) {
    // Not Posix::WriteAll: the caller is told how much was written, and a
    // write that takes nothing counts as a full disk.
    ssize_t n = Posix::WriteSome(static_cast<int>(hf), from + cbActual, cbWrite - cbActual);
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    cbActual += static_cast<CARD32>(n);
  }
  if (err == EPIPE && !alreadyPending)
    Posix::TakePendingSignal(pipeSignal);
  Posix::SignalMask(SIG_SETMASK, &oldMask, nullptr);
  return WriteFault(err);
}

} // namespace DosCalls
