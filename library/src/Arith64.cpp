#include "Arith64.h"

#include "LowLevel.h"
#include "Runtime.h"

namespace Arith64 {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Runtime::RecordStartup("Arith64");
}

} // namespace Arith64
