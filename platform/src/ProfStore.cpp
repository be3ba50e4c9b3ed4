#include "ProfStore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "PathNames.h"
#include "Posix.h"
#include "ProfStoreForms.h"
#include "ProfStoreOs2.h"
#include "Runtime.h"
#include "Strings.h"

namespace ProfStore {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  // Set before the call, so that a call coming back here during startup returns at once.
  initialised = true;
  Runtime::RecordStartup("ProfStore");
}

// ---- Listings ----

/// A snapshot of names or strings, each followed by a NUL.
struct ItemList {
  std::string items;
  // Offset in items of the next string to hand out; at items.size() the list is finished.
  std::size_t next = 0;
};

// ---- Choosing the form ----

static bool FileTime(const std::string &path, struct timespec &mtime) {
  struct stat st {};
  if (!Posix::Stat(path, st) || S_ISDIR(st.st_mode))
    return false;
  mtime = st.st_mtim;
  return true;
}

// The newer file wins, down to the nanosecond, and .INI wins a tie: with .TNI at 100 s 5 ns and
// .INI at 100 s 3 ns, text becomes TRUE. When neither file exists the result is FALSE and text is
// not set.
bool ChooseProfileForm(std::span<const char> app, bool &text) {
  std::string base = Runtime::HostPath(app);
  struct timespec tni {}, ini {};
  bool hasTni = FileTime(base + ".TNI", tni);
  bool hasIni = FileTime(base + ".INI", ini);
  if (!hasTni && !hasIni)
    return false;
  if (hasTni && hasIni)
    text = tni.tv_sec > ini.tv_sec || (tni.tv_sec == ini.tv_sec && tni.tv_nsec > ini.tv_nsec);
  else
    text = hasTni;
  return true;
}

// ---- Handles ----

static bool IsTextName(std::string_view name) {
  // A shorter name cannot hold the extension, and the substr below needs at least four characters.
  if (name.size() < 4)
    return false;
  std::string ext(name.substr(name.size() - 4));
  Strings::Caps(ext);
  return ext == ".TNI";
}

namespace {
/// What OpenProfile gives when the form could not even start.
struct Unusable final : Profile {
  // Every operation answers FALSE, which gives the caller a real handle to pass around and close.
  bool Lookup(std::string_view, std::string_view, std::string_view &) override { return false; }
  bool Write(std::string_view, std::string_view, std::string_view) override { return false; }
  bool RemoveKey(std::string_view, std::string_view) override { return false; }
  bool RemoveApp(std::string_view) override { return false; }
  bool Clear() override { return false; }
  bool ListApps(std::string &) override { return false; }
  bool ListKeys(std::string_view, std::string &) override { return false; }
  bool ForEach(const EntryFn &) override { return false; }
  bool Close() override { return false; }
};
} // namespace

static Profile *OpenIfOs2(const std::string &path, std::string_view shown, bool text);

ProfileHandle OpenProfile(std::span<const char> name) {
  return OpenProfileInForm(name, IsTextName(Strings::View(name)));
}

/// A file with a second name is read, never changed: the text form's
/// rewrite would leave the other name on the old file, and the binary form's
/// log and journal go by the name, so a change through one name can be
/// undone through the other. Backups made with hard links are common, so
/// reading stays allowed.
static void RefuseChangesToLinkedFile(Profile &p, const std::string &path) {
  struct stat st {};
  if (!p.usable || p.readOnly || !Posix::Stat(path, st) || st.st_nlink <= 1)
    return;
  p.readOnly = true;
  p.problem = Posix::Error::Because(path, "has " + std::to_string(st.st_nlink) + " hard links; a change would reach only one name");
}

ProfileHandle OpenProfileInForm(std::span<const char> name, bool text) {
  try {
    std::string path = Runtime::HostPath(name);
    if (path.empty())
      return new Unusable;
    // A file copied from OS/2 is known by its content, whatever its name.
    if (Profile *os2 = OpenIfOs2(path, Strings::View(name), text))
      return os2;
    Profile *p = text ? OpenTextProfile(path) : OpenBinaryProfile(path);
    p->path = path;
    // The form holds the file's lock now, and the name leads to the file
    // locked.
    RefuseChangesToLinkedFile(*p, path);
    return p;
  } catch (const std::bad_alloc &) {
    return new (std::nothrow) Unusable;
  }
}

