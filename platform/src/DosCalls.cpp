#include "DosCalls.h"

#include <cerrno>
#include <atomic>
#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <pthread.h>
#include <string_view>

#include "Runtime.h"
#include "Strings.h"

namespace DosCalls {

APIRET ErrorFromErrno(int err) {
  switch (err) {
  case 0:
    return NO_ERROR;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
  case ENOTEMPTY:
  case EBUSY:
  case ELOOP:
    return ERROR_ACCESS_DENIED;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case ETXTBSY:
    return ERROR_SHARING_VIOLATION;
  case EEXIST:
    return ERROR_FILE_EXISTS;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case EINTR:
    return ERROR_INTERRUPT;
  case ENOSPC:
  case EDQUOT:
  case EFBIG:
    return ERROR_DISK_FULL;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case ETIMEDOUT:
    return ERROR_TIMEOUT;
  default:
    return ERROR_ACCESS_DENIED;
  }
}

// ---------------------------------------------------------------------------
// Processes, threads and modules
// ---------------------------------------------------------------------------

// Module handles: 1 is the executable, 2 the built-in DOSCALLS, and every
// loaded shared object gets the next number.
static constexpr HMODULE ExecutableModule = 1;
static constexpr HMODULE DoscallsModule = 2;

namespace {
struct LoadedModule {
  void *handle;
  std::string path;
  int references;
};
std::mutex modulesMutex;
std::map<HMODULE, LoadedModule> modules;
HMODULE nextModule = 3;
} // namespace

static thread_local TIB2 threadTib2{0, 0};
static thread_local TIB threadTib{&threadTib2};
static std::atomic<CARD32> nextTid{2};

APIRET DosGetInfoBlocks(TIB **ptib, PIB **ppib) {
  static PIB pib = [] {
    PIB p{};
    p.pid = static_cast<CARD32>(::getpid());
    p.ppid = static_cast<CARD32>(::getppid());
    p.hmte = ExecutableModule;
    p.type = (::isatty(1) || ::isatty(2)) ? PT_WINDOWABLEVIO : PT_DETACHED;
    return p;
  }();
  if (threadTib2.tid == 0)
    threadTib2.tid = (::gettid() == ::getpid()) ? 1 : nextTid.fetch_add(1);
  if (ptib)
    *ptib = &threadTib;
  if (ppib)
    *ppib = &pib;
  return NO_ERROR;
}

static std::string ModuleFileName(std::span<const char> modname) {
  std::string name = Runtime::HostPath(modname);
  if (name == "EXCEPTQ")
    return "EXCEPTQ.DLL";
  return name;
}

APIRET DosLoadModule(std::span<char> objname, std::span<const char> modname, HMODULE &hmod) {
  std::string name = Strings::ToStd(modname);
  if (name == "DOSCALLS") {
    hmod = DoscallsModule;
    return NO_ERROR;
  }
  std::string file = ModuleFileName(modname);
  void *handle = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    Strings::Assign(objname, std::string_view(file));
    return ERROR_MOD_NOT_FOUND;
  }
  std::lock_guard<std::mutex> lock(modulesMutex);
  for (auto &[h, m] : modules)
    if (m.handle == handle) {
      ::dlclose(handle); // dlopen counted it again; keep our own count
      ++m.references;
      hmod = h;
      return NO_ERROR;
    }
  hmod = nextModule++;
  modules[hmod] = LoadedModule{handle, file, 1};
  ResolveImports(handle);
  return NO_ERROR;
}

// The built-in module's entry points by ordinal; the file section fills them.
void *BuiltinEntry(CARD32 ordinal);

APIRET DosQueryProcAddr(HMODULE hmod, CARD32 ordinal, std::span<const char> name, void *&pfn) {
  pfn = nullptr;
  if (hmod == DoscallsModule) {
    pfn = BuiltinEntry(ordinal);
    return pfn ? NO_ERROR : ERROR_INVALID_ORDINAL;
  }
  std::lock_guard<std::mutex> lock(modulesMutex);
  auto it = modules.find(hmod);
  if (it == modules.end())
    return ERROR_INVALID_HANDLE;
  std::string symbol = Strings::ToStd(name);
  if (symbol.empty())
    return ERROR_INVALID_ORDINAL; // shared objects have no ordinals here
  pfn = ::dlsym(it->second.handle, symbol.c_str());
  return pfn ? NO_ERROR : ERROR_INVALID_ORDINAL;
}

APIRET DosFreeModule(HMODULE hmod) {
  if (hmod == DoscallsModule)
    return NO_ERROR;
  std::lock_guard<std::mutex> lock(modulesMutex);
  auto it = modules.find(hmod);
  if (it == modules.end())
    return ERROR_INVALID_HANDLE;
  if (--it->second.references == 0) {
    ::dlclose(it->second.handle);
    modules.erase(it);
  }
  return NO_ERROR;
}

