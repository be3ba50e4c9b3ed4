/*
 * Exercises the mutex and event semaphores, the millisecond counter and the hook that replaces a
 * wait. Ownership belongs to a thread, so the mutex tests run some calls on a second thread and
 * compare its return codes with the owner's. Tests that start a waiter hold for either order of
 * the two threads and need no sleep to line them up. Each test closes the semaphores it created,
 * and a mutex has to be free by then.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "DosCalls.h"

using namespace DosCalls;

namespace {

// Gives a mutex that nobody owns. The check is an EXPECT because gtest's ASSERT macros return
// without a value and cannot be used in a function that returns a handle.
HMTX NewMutex() {
  HMTX h = 0;
  EXPECT_EQ(DosCreateMutexSem("", h, 0, false), NO_ERROR);
  return h;
}

HEV NewEvent(bool posted = false) {
  HEV h = 0;
  EXPECT_EQ(DosCreateEventSem("", h, 0, posted), NO_ERROR);
  return h;
}

// Runs f under another thread's identity and hands back its code. The join comes before rc is
// read, so there is no race; an f that waits without limit for something the calling thread holds
// would hang the test.
template <class F> APIRET OnOtherThread(F f) {
  APIRET rc = 0xDEAD;
  std::thread t([&] { rc = f(); });
  t.join();
  return rc;
}

} // namespace

TEST(DosCallsSem, MutexIsReentrantForItsOwnerAndReleasedOnlyByIt) {
  HMTX m = NewMutex();
  ASSERT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), NO_ERROR);
  ASSERT_EQ(DosRequestMutexSem(m, 0), NO_ERROR); // the owner again, at once
  CARD32 pid = 0, tid = 0, count = 0;
  ASSERT_EQ(DosQueryMutexSem(m, pid, tid, count), NO_ERROR);
  // Each request by the owner adds one, so two requests need two releases: after the first the
  // count is 1 and another thread still times out, after the second the mutex is free.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(pid, static_cast<CARD32>(::getpid()));
  TIB *tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  EXPECT_EQ(tid, tib->tib2->tid);

  EXPECT_EQ(OnOtherThread([&] { return DosReleaseMutexSem(m); }), ERROR_NOT_OWNER);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(m, 0); }), ERROR_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(m, 20); }), ERROR_TIMEOUT);
  EXPECT_EQ(DosCloseMutexSem(m), ERROR_SEM_BUSY); // owned

  EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(m, 0); }), ERROR_TIMEOUT); // still held once
  EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER); // free now
  ASSERT_EQ(DosQueryMutexSem(m, pid, tid, count), NO_ERROR);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(m, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCloseMutexSem(m), ERROR_INVALID_HANDLE);
}

TEST(DosCallsSem, AMutexCreatedOwnedPassesToAWaiterOnRelease) {
  HMTX m = 0;
  ASSERT_EQ(DosCreateMutexSem("", m, 0, true), NO_ERROR);
  std::atomic<APIRET> got{0xDEAD};
  // The waiter may ask before or after the release below; both ways it must end up as owner. It
  // releases the mutex itself, since no other thread may and closing an owned one gives
  // ERROR_SEM_BUSY.
  std::thread waiter([&] {
    got = DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
    DosReleaseMutexSem(m);
  });
  ASSERT_EQ(DosReleaseMutexSem(m), NO_ERROR);
  waiter.join();
  EXPECT_EQ(got.load(), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
}

TEST(DosCallsSem, OnlyUnnamedPrivateSemaphoresAndHandlesKeepTheirKind) {
  HMTX m = 0;
  HEV e = 0;
  EXPECT_EQ(DosCreateMutexSem("\\SEM32\\NAMED", m, 0, false), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateEventSem("", e, DC_SEM_SHARED, false), ERROR_INVALID_PARAMETER);
  m = NewMutex();
  e = NewEvent();
  // The two kinds must not share a handle value, or a call of the wrong kind could reach a real
  // semaphore instead of failing as below.
  EXPECT_NE(m, e);
  CARD32 count = 0;
  EXPECT_EQ(DosPostEventSem(m), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosRequestMutexSem(e, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosResetEventSem(m, count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCloseEventSem(m), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(DosCallsSem, EventPostCountAndTheAlreadyPostedAndResetCodes) {
  HEV e = NewEvent();
  CARD32 count = 99;
  EXPECT_EQ(DosWaitEventSem(e, 0), ERROR_TIMEOUT);
  EXPECT_EQ(DosWaitEventSem(e, 20), ERROR_TIMEOUT);
  EXPECT_EQ(DosResetEventSem(e, count), ERROR_ALREADY_RESET);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
  EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
  ASSERT_EQ(DosQueryEventSem(e, count), NO_ERROR);
  // Posts that return ERROR_ALREADY_POSTED count too: one that took effect and two repeats make 3.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(e, SEM_INDEFINITE_WAIT), NO_ERROR); // a wait leaves it posted
  EXPECT_EQ(DosResetEventSem(e, count), NO_ERROR);
  // Reset hands back the count from before it cleared it; on an event already reset that is 0, as
  // checked above.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(DosResetEventSem(e, count), ERROR_ALREADY_RESET);
  EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(e, 0), ERROR_INVALID_HANDLE);

  HEV posted = NewEvent(true);
  EXPECT_EQ(DosWaitEventSem(posted, 0), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(posted), NO_ERROR);
}

TEST(DosCallsSem, APostReleasesAThreadThatWaitsWithoutLimit) {
  HEV e = NewEvent();
  std::atomic<APIRET> got{0xDEAD};
  // If the post comes before this wait starts, the event simply stays posted and the wait returns
  // at once.
  std::thread waiter([&] { got = DosWaitEventSem(e, SEM_INDEFINITE_WAIT); });
  EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
  waiter.join();
  EXPECT_EQ(got.load(), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(DosCallsSem, MillisecondCounterIsItemFourteenOnly) {
  std::array<CARD32, 1> a{}, b{};
  ASSERT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, a), NO_ERROR);
  ::usleep(5000);
  ASSERT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, b), NO_ERROR);
  // The cast keeps the difference right across a wrap: from 0xFFFFFFFE to 3 gives 5.
  EXPECT_GE(static_cast<CARD32>(b[0] - a[0]), 5u); // counted modulo 2^32, like its users
  EXPECT_EQ(DosQuerySysInfo(1, 1, a), ERROR_INVALID_PARAMETER);
  // A range that runs past item 14 is refused whole, although its first item is valid.
  EXPECT_EQ(DosQuerySysInfo(14, 15, a), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosQuerySysInfo(14, 14, std::span<CARD32>()), ERROR_BUFFER_OVERFLOW);

  TestSetMillisecondCounter(true, 0xFFFFFFFFu);
  ASSERT_EQ(DosQuerySysInfo(14, 14, a), NO_ERROR);
  EXPECT_EQ(a[0], 0xFFFFFFFFu);
  TestSetMillisecondCounter(false);
}

TEST(DosCallsSem, TheWaitHookStandsInForTheWait) {
  // Static, so that the lambda can write to it without a capture.
  static CARD32 seen;
  TestSetWaitHook([](CARD32 timeout, APIRET &result) {
    seen = timeout;
    result = ERROR_INTERRUPT;
    return true;
  });
  // The event is posted and the mutex free, so without the hook both calls would succeed;
  // ERROR_INTERRUPT can only come from the hook.
  HEV e = NewEvent(true);
  HMTX m = NewMutex();
  EXPECT_EQ(DosWaitEventSem(e, 1234), ERROR_INTERRUPT);
  EXPECT_EQ(seen, 1234u);
  EXPECT_EQ(DosRequestMutexSem(m, 77), ERROR_INTERRUPT);
  EXPECT_EQ(seen, 77u);
  // The hook has to go before the last wait, which shows the event was still posted all along.
  TestSetWaitHook(nullptr);
  EXPECT_EQ(DosWaitEventSem(e, 1234), NO_ERROR);
  DosCloseEventSem(e);
  DosCloseMutexSem(m);
}
