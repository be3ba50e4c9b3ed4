// ProfStore: the server's profile library.
//
// A profile holds applications; an application holds keys; a key holds a
// value of 0 or more bytes. Two forms exist: binary (".INI", an SQLite
// database) and text (".TNI"). Names are byte strings without NUL, compared
// exactly; an empty name is never stored. Listing order is creation order:
// applications by their earliest current key, keys by creation, and
// replacing a value keeps its place. See docs/profiles.md for both file
// formats and for how a crash is survived.
//
// OpenProfile reads the profile; a profile that could not be read
// completely is never written. CloseProfile makes every change durable
// before it returns and says whether that worked. Opening and closing a
// profile without changing it leaves its file byte for byte as it was.
//
// The parsed contents of the last profiles closed are kept in memory (and a
// binary profile's database connection stays open) while their files stay
// untouched, so a profile opened and closed many times in a row is read once.
// A file counts as untouched while its device, inode, size, modification and
// change times (in nanoseconds) are those seen at the last close. Two
// handles on one text profile at a time are independent (the later close
// wins); a second handle on a binary profile that is already open in this
// process is unusable. One thread uses the library at a time.
//
// A profile is locked against other processes from OpenProfile to
// CloseProfile (flock on the file, in both forms); a second process waits a
// few seconds and then gets an unusable handle whose ProfileProblem says the
// profile is in use. Handles and holds of one process share its lock. A
// binary profile's handle that may write also holds SQLite's write lock from
// open to close, so that other SQLite programs, which know nothing of the
// flock, wait too.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Types.h"

namespace ProfStore {

struct Profile;
struct ItemList;

/// An open profile; a handle that ProfileUsable rejects must not be used
/// except for CloseProfile.
using ProfileHandle = Profile *;
/// One listing in progress.
using ItemListState = ItemList *;

/// Start-up: runs once.
void Initialise();

/// Looks in the current directory for app.TNI and app.INI. Only the first:
/// TRUE with text TRUE; only the second: TRUE with text FALSE; both: the one
/// modified later (binary when equal); neither: FALSE, text unchanged.
/// A directory of either name does not count.
bool ChooseProfileForm(std::span<const char> app, bool &text);

/// Opens and reads the profile; the form follows from the extension (".TNI"
/// in any letter case is text, anything else binary). A missing file opens as
/// an empty profile that is created on the first change (an empty file holds
/// its lock meanwhile and goes again when nothing was written). A name that
/// does not lead to a regular file, a file in use by another process, a file
/// that does not read and a database that is not the store's are unusable,
/// with a ProfileProblem. Always gives a handle, usable or not.
ProfileHandle OpenProfile(std::span<const char> name);

/// OpenProfile with the form given rather than taken from the name.
ProfileHandle OpenProfileInForm(std::span<const char> name, bool text);

/// Opens the profile for reading only: every write on the handle fails, and
/// neither the open, the reads nor the close changes a byte or a name beside
/// it (a missing file stays missing; a binary profile's -wal and -shm stay as
/// they are). Refuses what OpenProfile refuses, and also a binary profile
/// whose rollback journal holds a killed run's transaction, which only an
/// open that may write can roll back. The form follows from the name; the
/// profile's lock is taken as OpenProfile takes it.
ProfileHandle OpenProfileReadOnly(std::span<const char> name);

/// OpenProfileReadOnly with the form given rather than taken from the name.
ProfileHandle OpenProfileReadOnlyInForm(std::span<const char> name, bool text);

/// Opens the profile to write and closes it unchanged, after removing, under
/// its lock, what an earlier writer left beside it: a text rewrite's
/// temporaries, a binary profile's log that no one settled. For a run that
/// changes nothing else. FALSE when the profile could not be opened.
bool TidyProfile(std::span<const char> name, bool text);

/// Removes a profile's file together with the files the store keeps beside
/// it (a binary profile's journal, log, shared memory and the log's note; a
/// text profile's temporaries), and syncs the directory. For a profile the
/// caller has found empty. FALSE when a name could not be removed.
bool RemoveProfile(std::span<const char> name, bool text);

/// For a look at a profile that another process holds: its file and the
/// files its store keeps beside it, copied as they stand into a directory of
/// this process's own, read until two readings in a row agree (a writer that
/// commits or replaces meanwhile is seen). The copy's name, to open with
/// OpenProfileReadOnly, or "" when no steady copy could be taken.
std::string CopyProfileForLook(std::span<const char> name);

/// Removes the copies CopyProfileForLook made.
void DropProfileCopies();

/// How many temporaries of text rewrites that did not finish (killed, or
/// whose last removal failed) lie in the directory.
CARD32 CountLeftTemporaries(std::span<const char> dir);

/// TRUE when the profile was read completely and may be used.
bool ProfileUsable(ProfileHandle hini);

/// Writes every change durably (fsync) and releases the handle, which
/// becomes nullptr. FALSE when the changes could not be made durable (a full
/// disk, an I/O error, no permission); the file then holds its contents as
/// of the open, never a half-written state, unless the disk also fails while
/// the old state is being put back. An unusable handle is released, nothing
/// is written, and the result is FALSE.
bool CloseProfile(ProfileHandle &hini);

/// CloseProfile, and when it fails, the system's or the store's reason in
/// `why` ("No space left on device"; without the profile's name), or ""
/// when there is none to give.
bool CloseProfile(ProfileHandle &hini, std::string &why);

/// TRUE and the variable filled when the value exists and has exactly the
/// variable's size; FALSE and the variable unchanged otherwise.
bool ReadFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> variable);

