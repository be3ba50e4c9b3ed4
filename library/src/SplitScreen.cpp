#include "SplitScreen.h"

#include "LowLevel.h"
#include "Runtime.h"

namespace SplitScreen {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Runtime::RecordStartup("SplitScreen");
}

} // namespace SplitScreen
