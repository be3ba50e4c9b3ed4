// ProgName: the program's name and version, as the trap-report hook hands
// it on.
#pragma once

#include <span>

#include "Types.h"

namespace ProgName {

/// Start-up: runs once; initialises the modules this one uses.
void Initialise();

/// "Tolvar 2.87-0011", cut at the capacity of `Version` (a terminator only
/// where there is room).
void GetProgramName(std::span<char> Version);

/// The converter's own version (not the mail server's above), as
/// `kestrin --version` and `profstore --version` print it.
inline constexpr char KestrinVersion[] = "1.0.0";

} // namespace ProgName
