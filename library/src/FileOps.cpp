#include "FileOps.h"

#include "LowLevel.h"
#include "Conversions.h"
#include "Arith64.h"
#include "Runtime.h"

namespace FileOps {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Conversions::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("FileOps");
}

// ---- Channels, opening and positions ----


// ---- Reading and formatted writing ----


// ---- File and directory management ----


// ---- Directory search and program location ----


// ---- Existence tests, directory creation and removal ----


} // namespace FileOps
