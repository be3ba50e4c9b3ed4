#include "DosCalls.h"

#include <cerrno>
#include <atomic>
#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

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

} // namespace DosCalls
