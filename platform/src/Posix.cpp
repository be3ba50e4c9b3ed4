#include "Posix.h"

#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Posix {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0)
      return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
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
    if (n <= 0)
      return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadWhole(int fd, std::string &out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  // One byte beyond the size seen shows the end without a second round.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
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
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool SyncDirectoryOf(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return SyncDirectory(".");
  return SyncDirectory(slash == 0 ? "/" : path.substr(0, slash));
}

int OpenNonBlocking(const std::string &path, int flags, mode_t mode) {
  int fd = RetryOnInterrupt(
      [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); });
  if (fd < 0)
    return -1;
  int now = ::fcntl(fd, F_GETFL);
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
  if (got == size)
    return true;
  if (errno != ENOSYS)
    return false;
  // A kernel older than getrandom: the device gives the same bytes.
  int fd = OpenNonBlocking("/dev/urandom", O_RDONLY);
  if (fd < 0)
    return false;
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

} // namespace Posix
