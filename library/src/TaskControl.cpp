/*
 * Runs each task on its own thread and tracks it by a descriptor in a linked list. CreateTask0
 * counts the thread, links a descriptor and passes a start record to TaskWrapper, which fills in
 * the thread number and wake-up semaphore on the new thread, runs the body and ends in TaskExit.
 * SuspendMe and ResumeTask find a descriptor by thread number and meet at its event semaphore. The
 * list and the count are guarded by TaskListAccess, so Initialise must create that lock before the
 * main thread is registered.
 */
#include "TaskControl.h"

#include <new>

#include "DosCalls.h"
#include "SplitScreen.h"
#include "Exceptq.h"
#include "LowLevel.h"
#include "OS2Sem.h"
#include "Runtime.h"
#include "Strings.h"

namespace TaskControl {

static bool initialised = false;

static constexpr CARD32 StackSize = 524288;
static constexpr PriorityLevel MaxPriority = 159;

static CARD32 MaxNumberOfThreads = 0;
// Includes places reserved for threads still being created, so it can run ahead of the threads
// actually started.
static CARD32 NumberOfThreads = 0;
static Task MasterTaskList = nullptr;
static Lock TaskListAccess = 0;
static bool FullScreen = false;
static bool ProcessIsNotDetached = false;
static CARD32 taskListErrno = 0; // the result of creating TaskListAccess

// May be nested by the same thread, as ResumeTask does through DescriptorOf; each call needs its
// own UnlockTaskList.
static void LockTaskList() { Obtain(TaskListAccess); }

static void UnlockTaskList() {
  DosCalls::APIRET rc = DosCalls::DosReleaseMutexSem(TaskListAccess);
  if (rc != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::mutex, rc);
}

static void DetachCheck() {
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  FullScreen = pib->type == 0;
  ProcessIsNotDetached = pib->type != DosCalls::PT_DETACHED;
}

static void *AllocateRecord(std::size_t size, const char *where) {
  void *p = Runtime::Allocate(size);
  if (p == nullptr)
    Runtime::Fail("heap exhausted", where);
  return p;
}

static Task NewTaskDescriptor(std::span<const char> taskname) {
  // The record is built in memory from Runtime::Allocate, so FreeDescriptor must run the
  // destructor and release the memory itself instead of using delete.
  Task T = new (AllocateRecord(sizeof(TaskDescriptor), "TaskControl.NewTaskDescriptor")) TaskDescriptor{};
  Strings::Assign(T->name, taskname);
  T->eqValid = false;
  T->threadnum = 0;
  T->WakeUp = 0;
  LockTaskList();
  // Linked before the thread exists. Until TaskWrapper sets the number, threadnum stays 0 and
  // DescriptorOf does not return this record.
  T->next = MasterTaskList;
  MasterTaskList = T;
  UnlockTaskList();
  return T;
}

static void FreeDescriptor(Task T) {
  T->~TaskDescriptor();
  Runtime::Release(T);
}

static void CreateWakeUp(Task T) {
  DosCalls::APIRET rc = DosCalls::DosCreateEventSem("", T->WakeUp, 0, false);
  if (rc != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::event, rc);
}

// Fills the unused one of the two code pointers, so that a call through the wrong one stops with a
// message and not a jump through null.
static void Dummy0() { Crash("Dummy0 entered"); }

static void Dummy1(void *) { Crash("Dummy1 entered"); }

static void TaskWrapper() {
  auto info = static_cast<TaskStartInfo>(Runtime::ThreadParameter());
  bool HasParameter = info->HasParameter;
  PROC TaskCode0 = info->TaskCode0;
  PROC1 TaskCode1 = info->TaskCode1;
  void *parameter = info->parameter;
  Task T = info->descriptor;
  // The new thread owns the start record once it runs, and everything needed from it has been
  // copied out above.
  Runtime::Release(info);

  // Stays on this thread's stack for as long as the task runs.
  Exceptq::EXCEPTIONREGISTRATIONRECORD exRegRec{};
  // The number and the semaphore are set under one hold of the lock, so ResumeTask cannot find the
  // task by number while its WakeUp is still 0.
  LockTaskList();
  T->threadnum = CurrentTaskID();
  CreateWakeUp(T);
  T->eqValid = Exceptq::InstallExceptq(exRegRec);
  // TaskExit reaches the record through this pointer. The frame is still alive then, because
  // TaskExit runs below this function on the same stack.
  T->exRegPtr = &exRegRec;
  UnlockTaskList();

  if (HasParameter)
    TaskCode1(parameter);
  else
    TaskCode0();
  // A body that returns ends the same way as one that calls TaskExit itself.
  TaskExit();
}

static bool CreateTask0(PROC StartAddress0, PROC1 StartAddress1, PriorityLevel taskpriority,
                        std::span<const char> taskname, void *param) {
  if (taskpriority > MaxPriority)
    Runtime::Fail("range error", "TaskControl.CreateTask");
  LockTaskList();
  // Test and increment share one hold of the lock, so two creators cannot both take the last
  // place: at 255 of 256 one succeeds and the other gets false.
  bool success = MaxNumberOfThreads > NumberOfThreads;
  if (success)
    ++NumberOfThreads;
  UnlockTaskList();
  if (!success)
    return false;

  Task T = NewTaskDescriptor(taskname);
  auto info = static_cast<TaskStartInfo>(AllocateRecord(sizeof(TaskStartRecord), "TaskControl.CreateTask"));
  info->HasParameter = StartAddress1 != nullptr;
  if (info->HasParameter) {
    info->TaskCode0 = Dummy0;
    info->TaskCode1 = StartAddress1;
  } else {
    info->TaskCode0 = StartAddress0;
    info->TaskCode1 = Dummy1;
  }
  info->parameter = param;
  info->descriptor = T;

  if (Runtime::CreateThread(TaskWrapper, StackSize, taskpriority, info) != 0)
    return true;

  // The system refused the thread: take back what was set up for it, so that
  // the count and the list stay true.
  Runtime::Release(info);
  LockTaskList();
  // Walks the links and not the records, so removing the head needs no case of its own.
  for (Task *link = &MasterTaskList; *link; link = &(*link)->next)
    if (*link == T) {
      *link = T->next;
      break;
    }
  --NumberOfThreads;
  UnlockTaskList();
  FreeDescriptor(T);
  return false;
}

bool CreateTask(PROC StartAddress, PriorityLevel taskpriority, std::span<const char> taskname) {
  return CreateTask0(StartAddress, nullptr, taskpriority, taskname, nullptr);
}

bool CreateTask1(PROC1 StartAddress, PriorityLevel taskpriority, std::span<const char> taskname, void *param) {
  return CreateTask0(nullptr, StartAddress, taskpriority, taskname, param);
}

void TaskExit() {
  CARD32 MyID = CurrentTaskID();
  LockTaskList();
  Task previous = nullptr;
  Task T = MasterTaskList;
  while (T != nullptr && T->threadnum != MyID) {
    previous = T;
    T = T->next;
  }
  if (T != nullptr) {
    // The hook must go before the thread leaves the stack that holds its registration record.
    if (T->eqValid)
      Exceptq::UninstallExceptq(*T->exRegPtr);
    if (previous == nullptr)
      MasterTaskList = T->next;
    else
      previous->next = T->next;
    CARD32 postcount = 0;
    DosCalls::APIRET rc = DosCalls::DosResetEventSem(T->WakeUp, postcount);
    if (rc != DosCalls::NO_ERROR && rc != DosCalls::ERROR_ALREADY_RESET)
      OS2Sem::SemError(OS2Sem::event, rc);
    rc = DosCalls::DosCloseEventSem(T->WakeUp);
    // A semaphore reported busy gets one more attempt at closing; a second failure is fatal.
    if (rc == DosCalls::ERROR_SEM_BUSY)
      rc = DosCalls::DosCloseEventSem(T->WakeUp);
    if (rc != DosCalls::NO_ERROR)
      OS2Sem::SemError(OS2Sem::event, rc);
    // Already unlinked and still under the lock, so nobody walking the list under that lock can be
    // standing on this descriptor.
    FreeDescriptor(T);
  }
  // Checked first because the count is unsigned and would wrap from 0 to 4294967295.
  if (NumberOfThreads == 0)
    Runtime::Fail("range error", "TaskControl.TaskExit");
  --NumberOfThreads;
  // Must come before the stop, since nothing after StopThread would give the lock back.
  UnlockTaskList();
  Runtime::StopThread();
}

CARD32 ThreadCount() {
  LockTaskList(); // other threads change the count
  CARD32 count = NumberOfThreads;
  UnlockTaskList();
  return count;
}

void Crash(std::span<const char> message) {
  SplitScreen::LockScreen();
  SplitScreen::WriteString(message);
  SplitScreen::WriteLn();
  SplitScreen::UnlockScreen();
  Runtime::Stop(3);
}

void CreateLock(Lock &L) {
  DosCalls::APIRET rc = DosCalls::DosCreateMutexSem("", L, 0, false);
  if (rc != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::mutex, rc);
}

void DestroyLock(Lock &L) {
  DosCalls::APIRET rc = DosCalls::DosCloseMutexSem(L);
  if (rc != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::mutex, rc);
}

void Obtain(Lock L) { OS2Sem::WaitOnSemaphore(OS2Sem::mutex, L); }

void Release(Lock L) {
  DosCalls::APIRET rc = DosCalls::DosReleaseMutexSem(L);
  if (rc != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::mutex, rc);
}

CARD32 CurrentTaskID() {
  DosCalls::TIB *tib = nullptr;
  DosCalls::DosGetInfoBlocks(&tib, nullptr);
  return tib->tib2->tid;
}

Task DescriptorOf(CARD32 thread) {
  if (thread == 0)
    return nullptr; // marks descriptors whose thread has not started yet
  LockTaskList();
  Task T = MasterTaskList;
  while (T != nullptr && T->threadnum != thread)
    T = T->next;
  UnlockTaskList();
  return T;
}

Task TaskList() {
  LockTaskList(); // TaskExit changes the head
  Task head = MasterTaskList;
  UnlockTaskList();
  return head;
}

void HoldTaskList() { LockTaskList(); }

void ReleaseTaskList() { UnlockTaskList(); }

bool SuspendMe(CARD32 id, CARD32 TimeLimit) {
  Task T = DescriptorOf(id);
  // The list lock is no longer held while sleeping; ResumeTask needs it to post the wake-up.
  if (T != nullptr)
    return OS2Sem::TimedWaitOnSemaphore(OS2Sem::event, T->WakeUp, TimeLimit);
  Runtime::StopThread();
}

bool ResumeTask(CARD32 id) {
  // Held over both the search and the post, so that TaskExit cannot close the semaphore and free
  // the descriptor in between.
  LockTaskList();
  Task T = DescriptorOf(id);
  if (T == nullptr) {
    UnlockTaskList();
    return false;
  }
  DosCalls::APIRET rc = DosCalls::DosPostEventSem(T->WakeUp);
  // A task woken again before it has slept stays posted; the wake-ups merge into one.
  if (rc != DosCalls::NO_ERROR && rc != DosCalls::ERROR_ALREADY_POSTED)
    OS2Sem::SemError(OS2Sem::event, rc);
  UnlockTaskList();
  return true;
}

bool IsFullScreen() { return FullScreen; }

bool NotDetached() { return ProcessIsNotDetached; }

// The main thread does not pass through TaskWrapper, so its number and semaphore are set here. Its
// eqValid stays false, as no hook is installed for it.
static void CreateMainTaskDescriptor() {
  Task T = NewTaskDescriptor("*MAIN*");
  LockTaskList();
  T->threadnum = CurrentTaskID();
  CreateWakeUp(T);
  // The main thread takes one of the 256 places, which leaves 255 for created tasks.
  ++NumberOfThreads;
  UnlockTaskList();
}

static void SetThreadLimit() { MaxNumberOfThreads = 256; }

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  SplitScreen::Initialise();
  Exceptq::Initialise();
  LowLevel::Initialise();
  OS2Sem::Initialise();
  Runtime::RecordStartup("TaskControl");
  DetachCheck();
  taskListErrno = DosCalls::DosCreateMutexSem("", TaskListAccess, 0, false);
  // Without this lock no list operation can work, so a failure here ends the program. SplitScreen
  // is already initialised, as SemError needs it for the message.
  if (taskListErrno != DosCalls::NO_ERROR)
    OS2Sem::SemError(OS2Sem::mutex, taskListErrno);
  SetThreadLimit();
  NumberOfThreads = 0;
  MasterTaskList = nullptr;
  CreateMainTaskDescriptor();
}

} // namespace TaskControl