namespace {
/// A missing text profile looked at: empty, and not made for the look.
struct Missing final : Profile {
  Missing() { usable = true; }
  bool Lookup(std::string_view, std::string_view, std::string_view &) override { return false; }
  bool Write(std::string_view, std::string_view, std::string_view) override { return false; }
  bool RemoveKey(std::string_view, std::string_view) override { return false; }
  bool RemoveApp(std::string_view) override { return false; }
  bool Clear() override { return false; }
  bool ListApps(std::string &) override { return true; }
  bool ListKeys(std::string_view, std::string &) override { return true; }
  bool ForEach(const EntryFn &) override { return true; }
  bool Close() override { return true; }
};
} // namespace

ProfileHandle OpenProfileReadOnly(std::span<const char> name) {
  return OpenProfileReadOnlyInForm(name, IsTextName(Strings::View(name)));
}

ProfileHandle OpenProfileReadOnlyInForm(std::span<const char> name, bool text) {
  try {
    std::string path = Runtime::HostPath(name);
    if (path.empty())
      return new Unusable;
    Profile *p = OpenIfOs2(path, Strings::View(name), text);
    struct stat st {};
    if (!p && text)
      p = !Posix::Stat(path, st) && errno == ENOENT ? new Missing : OpenTextProfile(path);
    if (!p)
      p = OpenBinaryProfile(path, true);
    p->path = path;
    p->lookOnly = true;
    // A look tells, as an open to write would, that no change could be made.
    RefuseChangesToLinkedFile(*p, path);
    return p;
  } catch (const std::bad_alloc &) {
    return new (std::nothrow) Unusable;
  }
}

bool TidyProfile(std::span<const char> name, bool text) {
  ProfileHandle hini = OpenProfileInForm(name, text);
  std::string target;
  // Under the lock no other writer is half-way: what an earlier one left
  // beside the file (killed, or its last unlink failed) goes now. A binary
  // open settles its own leftovers.
  if (text && ProfileUsable(hini) && !hini->readOnly && ResolveLinks(Runtime::HostPath(name), target))
    RemoveLeftTemporaries(target);
  return CloseProfile(hini);
}

bool ProfileUsable(ProfileHandle hini) { return hini && hini->usable; }

bool CloseProfile(ProfileHandle &hini) {
  std::string why;
  return CloseProfile(hini, why);
}

bool CloseProfile(ProfileHandle &hini, std::string &why) {
  why.clear();
  if (!hini)
    return false;
  bool ok = false;
  if (hini->usable) {
    try {
      ok = hini->Close();
    } catch (const std::bad_alloc &) {
      ok = false;
      hini->failure = Posix::Error::System(ENOMEM);
    }
  }
  if (!ok)
    why = hini->failure ? hini->failure.Reason() : std::string();
  delete hini;
  hini = nullptr;
  return ok;
}

// Every operation below turns its texts into views and keeps exceptions in.
template <typename F> static bool Guard(ProfileHandle hini, F &&f) {
  if (!ProfileUsable(hini))
    return false;
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// The stored value must have exactly the size of the variable: a 4-byte value read into 8 bytes
// gives FALSE and copies nothing.
bool ReadFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> variable) {
  return Guard(hini, [&] {
    std::string_view value;
    if (!hini->Lookup(Strings::View(app), Strings::View(key), value) || value.size() != variable.size())
      return false;
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!value.empty())
      std::memcpy(variable.data(), value.data(), value.size());
    return true;
  });
}

// TRUE means that the key was found; it does not tell whether the value fitted into text.
bool ReadTextValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   std::span<char> text) {
  return Guard(hini, [&] {
    std::string_view value;
    if (!hini->Lookup(Strings::View(app), Strings::View(key), value))
      return false;
    Strings::Assign(text, std::span<const char>(value.data(), value.size()));
    return true;
  });
}

bool ValueSize(ProfileHandle hini, std::span<const char> app, std::span<const char> key, CARD32 &size) {
  return Guard(hini, [&] {
    std::string_view value;
    if (!hini->Lookup(Strings::View(app), Strings::View(key), value))
      return false;
    size = static_cast<CARD32>(value.size());
    return true;
  });
}

// The buffer must have exactly the size that ValueSize reports; a larger one fails as well.
bool ReadValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> buffer) {
  return ReadFixedValue(hini, app, key, buffer);
}

bool WriteFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> variable) {
  return WriteValueBytes(hini, app, key, variable);
}

/// Guard for a change: a profile that may only be read refuses it.
template <typename F> static bool ChangeGuard(ProfileHandle hini, F &&f) {
  return Guard(hini, [&] {
    hini->failure = {};
    return !hini->readOnly && f();
  });
}

bool WriteValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> buffer) {
  return ChangeGuard(hini, [&] {
    std::string_view a = Strings::View(app), k = Strings::View(key);
    if (a.empty() || k.empty() || hini->lookOnly)
      return false;
    return hini->Write(a, k, {reinterpret_cast<const char *>(buffer.data()), buffer.size()});
  });
}