/// TRUE and the value as text when the key exists; the text ends at the
/// value's first NUL and is cut at the capacity. FALSE when it is missing.
bool ReadTextValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   std::span<char> text);

/// TRUE and the value's size in bytes when the key exists.
bool ValueSize(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
               CARD32 &size);

/// TRUE when the value exists and has exactly buffer.size() bytes, which are
/// copied into buffer.
bool ReadValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> buffer);

/// Stores the variable's bytes. TRUE on success.
bool WriteFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> variable);

/// Stores exactly buffer.size() bytes, replacing any earlier value in its
/// place; an empty buffer stores an empty value. TRUE on success; FALSE for
/// an empty application or key name, or when the profile cannot be written
/// (a read-only binary file, or one that ProfileReadOnly names).
bool WriteValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> buffer);

/// Removes a key; a missing key changes nothing. TRUE unless the handle is
/// unusable or the profile may only be read (ProfileReadOnly).
bool RemoveKey(ProfileHandle hini, std::span<const char> app, std::span<const char> key);

/// Removes an application and all its keys. TRUE unless the handle is
/// unusable or the profile may only be read (ProfileReadOnly).
bool RemoveApplication(ProfileHandle hini, std::span<const char> app);

/// Starts a listing: with app empty, the application names; with key empty,
/// the key names of app; with both given, the strings of that string-list
/// value (up to its first empty string). The listing is a snapshot taken now;
/// on an unusable handle it is empty.
void StartItemList(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   ItemListState &state);

/// The next item into text; an empty text ends the list (result TRUE). FALSE
/// when the item did not fit into text with its terminator (text then holds
/// it cut); the next call gives the item after it.
bool NextItem(ItemListState state, std::span<char> text);

/// Releases the listing; state becomes nullptr.
void EndItemList(ItemListState &state);

