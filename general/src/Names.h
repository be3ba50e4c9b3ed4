// Names: the shared name types.
#pragma once

#include <array>

#include "Types.h"

/// A file name in the program's own modules.
using FilenameString = std::array<char, 512>;
/// A user name, as listed from a profile.
using UserName = std::array<char, 256>;
/// A host or domain name.
using HostName = std::array<char, 256>;

namespace Names {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

} // namespace Names
