#include "OS2Sem.h"

#include "SplitScreen.h"
#include "Runtime.h"

namespace OS2Sem {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  SplitScreen::Initialise();
  Runtime::RecordStartup("OS2Sem");
}

} // namespace OS2Sem