/// Reads the named applications' keys and values in one go and keeps them
/// on the handle, so that StartItemList on one of them, ValueSize,
/// ReadValueBytes, ReadFixedValue and ReadTextValue are answered from what
/// was kept instead of from the file, until the handle is next changed
/// (any write or removal, successful or not, drops it all) or closed. The
/// answers are those the calls would give without it. At most maxBytes of
/// entries are kept, counting each key's application name, key name and
/// value (the bookkeeping adds a few dozen bytes a key). Applications listed
/// first are kept first: one that alone exceeds the budget is not kept, nor
/// are the others from the first that does not fit after those listed
/// before it, and the calls on those read the file as usual. Names listed
/// twice count once; a name without keys is kept as an
/// empty application. A second call replaces what the first kept. The
/// binary form reads the file in one pass in its own order (a scan of the
/// part of the table that holds them, or its index when they lie scattered
/// in a large table); the text form keeps the whole profile anyway and
/// keeps nothing more. FALSE on an unusable handle or a failed read
/// (nothing is kept then).
bool ReadAhead(ProfileHandle hini, std::span<const std::string_view> names, std::uint64_t maxBytes);

/// Calls fn with every key of the profile and its application, each
/// application's keys together, in an order of the form's choosing (the
/// binary form's quickest, by name rather than listing order); stops when fn
/// returns FALSE. Reads no values. FALSE on an unusable handle, a failed
/// read or a stop by fn.
bool ForEachKey(ProfileHandle hini, const std::function<bool(std::string_view app, std::string_view key)> &fn);

/// TRUE, with a one-line reason and how to fix it, when the profile can be
/// read but never written through the store: a profile in OS/2's own
/// binary layout, which must be imported first ("NAME is an OS/2 binary
/// profile: run `profstore import NAME` first"), or a file with more than
/// one hard link, which a change would reach through one name only ("NAME:
/// has 2 hard links; a change would reach only one name"). Every change to
/// such a profile fails, so a caller that asks before it starts refuses
/// cleanly.
bool ProfileReadOnly(ProfileHandle hini, std::span<char> why);

/// TRUE, with a one-line reason, when a change to the profile would be
/// refused or fail before it is tried: this process may not write the file
/// ("NAME: cannot be changed: Permission denied", "Read-only file system")
/// or make a file in its directory, which both forms need for a change
/// ("NAME: cannot be changed: no new file can be made in its directory:
/// Permission denied"; "NAME: cannot be created: ..." for a missing file),
/// the handle was opened for reading only, or ProfileReadOnly says why. A
/// check made now, from this process's credentials: a change may still fail
/// later (a full disk), and CloseProfile then says why.
bool ProfileWriteProblem(ProfileHandle hini, std::span<char> why);

/// TRUE and the reason (without the profile's name) when the last change
/// on the handle failed and the form can say why ("database or disk is
/// full").
bool ChangeFailure(ProfileHandle hini, std::span<char> why);

// ---- Profiles in OS/2's own binary layout ----
//
// Such a file opens read-only (ProfileReadOnly says how to import it);
// docs/profiles.md describes the layout.

/// Replaces the OS/2-layout profile `name` with the same entries, in the
/// same order, in the text form (text TRUE) or the binary form. The original
/// is kept as name + ".os2"; the import refuses when that name is taken. The
/// copy is written beside the profile, read back and compared entry for
/// entry before it is renamed over the profile, so after a crash at any
/// moment the name holds the original or the verified copy. FALSE, with one
/// line saying why in `problem`, when nothing (or, as the line says, only
/// part) was done.
bool ImportOs2Profile(std::span<const char> name, bool text, std::string &problem);

/// The same with the form that the name implies (".TNI" text, else binary).
bool ImportOs2Profile(std::span<const char> name, std::string &problem);

/// Writes a usable profile of any form to `out` in the OS/2 layout: a new
/// file beside `out` (through a symbolic link, beside the file it leads
/// to), synced and renamed over it, all under `out`'s lock. The new file's
/// permission bits are the profile's at most, and over an existing `out`
/// also `out`'s at most (with its owner, group and extended attributes
/// kept as a text rewrite keeps them). FALSE, with the reason, when a value
/// holds more than 65,535 bytes or a name more than 65,534, when `out` is
/// the profile itself, is in use by another process or has a second name,
/// or when a step fails; `out` is then unchanged.
bool ExportOs2Profile(std::span<const char> name, std::span<const char> out, std::string &problem);

