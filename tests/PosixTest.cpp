#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Posix.h"
#include "TestSupport.h"

namespace {

std::atomic<int> signalsSeen{0};
void CountSignal(int) { signalsSeen.fetch_add(1); }

// SIGUSR1 with a handler that does not restart calls, so a blocked call
// really fails with EINTR; the old action comes back at the end.
class InterruptingSignal {
public:
  InterruptingSignal() {
    struct sigaction action{};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    ::sigaction(SIGUSR1, &action, &old_);
    signalsSeen = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

private:
  struct sigaction old_{};
};

// Whether the thread is asleep in the kernel, i.e. blocked in its call.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

} // namespace

TEST(Posix, AReadInterruptedWhileBlockedGoesOnAndGetsTheData) {
  InterruptingSignal usr1;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> readerTid{0};
  ssize_t got = -2;
  char buf[8] = {};
  std::thread reader([&] {
    readerTid = ::gettid();
    got = Posix::Read(fds[0], buf, sizeof buf);
  });
  while (readerTid == 0 || !Sleeping(readerTid))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  while (signalsSeen == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The reader must be waiting again, not gone with EINTR.
  while (!Sleeping(readerTid) && got == -2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::write(fds[1], "late", 4), 4);
  reader.join();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Posix, WriteAllToASlowReaderWritesEverythingInOrderThroughInterruptions) {
  InterruptingSignal usr1;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four times the pipe's capacity, in a pattern that shows a lost or
  // repeated piece.
  std::string data(256 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    for (;;) {
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0)
        break;
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Signals while the writer blocks cut its writes short or interrupt them.
  pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  bool ok = Posix::WriteAll(fds[1], data);
  done = true;
  signaller.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_GT(signalsSeen.load(), 0);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(Posix, WriteAllReportsTheErrorOfAWriteThatFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(Posix::WriteAll(fds[1], "nobody reads this"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, SIG_DFL);
  ::close(fds[1]);
}

TEST(Posix, WriteAllAtWritesAtTheOffsetAndLeavesThePositionAlone) {
  TestSupport::TempDir dir;
  std::string path = dir.str() + "/f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Posix::WriteAll(fd, "0123456789"));
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_TRUE(Posix::WriteAllAt(fd, "abc", 5));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  ::close(fd);
  EXPECT_EQ(TestSupport::ReadFile(path), "01234abc89");
}

TEST(Posix, SyncDirectoryOfFindsTheDirectoryThatHoldsTheName) {
  TestSupport::TempDir dir;
  TestSupport::WriteFile(dir.path() / "sub" / "f", "x");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char *path;
    bool ok;
  } cases[] = {
      {"bare-name", true},      // the current directory, even for a name not there yet
      {"sub/f", true},          //
      {"/top-level-name", true}, // the root
      {"missing/f", false},     // a directory that does not exist
      {"sub/f/g", false},       // "directory" that is a file
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(Posix::SyncDirectoryOf(c.path), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_NE(errno, 0) << c.path;
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(Posix, OpenNonBlockingOnAFifoWithoutAWriterReturnsAtOnce) {
  TestSupport::TempDir dir;
  std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open for reading would wait here for a writer.
  int fd = Posix::OpenNonBlocking(fifo, O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0); // reads block again once it is open
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // With that reader, the write end opens; once it is gone, a writer is
  // refused at once instead of waiting for the next one.
  int wfd = Posix::OpenNonBlocking(fifo, O_WRONLY);
  ASSERT_GE(wfd, 0);
  ::close(wfd);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(Posix::OpenNonBlocking(fifo, O_WRONLY), -1);
  EXPECT_EQ(errno, ENXIO);
}
