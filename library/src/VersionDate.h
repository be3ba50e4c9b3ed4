// VersionDate: the program's version date.
#pragma once

#include <array>

#include "Types.h"

namespace VersionDate {

/// Start-up: runs once; only records that it ran.
void Initialise();

/// Exactly four characters, no terminator.
using FourChar = std::array<char, 4>;

/// The year of the version date: "2024".
FourChar year();

} // namespace VersionDate
