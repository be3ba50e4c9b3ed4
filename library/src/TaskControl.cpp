#include "TaskControl.h"

#include "SplitScreen.h"
#include "Exceptq.h"
#include "LowLevel.h"
#include "OS2Sem.h"
#include "Runtime.h"

namespace TaskControl {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  SplitScreen::Initialise();
  Exceptq::Initialise();
  LowLevel::Initialise();
  OS2Sem::Initialise();
  Runtime::RecordStartup("TaskControl");
}

} // namespace TaskControl
