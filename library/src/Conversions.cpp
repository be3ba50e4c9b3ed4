#include "Conversions.h"

#include "LowLevel.h"
#include "Arith64.h"
#include "Runtime.h"

namespace Conversions {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Arith64::Initialise();
  Runtime::RecordStartup("Conversions");
}

// ---- Number parsing ----


// ---- Integer and hexadecimal formatting ----


// ---- Real-number formatting ----


} // namespace Conversions
