/*
 * Brings up this module once, VersionDate first, then records its name with Runtime.
 */
#include "ProgName.h"

#include "VersionDate.h"
#include "Runtime.h"

namespace ProgName {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  VersionDate::Initialise();
  Runtime::RecordStartup("ProgName");
}

} // namespace ProgName
