// Kestrin: converts a Tolvar installation from a single-domain layout to a
// multi-domain layout. The entry, the start-up order, the driver, the user
// migration and the local host list.
//
// The conversion never loses an entry or a mail file: a value moves from one
// profile to the other by writing it to the destination and closing that
// durably first, and only then removing it from the source. Users move in
// batches, each profile closed once per batch; the run holds the master's
// lock throughout, and a run that finds its own unfinished conversion
// finishes it.
#pragma once

#include <span>

#include "Names.h"
#include "ProfStore.h"

namespace Kestrin {

/// The program's entry: start-up, the introduction, the conversion. Returns
/// the exit status: 0 when the conversion finished or there was nothing to
/// do, 1 when the run stopped at an error or reported one on the way.
int Main();

/// A dry run: every check of a conversion, then what it would do, and no
/// change at all. Set before Main.
void SetDryRun(bool on);

/// Brings up every module in the fixed order.
void Startup();

/// The driver: finds the master profile, reads its state, asks for the
/// domain name and runs the conversion.
void DoMigration();

/// The conversion for one domain. FALSE when it was refused before anything
/// in the installation changed (an "ERROR: " line has been printed), and
/// after a dry run, which changes nothing and only reports.
bool MoveAllUsers(std::span<const char> domain2);

/// Copies the entries of the application `name` from the open master
/// profile hini1 into the open domain profile hini2, both opened by the
/// user's batch. TRUE when every key was read and written; the application
/// may leave the master only once the batch has closed hini2 durably.
bool MoveOneUser(std::span<const char> name, ProfStore::ProfileHandle hini1,
                 ProfStore::ProfileHandle hini2);

/// Removes the application `name` from the open master profile hini1; the
/// batch closes it, durably, once for all its users. The conversion calls
/// it once the user's entries are durable in the domain profile and the
/// user's mail directory has been dealt with.
bool RemoveUser(std::span<const char> name, ProfStore::ProfileHandle hini1);

/// TRUE once any "ERROR: " line has been printed in this run.
bool ErrorReported();

} // namespace Kestrin
