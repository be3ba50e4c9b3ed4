// DosCallsSem: mutex and event semaphores, and the millisecond counter.
//
// Semaphores are plain mutexes and condition variables; the handle is the key
// of a table. A waiter keeps the semaphore alive while it waits, and a close
// marks it dead so that nobody waits on it afterwards.
#include "DosCalls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "DosCallsPrivate.h"
#include "Strings.h"

namespace DosCalls {

namespace {

struct Semaphore {
  bool isMutex = false;
  std::mutex lock;
  std::condition_variable changed; // waits on the steady (monotonic) clock
  bool closed = false;
  CARD32 waiters = 0;
  CARD32 owner = 0; // mutex: the owning thread, 0 when free
  CARD32 count = 0; // mutex: requests by the owner; event: post count
  unsigned long long generation = 0; // event: grows with every post
};

struct SemaphoreTable {
  std::mutex lock;
  std::map<CARD32, std::shared_ptr<Semaphore>> entries;
  CARD32 next = 1;
};

// Never destroyed: a task may still be closing its semaphore while exit runs
// the destructors of statics, and it must find the table intact.
SemaphoreTable &Table() {
  static SemaphoreTable *const table = new SemaphoreTable;
  return *table;
}

std::atomic<bool> counterPinned{false};
std::atomic<CARD32> pinnedCounter{0};
std::atomic<WaitHook> waitHook{nullptr};

} // namespace

static CARD32 CallingThread() {
  TIB *tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib->tib2->tid;
}

static APIRET CreateSemaphore(std::span<const char> name, CARD32 attr, bool isMutex, CARD32 &handle) {
  if (Strings::Length(name) != 0 || (attr & DC_SEM_SHARED) != 0)
    return ERROR_INVALID_PARAMETER;
  auto sem = std::make_shared<Semaphore>();
  sem->isMutex = isMutex;
  SemaphoreTable &table = Table();
  std::lock_guard<std::mutex> held(table.lock);
  handle = table.next++;
  table.entries[handle] = std::move(sem);
  return NO_ERROR;
}

static std::shared_ptr<Semaphore> Find(CARD32 handle, bool isMutex) {
  SemaphoreTable &table = Table();
  std::lock_guard<std::mutex> held(table.lock);
  auto it = table.entries.find(handle);
  if (it == table.entries.end() || it->second->isMutex != isMutex)
    return nullptr;
  return it->second;
}

static APIRET CloseSemaphore(CARD32 handle, bool isMutex) {
  SemaphoreTable &table = Table();
  std::lock_guard<std::mutex> held(table.lock);
  auto it = table.entries.find(handle);
  if (it == table.entries.end() || it->second->isMutex != isMutex)
    return ERROR_INVALID_HANDLE;
  Semaphore &sem = *it->second;
  {
    std::lock_guard<std::mutex> semHeld(sem.lock);
    if (sem.waiters != 0 || (isMutex && sem.owner != 0))
      return ERROR_SEM_BUSY;
    sem.closed = true;
  }
  table.entries.erase(it);
  return NO_ERROR;
}

// Waits on the semaphore's condition until ready() holds or the limit runs
// out; `held` holds sem.lock.
template <class Ready>
static APIRET WaitUntil(Semaphore &sem, std::unique_lock<std::mutex> &held, CARD32 timeout, Ready ready) {
  if (ready())
    return NO_ERROR;
  if (timeout == SEM_IMMEDIATE_RETURN)
    return ERROR_TIMEOUT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  ++sem.waiters;
  APIRET rc = NO_ERROR;
  while (!ready()) {
    if (sem.closed) {
      rc = ERROR_INVALID_HANDLE;
      break;
    }
    if (timeout == SEM_INDEFINITE_WAIT) {
      sem.changed.wait(held);
      continue;
    }
    if (sem.changed.wait_until(held, deadline) == std::cv_status::timeout && !ready()) {
      rc = ERROR_TIMEOUT;
      break;
    }
  }
  --sem.waiters;
  return rc;
}

static bool Hooked(CARD32 timeout, APIRET &result) {
  WaitHook hook = waitHook.load();
  return hook != nullptr && hook(timeout, result);
}

APIRET DosCreateMutexSem(std::span<const char> name, HMTX &hmtx, CARD32 attr, bool state) {
  APIRET rc = CreateSemaphore(name, attr, true, hmtx);
  if (rc != NO_ERROR || !state)
    return rc;
  auto sem = Find(hmtx, true);
  std::lock_guard<std::mutex> held(sem->lock);
  sem->owner = CallingThread();
  sem->count = 1;
  return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx) { return CloseSemaphore(hmtx, true); }

APIRET DosRequestMutexSem(HMTX hmtx, CARD32 timeout) {
  APIRET hooked;
  if (Hooked(timeout, hooked))
    return hooked;
  auto sem = Find(hmtx, true);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  CARD32 me = CallingThread();
  std::unique_lock<std::mutex> held(sem->lock);
  if (sem->closed)
    return ERROR_INVALID_HANDLE;
  APIRET rc = WaitUntil(*sem, held, timeout, [&] { return sem->owner == 0 || sem->owner == me; });
  if (rc != NO_ERROR)
    return rc;
  sem->owner = me;
  ++sem->count;
  return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
  auto sem = Find(hmtx, true);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> held(sem->lock);
  if (sem->owner != CallingThread())
    return ERROR_NOT_OWNER;
  if (--sem->count == 0) {
    sem->owner = 0;
    sem->changed.notify_all();
  }
  return NO_ERROR;
}

APIRET DosQueryMutexSem(HMTX hmtx, CARD32 &pid, CARD32 &tid, CARD32 &count) {
  auto sem = Find(hmtx, true);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  PIB *pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  std::lock_guard<std::mutex> held(sem->lock);
  tid = sem->owner;
  pid = sem->owner == 0 ? 0 : pib->pid;
  count = sem->count;
  return NO_ERROR;
}

APIRET DosCreateEventSem(std::span<const char> name, HEV &hev, CARD32 attr, bool state) {
  APIRET rc = CreateSemaphore(name, attr, false, hev);
  if (rc != NO_ERROR || !state)
    return rc;
  auto sem = Find(hev, false);
  std::lock_guard<std::mutex> held(sem->lock);
  sem->count = 1;
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) { return CloseSemaphore(hev, false); }

APIRET DosPostEventSem(HEV hev) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> held(sem->lock);
  bool already = sem->count != 0;
  ++sem->count;
  ++sem->generation;
  sem->changed.notify_all();
  return already ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, CARD32 &postcount) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> held(sem->lock);
  postcount = sem->count;
  sem->count = 0;
  return postcount == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, CARD32 timeout) {
  APIRET hooked;
  if (Hooked(timeout, hooked))
    return hooked;
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> held(sem->lock);
  if (sem->closed)
    return ERROR_INVALID_HANDLE;
  // A post wakes the waiters even when someone resets the event before they
  // get to look at it.
  auto seen = sem->generation;
  return WaitUntil(*sem, held, timeout, [&] { return sem->count != 0 || sem->generation != seen; });
}

APIRET DosQueryEventSem(HEV hev, CARD32 &postcount) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> held(sem->lock);
  postcount = sem->count;
  return NO_ERROR;
}

CARD32 MillisecondCounter() {
  if (counterPinned.load())
    return pinnedCounter.load();
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  auto ms = static_cast<unsigned long long>(t.tv_sec) * 1000ULL + static_cast<unsigned long long>(t.tv_nsec) / 1000000ULL;
  return static_cast<CARD32>(ms); // wraps at 2^32, as the system's counter does
}

void TestSetMillisecondCounter(bool set, CARD32 value) {
  pinnedCounter.store(value);
  counterPinned.store(set);
}

void TestSetWaitHook(WaitHook hook) { waitHook.store(hook); }

} // namespace DosCalls
