#include "Inet2Misc.h"

#include "LowLevel.h"
#include "Names.h"
#include "MiscFuncs.h"
#include "Conversions.h"
#include "Runtime.h"

namespace Inet2Misc {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Names::Initialise();
  MiscFuncs::Initialise();
  Conversions::Initialise();
  Runtime::RecordStartup("Inet2Misc");
}

} // namespace Inet2Misc
