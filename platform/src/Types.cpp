/*
 * Records the module's start-up once, however often Initialise is called.
 */
#include "Types.h"

#include "Runtime.h"

namespace Types {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Runtime::RecordStartup("Types");
}

} // namespace Types
