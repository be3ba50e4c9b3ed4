// ProfStoreOs2: OS/2's binary profile layout — parser, writer, the
// read-only profile, and the import and export that the profile tool offers.
// The layout comes from public descriptions only; docs/profiles.md says what
// is checked and why an import interrupted at any moment leaves either the
// original or the verified copy under the profile's name.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "Posix.h"
#include "ProfStore.h"
#include "ProfStoreForms.h"
#include "ProfStoreOs2.h"
#include "Runtime.h"
#include "Strings.h"

namespace ProfStore {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 HeaderSize = 20, AppSize = 20, KeySize = 24;
constexpr u32 MaxLength = 0xFFFF;

u32 Get16(std::string_view b, u64 at) {
  return static_cast<u32>(static_cast<unsigned char>(b[at])) |
         static_cast<u32>(static_cast<unsigned char>(b[at + 1])) << 8;
}

u32 Get32(std::string_view b, u64 at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

void Put16(std::string &b, u64 at, u32 v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

void Put32(std::string &b, u64 at, u32 v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

std::string Num(u64 n) { return std::to_string(n); }

/// 1,572,864 rather than 1572864: sizes that are read in a message.
std::string Grouped(u64 n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

/// Walks the chains of one image, checking every field on the way.
class Parser {
public:
  Parser(std::string_view image, std::string &problem) : b_(image), problem_(problem) {}

  bool Run(std::vector<Os2Entry> &entries) {
    if (b_.size() < HeaderSize)
      return Fail("the file is shorter than the 20-byte header");
    if (!HasOs2Signature(b_))
      return Fail("the file does not begin with the signature FF FF FF FF");
    if (b_.size() > 0xFFFFFFFFu)
      return Fail("the file is larger than 32-bit offsets can reach");
    if (Get32(b_, 12) != 0 || Get32(b_, 16) != 0)
      return Fail("the header's reserved fields (bytes 12-19) are not zero");
    if (Get32(b_, 8) != b_.size())
      return Fail("the header gives a size of " + Num(Get32(b_, 8)) + " bytes, the file has " + Num(b_.size()));
    // Each record takes at least 20 bytes beyond the header, so visiting
    // more records than that can only mean the chains loop.
    limit_ = (b_.size() - HeaderSize) / AppSize;
    if (!Measure())
      return false;

    std::unordered_map<std::string_view, std::size_t, NameHash> appIndex;
    std::vector<std::vector<Os2Entry>> groups;
    std::vector<std::unordered_set<std::string_view, NameHash>> keySets;
    std::unordered_set<u32> appChain;
    for (u32 at = Get32(b_, 4); at != 0; at = Get32(b_, at)) {
      std::string where = "application record at offset " + Num(at);
      std::string_view app;
      if (!Visit(appChain, at, AppSize, where) || !Zero(at + 8, where) ||
          !Name(at + 12, at + 16, where + " (its name)", app))
        return false;
      auto [it, added] = appIndex.emplace(app, groups.size());
      if (added) {
        groups.emplace_back();
        keySets.emplace_back();
      }
      std::unordered_set<u32> keyChain;
      for (u32 k = Get32(b_, at + 4); k != 0; k = Get32(b_, k)) {
        std::string kwhere = "key record at offset " + Num(k);
        Os2Entry e{app, {}, {}};
        if (!Visit(keyChain, k, KeySize, kwhere) || !Zero(k + 4, kwhere) ||
            !Name(k + 8, k + 12, kwhere + " (its name)", e.key) || !Value(k + 16, k + 20, kwhere, e.value))
          return false;
        if (!keySets[it->second].insert(e.key).second)
          return Fail("the key " + EscapeName(e.key) + " appears twice in the application " + EscapeName(app));
        groups[it->second].push_back(e);
      }
    }
    entries.clear();
    for (const auto &g : groups)
      entries.insert(entries.end(), g.begin(), g.end());
    return true;
  }

private:
  std::string_view b_;
  std::string &problem_;
  u64 limit_ = 0, visited_ = 0;

  /// Records may share their names and values, so a small file can stand
  /// for entries many times its size (a key record pointing at a value
  /// another one points at). OS/2 writes each string once; what goes past
  /// the file's own size by more than Os2Slack is refused before anything
  /// is kept of it. This walk only adds up lengths: a file it cannot walk
  /// (a loop, an offset past the end) is left to the checks of the real one.
  bool Measure() const {
    const u64 room = b_.size() + Os2Slack;
    u64 held = 0, visited = 0;
    for (u32 at = Get32(b_, 4); at != 0; at = Get32(b_, at)) {
      if (++visited > limit_ || !Within(at, AppSize))
        return true;
      held += Get16(b_, at + 12);
      for (u32 k = Get32(b_, at + 4); k != 0; k = Get32(b_, k)) {
        if (++visited > limit_ || !Within(k, KeySize))
          return true;
        held += Get16(b_, k + 8) + Get16(b_, k + 16);
      }
    }
    if (held <= room)
      return true;
    problem_ = "its records share their bytes, so that its names and values come to " + Grouped(held) +
               " bytes, more than its own " + Grouped(b_.size()) + " bytes and 64 MiB together";
    return false;
  }

  bool Fail(const std::string &text) {
    problem_ = text;
    return false;
  }

  bool Within(u64 at, u64 length) const { return at <= b_.size() && length <= b_.size() - at; }

  /// A record met again in its own chain is a loop; more records in all
  /// than the file has room for means chains that share records, which
  /// could otherwise make a small file list without end.
  bool Visit(std::unordered_set<u32> &chain, u32 at, u32 size, const std::string &where) {
    if (!chain.insert(at).second)
      return Fail("the chain of records loops (the " + where + " is met again)");
    if (++visited_ > limit_)
      return Fail("the chains of records loop (more records than the file has room for)");
    if (!Within(at, size))
      return Fail("the " + where + " lies past the end of the file");
    return true;
  }

  bool Zero(u64 at, const std::string &where) {
    if (Get32(b_, at) != 0)
      return Fail("the " + where + " has a reserved field that is not zero");
    return true;
  }

  /// The two copies of a 16-bit length at lenAt, compared.
  bool Length(u64 lenAt, const std::string &where, u32 &length) {
    length = Get16(b_, lenAt);
    if (Get16(b_, lenAt + 2) != length)
      return Fail("the " + where + " has two different copies of a length (" + Num(length) + " and " +
                  Num(Get16(b_, lenAt + 2)) + ")");
    return true;
  }

  bool Bytes(u64 offAt, u32 length, const std::string &where, std::string_view &out) {
    u32 off = Get32(b_, offAt);
    if (!Within(off, length))
      return Fail("the " + where + " reaches past the end of the file");
    out = b_.substr(off, length);
    return true;
  }

  bool Name(u64 lenAt, u64 offAt, const std::string &where, std::string_view &name) {
    u32 length = 0;
    if (!Length(lenAt, where, length) || !Bytes(offAt, length, where, name))
      return false;
    if (name.empty() || name.back() != '\0')
      return Fail("the " + where + " does not end with its NUL");
    name.remove_suffix(1);
    if (name.find('\0') != std::string_view::npos)
      return Fail("the " + where + " holds a NUL before its end");
    if (name.empty())
      return Fail("the " + where + " is empty");
    return true;
  }

  bool Value(u64 lenAt, u64 offAt, const std::string &where, std::string_view &value) {
    u32 length = 0;
    return Length(lenAt, where + " (its value)", length) && Bytes(offAt, length, where + " (its value)", value);
  }
};

// ---- The read-only profile ----

class Os2Profile final : public Profile {
public:
  /// An unusable profile with the given problem.
  explicit Os2Profile(std::string why) { problem = std::move(why); }

  Os2Profile(std::string image, std::string_view shown) : image_(std::move(image)) {
    std::string why;
    if (!ParseOs2Image(image_, entries_, why)) {
      problem = std::string(shown) + " is a damaged OS/2 binary profile: " + why;
      return;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (i == 0 || entries_[i].app != entries_[i - 1].app)
        apps_.emplace(entries_[i].app, i);
    usable = true;
    readOnly = true;
    problem = std::string(shown) + " is an OS/2 binary profile: run `profstore import " + std::string(shown) +
              "` first";
  }

  bool Lookup(std::string_view app, std::string_view key, std::string_view &value) override {
    auto it = apps_.find(app);
    if (it == apps_.end())
      return false;
    for (std::size_t i = it->second; i < entries_.size() && entries_[i].app == app; ++i)
      if (entries_[i].key == key) {
        value = entries_[i].value;
        return true;
      }
    return false;
  }

  // The layout is only read here: an operator imports it first.
  bool Write(std::string_view, std::string_view, std::string_view) override { return false; }
  bool RemoveKey(std::string_view, std::string_view) override { return false; }
  bool RemoveApp(std::string_view) override { return false; }
  bool Clear() override { return false; }

  bool ListApps(std::string &names) override {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (i == 0 || entries_[i].app != entries_[i - 1].app)
        names.append(entries_[i].app).push_back('\0');
    return true;
  }

  bool ListKeys(std::string_view app, std::string &names) override {
    auto it = apps_.find(app);
    if (it == apps_.end())
      return true;
    for (std::size_t i = it->second; i < entries_.size() && entries_[i].app == app; ++i)
      names.append(entries_[i].key).push_back('\0');
    return true;
  }

  bool ForEach(const EntryFn &fn) override {
    for (const Os2Entry &e : entries_)
      if (!fn(e.app, e.key, e.value))
        return false;
    return true;
  }

  bool Close() override { return true; }

private:
  std::string image_;
  std::vector<Os2Entry> entries_;
  std::unordered_map<std::string_view, std::size_t, NameHash> apps_; ///< first entry of each application
};

// ---- Files ----

/// Reads a descriptor's file whole.
bool ReadAll(int fd, std::string &out) { return Posix::ReadWhole(fd, out); }

bool WriteAll(int fd, std::string_view data) { return Posix::WriteAll(fd, data); }

/// Opens a regular file for reading without ever blocking on a FIFO or a
/// device; -1 for anything else.
int OpenRegular(const std::string &path, struct stat &st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string DirOf(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncDir(const std::string &dir) { return Posix::SyncDirectory(dir); }

bool FsyncFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = Posix::SyncFile(fd);
  ::close(fd);
  return ok;
}

bool Gone(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

/// The import's copy and the files SQLite may keep beside it.
void RemoveCopy(const std::string &copy) {
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    ::unlink((copy + suffix).c_str());
}

CARD32 killAfter = 0;

void Step(CARD32 n) {
  if (killAfter == n)
    ::kill(::getpid(), SIGKILL);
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

} // namespace

bool HasOs2Signature(std::string_view image) { return image.size() >= 4 && image.substr(0, 4) == "\xFF\xFF\xFF\xFF"; }

bool ParseOs2Image(std::string_view image, std::vector<Os2Entry> &entries, std::string &problem) {
  entries.clear();
  Parser p(image, problem);
  if (p.Run(entries))
    return true;
  entries.clear();
  return false;
}

bool MakeOs2Image(std::span<const Os2Entry> entries, std::string &image, std::string &problem) {
  // Group the keys by application, applications in order of first mention.
  std::unordered_map<std::string_view, std::size_t, NameHash> appIndex;
  std::vector<std::vector<const Os2Entry *>> groups;
  std::vector<std::string_view> apps;
  u64 size = HeaderSize;
  auto checkName = [&](std::string_view name, const char *what) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      problem = std::string("an ") + what + " name is empty or holds a NUL: " + EscapeName(name);
      return false;
    }
    if (name.size() > MaxLength - 1) {
      problem = std::string("the ") + what + " name " + EscapeName(name.substr(0, 40)) + "... holds " +
                Num(name.size()) + " bytes; the OS/2 layout holds at most 65,534";
      return false;
    }
    return true;
  };
  for (const Os2Entry &e : entries) {
    auto [it, added] = appIndex.emplace(e.app, groups.size());
    if (added) {
      if (!checkName(e.app, "application"))
        return false;
      groups.emplace_back();
      apps.push_back(e.app);
      size += AppSize + e.app.size() + 1;
    }
    if (!checkName(e.key, "key"))
      return false;
    if (e.value.size() > MaxLength) {
      problem = "the value of " + EscapeName(e.key) + " in " + EscapeName(e.app) + " holds " +
                Num(e.value.size()) + " bytes; the OS/2 layout holds at most 65,535";
      return false;
    }
    groups[it->second].push_back(&e);
    size += KeySize + e.key.size() + 1 + e.value.size();
  }
  if (size > 0xFFFFFFFFu) {
    problem = "the profile needs " + Num(size) + " bytes, more than the OS/2 layout's 32-bit offsets reach";
    return false;
  }

  std::string b(HeaderSize, '\0');
  b.reserve(size);
  Put32(b, 0, 0xFFFFFFFF);
  u32 previousApp = 4; // where the offset of the next application goes
  for (std::size_t g = 0; g < groups.size(); ++g) {
    u32 rec = static_cast<u32>(b.size());
    Put32(b, previousApp, rec);
    b.append(AppSize, '\0');
    u32 nameLength = static_cast<u32>(apps[g].size() + 1);
    Put16(b, rec + 12, nameLength);
    Put16(b, rec + 14, nameLength);
    Put32(b, rec + 16, static_cast<u32>(b.size()));
    b.append(apps[g]).push_back('\0');
    u32 previousKey = rec + 4;
    for (const Os2Entry *e : groups[g]) {
      u32 k = static_cast<u32>(b.size());
      Put32(b, previousKey, k);
      b.append(KeySize, '\0');
      u32 keyLength = static_cast<u32>(e->key.size() + 1), valueLength = static_cast<u32>(e->value.size());
      Put16(b, k + 8, keyLength);
      Put16(b, k + 10, keyLength);
      Put32(b, k + 12, static_cast<u32>(b.size()));
      b.append(e->key).push_back('\0');
      Put16(b, k + 16, valueLength);
      Put16(b, k + 18, valueLength);
      Put32(b, k + 20, static_cast<u32>(b.size()));
      b.append(e->value);
      previousKey = k;
    }
    previousApp = rec;
  }
  Put32(b, 8, static_cast<u32>(b.size()));
  image = std::move(b);
  return true;
}

Profile *OpenOs2Profile(const std::string &path, std::string_view shown) {
  // Every open of every profile passes here, the converter's tens of
  // thousands included, so a file already found to be of our own forms is
  // not opened again while it stays as it was (the rule of the kept
  // contents: device, inode, size and both times). Should the rule ever
  // miss a change, the form's own reader refuses those bytes anyway.
  struct Seen {
    std::string path;
    struct stat st;
  };
  static std::array<Seen, 4> seen;
  static std::size_t nextSeen = 0;
  auto same = [](const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode))
    return nullptr;
  for (const Seen &s : seen)
    if (s.path == path && same(s.st, now))
      return nullptr;

  struct stat st {};
  int fd = OpenRegular(path, st);
  if (fd < 0)
    return nullptr;
  char signature[4];
  ssize_t got = ::pread(fd, signature, sizeof signature, 0);
  if (got != 4 || !HasOs2Signature({signature, 4})) {
    ::close(fd);
    // A file shorter than the signature may still become one.
    if (got == 4 && same(st, now))
      seen[nextSeen++ % seen.size()] = {path, st};
    return nullptr;
  }
  std::string image;
  bool read = static_cast<u64>(st.st_size) <= 0xFFFFFFFFu && ReadAll(fd, image);
  ::close(fd);
  if (read)
    return new Os2Profile(std::move(image), shown);
  return new Os2Profile(std::string(shown) + " is an OS/2 binary profile that could not be read whole");
}

void TestKillImportAfter(CARD32 step) { killAfter = step; }

// ---- Import ----

bool ImportOs2Profile(std::span<const char> name, std::string &problem) {
  std::string ext = Runtime::HostPath(name);
  ext.erase(0, ext.size() < 4 ? 0 : ext.size() - 4);
  Strings::Caps(ext);
  return ImportOs2Profile(name, ext == ".TNI", problem);
}

bool ImportOs2Profile(std::span<const char> name, bool text, std::string &problem) {
  const std::string shown(Strings::View(name));
  const std::string path = Runtime::HostPath(name);
  if (path.empty() || path.back() == '/') {
    problem = "no profile name given";
    return false;
  }
  const std::string dir = DirOf(path), backup = path + ".os2", copy = dir + "/." + BaseOf(path) + ".import";
  struct stat st {}, kept {};
  if (::lstat(path.c_str(), &st) != 0) {
    problem = shown + ": no such file";
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    problem = shown + " is a symbolic link: import the file it points to";
    return false;
  }
  const bool backupExists = ::lstat(backup.c_str(), &kept) == 0;

  ProfileHold hold = nullptr;
  HoldResult held = HoldProfile(name, hold);
  if (held != HoldResult::Held) {
    problem = held == HoldResult::InUse ? shown + " is in use by another process" : shown + " cannot be opened";
    return false;
  }
  std::unique_ptr<Hold, void (*)(Hold *)> release(hold, [](Hold *h) { ReleaseProfile(h); });

  std::string image;
  int fd = OpenRegular(path, st);
  bool read = fd >= 0 && ReadAll(fd, image);
  if (fd >= 0)
    ::close(fd);
  if (!read) {
    problem = shown + " is not a regular file that can be read";
    return false;
  }
  std::vector<Os2Entry> entries;
  std::string why;
  if (!HasOs2Signature(image)) {
    problem = shown + " is not an OS/2 binary profile (already imported?)";
    return false;
  }
  if (!ParseOs2Image(image, entries, why)) {
    problem = shown + " is a damaged OS/2 binary profile: " + why;
    return false;
  }
  // The copy is this process's file; it must not take the server's access.
  if (std::string lost = ReplacementProblem(path, st); !lost.empty()) {
    problem = lost;
    return false;
  }
  // A second name of the original, or a copy of its bytes, is what an
  // import stopped after keeping the original leaves; anything else under
  // the kept name is the operator's and stays.
  bool backupInPlace = false;
  if (backupExists) {
    backupInPlace = kept.st_dev == st.st_dev && kept.st_ino == st.st_ino;
    struct stat bst {};
    // Never a link, which could lead back to the name about to change.
    int bfd = backupInPlace || !S_ISREG(kept.st_mode) ? -1 : OpenRegular(backup, bst);
    std::string bytes;
    if (bfd >= 0) {
      backupInPlace = ReadAll(bfd, bytes) && bytes == image;
      ::close(bfd);
    }
    if (!backupInPlace) {
      problem = shown + ".os2 already exists: the import keeps the original under that name, so move it away first";
      return false;
    }
  }

  // The copy is written through the store's own forms, so it is exactly
  // what the store will read; a copy left by a killed import is ours.
  ForgetBinaryConnections();
  RemoveCopy(copy);
  auto give = [&](const std::string &text) {
    ForgetBinaryConnections();
    ForgetTextCache();
    RemoveCopy(copy);
    problem = text;
    return false;
  };
  ProfileHandle h = OpenProfileInForm(Span(copy), text);
  bool ok = ProfileUsable(h);
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    const Os2Entry &e = entries[i];
    ok = WriteValueBytes(h, Span(std::string(e.app)), Span(std::string(e.key)),
                         {reinterpret_cast<const CARD8 *>(e.value.data()), e.value.size()});
  }
  ok = CloseProfile(h) && ok;
  // A profile without entries leaves no file behind; an empty file is an
  // empty profile in both forms.
  if (ok && Gone(copy)) {
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    ok = fd >= 0 && ::close(fd) == 0;
  }
  if (!ok)
    return give("the imported copy of " + shown + " could not be written beside it; nothing was changed");
  Step(1);

  // Read the copy back from the disk, not from what this process kept.
  ForgetBinaryConnections();
  ForgetTextCache();
  h = OpenProfileInForm(Span(copy), text);
  ok = ProfileUsable(h) && Matches(h, entries);
  CloseProfile(h);
  ForgetBinaryConnections();
  ForgetTextCache();
  if (!ok)
    return give("the imported copy of " + shown + " did not read back the same; nothing was changed");
  // Everything must be in the copy's one file, which takes the original's
  // owner, group, permission bits and extended attributes.
  if (!Gone(copy + "-wal") || !Gone(copy + "-journal"))
    return give("the imported copy of " + shown + " could not be finished; nothing was changed");
  int copyFd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  int originalFd = OpenRegular(path, st);
  std::string lost;
  bool given = copyFd >= 0 && originalFd >= 0 && KeepFileIdentity(copyFd, originalFd, path, st, lost);
  bool synced = given && Posix::SyncFile(copyFd);
  if (copyFd >= 0)
    ::close(copyFd);
  if (originalFd >= 0)
    ::close(originalFd);
  if (!given && !lost.empty())
    return give(lost + "; nothing was changed");
  if (!synced || !SyncDir(dir))
    return give("the imported copy of " + shown + " could not be made durable; nothing was changed");
  Step(2);

  if (!backupInPlace && ::link(path.c_str(), backup.c_str()) != 0) {
    if (errno == EEXIST)
      return give(shown + ".os2 appeared meanwhile; nothing was changed");
    // A file system without hard links gets a copy of the bytes read.
    int out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0)
      return give(shown + ".os2 could not be created; nothing was changed");
    bool written = WriteAll(out, image) && Posix::SyncFile(out);
    written = ::close(out) == 0 && written;
    if (!written) {
      ::unlink(backup.c_str());
      return give(shown + ".os2 could not be written; nothing was changed");
    }
  }
  // A copy that an earlier run or the operator made may not be on the disk.
  if (backupInPlace && !FsyncFile(backup))
    return give(shown + ".os2 could not be synced; nothing was changed");
  Step(3);
  // The original's second name must be on the disk before its first one
  // goes to the copy.
  if (!SyncDir(dir))
    return give("the directory of " + shown + " could not be synced; the original is also kept as " + shown + ".os2");
  Step(4);
  if (::rename(copy.c_str(), path.c_str()) != 0)
    return give(shown + " could not be replaced; the original is also kept as " + shown + ".os2");
  Step(5);
  if (!SyncDir(dir)) {
    problem = shown + " was imported, but its directory could not be synced";
    return false;
  }
  return true;
}

// ---- Export ----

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
  ok = ok && ::stat(path.c_str(), &source) == 0;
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
    problem = LockProblem(got, shownOut, errno);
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
  if (::fstat(LockedFd(lock), &old) != 0)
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
    if (std::string lost = ReplacementProblem(target, kept); !lost.empty())
      return refuse(lost);
  }

  // A new file beside OUT, put in its place in one step. What killed or
  // failed exports (and rewrites) of OUT left beside it goes first: holding
  // the lock, no other writer of OUT is half-way.
  RemoveLeftTemporaries(target);
  const std::string dir = DirOf(target), temp = TemporaryName(target);
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0)
    return refuse(shownOut + " cannot be written (no file can be created beside it)");
  auto fail = [&](const std::string &text) {
    ::close(fd);
    ::unlink(temp.c_str());
    return refuse(text);
  };
  // Locked before it has the name, so that a waiter for OUT finds it locked.
  std::string lost;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      (!created && !KeepFileIdentity(fd, LockedFd(lock), shownOut, kept, lost)))
    return fail(lost.empty() ? shownOut + " could not be written" : lost);
  if (!WriteAll(fd, image) || !Posix::SyncFile(fd) || ::rename(temp.c_str(), target.c_str()) != 0)
    return fail(shownOut + " could not be written");
  bool synced = SyncDir(dir);
  ::close(fd);
  if (!synced) {
    problem = shownOut + " was written, but its directory could not be synced";
    return false;
  }
  return true;
}

} // namespace ProfStore
