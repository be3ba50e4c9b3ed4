#include "MiscFuncs.h"

#include "TaskControl.h"
#include "FileOps.h"
#include "Conversions.h"
#include "Arith64.h"
#include "Runtime.h"

namespace MiscFuncs {

static bool initialised = false;

// Set up once by the start-up and never changed afterwards.
static TaskControl::Lock ScreenLock = 0;
static TaskControl::Lock LogFileLock = 0;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  TaskControl::Initialise();
  FileOps::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("MiscFuncs");
  TaskControl::CreateLock(ScreenLock);
  TaskControl::CreateLock(LogFileLock);
}

// ---- String utilities ----


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----

void LockScreen() { TaskControl::Obtain(ScreenLock); }

void UnlockScreen() { TaskControl::Release(ScreenLock); }

FileOps::ChannelId OpenLogFile(std::span<const char> name) {
  TaskControl::Obtain(LogFileLock);
  return FileOps::OpenAtEnd(name);
}

void CloseLogFile(FileOps::ChannelId id) {
  FileOps::CloseFile(id);
  TaskControl::Release(LogFileLock);
}

} // namespace MiscFuncs
