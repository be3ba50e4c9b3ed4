#include "ProfStore.h"

#include "Runtime.h"

namespace ProfStore {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Runtime::RecordStartup("ProfStore");
}

} // namespace ProfStore