APIRET DosQueryModuleName(HMODULE hmod, std::span<char> name) {
  std::string path;
  if (hmod == ExecutableModule) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0)
      return ERROR_INVALID_HANDLE;
    path.assign(buf, static_cast<std::size_t>(n));
  } else if (hmod == DoscallsModule) {
    path = "DOSCALLS";
  } else {
    std::lock_guard<std::mutex> lock(modulesMutex);
    auto it = modules.find(hmod);
    if (it == modules.end())
      return ERROR_INVALID_HANDLE;
    path = it->second.path;
  }
  if (path.size() >= name.size())
    return ERROR_FILENAME_EXCED_RANGE; // OS/2's ERROR_BAD_LENGTH in spirit
  Strings::Assign(name, std::string_view(path));
  return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Files, directory search and file information
// ---------------------------------------------------------------------------

void *BuiltinEntry(CARD32 ordinal) {
  (void)ordinal;
  return nullptr; // the 64-bit file entry points come with the file layer
}

// ---------------------------------------------------------------------------
// Semaphores, the millisecond counter and exception handlers
// ---------------------------------------------------------------------------

// Semaphores are plain pthread mutexes and condition variables; the handle is
// the key of a table. A waiter keeps the semaphore alive while it waits, and
// a close marks it dead so that nobody waits on it afterwards.

namespace {

struct Semaphore {
  bool isMutex = false;
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool closed = false;
  CARD32 waiters = 0;
  CARD32 owner = 0; // mutex: the owning thread, 0 when free
  CARD32 count = 0; // mutex: requests by the owner; event: post count
  unsigned long long generation = 0; // event: grows with every post

