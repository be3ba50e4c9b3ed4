#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "PathNames.h"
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

TEST(Posix, PlainCallsGiveTheirResultAndKeepErrnoOnFailure) {
  TestSupport::TempDir dir;
  const std::string file = dir.str() + "/f", missing = dir.str() + "/missing";
  TestSupport::WriteFile(file, "x");
  errno = 0;
  EXPECT_FALSE(Posix::Open(missing, O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(errno, ENOENT);
  struct stat st {};
  errno = 0;
  EXPECT_FALSE(Posix::Stat(missing, st));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(Posix::Access(missing, R_OK));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Posix::Access(file, R_OK));

  // Two descriptions of one file: the same file by name and by descriptor,
  // and an exclusive lock that the other cannot have until it goes.
  Posix::Fd a = Posix::Open(file, O_RDONLY | O_CLOEXEC), b = Posix::Open(file, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(a && b);
  struct stat byName {}, byFd {};
  ASSERT_TRUE(Posix::Stat(file, byName) && Posix::Fstat(a.get(), byFd));
  EXPECT_EQ(byName.st_ino, byFd.st_ino);
  EXPECT_EQ(byFd.st_size, 1);
  ASSERT_TRUE(Posix::Lock(a.get(), LOCK_EX | LOCK_NB));
  errno = 0;
  EXPECT_FALSE(Posix::Lock(b.get(), LOCK_EX | LOCK_NB));
  EXPECT_EQ(errno, EWOULDBLOCK);
  a.reset();
  EXPECT_TRUE(Posix::Lock(b.get(), LOCK_EX | LOCK_NB));
  errno = 0;
  EXPECT_FALSE(Posix::Fstat(-1, byFd));
  EXPECT_EQ(errno, EBADF);
}

TEST(PosixError, TakesErrnoAtOnceAndNamesItsObject) {
  errno = ENOSPC;
  Posix::Error e = Posix::Error::Now("Tolvar.TNI");
  errno = 0; // a clean-up call afterwards changes nothing of it
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Reason(), "No space left on device");
  struct Case {
    Posix::Error error;
    const char *what;
    const char *line;
  };
  const Case cases[] = {
      {Posix::Error::System(ENOSPC, "Tolvar.TNI"), "cannot be changed",
       "Tolvar.TNI: cannot be changed: No space left on device"},
      {Posix::Error::System(EACCES, "Tolvar.TNI"), "", "Tolvar.TNI: Permission denied"},
      {Posix::Error::System(EIO), "cannot read", "cannot read: Input/output error"},
      {Posix::Error::System(EIO), "", "Input/output error"},
      {Posix::Error::System(0, "x"), "", "x: unknown reason"},
      // A failure that is not the system's: its words stand for the reason.
      {Posix::Error::Because("Tolvar.INI", "database or disk is full"), "", "Tolvar.INI: database or disk is full"},
      {Posix::Error::Because("", "damaged: page 3"), "", "damaged: page 3"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.error.Line(c.what), c.line);
  EXPECT_FALSE(Posix::Error{});
  EXPECT_FALSE(Posix::Error::System(0, "x"));
  EXPECT_TRUE(Posix::Error::Because("", "why"));
}

TEST(PathNames, ParentAndLastComponentInBothStyles) {
  using PathNames::Style;
  struct Case {
    const char *path;
    Style style;
    const char *parent, *last;
  } cases[] = {
      {"", Style::Host, ".", ""},
      {"f", Style::Host, ".", "f"},
      {"a/f", Style::Host, "a", "f"},
      {"a/b/f", Style::Host, "a/b", "f"},
      {"a/b/", Style::Host, "a", "b"},     // trailing separators do not count
      {"a/b///", Style::Host, "a", "b"},   //
      {"a//f", Style::Host, "a", "f"},     // nor doubled ones at the cut
      {"/", Style::Host, "/", ""},         // the root is its own parent
      {"//", Style::Host, "/", ""},        //
      {"/f", Style::Host, "/", "f"},       //
      {"//f", Style::Host, "/", "f"},      //
      {"/a/f/", Style::Host, "/a", "f"},   //
      {"./f", Style::Host, ".", "f"},      // "." and ".." are plain components
      {"../f", Style::Host, "..", "f"},    //
      {"a\\f", Style::Host, ".", "a\\f"},  // a backslash is a character of a host name
      {"a\\f", Style::Program, "a", "f"},   // and a separator of the program's names
      {"a\\b/f", Style::Program, "a\\b", "f"},
      {"a/b\\", Style::Program, "a", "b"},
      {"\\", Style::Program, "\\", ""},   // the root as given
      {"\\f", Style::Program, "\\", "f"},
      {"a\\/f", Style::Program, "a", "f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"" + (c.style == Style::Program ? " (program)" : " (host)"));
    EXPECT_EQ(PathNames::Parent(c.path, c.style), c.parent);
    EXPECT_EQ(PathNames::LastComponent(c.path, c.style), c.last);
  }
  // Climbing by parents ends, at the root or at ".".
  for (const char *start : {"/a/b/c", "a/b/c", "a\\b\\c"}) {
    std::string at = start;
    int steps = 0;
    while (PathNames::Parent(at, Style::Program) != at && steps < 10) {
      at = PathNames::Parent(at, Style::Program);
      ++steps;
    }
    EXPECT_EQ(steps, 3) << start;
  }
}

TEST(PathNames, JoinPutsOneSeparatorBetween) {
  using PathNames::Style;
  struct Case {
    const char *dir, *name;
    Style style;
    const char *joined;
  } cases[] = {
      {"a", "f", Style::Host, "a/f"},
      {"a/", "f", Style::Host, "a/f"},
      {"/", "f", Style::Host, "/f"},
      {"", "f", Style::Host, "f"},
      {"a", "", Style::Host, "a"},
      {"a", "/abs/f", Style::Host, "/abs/f"},  // a name from the root stands alone
      {"a\\", "f", Style::Host, "a\\/f"},    // a backslash ends no host directory
      {"a", "f", Style::Program, "a\\f"},
      {"a\\", "f", Style::Program, "a\\f"},
      {"a/", "f", Style::Program, "a/f"},
      {"a", "\\f", Style::Program, "\\f"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PathNames::Join(c.dir, c.name, c.style), c.joined) << c.dir << " + " << c.name;
  // The parent and the last component join back to the name.
  for (const char *path : {"a/b/f", "/f", "a/f"})
    EXPECT_EQ(PathNames::Join(PathNames::Parent(path), PathNames::LastComponent(path)), path);
}

namespace {
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
} // namespace

TEST(PosixFd, ClosesItsDescriptorExactlyOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  const int number = fds[0];
  {
    Posix::Fd owner(number);
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(IsOpen(number));
    EXPECT_FALSE(owner.valid());
    // The number is handed out again; neither a second Close nor the
    // destructor may close what now has it.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(fds[0], number);
    EXPECT_TRUE(owner.Close());
  }
  EXPECT_TRUE(IsOpen(number));

  // A move hands the descriptor over: the moved-from owner closes nothing,
  // the one moved into closes it; an owner moved over closes its own first.
  {
    Posix::Fd a(fds[0]);
    Posix::Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    { Posix::Fd gone(std::move(a)); }
    EXPECT_TRUE(IsOpen(number));
    Posix::Fd c(fds[1]);
    c = std::move(b);
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(number));
  }
  EXPECT_FALSE(IsOpen(number));

  // release gives the descriptor up unclosed; reset closes the old one.
  ASSERT_EQ(::pipe(fds), 0);
  int kept;
  {
    Posix::Fd owner(fds[0]);
    kept = owner.release();
    owner.reset(fds[1]);
  }
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_FALSE(IsOpen(fds[1]));
  ::close(kept);
}

TEST(PosixFd, CloseReportsTheErrorAndTheDestructorKeepsErrno) {
  Posix::Fd bad(1 << 20); // no such descriptor
  errno = 0;
  EXPECT_FALSE(bad.Close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(bad.valid());
  {
    Posix::Fd quiet(1 << 20);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
}

namespace {

using Durable = Posix::DurableFile;
namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Way { Exchange, Rename, CreateNew };

Durable::Outcome CommitBy(Durable &file, Way how) {
  switch (how) {
  case Way::Exchange:
    return file.Replace(Durable::ReplaceMode::Exchange);
  case Way::Rename:
    return file.Replace(Durable::ReplaceMode::Rename);
  default:
    return file.CreateNew();
  }
}

} // namespace

TEST(PosixDurableFile, ACommitPutsTheNewContentsInPlaceAndLeavesNothingElse) {
  for (Way how : {Way::Exchange, Way::Rename, Way::CreateNew}) {
    for (bool existed : {true, false}) {
      if (how == Way::CreateNew && existed)
        continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (existed ? " over a file" : " to a new name"));
      TestSupport::TempDir dir;
      const fs::path target = dir.path() / "f";
      if (existed)
        TestSupport::WriteFile(target, "old");
      Durable file;
      ASSERT_TRUE(file.Create(target.string()));
      EXPECT_EQ(fs::path(file.temporary()).parent_path(), dir.path());
      EXPECT_EQ(file.directory(), dir.str());
      ASSERT_TRUE(file.Write("new"));
      // The commit syncs what was not synced yet.
      ASSERT_EQ(CommitBy(file, how), Durable::Outcome::Done);
      EXPECT_FALSE(file.HoldsOld());
      EXPECT_EQ(TestSupport::ReadFile(target), "new");
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
      // The descriptor taken after the commit is the file under the name.
      Posix::Fd kept = file.TakeFd();
      struct stat byFd {}, byName {};
      ASSERT_EQ(::fstat(kept.get(), &byFd), 0);
      ASSERT_EQ(::stat(target.c_str(), &byName), 0);
      EXPECT_EQ(byFd.st_ino, byName.st_ino);
    }
  }
}

TEST(PosixDurableFile, WithoutACommitTheOldContentsStayAndTheTemporaryGoes) {
  for (bool existed : {true, false}) {
    TestSupport::TempDir dir;
    const fs::path target = dir.path() / "f";
    if (existed)
      TestSupport::WriteFile(target, "old");
    std::string temporary;
    {
      Durable file;
      Durable::Options o;
      o.mode = 0600;
      o.readable = true;
      ASSERT_TRUE(file.Create(target.string(), o));
      temporary = file.temporary();
      ASSERT_TRUE(file.Write("new"));
      ASSERT_TRUE(file.Sync());
      EXPECT_TRUE(fs::exists(temporary));
      struct stat st {};
      ASSERT_EQ(::fstat(file.fd(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u); // the mode asked for, less the umask
      char c;
      EXPECT_EQ(::pread(file.fd(), &c, 1, 0), 1); // readable, as asked
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(Names(dir.path()), existed ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    if (existed) {
      EXPECT_EQ(TestSupport::ReadFile(target), "old");
    }
  }
}

TEST(PosixDurableFile, CreateNewNeverReplacesAndAGivenTemporaryNameIsUsed) {
  TestSupport::TempDir dir;
  const fs::path target = dir.path() / "f", mine = dir.path() / ".f.mine";
  TestSupport::WriteFile(target, "someone else's");
  {
    Durable file;
    Durable::Options o;
    o.temporary = mine.string();
    ASSERT_TRUE(file.Create(target.string(), o));
    EXPECT_EQ(file.temporary(), mine.string());
    ASSERT_TRUE(file.Write("new"));
    errno = 0;
    EXPECT_EQ(file.CreateNew(), Durable::Outcome::Failed);
    EXPECT_EQ(errno, EEXIST);
    // A given name that is taken is not drawn again.
    Durable second;
    errno = 0;
    EXPECT_FALSE(second.Create(target.string(), o));
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(TestSupport::ReadFile(target), "someone else's");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
}

// A caller that syncs the directory itself (once for a batch of new files)
// gets the name placed without a directory sync: a sync that would fail is
// never reached, and the file is in place, Done.
TEST(PosixDurableFile, CreateNewCanLeaveTheDirectorySyncToTheCaller) {
  for (bool syncDirectory : {true, false}) {
    SCOPED_TRACE(syncDirectory ? "synced here" : "left to the caller");
    TestSupport::TempDir dir;
    const fs::path target = dir.path() / "f";
    std::vector<Posix::DurableStep> steps;
    Durable file;
    Durable::Options o;
    o.syncDirectory = syncDirectory;
    o.hook = [&](Posix::DurableStep s) { return steps.push_back(s), s == Posix::DurableStep::SyncDirectory; };
    ASSERT_TRUE(file.Create(target.string(), o));
    ASSERT_TRUE(file.Write("new"));
    EXPECT_EQ(file.CreateNew(), syncDirectory ? Durable::Outcome::Unsynced : Durable::Outcome::Done);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Posix::DurableStep::SyncDirectory), syncDirectory ? 1 : 0);
    EXPECT_TRUE(file.Placed());
    EXPECT_EQ(TestSupport::ReadFile(target), "new");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }
}

// Each step in turn fails: the target keeps its old state (after an
// Unsynced commit, once SwapBack has run), and no temporary stays.
TEST(PosixDurableFile, AFailureAtAnyStepLeavesTheOldState) {
  for (Way how : {Way::Exchange, Way::Rename, Way::CreateNew}) {
    for (bool existed : {true, false}) {
      if (how == Way::CreateNew && existed)
        continue;
      // The steps of a whole run, then each of them failed in turn.
      std::vector<Posix::DurableStep> steps;
      {
        TestSupport::TempDir dir;
        if (existed)
          TestSupport::WriteFile(dir.path() / "f", "old");
        Durable file;
        Durable::Options o;
        o.hook = [&](Posix::DurableStep s) { return steps.push_back(s), false; };
        ASSERT_TRUE(file.Create((dir.path() / "f").string(), o));
        ASSERT_TRUE(file.Write("new") && file.Sync());
        ASSERT_EQ(CommitBy(file, how), Durable::Outcome::Done);
      }
      ASSERT_GE(steps.size(), 4u);
      for (std::size_t failAt = 0; failAt < steps.size(); ++failAt) {
        SCOPED_TRACE("commit " + std::to_string(static_cast<int>(how)) + (existed ? " over a file" : "") +
                     ", step " + std::to_string(failAt) + " (" + std::to_string(static_cast<int>(steps[failAt])) +
                     ") fails");
        TestSupport::TempDir dir;
        const fs::path target = dir.path() / "f";
        if (existed)
          TestSupport::WriteFile(target, "old");
        std::size_t at = 0;
        Durable::Outcome outcome = Durable::Outcome::Failed;
        {
          Durable file;
          Durable::Options o;
          o.hook = [&](Posix::DurableStep) { return at++ == failAt; };
          if (file.Create(target.string(), o) && file.Write("new") && file.Sync()) {
            outcome = CommitBy(file, how);
            if (outcome == Durable::Outcome::Unsynced) {
              EXPECT_EQ(file.HoldsOld(), how == Way::Exchange && existed);
              // SwapBack's own directory sync comes after the failed one.
              bool back = file.SwapBack();
              EXPECT_EQ(back, how != Way::Rename || !existed);
            }
          }
        }
        if (outcome == Durable::Outcome::Done) {
          // Only the removal of the old file's second name may fail after
          // the directory sync: the change stands.
          EXPECT_EQ(TestSupport::ReadFile(target), "new");
          EXPECT_GE(failAt, steps.size() - 2);
        } else if (how == Way::Rename && existed && outcome == Durable::Outcome::Unsynced) {
          EXPECT_EQ(TestSupport::ReadFile(target), "new"); // the old file went with the rename
        } else if (existed) {
          EXPECT_EQ(TestSupport::ReadFile(target), "old");
        } else {
          EXPECT_FALSE(fs::exists(target));
        }
        std::vector<std::string> names = Names(dir.path());
        if (how == Way::Exchange && existed && outcome == Durable::Outcome::Done && names.size() == 2) {
          // The old file under the temporary name, for the next writer.
          EXPECT_EQ(failAt, steps.size() - 2);
          names.erase(std::remove(names.begin(), names.end(), "f"), names.end());
          EXPECT_EQ(TestSupport::ReadFile(dir.path() / names[0]), "old");
        } else {
          EXPECT_EQ(names, fs::exists(target) ? std::vector<std::string>{"f"} : std::vector<std::string>{});
        }
      }
    }
  }
}
