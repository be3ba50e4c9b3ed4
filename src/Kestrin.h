// Kestrin: converts a Tolvar installation from a single-domain layout to a
// multi-domain layout. The entry, the start-up order, the driver, the user
// migration and the local host list.
//
// The conversion never loses an entry or a mail file: a value moves from one
// profile to the other by writing it to the destination and closing that
// durably first, and only then removing it from the source. A run decides
// once (a census of the installation and a plan from it) and then acts on
// that plan; users move in batches, each profile closed once per batch. The
// run holds the master's lock throughout, keeps a record of its own beside
// the master, and a run that finds its own unfinished conversion finishes it.
#pragma once

#include <span>
#include <string>

#include "Names.h"
#include "ProfStore.h"

namespace Kestrin {

/// What the command line asked for.
struct Options {
  /// Every check of a conversion, then what it would do, and no change at all.
  bool dryRun = false;
  /// Report the state of the installation and change nothing.
  bool status = false;
  /// Undo the conversion to this domain (with dryRun: only say what it
  /// would do); empty for a conversion.
  std::string revert;
  /// The undo keeps in the domain the users the conversion did not put there.
  bool keepAdded = false;
};

/// The program's entry: start-up, the introduction, the conversion. Returns
/// the exit status: 0 when the conversion finished or there was nothing to
/// do, 1 when the run stopped at an error, reported one on the way or left
/// something unfinished (for a dry run: when a conversion would not finish).
int Main(const Options &options = {});

/// Brings up every module in the fixed order.
void Startup();

/// One run's values; see KestrinPrivate.h.
struct RunContext;

/// The driver: finds the master profile, reads its state, asks for the
/// domain name and runs the conversion.
void DoMigration(RunContext &run);

/// The conversion for one domain. FALSE when it was refused before anything
/// in the installation changed (an "ERROR: " line has been printed), and
/// after a dry run, which changes nothing and only reports. Whether it
/// finished is in the run's context.
bool MoveAllUsers(RunContext &run, std::span<const char> domain2);

/// Copies the entries of the application `name` from the open master
/// profile hini1 into the open domain profile hini2, both opened by the
/// user's batch. TRUE when every key was read and written; the application
/// may leave the master only once the batch has closed hini2 durably.
bool MoveOneUser(std::span<const char> name, ProfStore::ProfileHandle hini1,
                 ProfStore::ProfileHandle hini2);

// ---- Test seams (never called by the program) ----

/// Calls hook with each user's name just before its mail directory moves
/// (nullptr: no more calls).
void TestBeforeMailMove(void (*hook)(std::span<const char> user));

} // namespace Kestrin
