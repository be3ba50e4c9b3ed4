// TaskControl: tasks and locks.
//
// The library's thread layer: a list of task descriptors, one per thread it
// knows of (the main thread is "*MAIN*"); threads started through a fixed
// wrapper that registers them, installs the trap-report hook for them and
// removes them when their body returns; sleeping until woken or a time limit
// passes; and locks, which are system mutex semaphores, re-entrant for their
// owner. Every failed semaphore call is fatal (OS2Sem.SemError).
#pragma once

#include <array>
#include <span>

#include "Exceptq.h"
#include "Types.h"

namespace TaskControl {

/// Start-up: runs once; initialises the modules this one uses, creates the
/// task-list lock, sets the thread limit of 256 and registers the main
/// thread as "*MAIN*".
void Initialise();

/// 0 .. 159, lowest to highest; anything above is a range error.
using PriorityLevel = CARD32;
using NameString = std::array<char, 16>;
using PROC = void (*)();
using PROC1 = void (*)(void *);
/// The handle of a system mutex semaphore.
using Lock = CARD32;

struct TaskDescriptor;
using Task = TaskDescriptor *;

struct TaskDescriptor {
  Task next;
  Exceptq::EXCEPTIONREGISTRATIONRECORD *exRegPtr; ///< on the task's own stack
  bool eqValid;                                   ///< the trap-report hook was installed
  NameString name;
  CARD32 WakeUp;    ///< the task's own event semaphore
  CARD32 threadnum; ///< 0 until the thread has started
};

/// What the creating thread hands to the new one.
struct TaskStartRecord {
  bool HasParameter;
  PROC TaskCode0;
  PROC1 TaskCode1;
  void *parameter;
  Task descriptor;
};
using TaskStartInfo = TaskStartRecord *;

/// Starts a thread that runs StartAddress; the name is cut at 16 characters.
/// FALSE when the thread limit is reached or the system refuses the thread;
/// nothing has changed then.
bool CreateTask(PROC StartAddress, PriorityLevel taskpriority, std::span<const char> taskname);

/// As CreateTask, the thread running StartAddress(param).
bool CreateTask1(PROC1 StartAddress, PriorityLevel taskpriority, std::span<const char> taskname, void *param);

/// Removes the calling thread's descriptor (if it has one), counts one
/// thread less in any case, and ends the calling thread.
[[noreturn]] void TaskExit();

/// The threads counted now, the main thread included.
CARD32 ThreadCount();

/// Writes the message on a line of its own under the screen lock and stops
/// the program with exit code 3.
[[noreturn]] void Crash(std::span<const char> message);

/// Creates a lock, initially free.
void CreateLock(Lock &L);

/// Closes the lock; L keeps its value.
void DestroyLock(Lock &L);

/// Waits without limit until the calling thread owns L; the owner may
/// obtain it again and must then release it as often.
void Obtain(Lock L);

/// Gives L up once.
void Release(Lock L);

/// The calling thread's system identifier.
CARD32 CurrentTaskID();

/// Sleeps on the task's wake-up semaphore until it is posted or TimeLimit
/// milliseconds (4294967295 = none) pass; TRUE when the limit ran out. A
/// wake-up given before the sleep is not lost. When no task has that
/// identifier, the calling thread is stopped.
bool SuspendMe(CARD32 id, CARD32 TimeLimit);

/// Wakes the task; FALSE when no task has that identifier (0, the mark of a
/// task whose thread has not started yet, is nobody's).
bool ResumeTask(CARD32 id);

/// TRUE in a full-screen session (never on Linux).
bool IsFullScreen();

/// TRUE unless the process is detached.
bool NotDetached();

/// For diagnostics: the descriptor of a started thread, or nullptr.
Task DescriptorOf(CARD32 thread);

/// For diagnostics: the head of the descriptor list, newest first. A task
/// that ends frees its descriptor, so walk the list only between
/// HoldTaskList and ReleaseTaskList.
Task TaskList();

/// Takes the task-list lock (re-entrant for its owner): until the matching
/// ReleaseTaskList no task starts, ends or changes its descriptor. The holder
/// must not wait for another task meanwhile, since that task may need the
/// list to end.
void HoldTaskList();

/// Gives the task-list lock up once.
void ReleaseTaskList();

} // namespace TaskControl
