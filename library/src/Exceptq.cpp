#include "Exceptq.h"

#include "ProgName.h"
#include "Runtime.h"

namespace Exceptq {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  ProgName::Initialise();
  Runtime::RecordStartup("Exceptq");
}

} // namespace Exceptq