bool RemoveKey(ProfileHandle hini, std::span<const char> app, std::span<const char> key) {
  return ChangeGuard(hini, [&] { return !hini->lookOnly && hini->RemoveKey(Strings::View(app), Strings::View(key)); });
}

bool RemoveApplication(ProfileHandle hini, std::span<const char> app) {
  return ChangeGuard(hini, [&] { return !hini->lookOnly && hini->RemoveApp(Strings::View(app)); });
}

/// The strings of a string-list value, each with its NUL, up to the first
/// empty one; a last string without NUL still counts.
static std::string ListStrings(std::string_view value) {
  // The value "A", NUL, "B", NUL, NUL, "C" gives "A" and "B", each with its NUL; the empty string
  // ends the list, so "C" is never reached.
  std::string items;
  std::size_t at = 0;
  while (at < value.size() && value[at] != '\0') {
    std::size_t end = value.find('\0', at);
    if (end == std::string_view::npos)
      end = value.size();
    items.append(value.substr(at, end - at));
    items.push_back('\0');
    // After a last string without NUL this is one past the size, which ends the loop.
    at = end + 1;
  }
  return items;
}

void StartItemList(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   ItemListState &state) {
  // An empty app lists the applications, an empty key lists the keys of app, and otherwise the
  // value itself is split into strings. Guard's result is not used: an unusable handle or a key
  // that is not found still gives a state, whose list is empty. The caller frees the state with
  // EndItemList.
  state = nullptr;
  try {
    auto list = std::make_unique<ItemList>();
    std::string_view a = Strings::View(app), k = Strings::View(key);
    Guard(hini, [&] {
      if (a.empty())
        return hini->ListApps(list->items);
      if (k.empty())
        return hini->ListKeys(a, list->items);
      std::string_view value;
      if (hini->Lookup(a, k, value))
        list->items = ListStrings(value);
      return true;
    });
    state = list.release();
  } catch (const std::bad_alloc &) {
    state = nullptr;
  }
}

// The end of the list is an empty text with TRUE, given again on each further call; a null state
// reads as an empty list.
bool NextItem(ItemListState state, std::span<char> text) {
  if (!state || state->next >= state->items.size()) {
    Strings::Assign(text, "");
    return true;
  }
  // Relies on each string in items having its NUL; without one, find would give npos.
  std::size_t end = state->items.find('\0', state->next);
  std::string_view item(state->items.data() + state->next, end - state->next);
  state->next = end + 1;
  Strings::Assign(text, std::span<const char>(item.data(), item.size()));
  // The terminator needs a place too, so 8 characters in a text of 8 give FALSE. The position has
  // already moved on, so that item is not offered again.
  return item.size() < text.size();
}

void EndItemList(ItemListState &state) {
  delete state;
  state = nullptr;
}

bool ReadAhead(ProfileHandle hini, std::span<const std::string_view> names, std::uint64_t maxBytes) {
  return Guard(hini, [&] { return hini->ReadAhead(names, maxBytes); });
}

bool ForEachKey(ProfileHandle hini, const std::function<bool(std::string_view app, std::string_view key)> &fn) {
  return Guard(hini, [&] { return hini->ForEachKey(fn); });
}

bool ProfileProblem(ProfileHandle hini, std::span<char> text) {
  if (!hini || hini->usable || !hini->problem)
    return false;
  Strings::Assign(text, hini->problem.Line());
  return true;
}

bool ProfileReadOnly(ProfileHandle hini, std::span<char> why) {
  if (!ProfileUsable(hini) || !hini->readOnly)
    return false;
  Strings::Assign(why, hini->problem.Line());
  return true;
}

/// Why this process could not change the file that path leads to, or ""
/// when it may: both forms write the file (or make it) and make new files
/// beside it (the text form its replacement, the binary form its journal).
static std::string AccessProblem(const std::string &path) {
  std::string target;
  if (!ResolveLinks(path, target))
    target = path;
  bool exists = Posix::Access(target, F_OK);
  if (exists && !Posix::Access(target, W_OK))
    return Posix::Error::Now(path).Line("cannot be changed");
  if (!Posix::Access(PathNames::Parent(target), W_OK | X_OK))
    return Posix::Error::Now(path).Line(exists ? "cannot be changed: no new file can be made in its directory"
                                               : "cannot be created");
  return {};
}

