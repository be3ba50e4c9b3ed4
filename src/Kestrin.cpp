#include "Kestrin.h"

#include "FileOps.h"
#include "Inet2Misc.h"
#include "LowLevel.h"
#include "MiscFuncs.h"
#include "ProfStore.h"
#include "Runtime.h"

namespace Kestrin {

void Startup() {
  LowLevel::Initialise();
  FileOps::Initialise();
  ProfStore::Initialise();
  Inet2Misc::Initialise();
  MiscFuncs::Initialise();
  Names::Initialise();
}

int Main() {
  Startup();
  return 0;
}

} // namespace Kestrin
