// Posix: the one way the platform stand-ins call the system.
//
// Private to platform/src. Every stand-in goes through these few helpers
// where a call can be interrupted by a signal, write only part of its data,
// or must make something durable, so that each of those rules is written
// once: a call interrupted by a signal is made again; a write goes on until
// all of it is written; a file is synced, and so is the directory that holds
// a name; a name that may not be a regular file is opened without blocking.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Posix {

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

} // namespace Posix
