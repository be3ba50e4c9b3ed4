/*
 * Checks which API code a failing system call comes out as. The first test feeds errno values
 * straight to ErrorFromErrno; the others provoke real failures on a pipe, a bound socket and the
 * process's own memory file. The table alone is not enough, because the code also depends on the
 * call: EIO maps to ERROR_GEN_FAILURE there, yet DosRead and DosWrite must give fault codes of
 * their own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "DosCalls.h"
#include "TestSupport.h"

using namespace DosCalls;

TEST(DosCallsErrors, EachErrnoHasItsNearestCode) {
  struct Case {
    int err;
    APIRET code;
  } cases[] = {
      // Kept as they always were: callers and their checks rely on them.
      {0, NO_ERROR},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_ACCESS_DENIED},
      {EPIPE, ERROR_ACCESS_DENIED},
      {ETXTBSY, ERROR_SHARING_VIOLATION},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      // A failing device or an unknown errno is no permission problem.
      {EIO, ERROR_GEN_FAILURE},
      {ENXIO, ERROR_NOT_READY},
      {ENODEV, ERROR_NOT_READY},
      {ENOMEDIUM, ERROR_NOT_READY},
      {EAGAIN, ERROR_SHARING_VIOLATION},
      {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
      {ESPIPE, ERROR_SEEK_ON_DEVICE},
      {EOVERFLOW, ERROR_INVALID_PARAMETER},
      {EOPNOTSUPP, ERROR_GEN_FAILURE},
      {ENOTSOCK, ERROR_GEN_FAILURE},
      {EHWPOISON, ERROR_GEN_FAILURE},
      {-1, ERROR_GEN_FAILURE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ErrorFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(DosCallsErrors, ASeekOnAPipeIsASeekOnADevice) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CARD32 actual = 77;
  EXPECT_EQ(DosSetFilePtr(static_cast<HFILE>(fds[0]), 0, FILE_CURRENT, actual), ERROR_SEEK_ON_DEVICE);
  EXPECT_EQ(DosSetFilePtr(static_cast<HFILE>(fds[0]), 4, FILE_BEGIN, actual), ERROR_SEEK_ON_DEVICE);
  // A failed seek must leave the caller's position alone, so the preset 77 has to survive both
  // calls.
  EXPECT_EQ(actual, 77u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DosCallsErrors, OpeningASocketIsNotReady) {
  TestSupport::TempDir dir;
  std::string path = dir.str() + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter, because copy writes no terminator: the zeroed byte after the path has to
  // serve as one.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  HFILE hf = 0;
  CARD32 action = 0;
  // Linux refuses to open a socket file with ENXIO, which the table above maps to ERROR_NOT_READY.
  EXPECT_EQ(DosOpen(path, hf, action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, nullptr),
            ERROR_NOT_READY);
  ::close(s);
}

// An I/O error of a read or a write is a read or a write fault. The process's
// own memory file gives one for an address that is not mapped (page 0).
TEST(DosCallsErrors, AnIoErrorIsAReadOrAWriteFault) {
  HFILE hf = 0;
  CARD32 action = 0;
  ASSERT_EQ(DosOpen("/proc/self/mem", hf, action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE, nullptr),
            NO_ERROR);
  char buf[16] = {};
  CARD32 done = 99;
  EXPECT_EQ(DosRead(hf, buf, sizeof buf, done), ERROR_READ_FAULT);
  // Unlike the seek's position, the count is written on failure: 99 has to become 0.
  EXPECT_EQ(done, 0u);
  CARD32 pos = 0;
  // The write must also start in the unmapped page, wherever the failed read left the position.
  ASSERT_EQ(DosSetFilePtr(hf, 0, FILE_BEGIN, pos), NO_ERROR);
  EXPECT_EQ(DosWrite(hf, buf, sizeof buf, done), ERROR_WRITE_FAULT);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(DosClose(hf), NO_ERROR);
}
