#include "MiscFuncs.h"

#include "TaskControl.h"
#include "FileOps.h"
#include "Conversions.h"
#include "Arith64.h"
#include "Runtime.h"

namespace MiscFuncs {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  TaskControl::Initialise();
  FileOps::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("MiscFuncs");
}

// ---- String utilities ----


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----


} // namespace MiscFuncs
