// ProfStoreOs2Transfer: the import of an OS/2-layout profile into the
// store's forms, and the export of any profile into that layout.
//
// Both sit above the store's front end: the layout is read and written by
// ProfStoreOs2's reader and writer, the entries go in and out through the
// store's own calls, and each new file takes its name through a
// Posix::DurableFile. docs/profiles.md says why an import interrupted at any
// moment leaves either the original or the verified copy under the
// profile's name.
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathNames.h"
#include "Posix.h"
#include "ProfStore.h"
#include "ProfStoreForms.h"
#include "ProfStoreOs2.h"
#include "Runtime.h"
#include "Strings.h"

namespace ProfStore {
namespace {

bool Gone(const std::string &path) {
  struct stat st {};
  return !Posix::Lstat(path, st) && errno == ENOENT;
}

/// Syncs a file by its name.
bool SyncFileNamed(const std::string &path) {
  Posix::Fd fd = Posix::Open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  return fd && Posix::SyncFile(fd.get());
}

/// The import's copy and the files SQLite may keep beside it.
void RemoveCopy(const std::string &copy) {
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    Posix::Unlink(copy + suffix);
}

CARD32 killAfter = 0;

void Step(CARD32 n) {
  if (killAfter == n)
    Posix::KillSelf();
}

std::span<const char> Span(const std::string &s) { return {s.data(), s.size()}; }

/// Every entry of a profile in our forms, owned.
struct Owned {
  std::string app, key, value;
};

bool Matches(ProfileHandle h, const std::vector<Os2Entry> &want) {
  std::size_t i = 0;
  bool same = h->ForEach([&](std::string_view app, std::string_view key, std::string_view value) {
    if (i >= want.size() || want[i].app != app || want[i].key != key || want[i].value != value)
      return false;
    ++i;
    return true;
  });
  return same && i == want.size();
}

using Outcome = Posix::DurableFile::Outcome;
using ReplaceMode = Posix::DurableFile::ReplaceMode;

} // namespace

void TestKillImportAfter(CARD32 step) { killAfter = step; }

// ---- Import ----

bool ImportOs2Profile(std::span<const char> name, std::string &problem) {
  std::string ext = Runtime::HostPath(name);
  ext.erase(0, ext.size() < 4 ? 0 : ext.size() - 4);
  Strings::Caps(ext);
  return ImportOs2Profile(name, ext == ".TNI", problem);
}

namespace {

/// What an import knows of the profile it replaces.
struct Original {
  std::string shown, path, dir, backup, copy;
  struct stat st {};
  bool backupExists = false;
  struct stat kept {}; ///< what has the backup's name, when something has
  bool backupInPlace = false; ///< the backup name already holds the original's bytes
  std::string image;
  std::vector<Os2Entry> entries;
};

/// The names, and the checks that need no lock: a file, not a link.
bool FindOriginal(std::span<const char> name, Original &o, std::string &problem) {
  o.shown = std::string(Strings::View(name));
  o.path = Runtime::HostPath(name);
  if (o.path.empty() || o.path.back() == '/') {
    problem = "no profile name given";
    return false;
  }
  o.dir = PathNames::Parent(o.path);
  o.backup = o.path + ".os2";
  o.copy = PathNames::Join(o.dir, "." + PathNames::LastComponent(o.path) + ".import");
  if (!Posix::Lstat(o.path, o.st)) {
    problem = o.shown + ": no such file";
    return false;
  }
  if (S_ISLNK(o.st.st_mode)) {
    problem = o.shown + " is a symbolic link: import the file it points to";
    return false;
  }
  o.backupExists = Posix::Lstat(o.backup, o.kept);
  return true;
}

/// Under the profile's lock: its bytes, read and parsed, and the backup
/// name free or already holding those bytes.
bool ReadOriginal(Original &o, std::string &problem) {
  {
    Posix::Fd fd = Posix::OpenRegular(o.path, o.st);
    if (!fd || !Posix::ReadWhole(fd.get(), o.image)) {
      problem = o.shown + " is not a regular file that can be read";
      return false;
    }
  }
  std::string why;
  if (!HasOs2Signature(o.image)) {
    problem = o.shown + " is not an OS/2 binary profile (already imported?)";
    return false;
  }
  if (!ParseOs2Image(o.image, o.entries, why)) {
    problem = o.shown + " is a damaged OS/2 binary profile: " + why;
    return false;
  }
  // The copy is this process's file; it must not take the server's access.
  if (Posix::Error lost = ReplacementProblem(o.path, o.st)) {
    problem = lost.Line();
    return false;
  }
  // A second name of the original, or a copy of its bytes, is what an
  // import stopped after keeping the original leaves; anything else under
  // the kept name is the operator's and stays.
  if (o.backupExists) {
    o.backupInPlace = o.kept.st_dev == o.st.st_dev && o.kept.st_ino == o.st.st_ino;
    struct stat bst {};
    // Never a link, which could lead back to the name about to change.
    Posix::Fd bfd = o.backupInPlace || !S_ISREG(o.kept.st_mode) ? Posix::Fd() : Posix::OpenRegular(o.backup, bst);
    std::string bytes;
    if (bfd)
      o.backupInPlace = Posix::ReadWhole(bfd.get(), bytes) && bytes == o.image;
    if (!o.backupInPlace) {
      problem = o.shown + ".os2 already exists: the import keeps the original under that name, so move it away first";
      return false;
    }
  }
  return true;
}

/// The copy, written through the store's own forms (so it is exactly what
/// the store will read) and read back from the disk. "" when it holds the
/// same entries, else what went wrong.
std::string WriteCopy(const Original &o, bool text) {
  ProfileHandle h = OpenProfileInForm(Span(o.copy), text);
  bool ok = ProfileUsable(h);
  for (std::size_t i = 0; ok && i < o.entries.size(); ++i) {
    const Os2Entry &e = o.entries[i];
    ok = WriteValueBytes(h, Span(std::string(e.app)), Span(std::string(e.key)),
                         {reinterpret_cast<const CARD8 *>(e.value.data()), e.value.size()});
  }
  ok = CloseProfile(h) && ok;
  // A profile without entries leaves no file behind; an empty file is an
  // empty profile in both forms.
  if (ok && Gone(o.copy)) {
    Posix::Fd made = Posix::Open(o.copy, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    ok = made && made.Close();
  }
  if (!ok)
    return "the imported copy of " + o.shown + " could not be written beside it; nothing was changed";
  Step(1);

  // Read the copy back from the disk, not from what this process kept.
  ForgetBinaryConnections();
  ForgetTextCache();
  h = OpenProfileInForm(Span(o.copy), text);
  ok = ProfileUsable(h) && Matches(h, o.entries);
  CloseProfile(h);
  ForgetBinaryConnections();
  ForgetTextCache();
  if (!ok)
    return "the imported copy of " + o.shown + " did not read back the same; nothing was changed";
  // Everything must be in the copy's one file, which takes the original's
  // owner, group, permission bits and extended attributes.
  if (!Gone(o.copy + "-wal") || !Gone(o.copy + "-journal"))
    return "the imported copy of " + o.shown + " could not be finished; nothing was changed";
  return {};
}

/// The original under its second name, durably, before its first name goes
/// to the copy. "" when it is, else what went wrong.
std::string KeepOriginal(Original &o) {
  if (!o.backupInPlace && !Posix::Link(o.path, o.backup)) {
    if (errno == EEXIST)
      return o.shown + ".os2 appeared meanwhile; nothing was changed";
    // A file system without hard links gets a copy of the bytes read.
    Posix::DurableFile second;
    Posix::DurableFile::Options options;
    options.mode = o.st.st_mode & 07777;
    if (!second.Create(o.backup, options))
      return o.shown + ".os2 could not be created; nothing was changed";
    Outcome placed = Outcome::Failed;
    if (second.Write(o.image) && second.Sync())
      placed = second.CreateNew();
    if (placed != Outcome::Done) {
      second.SwapBack();
      return o.shown + ".os2 could not be written; nothing was changed";
    }
  }
  // A copy that an earlier run or the operator made may not be on the disk.
  if (o.backupInPlace && !SyncFileNamed(o.backup))
    return o.shown + ".os2 could not be synced; nothing was changed";
  Step(3);
  // The original's second name must be on the disk before its first one
  // goes to the copy.
  if (!Posix::SyncDirectory(o.dir))
    return "the directory of " + o.shown + " could not be synced; the original is also kept as " + o.shown + ".os2";
  Step(4);
  return {};
}

} // namespace

bool ImportOs2Profile(std::span<const char> name, bool text, std::string &problem) {
  // 1. The original: found, locked, read and parsed.
  Original o;
  if (!FindOriginal(name, o, problem))
    return false;
  ProfileHold hold = nullptr;
  HoldResult held = HoldProfile(name, hold);
  if (held != HoldResult::Held) {
    problem = held == HoldResult::InUse ? o.shown + " is in use by another process" : o.shown + " cannot be opened";
    return false;
  }
  std::unique_ptr<Hold, void (*)(Hold *)> release(hold, [](Hold *h) { ReleaseProfile(h); });
  if (!ReadOriginal(o, problem))
    return false;

  // 2. The copy beside it; a copy left by a killed import is ours.
  ForgetBinaryConnections();
  RemoveCopy(o.copy);
  Posix::DurableFile replacement;
  auto give = [&](const std::string &text) {
    ForgetBinaryConnections();
    ForgetTextCache();
    replacement.Discard();
    RemoveCopy(o.copy);
    problem = text;
    return false;
  };
  if (std::string why = WriteCopy(o, text); !why.empty())
    return give(why);

  // 3. The copy made the new file that takes the profile's name, with the
  // original's owner, group, mode and attributes, durably; the kill seam's
  // last step comes between that rename and the directory's sync.
  bool adopted = replacement.Adopt(o.path, o.copy, [](Posix::DurableStep s) {
    if (s == Posix::DurableStep::SyncDirectory)
      Step(5);
    return false;
  });
  Posix::Error lost;
  bool given = false;
  {
    Posix::Fd original = Posix::OpenRegular(o.path, o.st);
    given = adopted && original && KeepFileIdentity(replacement.fd(), original.get(), o.path, o.st, lost);
  }
  bool synced = given && replacement.Sync();
  if (!given && lost)
    return give(lost.Line() + "; nothing was changed");
  if (!synced || !Posix::SyncDirectory(o.dir))
    return give("the imported copy of " + o.shown + " could not be made durable; nothing was changed");
  Step(2);

  // 4. The original kept under NAME.os2.
  if (std::string why = KeepOriginal(o); !why.empty())
    return give(why);

  // 5. The copy in the original's place.
  switch (replacement.Replace(ReplaceMode::Rename)) {
  case Outcome::Failed:
    return give(o.shown + " could not be replaced; the original is also kept as " + o.shown + ".os2");
  case Outcome::Unsynced:
    problem = o.shown + " was imported, but its directory could not be synced";
    return false;
  case Outcome::Done:
    break;
  }
  return true;
}

bool ExportOs2Profile(std::span<const char> name, std::span<const char> out, std::string &problem) {
  const std::string shown(Strings::View(name)), shownOut(Strings::View(out));
  const std::string path = Runtime::HostPath(name), outPath = Runtime::HostPath(out);
  if (path.empty() || outPath.empty() || outPath.back() == '/') {
    problem = "a file name is missing";
    return false;
  }
  if (!Runtime::Exists(name)) {
    problem = shown + ": no such file";
    return false;
  }
  if (Runtime::SameFile(name, out) || path == outPath) {
    problem = shownOut + " is the profile itself; export it to another name";
    return false;
  }
  std::vector<Owned> owned;
  ProfileHandle h = OpenProfile(name);
  bool ok = ProfileUsable(h) && h->ForEach([&](std::string_view app, std::string_view key, std::string_view value) {
    owned.push_back({std::string(app), std::string(key), std::string(value)});
    return true;
  });
  // The copy holds what the profile holds (passwords, often), so it is
  // readable by no one the profile is not; looked at under the profile's
  // lock.
  struct stat source {};
  ok = ok && Posix::Stat(path, source);
  std::array<char, 1024> why{};
  bool explained = ProfileProblem(h, why);
  CloseProfile(h);
  if (!ok) {
    problem = explained ? std::string(why.data()) : shown + " is not a usable profile";
    return false;
  }
  std::vector<Os2Entry> entries;
  entries.reserve(owned.size());
  for (const Owned &o : owned)
    entries.push_back({o.app, o.key, o.value});
  std::string image;
  if (!MakeOs2Image(entries, image, problem)) {
    problem = shown + " cannot be exported: " + problem;
    return false;
  }

  // OUT is taken like a profile: its lock for the whole export, so that a
  // conversion or a profstore command on it is never replaced under its
  // feet (the export waits a little, then says it is in use), and through a
  // symbolic link the file it leads to is replaced.
  std::string target;
  if (!ResolveLinks(outPath, target)) {
    problem = shownOut + " cannot be written (its symbolic links do not lead to a file)";
    return false;
  }
  FileLock *lock = nullptr;
  bool created = false;
  LockOutcome got = LockProfileFile(target, true, OpenWait, lock, created);
  if (got == LockOutcome::Missing) {
    problem = shownOut + " cannot be written (no file can be created beside it)";
    return false;
  }
  if (got != LockOutcome::Locked) {
    problem = LockProblem(got, shownOut, errno).Line();
    return false;
  }
  std::unique_ptr<FileLock, void (*)(FileLock *)> unlock(lock, [](FileLock *l) { UnlockProfileFile(l); });
  auto refuse = [&](const std::string &text) {
    if (created)
      DiscardCreated(lock, target);
    problem = text;
    return false;
  };
  struct stat old {};
  if (!Posix::Fstat(LockedFd(lock), old))
    return refuse(shownOut + " cannot be written");
  if (old.st_nlink > 1)
    return refuse(shownOut + ": has " + std::to_string(old.st_nlink) +
                  " hard links; a change would reach only one name");
  // Never wider than the profile; over an existing file never wider than it
  // either, and with its owner, group and attributes where they can be kept.
  const mode_t mode = created ? source.st_mode & 0666 : old.st_mode & source.st_mode & 0777;
  struct stat kept = old;
  kept.st_mode = (old.st_mode & ~07777) | mode;
  if (!created) {
    if (Posix::Error lost = ReplacementProblem(target, kept))
      return refuse(lost.Line());
  }

  // A new file beside OUT, put in its place in one step. What killed or
  // failed exports (and rewrites) of OUT left beside it goes first: holding
  // the lock, no other writer of OUT is half-way.
  RemoveLeftTemporaries(target);
  Posix::DurableFile file;
  Posix::DurableFile::Options options;
  options.mode = mode;
  options.readable = true;
  options.temporary = TemporaryName(target);
  if (!file.Create(target, options))
    return refuse(shownOut + " cannot be written (no file can be created beside it)");
  auto fail = [&](const std::string &text) {
    file.Discard();
    return refuse(text);
  };
  // Locked before it has the name, so that a waiter for OUT finds it locked.
  Posix::Error lost;
  if (!Posix::Lock(file.fd(), LOCK_EX | LOCK_NB) ||
      (!created && !KeepFileIdentity(file.fd(), LockedFd(lock), shownOut, kept, lost)))
    return fail(lost ? lost.Line() : shownOut + " could not be written");
  Outcome placed = Outcome::Failed;
  if (file.Write(image) && file.Sync())
    placed = file.Replace(ReplaceMode::Rename);
  if (placed == Outcome::Failed)
    return fail(shownOut + " could not be written");
  file.Discard();
  if (placed == Outcome::Unsynced) {
    problem = shownOut + " was written, but its directory could not be synced";
    return false;
  }
  return true;
}

} // namespace ProfStore
