/*
 * Records this module's start-up with Runtime once; later calls return early.
 */
#include "VersionDate.h"

#include "Runtime.h"

namespace VersionDate {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Runtime::RecordStartup("VersionDate");
}

} // namespace VersionDate