  Semaphore() {
    pthread_mutex_init(&lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~Semaphore() {
    pthread_cond_destroy(&changed);
    pthread_mutex_destroy(&lock);
  }
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;
};

class Held {
public:
  explicit Held(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Held() { pthread_mutex_unlock(&m_); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

private:
  pthread_mutex_t &m_;
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
std::map<CARD32, std::shared_ptr<Semaphore>> semaphores;
CARD32 nextSemaphore = 1;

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
  Held table(tableLock);
  handle = nextSemaphore++;
  semaphores[handle] = std::move(sem);
  return NO_ERROR;
}

static std::shared_ptr<Semaphore> Find(CARD32 handle, bool isMutex) {
  Held table(tableLock);
  auto it = semaphores.find(handle);
  if (it == semaphores.end() || it->second->isMutex != isMutex)
    return nullptr;
  return it->second;
}

static APIRET CloseSemaphore(CARD32 handle, bool isMutex) {
  Held table(tableLock);
  auto it = semaphores.find(handle);
  if (it == semaphores.end() || it->second->isMutex != isMutex)
    return ERROR_INVALID_HANDLE;
  Semaphore &sem = *it->second;
  {
    Held held(sem.lock);
    if (sem.waiters != 0 || (isMutex && sem.owner != 0))
      return ERROR_SEM_BUSY;
    sem.closed = true;
  }
  semaphores.erase(it);
  return NO_ERROR;
}

static timespec Deadline(CARD32 timeout) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += timeout / 1000;
  t.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Waits on the semaphore's condition until ready() holds or the limit runs
// out; the caller holds sem.lock.
template <class Ready> static APIRET WaitUntil(Semaphore &sem, CARD32 timeout, Ready ready) {
  if (ready())
    return NO_ERROR;
  if (timeout == SEM_IMMEDIATE_RETURN)
    return ERROR_TIMEOUT;
  timespec deadline = Deadline(timeout == SEM_INDEFINITE_WAIT ? 0 : timeout);
  ++sem.waiters;
  APIRET rc = NO_ERROR;
  while (!ready()) {
    if (sem.closed) {
      rc = ERROR_INVALID_HANDLE;
      break;
    }
    if (timeout == SEM_INDEFINITE_WAIT) {
      pthread_cond_wait(&sem.changed, &sem.lock);
      continue;
    }
    if (pthread_cond_timedwait(&sem.changed, &sem.lock, &deadline) == ETIMEDOUT && !ready()) {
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
  Held held(sem->lock);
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
  Held held(sem->lock);
  if (sem->closed)
    return ERROR_INVALID_HANDLE;
  APIRET rc = WaitUntil(*sem, timeout, [&] { return sem->owner == 0 || sem->owner == me; });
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
  Held held(sem->lock);
  if (sem->owner != CallingThread())
    return ERROR_NOT_OWNER;
  if (--sem->count == 0) {
    sem->owner = 0;
    pthread_cond_broadcast(&sem->changed);
  }
  return NO_ERROR;
}

APIRET DosQueryMutexSem(HMTX hmtx, CARD32 &pid, CARD32 &tid, CARD32 &count) {
  auto sem = Find(hmtx, true);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  PIB *pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  Held held(sem->lock);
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
  Held held(sem->lock);
  sem->count = 1;
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) { return CloseSemaphore(hev, false); }

APIRET DosPostEventSem(HEV hev) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  Held held(sem->lock);
  bool already = sem->count != 0;
  ++sem->count;
  ++sem->generation;
  pthread_cond_broadcast(&sem->changed);
  return already ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, CARD32 &postcount) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  Held held(sem->lock);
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
  Held held(sem->lock);
  if (sem->closed)
    return ERROR_INVALID_HANDLE;
  // A post wakes the waiters even when someone resets the event before they
  // get to look at it.
  auto seen = sem->generation;
  return WaitUntil(*sem, timeout, [&] { return sem->count != 0 || sem->generation != seen; });
}

APIRET DosQueryEventSem(HEV hev, CARD32 &postcount) {
  auto sem = Find(hev, false);
  if (!sem)
    return ERROR_INVALID_HANDLE;
  Held held(sem->lock);
  postcount = sem->count;
  return NO_ERROR;
}

static CARD32 MillisecondCounter() {
  if (counterPinned.load())
    return pinnedCounter.load();
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  auto ms = static_cast<unsigned long long>(t.tv_sec) * 1000ULL + static_cast<unsigned long long>(t.tv_nsec) / 1000000ULL;
  return static_cast<CARD32>(ms); // wraps at 2^32, as the system's counter does
}

APIRET DosQuerySysInfo(CARD32 iStart, CARD32 iLast, std::span<CARD32> buf) {
  if (iStart != QSV_MS_COUNT || iLast != QSV_MS_COUNT)
    return ERROR_INVALID_PARAMETER;
  if (buf.empty())
    return ERROR_BUFFER_OVERFLOW;
  buf[0] = MillisecondCounter();
  return NO_ERROR;
}

void TestSetMillisecondCounter(bool set, CARD32 value) {
  pinnedCounter.store(value);
  counterPinned.store(set);
}

void TestSetWaitHook(WaitHook hook) { waitHook.store(hook); }

// Exception handlers: each thread has its own chain. The first registration
// puts one dispatcher on the four trap signals for the whole process; it runs
// on an alternate stack, so that a thread that overran its stack still gets
// its handlers called.

static constexpr int TrapSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
static struct sigaction previousAction[std::size(TrapSignals)];
static std::once_flag dispatcherInstalled;
static thread_local EXCEPTIONREGISTRATIONRECORD *chainHead = nullptr;

namespace {
struct AlternateStack {
  void *memory = nullptr;
  ~AlternateStack() {
    if (!memory)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local AlternateStack alternateStack;
} // namespace

static void Dispatch(int sig, siginfo_t *info, void *context) {
  // Only a fault has a faulting address; a sent signal reports none.
  bool caused = info != nullptr && info->si_code > 0;
  EXCEPTIONREPORTRECORD report{static_cast<CARD32>(sig), caused ? info->si_addr : nullptr};
  for (EXCEPTIONREGISTRATIONRECORD *r = chainHead; r; r = r->prev_structure)
    if (r->ExceptionHandler && r->ExceptionHandler(&report, r, context, nullptr) == XCPT_CONTINUE_EXECUTION)
      return;
  // Nobody dealt with it: let the signal take the course it had before.
  for (std::size_t i = 0; i < std::size(TrapSignals); ++i)
    if (TrapSignals[i] == sig)
      sigaction(sig, &previousAction[i], nullptr);
  if (!caused)
    raise(sig); // it would not come again by itself
}

static void InstallDispatcher() {
  struct sigaction action{};
  action.sa_sigaction = Dispatch;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(TrapSignals); ++i)
    sigaction(TrapSignals[i], &action, &previousAction[i]);
}

static void EnsureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return; // the thread has one already
  constexpr std::size_t size = 65536;
  void *memory = std::malloc(size);
  if (!memory)
    return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(memory);
    return;
  }
  alternateStack.memory = memory;
}

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record) {
  if (!record)
    return ERROR_INVALID_PARAMETER;
  std::call_once(dispatcherInstalled, InstallDispatcher);
  EnsureAlternateStack();
  record->prev_structure = chainHead;
  chainHead = record;
  return NO_ERROR;
}

APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *record) {
  for (EXCEPTIONREGISTRATIONRECORD **link = &chainHead; *link; link = &(*link)->prev_structure)
    if (*link == record) {
      *link = record->prev_structure;
      return NO_ERROR;
    }
  return ERROR_INVALID_PARAMETER;
}

EXCEPTIONREGISTRATIONRECORD *CurrentExceptionChain() { return chainHead; }

template <class F> static void *EntryAddress(F *f) { return reinterpret_cast<void *>(f); }

void *ImportByName(const char *name) {
  std::string_view n = name ? name : "";
  if (n == "DosSetExceptionHandler")
    return EntryAddress(&DosSetExceptionHandler);
  if (n == "DosUnsetExceptionHandler")
    return EntryAddress(&DosUnsetExceptionHandler);
  if (n == "DosGetInfoBlocks")
    return EntryAddress(&DosGetInfoBlocks);
  return nullptr;
}

void ResolveImports(void *handle) {
  using ImportHook = void (*)(void *(*)(const char *));
  void *hook = ::dlsym(handle, "DosCallsImports");
  if (hook)
    reinterpret_cast<ImportHook>(hook)(ImportByName);
}

} // namespace DosCalls
