/*
 * Opens log files through MiscFuncs, writes to them directly through their descriptors and reads
 * them back, and checks the locks around them. One lock covers log files of all names: OpenLogFile
 * takes it and CloseLogFile gives it back, so even a failed open must be followed by a close.
 * Contention is tested with a second task that reports its progress through atomic flags, which
 * the test polls with Eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "FileOps.h"
#include "MiscFuncs.h"
#include "TaskControl.h"
#include "TestSupport.h"

namespace {

// Waits at least 20 seconds (20000 sleeps of a millisecond) before giving up. The condition is
// tested again after the loop, so it must be harmless to call repeatedly.
template <class Cond> bool Eventually(Cond cond) {
  for (int i = 0; i < 20000 && !cond(); ++i)
    ::usleep(1000);
  return cond();
}

// A failed ASSERT leaves only this function, not the test that called it. The cast works because a
// channel number is used here as a file descriptor.
void Append(FileOps::ChannelId id, const std::string &text) {
  ASSERT_NE(id, FileOps::InvalidChannel);
  ASSERT_EQ(::write(static_cast<int>(id), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override { MiscFuncs::Initialise(); }
  TestSupport::TempDir dir;
  std::string Path(const char *name) const { return (dir.path() / name).string(); }
};

// Another task opens a log file of another name and notes when it has it.
struct Second {
  // The task reads this through a pointer to the test's local object, so it is set before the task
  // starts.
  std::string name;
  std::atomic<bool> has{false};
  std::atomic<bool> done{false};
};

void SecondTask(void *p) {
  auto *s = static_cast<Second *>(p);
  FileOps::ChannelId id = MiscFuncs::OpenLogFile(s->name);
  // Reached only once OpenLogFile has returned, so the flag stays false while the task waits for
  // the lock.
  s->has = true;
  Append(id, "second\n");
  MiscFuncs::CloseLogFile(id);
  // Set last, after the close, so a test that sees it may read the file, take the lock and let the
  // object go.
  s->done = true;
}

} // namespace

TEST_F(LogFileTest, AMissingFileIsCreatedAndAnExistingOneAppendedTo) {
  FileOps::ChannelId id = MiscFuncs::OpenLogFile(Path("new.log"));
  Append(id, "first\n");
  MiscFuncs::CloseLogFile(id);
  EXPECT_EQ(TestSupport::ReadFile(Path("new.log")), "first\n");

  TestSupport::WriteFile(Path("old.log"), "old contents\n");
  id = MiscFuncs::OpenLogFile(Path("old.log"));
  Append(id, "more\n");
  MiscFuncs::CloseLogFile(id);
  EXPECT_EQ(TestSupport::ReadFile(Path("old.log")), "old contents\nmore\n");
}

TEST_F(LogFileTest, TheLockIsHeldAcrossAFailedOpenAndSharedByAllNames) {
  FileOps::ChannelId bad = MiscFuncs::OpenLogFile(Path("no-such-dir/x.log"));
  EXPECT_EQ(bad, FileOps::InvalidChannel);

  Second s;
  s.name = Path("other.log");
  ASSERT_TRUE(TaskControl::CreateTask1(SecondTask, 80, "logger", &s));
  // While the failed open's lock is held, the other name has to wait.
  ::usleep(50000);
  // A task that has not started yet also leaves this false, so a slow machine cannot make the
  // check fail wrongly.
  EXPECT_FALSE(s.has.load());

  MiscFuncs::CloseLogFile(bad); // closing InvalidChannel frees the lock all the same
  ASSERT_TRUE(Eventually([&] { return s.done.load(); }));
  EXPECT_EQ(TestSupport::ReadFile(Path("other.log")), "second\n");

  // And the lock is free again for this task.
  FileOps::ChannelId id = MiscFuncs::OpenLogFile(Path("other.log"));
  Append(id, "third\n");
  MiscFuncs::CloseLogFile(id);
  EXPECT_EQ(TestSupport::ReadFile(Path("other.log")), "second\nthird\n");
  // The task sets `done` shortly before it ends, so the thread count may lag behind the flag.
  ASSERT_TRUE(Eventually([] { return TaskControl::ThreadCount() == 1; }));
}

TEST_F(LogFileTest, TheScreenLockIsReentrantForItsOwner) {
  MiscFuncs::LockScreen();
  MiscFuncs::LockScreen();
  MiscFuncs::UnlockScreen();
  MiscFuncs::UnlockScreen();
  // Released as often as taken: another task gets it.
  static std::atomic<bool> got;
  // Static, so the lambda can reach it without a capture; it is cleared here because it keeps its
  // value if the test is repeated in one process.
  got = false;
  ASSERT_TRUE(TaskControl::CreateTask(
      [] {
        MiscFuncs::LockScreen();
        got = true;
        MiscFuncs::UnlockScreen();
      },
      80, "screen user"));
  ASSERT_TRUE(Eventually([] { return got.load(); }));
}
