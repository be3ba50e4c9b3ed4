// DosCallsModules: the process's information blocks, modules and system values.
//
// DOSCALLS itself is built in and hands out its 64-bit file entry points by
// ordinal; every other module is a shared object opened with dlopen, and one
// that asks for them gets the few DosCalls procedures it imports by name.
#include "DosCalls.h"

#include <atomic>
#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

#include "DosCallsPrivate.h"
#include "Runtime.h"
#include "Strings.h"

namespace DosCalls {

namespace {

// Module handles: 1 is the executable, 2 the built-in DOSCALLS, and every
// loaded shared object gets the next number.
constexpr HMODULE ExecutableModule = 1;
constexpr HMODULE DoscallsModule = 2;

struct LoadedModule {
  void *handle;
  std::string path;
  int references;
};
std::mutex modulesMutex;
std::map<HMODULE, LoadedModule> modules;
HMODULE nextModule = 3;

thread_local TIB2 threadTib2{0, 0};
thread_local TIB threadTib{&threadTib2};
std::atomic<CARD32> nextTid{2};

} // namespace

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
  // Names come back in the system's own notation, with "\" separators.
  for (char &c : path)
    if (c == '/')
      c = '\\';
  Strings::Assign(name, std::string_view(path));
  return NO_ERROR;
}

APIRET DosQuerySysInfo(CARD32 iStart, CARD32 iLast, std::span<CARD32> buf) {
  if (iStart != QSV_MS_COUNT || iLast != QSV_MS_COUNT)
    return ERROR_INVALID_PARAMETER;
  if (buf.empty())
    return ERROR_BUFFER_OVERFLOW;
  buf[0] = MillisecondCounter();
  return NO_ERROR;
}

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
