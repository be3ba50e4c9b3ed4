#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "DosCalls.h"

using namespace DosCalls;

TEST(DosCallsExceptions, HandlerChainIsPerThreadNewestFirst) {
  EXCEPTIONREGISTRATIONRECORD a{}, b{};
  EXCEPTIONREGISTRATIONRECORD *before = CurrentExceptionChain();
  ASSERT_EQ(DosSetExceptionHandler(&a), NO_ERROR);
  ASSERT_EQ(DosSetExceptionHandler(&b), NO_ERROR);
  EXPECT_EQ(CurrentExceptionChain(), &b);
  EXPECT_EQ(b.prev_structure, &a);
  EXPECT_EQ(a.prev_structure, before);
  std::thread other([] { EXPECT_EQ(CurrentExceptionChain(), nullptr); });
  other.join();
  EXPECT_EQ(DosUnsetExceptionHandler(&a), NO_ERROR); // from the middle
  EXPECT_EQ(CurrentExceptionChain(), &b);
  EXPECT_EQ(b.prev_structure, before);
  EXPECT_EQ(DosUnsetExceptionHandler(&a), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosUnsetExceptionHandler(&b), NO_ERROR);
  EXPECT_EQ(CurrentExceptionChain(), before);
}

namespace {
CARD32 ExitWithSignal(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *, void *, void *) {
  ::_exit(static_cast<int>(report->ExceptionNum));
}
CARD32 PassOn(EXCEPTIONREPORTRECORD *, EXCEPTIONREGISTRATIONRECORD *, void *, void *) { return XCPT_CONTINUE_SEARCH; }
CARD32 Resume(EXCEPTIONREPORTRECORD *, EXCEPTIONREGISTRATIONRECORD *, void *, void *) {
  return XCPT_CONTINUE_EXECUTION;
}
} // namespace

// The newest handler passes the trap on; the older one ends the process.
[[noreturn]] static void OlderHandlerEndsIt() {
  EXCEPTIONREGISTRATIONRECORD older{nullptr, ExitWithSignal};
  EXCEPTIONREGISTRATIONRECORD newer{nullptr, PassOn};
  DosSetExceptionHandler(&older);
  DosSetExceptionHandler(&newer);
  ::raise(SIGFPE);
  ::_exit(42);
}

// A handler that deals with it lets the thread go on.
[[noreturn]] static void HandlerResumes() {
  EXCEPTIONREGISTRATIONRECORD r{nullptr, Resume};
  DosSetExceptionHandler(&r);
  ::raise(SIGILL);
  ::_exit(42);
}

// When nobody deals with it, the signal takes the course it had before.
[[noreturn]] static void NobodyDealsWithIt() {
  ::signal(SIGBUS, SIG_DFL); // not a sanitizer's handler
  EXCEPTIONREGISTRATIONRECORD r{nullptr, PassOn};
  DosSetExceptionHandler(&r);
  ::raise(SIGBUS);
  ::_exit(42);
}

TEST(DosCallsExceptionsDeathTest, TrapsReachTheThreadsHandlersNewestFirst) {
  // A fresh process for each: the dispatcher takes the earlier actions once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OlderHandlerEndsIt(), ::testing::ExitedWithCode(SIGFPE), "");
  EXPECT_EXIT(HandlerResumes(), ::testing::ExitedWithCode(42), "");
  EXPECT_EXIT(NobodyDealsWithIt(), ::testing::KilledBySignal(SIGBUS), "");
}

TEST(DosCallsExceptions, ImportsByNameGiveTheBuiltInEntryPoints) {
  EXPECT_EQ(ImportByName("DosSetExceptionHandler"), reinterpret_cast<void *>(&DosSetExceptionHandler));
  EXPECT_EQ(ImportByName("DosUnsetExceptionHandler"), reinterpret_cast<void *>(&DosUnsetExceptionHandler));
  EXPECT_EQ(ImportByName("DosGetInfoBlocks"), reinterpret_cast<void *>(&DosGetInfoBlocks));
  EXPECT_EQ(ImportByName("DosOpen"), nullptr);
  EXPECT_EQ(ImportByName(nullptr), nullptr);
}