bool ProfileWriteProblem(ProfileHandle hini, std::span<char> why) {
  if (!ProfileUsable(hini))
    return false;
  try {
    std::string text = hini->lookOnly ? hini->path + ": opened to be read only" : AccessProblem(hini->path);
    if (text.empty() && hini->readOnly)
      text = hini->problem.Line();
    if (text.empty())
      return false;
    Strings::Assign(why, std::span<const char>(text.data(), text.size()));
    return true;
  } catch (const std::bad_alloc &) {
    Strings::Assign(why, "out of memory");
    return true;
  }
}

bool ChangeFailure(ProfileHandle hini, std::span<char> why) {
  if (!hini || !hini->failure)
    return false;
  Strings::Assign(why, hini->failure.Reason());
  return true;
}

// ---- Locks ----

bool ResolveLinks(const std::string &path, std::string &out) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (!Posix::Lstat(p, st)) {
      if (errno != ENOENT)
        return false;
      out = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = Posix::ReadLink(p, target.data(), target.size());
    if (n < 0)
      return false;
    target.resize(static_cast<std::size_t>(n));
    p = PathNames::Join(PathNames::Parent(p), target); // an absolute target stands alone
  }
  errno = ELOOP;
  return false;
}


struct FileLock {
  dev_t dev = 0;
  ino_t ino = 0;
  Posix::Fd fd;
  int lockers = 0;               ///< holds and handles, which need the flock
  int uses = 0;                  ///< lockers and kept connections
  std::vector<Posix::Fd> spare; ///< further descriptors of the file, closed with it
};

static std::vector<FileLock *> &Locks() {
  static std::vector<FileLock *> locks;
  return locks;
}

static FileLock *FindLock(dev_t dev, ino_t ino) {
  for (FileLock *l : Locks())
    if (l->dev == dev && l->ino == ino)
      return l;
  return nullptr;
}

static void Forget(FileLock *l) {
  std::erase(Locks(), l);
  l->fd.reset(); // before the spare ones
  delete l;
}

static void Pause() {
  Posix::Sleep(2'000'000);
}

