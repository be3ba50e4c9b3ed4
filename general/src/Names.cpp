/*
 * Records the start-up of "Names" once; repeated Initialise calls return at once.
 */
#include "Names.h"

#include "Runtime.h"

namespace Names {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Runtime::RecordStartup("Names");
}

} // namespace Names
