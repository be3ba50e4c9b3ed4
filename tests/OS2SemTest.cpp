/*
 * Exercises the timed and the unlimited semaphore waits, partly on real semaphores and partly
 * through a wait hook that decides how each wait ends. A true result from the timed wait means
 * that the time ran out. The hook and the faked millisecond counter outlast a test, so the fixture
 * clears both after each one. The death tests stand outside the fixture and run only in a detached
 * process, because elsewhere the error report goes to the terminal and the expected pattern would
 * not match it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DosCalls.h"
#include "OS2Sem.h"

using namespace OS2Sem;

namespace {

class OS2SemTest : public ::testing::Test {
protected:
  void SetUp() override { Initialise(); }
  void TearDown() override {
    DosCalls::TestSetWaitHook(nullptr);
    DosCalls::TestSetMillisecondCounter(false);
  }
};

bool Detached() {
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  return pib->type == DosCalls::PT_DETACHED;
}

// The waits that the semaphore calls were asked for, and how each one ends:
// the first is interrupted after `elapsed` ms on the counter, the second
// times out.
std::vector<CARD32> asked;
CARD32 elapsed = 0;

// Treats the first recorded wait as the one to interrupt, so `asked` has to be empty when a case
// begins. The counter moves on from its present value and may wrap: 0xFFFFFF00 plus 300 becomes
// 44.
bool InterruptThenTimeOut(CARD32 timeout, DosCalls::APIRET &result) {
  asked.push_back(timeout);
  if (asked.size() == 1) {
    std::array<CARD32, 1> now{};
    DosCalls::DosQuerySysInfo(14, 14, now);
    DosCalls::TestSetMillisecondCounter(true, now[0] + elapsed);
    result = DosCalls::ERROR_INTERRUPT;
  } else {
    result = DosCalls::ERROR_TIMEOUT;
  }
  return true;
}

} // namespace

TEST_F(OS2SemTest, TimeLimitZeroOnEventsLooksAndResets) {
  DosCalls::HEV e = 0;
  ASSERT_EQ(DosCalls::DosCreateEventSem("", e, 0, false), DosCalls::NO_ERROR);
  EXPECT_TRUE(TimedWaitOnSemaphore(event, e, 0)); // not posted: timed out at once
  // Two posts, so the reset must clear the whole count and not take one off it.
  DosCalls::DosPostEventSem(e);
  DosCalls::DosPostEventSem(e);
  EXPECT_FALSE(TimedWaitOnSemaphore(event, e, 0));
  CARD32 count = 99;
  DosCalls::DosQueryEventSem(e, count);
  EXPECT_EQ(count, 0u); // reset after the wait
  DosCalls::DosCloseEventSem(e);
}

TEST_F(OS2SemTest, AnEventWaitThatTimesOutStillResetsTheEvent) {
  DosCalls::HEV e = 0;
  DosCalls::DosCreateEventSem("", e, 0, true);
  DosCalls::TestSetWaitHook([](CARD32, DosCalls::APIRET &result) {
    result = DosCalls::ERROR_TIMEOUT; // the post came just too late
    return true;
  });
  EXPECT_TRUE(TimedWaitOnSemaphore(event, e, 50));
  DosCalls::TestSetWaitHook(nullptr);
  CARD32 count = 99;
  DosCalls::DosQueryEventSem(e, count);
  EXPECT_EQ(count, 0u);
  DosCalls::DosCloseEventSem(e);
}

TEST_F(OS2SemTest, TheOwnerOfAMutexGetsItAgainAtOnce) {
  DosCalls::HMTX m = 0;
  DosCalls::DosCreateMutexSem("", m, 0, false);
  EXPECT_FALSE(TimedWaitOnSemaphore(mutex, m, 0));
  EXPECT_FALSE(TimedWaitOnSemaphore(mutex, m, 0));
  // This wait has no limit, so it would hang if the owner were not let in again. Each of the three
  // waits adds one to the count and needs its own release.
  WaitOnSemaphore(mutex, m);
  CARD32 pid, tid, count = 0;
  DosCalls::DosQueryMutexSem(m, pid, tid, count);
  EXPECT_EQ(count, 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(DosCalls::DosReleaseMutexSem(m), DosCalls::NO_ERROR);
  DosCalls::DosCloseMutexSem(m);
}

TEST_F(OS2SemTest, AnInterruptedWaitGoesOnForTheTimeThatRemains) {
  struct Case {
    CARD32 counterAtStart;
    CARD32 interruptedAfter;
    std::vector<CARD32> waits;
  };
  // The second wait is the limit less the elapsed time: 1000 - 300 = 700. In the last case the
  // counter goes from 0xFFFFFFFF to 1499, which is 1500 ms later; 1000 - 1500 must count as
  // nothing left and not become a huge unsigned wait.
  const Case cases[] = {
      {5000, 300, {1000, 700}},
      {0xFFFFFF00u, 300, {1000, 700}}, // the counter wraps meanwhile
      {5000, 999, {1000, 1}},
      {5000, 1000, {1000}}, // nothing remains: timed out without a second wait
      {0xFFFFFFFFu, 1500, {1000}},
  };
  DosCalls::HEV e = 0;
  DosCalls::DosCreateEventSem("", e, 0, false);
  DosCalls::HMTX m = 0;
  DosCalls::DosCreateMutexSem("", m, 0, false);
  for (SemKind kind : {event, mutex})
    for (const Case &c : cases) {
      asked.clear();
      elapsed = c.interruptedAfter;
      DosCalls::TestSetMillisecondCounter(true, c.counterAtStart);
      DosCalls::TestSetWaitHook(InterruptThenTimeOut);
      EXPECT_TRUE(TimedWaitOnSemaphore(kind, kind == event ? e : m, 1000));
      EXPECT_EQ(asked, c.waits) << "kind " << kind << ", after " << c.interruptedAfter;
    }
  DosCalls::DosCloseEventSem(e);
  DosCalls::DosCloseMutexSem(m);
}

TEST_F(OS2SemTest, WithoutLimitAnInterruptedWaitIsRepeated) {
  // Static because the hook captures nothing, and set to zero separately so that a repeated run in
  // the same process counts afresh.
  static int calls;
  calls = 0;
  DosCalls::TestSetWaitHook([](CARD32 timeout, DosCalls::APIRET &result) {
    EXPECT_EQ(timeout, NoTimeLimit);
    result = ++calls < 3 ? DosCalls::ERROR_INTERRUPT : DosCalls::NO_ERROR;
    return true;
  });
  DosCalls::HMTX m = 0;
  DosCalls::DosCreateMutexSem("", m, 0, false);
  WaitOnSemaphore(mutex, m);
  EXPECT_EQ(calls, 3);
  DosCalls::TestSetWaitHook(nullptr);
  DosCalls::DosCloseMutexSem(m);
}

TEST(OS2SemDeathTest, SemErrorWritesOneLineAndEndsWithExitCodeThree) {
  if (!Detached())
    GTEST_SKIP() << "the report goes to the terminal here";
  Initialise();
  EXPECT_EXIT(SemError(mutex, 105), ::testing::ExitedWithCode(3), "^Mutex semaphore error 105\n$");
  EXPECT_EXIT(SemError(event, 6), ::testing::ExitedWithCode(3), "^Event semaphore error 6\n$");
  // A kind outside the enumeration still has to produce a report and the same exit code.
  EXPECT_EXIT(SemError(static_cast<SemKind>(7), 0), ::testing::ExitedWithCode(3), "^Unknown semaphore error 0\n$");
}

TEST(OS2SemDeathTest, AFailingSemaphoreCallIsFatal) {
  if (!Detached())
    GTEST_SKIP() << "the report goes to the terminal here";
  Initialise();
  EXPECT_EXIT(WaitOnSemaphore(mutex, 0xBAD), ::testing::ExitedWithCode(3), "^Mutex semaphore error 6\n$");
  EXPECT_EXIT(TimedWaitOnSemaphore(event, 0xBAD, 10), ::testing::ExitedWithCode(3), "^Event semaphore error 6\n$");
}