static long long NowMs() {
  const struct timespec t = Posix::Clock(CLOCK_MONOTONIC);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

LockOutcome LockProfileFile(const std::string &path, bool create, int waitMs, FileLock *&lock, bool &created) {
  lock = nullptr;
  created = false;
  long long deadline = NowMs() + waitMs;
  for (;;) {
    struct stat st {};
    bool made = false;
    Posix::Fd fd;
    if (!Posix::Stat(path, st)) {
      if (errno != ENOENT)
        return LockOutcome::Failed;
      if (!create)
        return LockOutcome::Missing;
      // A dangling link makes the file where it points.
      std::string target;
      if (!ResolveLinks(path, target))
        return LockOutcome::Missing;
      fd = Posix::Open(target, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
      if (!fd) {
        if (errno == EEXIST && NowMs() < deadline)
          continue;
        return LockOutcome::Missing;
      }
      made = true;
    } else if (!S_ISREG(st.st_mode)) {
      return LockOutcome::NotRegular;
    }
    FileLock *l = made ? nullptr : FindLock(st.st_dev, st.st_ino);
    if (!l) {
      if (!fd)
        fd = Posix::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (!fd) {
        if (errno == ENOENT)
          continue;
        return LockOutcome::Failed;
      }
      if (!Posix::Fstat(fd.get(), st) || !S_ISREG(st.st_mode))
        return S_ISREG(st.st_mode) ? LockOutcome::Failed : LockOutcome::NotRegular; // errno stays
      // The name moved on between the two looks; a descriptor of a file
      // that is in use here must not be closed before that use ends.
      if ((l = FindLock(st.st_dev, st.st_ino)) != nullptr)
        l->spare.push_back(std::move(fd));
    }
    if (l && l->lockers > 0) {
      ++l->lockers;
      ++l->uses;
      lock = l;
      return LockOutcome::Locked;
    }
    int lockFd = l ? l->fd.get() : fd.get();
    if (!Posix::Lock(lockFd, LOCK_EX | LOCK_NB)) {
      // A file just made may already be another creator's: it stays.
      int error = errno;
      fd.reset();
      if (error != EWOULDBLOCK && error != EINTR) {
        errno = error;
        return LockOutcome::Failed;
      }
      if (NowMs() >= deadline)
        return LockOutcome::InUse;
      Pause();
      continue;
    }
    struct stat now {};
    if (!Posix::Stat(path, now) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      Posix::Lock(lockFd, LOCK_UN);
      fd.reset();
      continue;
    }
    if (!l) {
      l = new (std::nothrow) FileLock{st.st_dev, st.st_ino, std::move(fd), 0, 0, {}};
      if (!l) {
        if (made)
          Posix::Unlink(path);
        fd.reset();
        return LockOutcome::Failed;
      }
      Locks().push_back(l);
    }
    ++l->lockers;
    ++l->uses;
    created = made;
    lock = l;
    return LockOutcome::Locked;
  }
}

/// The OS/2 layout's look at a file opens and closes a descriptor of it, and
/// closing any descriptor of a file drops every SQLite lock this process has
/// on it (a session's write lock included): a binary profile this process
/// already has open is looked at through the descriptor it has.
static Profile *OpenIfOs2(const std::string &path, std::string_view shown, bool text) {
  struct stat st {};
  if (!text && Posix::Stat(path, st))
    if (FileLock *l = FindLock(st.st_dev, st.st_ino)) {
      char signature[4];
      if (Posix::ReadAt(l->fd.get(), signature, sizeof signature, 0) != 4 || !HasOs2Signature({signature, 4}))
        return nullptr;
    }
  return OpenOs2Profile(path, shown);
}

void UnlockProfileFile(FileLock *&lock) {
  if (!lock)
    return;
  if (--lock->lockers == 0)
    Posix::Lock(lock->fd.get(), LOCK_UN);
  if (--lock->uses == 0)
    Forget(lock);
  lock = nullptr;
}

int LockedFd(const FileLock *lock) { return lock ? lock->fd.get() : -1; }

bool LockedByUs(const FileLock *lock) { return lock && lock->lockers > 0; }

// Adds a use without a locker: the file stays open but the flock is not kept for it. Each call
// needs one DropFileOpen; null is passed through.
FileLock *KeepFileOpen(FileLock *lock) {
  if (lock)
    ++lock->uses;
  return lock;
}

void DropFileOpen(FileLock *&lock) {
  if (lock && --lock->uses == 0)
    Forget(lock);
  lock = nullptr;
}

void MoveLock(FileLock *lock, int fd) {
  struct stat st {};
  Posix::Fstat(fd, st);
  lock->fd.reset(fd);
  lock->spare.clear();
  lock->dev = st.st_dev;
  lock->ino = st.st_ino;
}

void DiscardCreated(FileLock *lock, const std::string &path) {
  struct stat mine {}, now {};
  if (!lock || !Posix::Fstat(lock->fd.get(), mine) || mine.st_size != 0)
    return;
  if (Posix::Stat(path, now) && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
    Posix::Unlink(path);
}

Posix::Error LockProblem(LockOutcome outcome, const std::string &path, int error) {
  switch (outcome) {
  case LockOutcome::NotRegular:
    return Posix::Error::Because(path, "not a regular file");
  case LockOutcome::InUse:
    return Posix::Error::Because(path, "in use by another process");
  case LockOutcome::Missing:
    return Posix::Error::Because(path, "missing");
  default:
    return Posix::Error::Because(path, Posix::Error::System(error).Line("cannot open"));
  }
}

// ---- Replacing a file by a new one ----

namespace {

std::string UserShown(uid_t uid) {
  std::string name;
  gid_t group;
  if (Posix::UserOf(uid, name, group))
    return name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string GroupShown(gid_t gid) {
  std::string name;
  if (Posix::GroupName(gid, name))
    return name + " (gid " + std::to_string(gid) + ")";
  return "gid " + std::to_string(gid);
}

/// TRUE when the user (by the user database) is a member of the group.
bool UserInGroup(uid_t uid, gid_t gid) {
  std::string name;
  gid_t primary;
  if (!Posix::UserOf(uid, name, primary))
    return false;
  if (primary == gid)
    return true;
  const std::vector<gid_t> groups = Posix::GroupsOf(name, primary);
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool CallerInGroup(gid_t gid) {
  if (Posix::EffectiveGroup() == gid)
    return true;
  const std::vector<gid_t> groups = Posix::Groups();
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// What a file with the old one's permission bits but another owner or
/// group would take away, or no error.
Posix::Error AccessLost(const std::string &path, const struct stat &old, uid_t uid, gid_t gid) {
  const mode_t bits = old.st_mode;
  const unsigned owner = bits >> 6 & 7, group = bits >> 3 & 7, other = bits & 7;
  if (gid != old.st_gid && group != other)
    return Posix::Error::Because(path, "a change by " + UserShown(Posix::EffectiveUser()) +
                                           " would move the file from group " + GroupShown(old.st_gid) + " to " +
                                           GroupShown(gid) + ", whose access differs (mode " + Mode(bits) +
                                           "): change it as root or as a member of " + GroupShown(old.st_gid));
  if (uid != old.st_uid) {
    unsigned now = UserInGroup(old.st_uid, gid) ? group : other;
    if ((owner & ~now) != 0)
      return Posix::Error::Because(path, "a change by " + UserShown(Posix::EffectiveUser()) +
                                             " would take the file from its owner " + UserShown(old.st_uid) +
                                             ", who would lose access (mode " + Mode(bits) +
                                             "): change it as root or as " + UserShown(old.st_uid));
  }
  return {};
}

} // namespace

Posix::Error ReplacementProblem(const std::string &path, const struct stat &old) {
  const uid_t euid = Posix::EffectiveUser();
  if (euid == 0)
    return {};
  gid_t gid = old.st_gid;
  if (!CallerInGroup(old.st_gid)) {
    // A new file takes the directory's group where the directory says so;
    // the new file goes beside the one the name leads to.
    struct stat dir {};
    std::string target;
    gid = Posix::EffectiveGroup();
    if (ResolveLinks(path, target) && Posix::Stat(PathNames::Parent(target), dir) &&
        (dir.st_mode & S_ISGID))
      gid = dir.st_gid;
  }
  return AccessLost(path, old, euid, gid);
}

bool KeepFileIdentity(int fd, int oldFd, const std::string &path, const struct stat &old, Posix::Error &why) {
  why = {};
  struct stat now {};
  if (!Posix::Fstat(fd, now))
    return false;
  // The owner only root may give; the group also a member of it. Either
  // call clears the set-user-ID and set-group-ID bits, so the mode follows.
  if (now.st_uid != old.st_uid && Posix::ChangeOwner(fd, old.st_uid, old.st_gid)) {
    now.st_uid = old.st_uid;
    now.st_gid = old.st_gid;
  }
  if (now.st_gid != old.st_gid && Posix::ChangeOwner(fd, static_cast<uid_t>(-1), old.st_gid))
    now.st_gid = old.st_gid;
  why = AccessLost(path, old, now.st_uid, now.st_gid);
  if (why) {
    errno = EPERM;
    return false;
  }
  if (!Posix::ChangeMode(fd, old.st_mode & 07777))
    return false;
  if (oldFd < 0)
    return true;
  // Extended attributes (user.*, and the access lists in system.*) after the
  // mode, which would otherwise rewrite an access list's mask. Those that
  // this process may not set (security.*, trusted.*) stay behind.
  std::vector<char> names(1024);
  ssize_t got;
  while ((got = Posix::ListXattr(oldFd, names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 4);
  if (got < 0)
    return errno == ENOTSUP;
  std::vector<char> value(4096);
  for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char *name = names.data() + at;
    ssize_t size;
    while ((size = Posix::GetXattr(oldFd, name, value.data(), value.size())) < 0 && errno == ERANGE)
      value.resize(value.size() * 4);
    if (size < 0) {
      if (errno == ENODATA)
        continue;
      return false;
    }
    if (!Posix::SetXattr(fd, name, value.data(), static_cast<std::size_t>(size), 0) && errno != EPERM &&
        errno != EACCES && errno != ENOTSUP)
      return false;
  }
  return true;
}

// ---- New files that replace old ones ----

static const char TemporaryMark[] = ".kestrin-";

std::string TemporaryName(const std::string &target) {
  static CARD32 made = 0;
  const std::string name = "." + PathNames::LastComponent(target) + TemporaryMark + std::to_string(Posix::ProcessId()) +
                           "-" + std::to_string(++made) + ".tmp";
  return PathNames::Join(PathNames::Parent(target), name);
}

/// TRUE for "DIGITS-DIGITS.tmp".
static bool IsTemporaryTail(std::string_view tail) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < tail.size() && tail[i] >= '0' && tail[i] <= '9')
      ++i;
    return i > from;
  };
  if (!digits() || i >= tail.size() || tail[i++] != '-' || !digits())
    return false;
  return tail.substr(i) == ".tmp";
}

void RemoveLeftTemporaries(const std::string &target) {
  const std::string dir = PathNames::Parent(target);
  const std::string prefix = "." + PathNames::LastComponent(target) + TemporaryMark;
  bool removed = false;
  Posix::ForEachEntry(dir, [&](int dirFd, const char *entry) {
    std::string_view name = entry;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
        !IsTemporaryTail(name.substr(prefix.size())))
      return;
    struct stat st {};
    if (Posix::FstatAt(dirFd, entry, st, AT_SYMLINK_NOFOLLOW) && S_ISREG(st.st_mode) && Posix::UnlinkAt(dirFd, entry))
      removed = true;
  });
  // Gone for good, also after a power loss: such a file may hold an old
  // state of the profile, passwords included.
  if (removed)
    Posix::SyncDirectory(dir);
}

bool RemoveProfile(std::span<const char> name, bool text) {
  const std::string path = Runtime::HostPath(name);
  if (path.empty())
    return false;
  TestForgetCaches(); // no kept connection may hold the file open
  std::string target;
  if (text && ResolveLinks(path, target))
    RemoveLeftTemporaries(target);
  bool ok = Posix::Unlink(path) || errno == ENOENT;
  if (!text)
    for (const char *tail : {"-journal", "-wal", "-shm", "-logbase"})
      ok = (Posix::Unlink(path + tail) || errno == ENOENT) && ok;
  return Posix::SyncDirectory(PathNames::Parent(path)) && ok;
}

// ---- Looks at a profile another process holds ----

namespace {
std::string lookDir;
CARD32 lookCopies = 0;

bool ReadWhole(const std::string &path, std::string &out) {
  Posix::Fd fd(Posix::OpenNonBlocking(path, O_RDONLY));
  return fd && Posix::ReadWhole(fd.get(), out);
}
} // namespace

std::string CopyProfileForLook(std::span<const char> name) {
  if (lookDir.empty()) {
    std::string pattern = "/tmp/kestrin-look-XXXXXX";
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
      pattern = std::string(tmp) + "/kestrin-look-XXXXXX";
    if (!Posix::MakeTemporaryDirectory(pattern))
      return "";
    lookDir = pattern;
  }
  const std::string host = Runtime::HostPath(name);
  const std::string target =
      PathNames::Join(lookDir, std::to_string(lookCopies++) + "-" + PathNames::LastComponent(host));
  // The files the store keeps beside a profile belong to its state.
  const char *const tails[] = {"", "-wal", "-journal", "-logbase"};
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::map<std::string, std::string> first, second;
    for (const char *tail : tails)
      if (std::string bytes; ReadWhole(host + tail, bytes))
        first[tail] = std::move(bytes);
    for (const char *tail : tails)
      if (std::string bytes; ReadWhole(host + tail, bytes))
        second[tail] = std::move(bytes);
    if (first != second || !first.count(""))
      continue;
    for (const auto &[tail, bytes] : first) {
      Posix::Fd fd(Posix::OpenNonBlocking(target + tail, O_WRONLY | O_CREAT | O_EXCL, 0600));
      bool ok = fd && Posix::WriteAll(fd.get(), bytes);
      if (fd)
        ok = fd.Close() && ok;
      if (!ok)
        return "";
    }
    return target;
  }
  return "";
}

void DropProfileCopies() {
  if (lookDir.empty())
    return;
  TestForgetCaches(); // no kept connection may hold a copy open
  Posix::ForEachEntry(lookDir, [](int dirFd, const char *name) {
    if (std::string_view(name) != "." && std::string_view(name) != "..")
      Posix::UnlinkAt(dirFd, name);
  });
  Posix::RemoveDirectory(lookDir);
  lookDir.clear();
}

CARD32 CountLeftTemporaries(std::span<const char> dir) {
  std::string path = Runtime::HostPath(dir);
  CARD32 n = 0;
  Posix::ForEachEntry(path.empty() ? "." : path, [&](int, const char *name) {
    std::string_view entry = name;
    std::size_t mark = entry.find(TemporaryMark);
    if (entry.size() > 1 && entry[0] == '.' && mark != std::string_view::npos && mark > 1 &&
        IsTemporaryTail(entry.substr(mark + std::strlen(TemporaryMark))))
      ++n;
  });
  return n;
}

// ---- Holding a profile ----

struct Hold {
  FileLock *lock = nullptr;
};

// Never creates the file: a missing profile gives Failed. InUse is kept apart so that the caller
// can tell a busy profile from one it cannot open.
HoldResult HoldProfile(std::span<const char> name, ProfileHold &hold) {
  hold = nullptr;
  std::string path = Runtime::HostPath(name);
  if (path.empty())
    return HoldResult::Failed;
  // A short wait lets a profile tool that holds the lock for one command
  // finish; a conversion holds it far longer.
  FileLock *lock = nullptr;
  bool created = false;
  LockOutcome got = LockProfileFile(path, false, 1000, lock, created);
  if (got == LockOutcome::InUse)
    return HoldResult::InUse;
  if (got != LockOutcome::Locked)
    return HoldResult::Failed;
  hold = new (std::nothrow) Hold{lock};
  if (hold)
    return HoldResult::Held;
  // Without a Hold nobody could release the lock later, so it is given back at once.
  UnlockProfileFile(lock);
  return HoldResult::Failed;
}

void ReleaseProfile(ProfileHold &hold) {
  if (!hold)
    return;
  UnlockProfileFile(hold->lock);
  delete hold;
  hold = nullptr;
}

// ---- The text notation and whole-profile texts ----

std::string EscapeName(std::string_view name) {
  std::string out;
  AppendName(out, name);
  return out;
}

std::string QuoteValue(std::string_view value) {
  std::string out;
  AppendQuoted(out, value);
  return out;
}

bool ProfileText(ProfileHandle hini, std::string &text) {
  return Guard(hini, [&] {
    std::string out;
    std::string last;
    bool first = true;
    bool ok = hini->ForEach([&](std::string_view app, std::string_view key, std::string_view value) {
      // A heading is written whenever the application changes, so (A,x), (A,y), (B,z) gives A, x,
      // y, B, z. The flag is needed because a first application with an empty name would equal the
      // initial last.
      if (first || app != last) {
        AppendAppLine(out, app, first);
        last = app;
        first = false;
      }
      AppendKeyLine(out, key, value);
      return true;
    });
    // The caller's text is replaced only after a complete run.
    if (ok)
      text = std::move(out);
    return ok;
  });
}

bool LoadProfileText(ProfileHandle hini, std::string_view text) {
  std::string problem;
  return LoadProfileText(hini, text, "the text", problem);
}

bool LoadProfileText(ProfileHandle hini, std::string_view text, std::string_view source, std::string &problem) {
  problem.clear();
  if (ProfileUsable(hini) && (hini->readOnly || hini->lookOnly)) {
    problem = hini->readOnly ? hini->problem.Line() : hini->path + ": opened to be read only";
    return false;
  }
  return ChangeGuard(hini, [&] {
    if (hini->lookOnly)
      return false;
    // The text is parsed whole before the profile is cleared, so that a text
    // that is not usable changes nothing.
    bool parsed = false;
    bool ok = ForEachInText(
        text, source, [&] { return parsed = true, hini->Clear(); },
        [&](std::string_view app, std::string_view key, std::string_view value) {
          return hini->Write(app, key, value);
        },
        problem);
    // Half a load is never committed.
    if (!ok && parsed) {
      problem = hini->failure ? hini->failure.Reason() : std::string();
      hini->usable = false;
    }
    return ok;
  });
}

// ---- Hashing names ----

namespace {

using u64 = std::uint64_t;

u64 Rotl(u64 x, int b) { return x << b | x >> (64 - b); }

struct SipKey {
  u64 k0, k1;
};

SipKey DrawKey() {
  SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  try {
    std::random_device random;
    key.k0 = static_cast<u64>(random()) << 32 ^ random();
    key.k1 = static_cast<u64>(random()) << 32 ^ random();
  } catch (...) {
    // No source of randomness: the clock and the process still differ per run.
    const struct timespec t = Posix::Clock(CLOCK_REALTIME);
    key.k0 ^= static_cast<u64>(t.tv_nsec) << 20 ^ static_cast<u64>(t.tv_sec);
    key.k1 ^= static_cast<u64>(Posix::ProcessId()) << 32 ^ reinterpret_cast<std::uintptr_t>(&key);
  }
  return key;
}

// SipHash-1-3: a keyed hash whose outputs an outsider cannot steer without
// the key.
struct Sip {
  u64 v0, v1, v2, v3;
  void Round() {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  }
  void Take(u64 m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

} // namespace

std::size_t HashName(std::string_view name) {
  static const SipKey key = DrawKey();
  Sip s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
        key.k1 ^ 0x7465646279746573ull};
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  std::size_t n = name.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    u64 m = 0;
    for (int b = 0; b < 8; ++b)
      m |= static_cast<u64>(p[i + b]) << (8 * b);
    s.Take(m);
  }
  u64 last = static_cast<u64>(n) << 56;
  for (int b = 0; i + b < n; ++b)
    last |= static_cast<u64>(p[i + b]) << (8 * b);
  s.Take(last);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return static_cast<std::size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

// ---- Test seams ----

static CARD32 failStep = 0;
static CARD32 stepsTaken = 0;

// Steps count from 1: with 3, the third call of FileStepFails fails and later ones succeed again.
// 0 switches this off.
void TestFailFileStep(CARD32 n) {
  failStep = n;
  stepsTaken = 0;
}

bool FileStepFails() {
  if (failStep == 0)
    return false;
  return ++stepsTaken == failStep;
}

void TestForgetCaches() {
  ForgetTextCache();
  ForgetBinaryConnections();
}

} // namespace ProfStore
