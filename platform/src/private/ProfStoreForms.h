// ProfStoreForms: what the two profile forms offer to ProfStore's front end.
//
// Private to ProfStore. Each form is a Profile with the same operations on
// byte-string names and values; the front end checks handles and names,
// keeps the listings and turns the fixed-capacity texts into views.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "Posix.h"

namespace ProfStore {

/// One key in listing order, as ForEach hands it out.
using EntryFn = std::function<bool(std::string_view app, std::string_view key, std::string_view value)>;
/// One key name, as ForEachKey hands it out.
using KeyFn = std::function<bool(std::string_view app, std::string_view key)>;

struct Profile {
  virtual ~Profile() = default;

  /// Set by the form's open when the profile was read and may be used; a
  /// form clears it when a later read finds the file damaged.
  bool usable = false;
  /// Why the profile is unusable, when the form can say it: the file (its
  /// name, or "NAME:LINE" for a line of it) and the reason.
  Posix::Error problem;
  /// Set by a form that can only be read; `problem` then says why.
  bool readOnly = false;
  /// Opened by OpenProfileReadOnly: the front end refuses every write.
  bool lookOnly = false;
  /// The file's name in the host's form, as the front end opened it.
  std::string path;
  /// Why the last change or the close failed, when the form can say it:
  /// the system's reason or the database's (callers are given the reason
  /// without the name).
  Posix::Error failure;

