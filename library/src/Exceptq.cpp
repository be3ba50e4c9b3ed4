/*
 * Finds the trap-report library once at start-up and keeps its installation entry in fnInstall,
 * which every later installation goes through. Initialise must run before InstallExceptq, since
 * until then fnInstall is null and each request returns false. OptStr and ProgName are shared by
 * all callers and handed to the library as C strings.
 */
#include "Exceptq.h"

#include <array>
#include <string_view>

#include "ProgName.h"
#include "Runtime.h"
#include "Strings.h"

namespace Exceptq {

static bool initialised = false;

static bool LoadTried = false;
// Null while no usable entry is known: before the search, after a failed one, and again after a
// refusal.
static INSTEXQ fnInstall = nullptr;
static std::array<char, 16> OptStr{};
static std::array<char, 80> ProgName{};

// Copies src into dst, leaving room for the terminator.
static void AssignTerminated(std::span<char> dst, std::span<const char> src) {
  // The last element is held back, so the length is at most size - 1 and the NUL always lands
  // inside: 20 characters into the 16 of OptStr leave 15 and a NUL at index 15.
  Strings::Assign(dst.first(dst.size() - 1), src);
  dst[Strings::Length(dst.first(dst.size() - 1))] = '\0';
}

// The position of the last "\" or "/" (either separates a path here), or
// NotFound.
static CARD32 LastSeparator(std::span<const char> path) {
  CARD32 last = Strings::NotFound;
  for (std::string_view separator : {std::string_view("\\"), std::string_view("/")}) {
    // Each separator gets its own pass, so the larger position must win: "C:\A/B.EXE" gives 2,
    // then 4, and 4 is kept.
    for (CARD32 at = Strings::Pos(separator, path); at != Strings::NotFound; at = Strings::Pos(separator, path, at + 1))
      if (last == Strings::NotFound || at > last)
        last = at;
  }
  return last;
}

static void LoadExceptqDLL() {
  if (LoadTried)
    return;
  LoadTried = true;
  fnInstall = nullptr;
  std::array<char, 16> failedModule{};
  DosCalls::HMODULE module = 0;
  if (DosCalls::DosLoadModule(failedModule, "EXCEPTQ", module) != DosCalls::NO_ERROR) {
    DosCalls::PIB *pib = nullptr;
    DosCalls::DosGetInfoBlocks(nullptr, &pib);
    std::array<char, 260> path{};
    if (DosCalls::DosQueryModuleName(pib->hmte, path) != DosCalls::NO_ERROR)
      return;
    CARD32 separator = LastSeparator(path);
    if (separator == Strings::NotFound)
      return;
    // The separator stays, so "C:\APP\PROG.EXE" becomes "C:\APP\" before the library's name is
    // added.
    Strings::Delete(path, separator + 1, Strings::Length(path));
    Strings::Append(path, "EXCEPTQ.DLL");
    if (Strings::Length(path) == path.size())
      return; // no room for the whole name
    if (DosCalls::DosLoadModule(failedModule, path, module) != DosCalls::NO_ERROR)
      return;
  }
  void *entry = nullptr;
  if (DosCalls::DosQueryProcAddr(module, 0, "InstallExceptq", entry) != DosCalls::NO_ERROR || entry == nullptr) {
    DosCalls::DosFreeModule(module);
    return;
  }
  fnInstall = reinterpret_cast<INSTEXQ>(entry); // the library stays loaded for the rest of the run
}

void Initialise() {
  if (initialised)
    return;
  // Set before the calls below, so a nested call returns at once.
  initialised = true;
  ::ProgName::Initialise();
  Runtime::RecordStartup("Exceptq");
  Strings::Assign(OptStr, "I");
  Strings::Assign(ProgName, "");
  LoadTried = false;
  LoadExceptqDLL();
}

bool InstallExceptq(EXCEPTIONREGISTRATIONRECORD &ExRegRec) {
  ::ProgName::GetProgramName(ProgName);
  if (fnInstall == nullptr)
    return false;
  if (fnInstall(&ExRegRec, OptStr.data(), ProgName.data()) == 0)
    return true;
  fnInstall = nullptr;
  return false;
}

void UninstallExceptq(EXCEPTIONREGISTRATIONRECORD &ExRegRec) { DosCalls::DosUnsetExceptionHandler(&ExRegRec); }

void EqSetInfo(std::span<const char> Opts, std::span<const char> ID) {
  AssignTerminated(OptStr, Opts);
  AssignTerminated(ProgName, ID);
}

} // namespace Exceptq
