// Kestrin: converts a Tolvar installation from a single-domain layout to a
// multi-domain layout. The entry, the start-up order and the conversion.
#pragma once

#include <span>

#include "Names.h"

namespace Kestrin {

/// The program's entry: start-up, the introduction, the conversion. Returns
/// the exit status: 0 when the conversion finished or there was nothing to
/// do, 1 when the run stopped at an error or reported one on the way.
int Main();

/// Brings up every module in the fixed order.
void Startup();

} // namespace Kestrin