  /// The value of a key; the view lasts until the next call on the profile.
  virtual bool Lookup(std::string_view app, std::string_view key, std::string_view &value) = 0;
  /// Creates or replaces a value (names are not empty).
  virtual bool Write(std::string_view app, std::string_view key, std::string_view value) = 0;
  virtual bool RemoveKey(std::string_view app, std::string_view key) = 0;
  virtual bool RemoveApp(std::string_view app) = 0;
  /// Removes everything.
  virtual bool Clear() = 0;
  /// Names in listing order, each followed by a NUL.
  virtual bool ListApps(std::string &names) = 0;
  virtual bool ListKeys(std::string_view app, std::string &names) = 0;
  /// Every key in listing order; stops early when fn returns FALSE.
  virtual bool ForEach(const EntryFn &fn) = 0;
  /// Every key name, each application's keys together, in the form's
  /// quickest order; the default walks ForEach.
  virtual bool ForEachKey(const KeyFn &fn) {
    return ForEach([&](std::string_view app, std::string_view key, std::string_view) { return fn(app, key); });
  }
  /// Keeps the named applications for Lookup and ListKeys until the next
  /// change (see ProfStore::ReadAhead). A form that holds its whole profile
  /// in memory keeps nothing more: the default.
  virtual bool ReadAhead(std::span<const std::string_view> names, std::uint64_t maxBytes) {
    (void)names;
    (void)maxBytes;
    return true;
  }
  /// Makes the changes durable. Called once, on a usable profile; the front
  /// end deletes the object afterwards either way.
  virtual bool Close() = 0;
};

Profile *OpenTextProfile(const std::string &path);
/// With look, for OpenProfileReadOnly: nothing beside the file is changed.
Profile *OpenBinaryProfile(const std::string &path, bool look = false);

// ---- Exclusion between processes ----
//
// One record per profile file that this process has locked or keeps open:
// every hold, handle and kept database connection on that file shares it, so
// the process never waits for its own lock, and the descriptor is closed only
// when nothing uses it (closing any descriptor of a file drops SQLite's own
// locks on it).

struct FileLock;

enum class LockOutcome { Locked, Missing, NotRegular, InUse, Failed };

/// How long a second opener waits for the lock, in milliseconds.
constexpr int OpenWait = 3000;

/// Locks the file that path leads to: flock, then a check that the name
/// still leads to the inode locked (a writer may have renamed a new file over
/// it meanwhile), else again, for at most waitMs. With create, a missing file
/// is created empty and locked (created then TRUE), so that two creators
/// serialise too; Missing when it can be neither found nor created. A name
/// that does not lead to a regular file is never opened in a way that blocks.
LockOutcome LockProfileFile(const std::string &path, bool create, int waitMs, FileLock *&lock, bool &created);
/// Gives back one LockProfileFile; lock becomes nullptr.
void UnlockProfileFile(FileLock *&lock);
/// The locked descriptor (reading it never moves a shared offset: pread).
int LockedFd(const FileLock *lock);
/// TRUE while a hold or handle of this process has the flock.
bool LockedByUs(const FileLock *lock);
/// Another use that keeps the descriptor open without needing the lock.
FileLock *KeepFileOpen(FileLock *lock);
void DropFileOpen(FileLock *&lock);
/// The text writer's new file, already flocked by the caller and renamed over
/// the old one, takes the lock's place; the old descriptor is closed.
void MoveLock(FileLock *lock, int fd);
/// A file that LockProfileFile created and nothing was written to goes again.
void DiscardCreated(FileLock *lock, const std::string &path);
/// The file that a name finally stands for, following symbolic links (the
/// target need not exist).
bool ResolveLinks(const std::string &path, std::string &out);
/// Why the lock was not had, for an outcome other than Locked: the file and
/// the reason.
Posix::Error LockProblem(LockOutcome outcome, const std::string &path, int error);

// ---- Replacing a file by a new one ----
//
// The text writer, the import and the export put a new file in place of an
// old one. The new file is this process's, so it keeps the old file's owner,
// group, permission bits and extended attributes only as far as this process
// may set them: the owner as root, the group as root or a member. Where one
// cannot be kept and someone's access depends on it (the server's user, or
// its group), the replacement is refused rather than made.

/// Why replacing the file `old` (that path leads to) by this process would
/// change who may use it, or no error when it would not; a prediction from this
/// process's credentials, made before anything is written.
Posix::Error ReplacementProblem(const std::string &path, const struct stat &old);

/// Gives the new file fd what the old file (oldFd, which may be -1 when only
/// the status is at hand, and old) has: owner and group, then permission
/// bits, then extended attributes, each where this process may set it.
/// FALSE with errno set when a step failed, or with why set (errno EPERM)
/// when the owner or group could not be kept and access depends on them.
bool KeepFileIdentity(int fd, int oldFd, const std::string &path, const struct stat &old, Posix::Error &why);

/// A name for the new file that is to replace `target`: hidden, beside it,
/// and of a form that marks it as this store's own,
/// ".NAME.kestrin-PID-N.tmp" (PID this process, N counting its new files).
std::string TemporaryName(const std::string &target);

/// Removes the new files that earlier processes left when they were killed
/// or failed while replacing `target` (regular files named as TemporaryName
/// names them, of any process), and syncs the directory when it removed
/// one. Only for a caller that holds target's lock: a writer keeps the lock
/// until its new file has the name, so none of them is still in use.
void RemoveLeftTemporaries(const std::string &target);

// The text form's notation, used by the writer and by the profile tool.
void AppendName(std::string &out, std::string_view name);
void AppendQuoted(std::string &out, std::string_view value);
/// "[name]" and its line end, after a blank line unless it is the first.
void AppendAppLine(std::string &out, std::string_view name, bool first);
/// "key="value"" and its line end.
void AppendKeyLine(std::string &out, std::string_view key, std::string_view value);

/// Parses a whole text-form text; when it is usable, calls start and then
/// hands out its keys in listing order. FALSE when the text is not usable
/// (nothing called; `problem` then says where and why as an open says it
/// for a file, with `source` for the file's name) or start or fn returned
/// FALSE (`problem` left empty).
bool ForEachInText(std::string_view text, std::string_view source, const std::function<bool()> &start,
                   const EntryFn &fn, std::string &problem);

/// A hash of a name under a key drawn at random once per process: names
/// chosen to share a slot (keys in a crafted file) cannot know this
/// process's slots, so every index on names stays near one probe a lookup.
std::size_t HashName(std::string_view name);
struct NameHash {
  std::size_t operator()(std::string_view name) const noexcept { return HashName(name); }
};

/// The test seam: TRUE when the file step about to be taken is to fail.
bool FileStepFails();

void ForgetTextCache();
void ForgetBinaryConnections();

} // namespace ProfStore
