// ProfStoreOs2: OS/2's binary profile layout — its reader (the parser), its
// writer, and the read-only profile that the front end opens for such a
// file. Nothing here calls the front end: the import and the export, which
// use both, are in ProfStoreOs2Transfer.cpp. The layout comes from public
// descriptions only; docs/profiles.md says what is checked.
#include <array>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "Posix.h"
#include "ProfStoreForms.h"
#include "ProfStoreOs2.h"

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

/// A name or key as the messages show it: in the text form's notation.
std::string Shown(std::string_view name) {
  std::string out;
  AppendName(out, name);
  return out;
}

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
          return Fail("the key " + Shown(e.key) + " appears twice in the application " + Shown(app));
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
  explicit Os2Profile(Posix::Error why) { problem = std::move(why); }

  Os2Profile(std::string image, std::string_view shown) : image_(std::move(image)) {
    std::string why;
    if (!ParseOs2Image(image_, entries_, why)) {
      problem = Posix::Error::Because({}, std::string(shown) + " is a damaged OS/2 binary profile: " + why);
      return;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (i == 0 || entries_[i].app != entries_[i - 1].app)
        apps_.emplace(entries_[i].app, i);
    usable = true;
    readOnly = true;
    problem = Posix::Error::Because({}, std::string(shown) + " is an OS/2 binary profile: run `profstore import " +
                                            std::string(shown) + "` first");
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
      problem = std::string("an ") + what + " name is empty or holds a NUL: " + Shown(name);
      return false;
    }
    if (name.size() > MaxLength - 1) {
      problem = std::string("the ") + what + " name " + Shown(name.substr(0, 40)) + "... holds " +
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
      problem = "the value of " + Shown(e.key) + " in " + Shown(e.app) + " holds " +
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
  if (!Posix::Stat(path, now) || !S_ISREG(now.st_mode))
    return nullptr;
  for (const Seen &s : seen)
    if (s.path == path && same(s.st, now))
      return nullptr;

  struct stat st {};
  Posix::Fd fd = Posix::OpenRegular(path, st);
  if (!fd)
    return nullptr;
  char signature[4];
  ssize_t got = Posix::ReadAt(fd.get(), signature, sizeof signature, 0);
  if (got != 4 || !HasOs2Signature({signature, 4})) {
    fd.reset();
    // A file shorter than the signature may still become one.
    if (got == 4 && same(st, now))
      seen[nextSeen++ % seen.size()] = {path, st};
    return nullptr;
  }
  std::string image;
  bool read = static_cast<u64>(st.st_size) <= 0xFFFFFFFFu && Posix::ReadWhole(fd.get(), image);
  fd.reset();
  if (read)
    return new Os2Profile(std::move(image), shown);
  return new Os2Profile(Posix::Error::Because({}, std::string(shown) + " is an OS/2 binary profile that could not be read whole"));
}


} // namespace ProfStore
