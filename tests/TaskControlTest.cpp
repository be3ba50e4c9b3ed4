/*
 * Exercises tasks, wake-ups and locks with real threads inside the test process. The task list,
 * the thread count and the file-level atomics outlive a test, so the fixture lets a test begin
 * only when the count is back to 1. Thread bodies report through atomics, which the tests poll
 * with Eventually instead of assuming any timing. Outcomes that end the process or spoil the count
 * run in a child process through EXPECT_EXIT, which leaves the parent's list and count intact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "DosCalls.h"
#include "Runtime.h"
#include "Strings.h"
#include "TaskControl.h"

using namespace TaskControl;

namespace {

// Waits (up to 20 s) until cond holds; the tests never depend on how long.
template <class Cond> bool Eventually(Cond cond) {
  for (int i = 0; i < 20000 && !cond(); ++i)
    ::usleep(1000);
  // Asks once more, so a condition that came true during the last sleep still counts. After a
  // success cond is therefore called again: it must have no side effects and must stay true.
  return cond();
}

bool Detached() {
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  return pib->type == DosCalls::PT_DETACHED;
}

class TaskControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    Initialise();
    // A failed assertion here also keeps the test body from running on a wrong count.
    ASSERT_TRUE(Eventually([] { return ThreadCount() == 1; })) << "tasks of an earlier test still run";
  }
};

// Lives on the test's stack while the task writes to it, so the test waits for the task to end
// before leaving. The plain members name and eqValid are guarded only by the order of the writes
// in WorkerBody.
struct Worker {
  std::atomic<CARD32> id{0};
  std::atomic<bool> registered{false};
  std::atomic<bool> finished{false};
  std::string name;
  bool eqValid = true;
};

void WorkerBody(void *p) {
  auto *w = static_cast<Worker *>(p);
  CARD32 me = CurrentTaskID();
  Task t = DescriptorOf(me);
  if (t) {
    w->name = std::string(Strings::View(t->name));
    w->eqValid = t->eqValid;
  }
  // The atomic store publishes name and eqValid, written above; the test reads them only after it
  // has seen a non-zero id.
  w->id = me;
  w->registered = t != nullptr;
  // Parks the task here, still registered, until the test calls ResumeTask. That keeps the count
  // of 2 steady while it is checked.
  SuspendMe(me, 4294967295U);
  w->finished = true;
}

} // namespace

TEST_F(TaskControlTest, AfterStartUpTheMainThreadIsTheOnlyTask) {
  EXPECT_EQ(ThreadCount(), 1u);
  Task head = TaskList();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(Strings::View(head->name), "*MAIN*");
  EXPECT_EQ(head->threadnum, CurrentTaskID());
  EXPECT_FALSE(head->eqValid); // never the trap hook for the main thread
  EXPECT_NE(head->WakeUp, 0u);
  EXPECT_EQ(DescriptorOf(CurrentTaskID()), head);
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(NotDetached(), !Detached());
}

TEST_F(TaskControlTest, ATaskIsRegisteredWhileItRunsAndRemovedWhenItReturns) {
  Worker w;
  ASSERT_TRUE(CreateTask1(WorkerBody, 80, "worker-with-a-long-name", &w));
  ASSERT_TRUE(Eventually([&] { return w.id.load() != 0; }));
  EXPECT_TRUE(w.registered.load());
  EXPECT_EQ(w.name, "worker-with-a-lo"); // the name holds 16 characters
  EXPECT_FALSE(w.eqValid);               // no trap-report library in this process
  EXPECT_NE(w.id.load(), CurrentTaskID());
  EXPECT_EQ(ThreadCount(), 2u);
  EXPECT_EQ(TaskList()->threadnum, w.id.load()); // newest first

  EXPECT_TRUE(ResumeTask(w.id));
  ASSERT_TRUE(Eventually([] { return ThreadCount() == 1; }));
  EXPECT_TRUE(w.finished.load());
  EXPECT_EQ(DescriptorOf(w.id), nullptr);
  EXPECT_FALSE(ResumeTask(w.id));
  EXPECT_EQ(Strings::View(TaskList()->name), "*MAIN*");
}

namespace {
std::atomic<int> plainRuns{0};
void PlainBody() { ++plainRuns; }
} // namespace

TEST_F(TaskControlTest, ATaskWithoutParameterRunsItsProcedure) {
  plainRuns = 0;
  ASSERT_TRUE(CreateTask(PlainBody, 0, "plain"));
  // The counter rises before the task has left the list, so both are awaited.
  ASSERT_TRUE(Eventually([] { return plainRuns.load() == 1 && ThreadCount() == 1; }));
}

namespace {
Lock gate;
// Each waiter passes the gate on at once, so one Release by the main thread lets all of them
// finish in turn.
void WaitAtGate() {
  Obtain(gate);
  Release(gate);
}
} // namespace

TEST_F(TaskControlTest, TheThreadLimitIs256WithTheMainThreadCounted) {
  CreateLock(gate);
  // Must come before the first task starts: with the gate open, waiters would end early and the
  // count would never reach 255 + 1 = 256.
  Obtain(gate);
  for (int i = 0; i < 255; ++i)
    ASSERT_TRUE(CreateTask(WaitAtGate, 80, "waiter")) << i;
  EXPECT_EQ(ThreadCount(), 256u);
  EXPECT_FALSE(CreateTask(WaitAtGate, 80, "one too many"));
  // The null parameter is harmless only because a refused task never runs WorkerBody, which would
  // dereference it.
  EXPECT_FALSE(CreateTask1(WorkerBody, 80, "one too many", nullptr));
  EXPECT_EQ(ThreadCount(), 256u);
  Release(gate);
  ASSERT_TRUE(Eventually([] { return ThreadCount() == 1; }));
  EXPECT_EQ(TaskList()->next, nullptr);
  DestroyLock(gate);
}

TEST_F(TaskControlTest, AThreadTheSystemRefusesChangesNothing) {
  Runtime::TestRefuseThreads(true);
  bool created = CreateTask(PlainBody, 80, "refused");
  // Switched off before any check, so the refusal covers just the one call.
  Runtime::TestRefuseThreads(false);
  EXPECT_FALSE(created);
  EXPECT_EQ(ThreadCount(), 1u);
  EXPECT_EQ(TaskList()->next, nullptr);
}

TEST_F(TaskControlTest, AWakeUpBeforeTheSleepIsNotLostAndSeveralCountAsOne) {
  CARD32 me = CurrentTaskID();
  EXPECT_TRUE(ResumeTask(me));
  EXPECT_TRUE(ResumeTask(me)); // already posted: still TRUE
  // FALSE means woken, TRUE means the limit ran out. The two posts above have merged into one,
  // which this sleep uses up, so the next finds none.
  EXPECT_FALSE(SuspendMe(me, 20000));
  EXPECT_TRUE(SuspendMe(me, 10)); // the second sleep runs to its limit
  EXPECT_TRUE(SuspendMe(me, 0));
}

TEST_F(TaskControlTest, UnknownTasksCannotBeWoken) {
  for (CARD32 id : {0u, 999999u, 0xFFFFFFFFu})
    EXPECT_FALSE(ResumeTask(id)) << id;
}

namespace {
std::atomic<int> shortRuns{0};
void ShortBody() { ++shortRuns; }
} // namespace

// Tasks end, and free their descriptors, while another thread walks the
// list; held, the list shows only whole descriptors and keeps the main
// thread's last. (ThreadSanitizer reports an unguarded read of the list.)
TEST_F(TaskControlTest, TheListCanBeWalkedWhileTasksEnd) {
  shortRuns = 0;
  constexpr int Tasks = 2000;
  std::thread spawner([] {
    // CreateTask fails while the thread limit is reached. Such a try is not counted but repeated,
    // so exactly 2000 tasks start.
    for (int started = 0; started < Tasks;)
      if (CreateTask(ShortBody, 80, "short"))
        ++started;
  });
  int walks = 0, seen = 0;
  std::string odd; // what a walk found that it should not have
  while (shortRuns.load() < Tasks && odd.empty()) {
    HoldTaskList();
    Task last = nullptr;
    for (Task t = TaskList(); t != nullptr; t = t->next, ++seen) {
      std::string_view name = Strings::View(t->name);
      if (name != "short" && name != "*MAIN*")
        odd = "a descriptor named " + std::string(name);
      last = t;
    }
    // Reads last before the list is released, since afterwards its descriptor may be freed.
    if (last == nullptr || Strings::View(last->name) != "*MAIN*")
      odd = "the main thread not last";
    ReleaseTaskList();
    if (TaskList() == nullptr) // the head alone may be read without holding the list
      odd = "an empty list";
    ++walks;
  }
  spawner.join();
  EXPECT_EQ(odd, "");
  ASSERT_TRUE(Eventually([] { return ThreadCount() == 1; }));
  // Every walk sees at least the main thread, so walks that met nothing else would leave both
  // equal. Three walks over 1, 4 and 2 descriptors give seen = 7 against walks = 3.
  EXPECT_GT(seen, walks); // some walks met tasks of their own
  EXPECT_EQ(TaskList()->next, nullptr);
}

namespace {
std::atomic<bool> unwound{false}, returned{false};
// Its destructor also runs on a normal return, so returned is needed to tell the two apart. It
// would be set first, which makes it reliable once unwound is true.
struct SetOnUnwind {
  ~SetOnUnwind() { unwound = true; }
};
void SleepAsNobody() {
  SetOnUnwind guard;
  SuspendMe(999999, 0);
  returned = true;
}
} // namespace

TEST_F(TaskControlTest, SleepingAsAnUnknownTaskStopsTheThread) {
  unwound = false;
  returned = false;
  // Started beneath CreateTask, so the thread gets no descriptor and does not change the count.
  ASSERT_NE(Runtime::CreateThread(SleepAsNobody, 524288, 80, nullptr), 0u);
  ASSERT_TRUE(Eventually([] { return unwound.load(); }));
  EXPECT_FALSE(returned.load());
}

namespace {
std::atomic<bool> exitDone{false};
void ExitWithoutDescriptor() { TaskExit(); }
[[noreturn]] void CountAfterStrangerExits() {
  Runtime::CreateThread(ExitWithoutDescriptor, 524288, 80, nullptr);
  // The stranger lowers the count from 1 to 0, and the count becomes the exit status; if it never
  // fell, the child would exit with 1 and fail the test.
  Eventually([] { return ThreadCount() == 0; });
  ::_exit(static_cast<int>(ThreadCount()));
}
} // namespace

TEST_F(TaskControlTest, TaskExitWithoutDescriptorStillCountsOneThreadLess) {
  // In a child: the count goes below the main thread's own.
  EXPECT_EXIT(CountAfterStrangerExits(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(TaskList()->next, nullptr);
}

TEST_F(TaskControlTest, LocksAreReentrantAndDestroyLeavesTheValue) {
  Lock L = 0;
  CreateLock(L);
  Obtain(L);
  Obtain(L);
  CARD32 pid, tid, count = 0;
  DosCalls::DosQueryMutexSem(L, pid, tid, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(tid, CurrentTaskID());
  Release(L);
  Release(L);
  Lock before = L;
  DestroyLock(L);
  EXPECT_EQ(L, before);
  EXPECT_EQ(DosCalls::DosRequestMutexSem(L, 0), DosCalls::ERROR_INVALID_HANDLE);
}

namespace {
Lock foreign;
void ReleaseSomeoneElsesLock() { Release(foreign); }
// The main thread keeps the lock and waits forever; the other task's failed Release has to end the
// whole process.
[[noreturn]] void ReleaseFromAnotherTask() {
  CreateLock(foreign);
  Obtain(foreign);
  CreateTask(ReleaseSomeoneElsesLock, 80, "thief");
  for (;;)
    ::pause();
}
} // namespace

TEST(TaskControlDeathTest, FailuresAreFatal) {
  if (!Detached())
    GTEST_SKIP() << "the reports go to the terminal here";
  Initialise();
  EXPECT_EXIT(Crash("Task crashed here"), ::testing::ExitedWithCode(3), "^Task crashed here\n$");
  EXPECT_EXIT(ReleaseFromAnotherTask(), ::testing::ExitedWithCode(3), "^Mutex semaphore error 288\n$");
  Lock gone = 0;
  CreateLock(gone);
  DestroyLock(gone);
  // DestroyLock left the old handle in gone, so this and the next call both use a closed
  // semaphore.
  EXPECT_EXIT(Release(gone), ::testing::ExitedWithCode(3), "^Mutex semaphore error 6\n$");
  EXPECT_EXIT(DestroyLock(gone), ::testing::ExitedWithCode(3), "^Mutex semaphore error 6\n$");
  EXPECT_EXIT(CreateTask(PlainBody, 160, "too high"), ::testing::ExitedWithCode(2),
              "Run-time error: range error in TaskControl.CreateTask");
}

TEST(RuntimeThreads, PrioritiesMapOntoNiceValues) {
  struct Case {
    CARD32 priority;
    int nice;
  };
  // The values fit (80 - priority) / 4, rounded to nearest with halves away from zero, then held
  // within -20 to 19. Priority 78 gives 0.5 and so 1, 79 gives 0.25 and so 0, and 0 gives 20, cut
  // to 19.
  for (Case c : {Case{0, 19}, Case{4, 19}, Case{40, 10}, Case{78, 1}, Case{79, 0}, Case{80, 0}, Case{81, 0},
                 Case{82, -1}, Case{120, -10}, Case{159, -20}, Case{500, -20}})
    EXPECT_EQ(Runtime::NiceFromPriority(c.priority), c.nice) << c.priority;
}

namespace {
// 100 lies outside the nice range, so it marks that nothing has been reported yet.
std::atomic<int> niceSeen{100};
std::atomic<void *> parameterSeen{nullptr};
void ReportNice() {
  // Stored before niceSeen, because the test waits for niceSeen alone and then reads both.
  parameterSeen = Runtime::ThreadParameter();
  // Linux keeps a nice value per thread, so passing the thread's own id reads this thread's value,
  // not the main thread's.
  niceSeen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}
} // namespace

TEST(RuntimeThreads, ANewThreadGetsItsStartParameterAndItsNiceValue) {
  int marker = 0;
  CARD32 tid = Runtime::CreateThread(ReportNice, 524288, 0, &marker);
  EXPECT_GT(tid, 1u); // the main thread is 1
  ASSERT_TRUE(Eventually([] { return niceSeen.load() != 100; }));
  EXPECT_EQ(niceSeen.load(), 19); // lowering is always allowed
  EXPECT_EQ(parameterSeen.load(), &marker);
  EXPECT_EQ(Runtime::ThreadParameter(), nullptr);
}
