#include "LowLevel.h"

#include "Types.h"
#include "Runtime.h"

namespace LowLevel {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Types::Initialise();
  Runtime::RecordStartup("LowLevel");
}

} // namespace LowLevel