// ---- Holding a profile across many opens ----

struct Hold;
/// A profile held by this process; see HoldProfile.
using ProfileHold = Hold *;

enum class HoldResult { Held, InUse, Failed };

/// Takes the profile's lock for this process and keeps it until
/// ReleaseProfile, across any number of OpenProfile and CloseProfile calls
/// on the same name in this process (a conversion holds its master for the
/// whole run). InUse when another process holds the lock and does not let
/// go within a short wait; Failed when the file cannot be opened (missing,
/// not a regular file, no permission).
HoldResult HoldProfile(std::span<const char> name, ProfileHold &hold);

/// Gives the lock back; hold becomes nullptr.
void ReleaseProfile(ProfileHold &hold);

/// TRUE and a one-line reason (such as "Tolvar.TNI:3: unterminated quoted
/// value") when the handle is unusable for a reason the store can name.
bool ProfileProblem(ProfileHandle hini, std::span<char> text);

// ---- The text form's notation, shared with the profile tool ----

/// A name as the text form writes it: escapes, no quotes.
std::string EscapeName(std::string_view name);

/// Reads a name written that way (no blanks are trimmed). FALSE on a bad
/// escape, an escaped NUL or an empty name.
bool UnescapeName(std::string_view text, std::string &name);

/// The same, and when the name does not read, what is wrong with it in
/// `why` ("a name cannot be empty", "\q is not an escape (use \\, \" or
/// \xHH)").
bool UnescapeName(std::string_view text, std::string &name, std::string &why);

/// A value in the quoted notation, quotes included.
std::string QuoteValue(std::string_view value);

/// Reads a value in the quoted notation: one quoted string, blanks around it
/// allowed. FALSE when it is anything else.
bool UnquoteValue(std::string_view text, std::string &value);

/// The same, and when the value does not read, what is wrong with it in
/// `why` ("the closing quote is missing").
bool UnquoteValue(std::string_view text, std::string &value, std::string &why);

/// The whole profile as the text form, in listing order. FALSE on an
/// unusable handle or a read failure.
bool ProfileText(ProfileHandle hini, std::string &text);

/// Replaces the profile's contents with those of a text-form text. FALSE,
/// and nothing changed, when the text is not a usable profile or the
/// profile may only be read; FALSE when a
/// write failed, and the handle is then unusable, so that closing it writes
/// nothing.
bool LoadProfileText(ProfileHandle hini, std::string_view text);

/// The same, and on FALSE one line in `problem` saying why: for a text that
/// is not usable its line and what is wrong there, with `source` for the
/// text's name as a file's problem has the file's ("standard input:3:
/// unterminated quoted value"); for a profile that may only be read the
/// ProfileReadOnly reason; for a failed write the form's reason, or "".
bool LoadProfileText(ProfileHandle hini, std::string_view text, std::string_view source, std::string &problem);

// ---- Test seams (never called by the program) ----

/// The n-th file step (create, set owner and mode, write, sync, rename,
/// directory sync, removal of the old file, directory sync) that the text
/// writer takes from now on fails as an I/O error would; 0 switches this
/// off.
void TestFailFileStep(CARD32 n);

/// Forgets the kept contents and closes the kept database connections, as a
/// new process would start.
void TestForgetCaches();

/// How many slots the text form's key indexes have looked at in this
/// process so far: the index's work, counted rather than timed.
std::uint64_t TestIndexProbes();

/// How many steps of SQL statements the binary form's reads, changes and
/// listings have taken in this process so far (its checks at an open and
/// its commits not counted): what a read-ahead saves, counted.
std::uint64_t TestBinarySteps();

} // namespace ProfStore
