// MiscFuncs: string helpers, number text, hex encoding, the screen lock and the log file.
#pragma once

#include "Types.h"

#include "FileOps.h" // the log file is a channel

namespace MiscFuncs {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- String utilities ----


// ---- Number text and hex encoding ----


// ---- Screen lock and log file ----

/// Takes the screen lock, so that a run of console writes is not mixed with
/// another task's; re-entrant for its owner.
void LockScreen();

/// Gives the screen lock up.
void UnlockScreen();

/// Waits until no other task has the log file, takes its lock (one lock for
/// all log files, whatever their names) and opens `name` for appending,
/// creating it when it is missing. Returns with the lock held, also when the
/// open failed (InvalidChannel): every OpenLogFile is matched by exactly one
/// CloseLogFile.
FileOps::ChannelId OpenLogFile(std::span<const char> name);

/// Closes the channel (InvalidChannel does no harm) and gives the log-file
/// lock up.
void CloseLogFile(FileOps::ChannelId id);

} // namespace MiscFuncs
