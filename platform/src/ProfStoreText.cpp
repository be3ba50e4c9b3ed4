// The text form (".TNI"): parser, writer, the kept contents and the two
// in-place changes (append, cut). docs/profiles.md describes the format and
// why every crash leaves a file that reads as the old or the new contents.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "ProfStore.h"
#include "ProfStoreForms.h"

namespace ProfStore {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
constexpr u64 NoPos = UINT64_MAX;
constexpr std::size_t npos = std::string::npos;

// ---- The committed-length line ----
//
// "; committed-length CCCCCCCCCCCCCCCCCCCC previous PPPPPPPPPPPPPPPPPPPP\n":
// the first C bytes of the file hold the profile. P is the length before the
// last append (C after any other write). A file shorter than C is an append
// whose block did not reach the disk whole when P < C and P fits (read P
// bytes), else a cut whose new line did not reach the disk (read it all).

constexpr std::string_view HeaderTag = "; committed-length ";
constexpr std::string_view PreviousTag = " previous ";
constexpr std::size_t Digits = 20;
constexpr std::size_t PreviousAt = HeaderTag.size() + Digits;
constexpr std::size_t HeaderSize = PreviousAt + PreviousTag.size() + Digits + 1;

std::string FormatHeader(u64 committed, u64 previous) {
  char buf[HeaderSize + 1];
  std::snprintf(buf, sizeof buf, "; committed-length %020llu previous %020llu\n",
                static_cast<unsigned long long>(committed), static_cast<unsigned long long>(previous));
  return std::string(buf, HeaderSize);
}

bool ReadDigits(std::string_view s, u64 &v) {
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    u64 d = static_cast<u64>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return false;
    v = v * 10 + d;
  }
  return true;
}

/// The two lengths of a committed-length line at the start of bytes.
bool ReadHeader(std::string_view bytes, u64 &committed, u64 &previous) {
  return bytes.size() >= HeaderSize && bytes.substr(0, HeaderTag.size()) == HeaderTag &&
         bytes.substr(PreviousAt, PreviousTag.size()) == PreviousTag && bytes[HeaderSize - 1] == '\n' &&
         ReadDigits(bytes.substr(HeaderTag.size(), Digits), committed) &&
         ReadDigits(bytes.substr(PreviousAt + PreviousTag.size(), Digits), previous);
}

struct Extent {
  std::size_t length; ///< bytes that hold the profile
  bool header;        ///< the file starts with a committed-length line that says so
};

Extent ProfileExtent(std::string_view bytes) {
  Extent whole{bytes.size(), false};
  u64 committed = 0, previous = 0;
  if (!ReadHeader(bytes, committed, previous))
    return whole;
  u64 size = bytes.size();
  u64 use = committed;
  if (committed > size)
    use = previous < committed && previous <= size ? previous : size;
  // Every length we commit ends a line; anything else means the file was
  // edited by a program that kept our first line, so it is read whole.
  if (use < HeaderSize || bytes[use - 1] != '\n')
    return whole;
  // After a crash the line may not describe the file; then only a full
  // rewrite may change it, which writes a line that does.
  return {static_cast<std::size_t>(use), use == committed};
}

// ---- Applications and their keys ----
//
// An application's keys live in one string, in creation order, each as a
// record: seq (8 bytes), key length (4), value length (4), key, value. A
// key's seq is the file offset of its line while it is in the file; keys
// added since the last write have seqs from the committed length upwards.
// Large applications get an open-addressing index of record offsets.

constexpr std::size_t RecHead = 16;
constexpr u32 IndexFrom = 16;

struct Rec {
  u64 seq;
  u32 klen;
  u32 vlen;
};

struct App {
  std::string name;
  std::string recs;
  u32 count = 0;
  u64 sectionStart = NoPos; ///< where its section begins in the file (blank lines before the header included)
  u64 firstFileSeq = NoPos; ///< its first key under that header
  std::vector<u32> index;   ///< record offset + 1, 0 for a free slot; empty below IndexFrom keys
  u32 mark = 0;             ///< the session that noted new keys here
};

Rec HeadAt(const App &a, std::size_t off) {
  Rec r;
  std::memcpy(&r.seq, a.recs.data() + off, 8);
  std::memcpy(&r.klen, a.recs.data() + off + 8, 4);
  std::memcpy(&r.vlen, a.recs.data() + off + 12, 4);
  return r;
}

std::size_t NextRec(std::size_t off, const Rec &r) { return off + RecHead + r.klen + r.vlen; }

std::string_view KeyOf(const App &a, std::size_t off, const Rec &r) {
  return {a.recs.data() + off + RecHead, r.klen};
}

std::string_view ValueOf(const App &a, std::size_t off, const Rec &r) {
  return {a.recs.data() + off + RecHead + r.klen, r.vlen};
}

void SetSeq(App &a, std::size_t off, u64 seq) { std::memcpy(a.recs.data() + off, &seq, 8); }

u64 FirstSeq(const App &a) { return a.count ? HeadAt(a, 0).seq : NoPos; }

u64 LastSeq(const App &a) {
  u64 seq = NoPos;
  for (std::size_t off = 0; off < a.recs.size();) {
    Rec r = HeadAt(a, off);
    seq = r.seq;
    off = NextRec(off, r);
  }
  return seq;
}

std::size_t HashKey(std::string_view k) {
  u64 h = 1469598103934665603ull;
  for (unsigned char c : k)
    h = (h ^ c) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

void IndexPut(App &a, std::size_t off, std::string_view key) {
  std::size_t mask = a.index.size() - 1;
  std::size_t i = HashKey(key) & mask;
  while (a.index[i])
    i = (i + 1) & mask;
  a.index[i] = static_cast<u32>(off + 1);
}

void RebuildIndex(App &a) {
  a.index.clear();
  if (a.count < IndexFrom)
    return;
  std::size_t slots = 64;
  while (slots < std::size_t{a.count} * 2)
    slots <<= 1;
  a.index.assign(slots, 0);
  for (std::size_t off = 0; off < a.recs.size();) {
    Rec r = HeadAt(a, off);
    IndexPut(a, off, KeyOf(a, off, r));
    off = NextRec(off, r);
  }
}

std::size_t FindKey(const App &a, std::string_view key) {
  if (a.index.empty()) {
    for (std::size_t off = 0; off < a.recs.size();) {
      Rec r = HeadAt(a, off);
      if (KeyOf(a, off, r) == key)
        return off;
      off = NextRec(off, r);
    }
    return npos;
  }
  std::size_t mask = a.index.size() - 1;
  for (std::size_t i = HashKey(key) & mask; a.index[i]; i = (i + 1) & mask) {
    std::size_t off = a.index[i] - 1;
    if (KeyOf(a, off, HeadAt(a, off)) == key)
      return off;
  }
  return npos;
}

/// FALSE when the application would outgrow what the index can address.
bool AddRec(App &a, u64 seq, std::string_view key, std::string_view value) {
  std::size_t size = RecHead + key.size() + value.size();
  if (a.recs.size() + size >= UINT32_MAX)
    return false;
  std::size_t off = a.recs.size();
  u32 klen = static_cast<u32>(key.size()), vlen = static_cast<u32>(value.size());
  char head[RecHead];
  std::memcpy(head, &seq, 8);
  std::memcpy(head + 8, &klen, 4);
  std::memcpy(head + 12, &vlen, 4);
  a.recs.append(head, RecHead).append(key).append(value);
  ++a.count;
  if (a.index.empty() ? a.count >= IndexFrom : std::size_t{a.count} * 2 > a.index.size())
    RebuildIndex(a);
  else if (!a.index.empty())
    IndexPut(a, off, key);
  return true;
}

void EraseRec(App &a, std::size_t off) {
  a.recs.erase(off, NextRec(off, HeadAt(a, off)) - off);
  --a.count;
  if (!a.index.empty())
    RebuildIndex(a);
}

bool ReplaceValue(App &a, std::size_t off, std::string_view value) {
  Rec r = HeadAt(a, off);
  if (r.vlen != value.size()) {
    if (a.recs.size() - r.vlen + value.size() >= UINT32_MAX)
      return false;
    a.recs.replace(off + RecHead + r.klen, r.vlen, value);
    u32 vlen = static_cast<u32>(value.size());
    std::memcpy(a.recs.data() + off + 12, &vlen, 4);
    if (!a.index.empty())
      RebuildIndex(a);
    return true;
  }
  if (!value.empty())
    std::memcpy(a.recs.data() + off + RecHead + r.klen, value.data(), value.size());
  return true;
}

// ---- A whole profile ----

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

FileId IdOf(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool Same(const FileId &a, const FileId &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

/// The parsed contents of a text profile and what is known of its file.
struct TextData {
  std::unordered_map<std::string_view, std::unique_ptr<App>> apps; ///< keyed by a view of App::name
  std::map<u64, App *> order;                                       ///< by first key: listing order
  u64 nextSeq = 0;        ///< seq of the next new key, never below committed
  bool exists = false;    ///< the file exists
  bool hasHeader = false; ///< it starts with the committed-length line
  u64 committed = 0;      ///< bytes of the file that hold the profile
  bool simple = true;     ///< each application in one section, no section without keys
  bool hasLastSection = false;
  std::string lastSection; ///< the application of the file's last section header
  FileId id;               ///< the file as last read or written
};

App *FindApp(TextData &d, std::string_view name) {
  auto it = d.apps.find(name);
  return it == d.apps.end() ? nullptr : it->second.get();
}

App *NewApp(TextData &d, std::string_view name) {
  auto a = std::make_unique<App>();
  a->name = name;
  App *p = a.get();
  d.apps.emplace(std::string_view(p->name), std::move(a));
  return p;
}

void DropApp(TextData &d, App *a) {
  auto it = d.apps.find(std::string_view(a->name));
  if (it != d.apps.end())
    d.apps.erase(it);
}

// ---- Parser ----

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  return TrimRight(s);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// The escape at s[i] ("\\", "\"" or "\xHH"); i moves past it.
bool ReadEscape(std::string_view s, std::size_t &i, std::string &out) {
  if (i + 1 >= s.size())
    return false;
  char c = s[i + 1];
  if (c == '\\' || c == '"') {
    out.push_back(c);
    i += 2;
    return true;
  }
  if (c != 'x' || i + 3 >= s.size())
    return false;
  int hi = HexValue(s[i + 2]), lo = HexValue(s[i + 3]);
  if (hi < 0 || lo < 0)
    return false;
  out.push_back(static_cast<char>(hi * 16 + lo));
  i += 4;
  return true;
}

bool ParseName(std::string_view raw, std::string &name) {
  name.clear();
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\')
      name.push_back(raw[i++]);
    else if (!ReadEscape(raw, i, name))
      return false;
  }
  return !name.empty() && name.find('\0') == npos;
}

/// s is exactly one quoted string.
bool ParseQuoted(std::string_view s, std::string &value) {
  value.clear();
  if (s.empty() || s[0] != '"')
    return false;
  std::size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\')
      value.push_back(s[i++]);
    else if (!ReadEscape(s, i, value))
      return false;
  }
  return i + 1 == s.size();
}

/// Position of the first c in s that is not inside an escape, or npos.
std::size_t FindUnescaped(std::string_view s, std::size_t from, char c) {
  for (std::size_t i = from; i < s.size(); i += s[i] == '\\' ? 2 : 1)
    if (s[i] == c)
      return i;
  return npos;
}

bool ParseInto(std::string_view bytes, TextData &d) {
  Extent ex = ProfileExtent(bytes);
  std::string_view text = bytes.substr(0, ex.length);
  d.hasHeader = ex.header;
  d.committed = d.nextSeq = text.size();
  App *cur = nullptr;
  bool curHasKeys = false;
  u64 lastContentEnd = 0; // just after the last line that was not blank
  std::string name, key, value;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == npos ? text.size() : lf;
    std::size_t next = lf == npos ? text.size() : lf + 1;
    if (end > pos && text[end - 1] == '\r')
      --end;
    std::string_view line = Trim(text.substr(pos, end - pos));
    u64 lineStart = pos;
    pos = next;
    if (line.empty())
      continue;
    if (line[0] == ';') {
      lastContentEnd = next;
      continue;
    }
    if (line[0] == '[') {
      std::size_t close = FindUnescaped(line, 1, ']');
      if (close == npos || close + 1 != line.size() || !ParseName(Trim(line.substr(1, close - 1)), name))
        return false;
      if (cur && !curHasKeys)
        d.simple = false;
      App *a = FindApp(d, name);
      if (a) {
        d.simple = false;
      } else {
        a = NewApp(d, name);
        a->sectionStart = lastContentEnd;
      }
      cur = a;
      curHasKeys = false;
      d.hasLastSection = true;
      d.lastSection = name;
      lastContentEnd = next;
      continue;
    }
    std::size_t eq = FindUnescaped(line, 0, '=');
    if (!cur || eq == npos || !ParseName(TrimRight(line.substr(0, eq)), key) ||
        !ParseQuoted(Trim(line.substr(eq + 1)), value) || FindKey(*cur, key) != npos)
      return false;
    if (cur->count == 0) {
      d.order.emplace_hint(d.order.end(), lineStart, cur);
      cur->firstFileSeq = lineStart;
    }
    if (!AddRec(*cur, lineStart, key, value))
      return false;
    curHasKeys = true;
    lastContentEnd = next;
  }
  if (cur && !curHasKeys)
    d.simple = false;
  // An application exists only while it has keys.
  for (auto it = d.apps.begin(); it != d.apps.end();) {
    if (it->second->count == 0) {
      it = d.apps.erase(it);
    } else {
      it->second->recs.shrink_to_fit();
      ++it;
    }
  }
  return true;
}

// ---- File steps, each of which the test seam can fail ----

bool Fails() {
  if (!FileStepFails())
    return false;
  errno = EIO;
  return true;
}

bool PWriteAll(int fd, std::string_view s, u64 at) {
  if (Fails())
    return false;
  while (!s.empty()) {
    ssize_t n = ::pwrite(fd, s.data(), s.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    s.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<u64>(n);
  }
  return true;
}

bool PReadAll(int fd, std::string &s, std::size_t size, u64 at) {
  s.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, s.data() + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool Sync(int fd, bool dataOnly) {
  if (Fails())
    return false;
  return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0;
}

bool Truncate(int fd, u64 length) {
  if (Fails())
    return false;
  return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

std::string DirName(const std::string &p) {
  std::size_t slash = p.rfind('/');
  if (slash == npos)
    return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string BaseName(const std::string &p) {
  std::size_t slash = p.rfind('/');
  return slash == npos ? p : p.substr(slash + 1);
}

bool SyncDir(const std::string &dir) {
  if (Fails())
    return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

/// The file that a name finally stands for, following symbolic links (the
/// target need not exist).
bool ResolveLinks(const std::string &path, std::string &out) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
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
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0)
      return false;
    target.resize(static_cast<std::size_t>(n));
    p = !target.empty() && target[0] == '/' ? target : DirName(p) + "/" + target;
  }
  errno = ELOOP;
  return false;
}

// ---- The kept contents of the last profiles closed ----

struct Kept {
  std::string path;
  std::unique_ptr<TextData> data;
};

constexpr std::size_t KeepCount = 2;

std::vector<Kept> &KeptProfiles() {
  static std::vector<Kept> kept;
  return kept;
}

std::unique_ptr<TextData> TakeKept(const std::string &path, const FileId &id) {
  auto &kept = KeptProfiles();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->path != path)
      continue;
    std::unique_ptr<TextData> d = std::move(it->data);
    kept.erase(it);
    if (!Same(d->id, id))
      return nullptr;
    return d;
  }
  return nullptr;
}

void PutKept(const std::string &path, std::unique_ptr<TextData> d) {
  auto &kept = KeptProfiles();
  std::erase_if(kept, [&](const Kept &k) { return k.path == path; });
  kept.insert(kept.begin(), Kept{path, std::move(d)});
  if (kept.size() > KeepCount)
    kept.pop_back();
}

u32 sessions = 0;

// ---- The handle ----

class TextProfile final : public Profile {
public:
  TextProfile(std::string path, std::unique_ptr<TextData> d) : path_(std::move(path)), d_(std::move(d)) {
    usable = d_ != nullptr;
    mark_ = ++sessions;
  }

  bool Lookup(std::string_view app, std::string_view key, std::string_view &value) override {
    App *a = FindApp(*d_, app);
    if (!a)
      return false;
    std::size_t off = FindKey(*a, key);
    if (off == npos)
      return false;
    value = ValueOf(*a, off, HeadAt(*a, off));
    return true;
  }

  bool Write(std::string_view app, std::string_view key, std::string_view value) override {
    TextData &d = *d_;
    if (value.size() >= UINT32_MAX)
      return false;
    App *a = FindApp(d, app);
    if (a) {
      std::size_t off = FindKey(*a, key);
      if (off != npos) {
        Rec r = HeadAt(*a, off);
        if (ValueOf(*a, off, r) == value)
          return true;
        if (!ReplaceValue(*a, off, value))
          return false;
        if (r.seq < d.committed)
          fileKeyReplaced_ = true;
        return true;
      }
    }
    bool fresh = !a;
    if (fresh)
      a = NewApp(d, app);
    u64 seq = d.nextSeq;
    bool added = false;
    try {
      added = AddRec(*a, seq, key, value);
      if (added && a->count == 1)
        d.order.emplace_hint(d.order.end(), seq, a);
    } catch (...) {
      if (added)
        EraseRec(*a, a->recs.size() - (RecHead + key.size() + value.size()));
      added = false;
    }
    if (!added) {
      if (fresh)
        DropApp(d, a);
      return false;
    }
    ++d.nextSeq;
    ++newKeys_;
    if (a->mark != mark_) {
      a->mark = mark_;
      newKeyApps_.emplace_back(app);
    }
    return true;
  }

  bool RemoveKey(std::string_view app, std::string_view key) override {
    TextData &d = *d_;
    App *a = FindApp(d, app);
    if (!a)
      return true;
    std::size_t off = FindKey(*a, key);
    if (off == npos)
      return true;
    if (a->count == 1)
      return DropWhole(a), true;
    u64 seq = HeadAt(*a, off).seq;
    NoteRemoval(*a, seq);
    if (off == 0)
      d.order.erase(seq);
    EraseRec(*a, off);
    if (off == 0)
      d.order.emplace(FirstSeq(*a), a);
    return true;
  }

  bool RemoveApp(std::string_view app) override {
    if (App *a = FindApp(*d_, app))
      DropWhole(a);
    return true;
  }

  bool Clear() override {
    while (!d_->order.empty())
      DropWhole(d_->order.begin()->second);
    return true;
  }

  bool ListApps(std::string &names) override {
    for (const auto &entry : d_->order) {
      names.append(entry.second->name);
      names.push_back('\0');
    }
    return true;
  }

  bool ListKeys(std::string_view app, std::string &names) override {
    App *a = FindApp(*d_, app);
    if (!a)
      return true;
    for (std::size_t off = 0; off < a->recs.size();) {
      Rec r = HeadAt(*a, off);
      names.append(KeyOf(*a, off, r));
      names.push_back('\0');
      off = NextRec(off, r);
    }
    return true;
  }

  bool ForEach(const EntryFn &fn) override { return EachKey(*d_, fn); }

  static bool EachKey(TextData &d, const EntryFn &fn) {
    for (const auto &entry : d.order) {
      const App &a = *entry.second;
      for (std::size_t off = 0; off < a.recs.size();) {
        Rec r = HeadAt(a, off);
        if (!fn(a.name, KeyOf(a, off, r), ValueOf(a, off, r)))
          return false;
        off = NextRec(off, r);
      }
    }
    return true;
  }

  bool Close() override {
    bool changed = newKeys_ > 0 || fileKeyRemoved_ || fileKeyReplaced_;
    if (changed && !Commit())
      return false;
    if (d_->exists)
      PutKept(path_, std::move(d_));
    return true;
  }

private:
  std::string path_;
  std::unique_ptr<TextData> d_;
  // What changed since the open.
  bool fileKeyRemoved_ = false;  ///< a key that is in the file went
  bool fileKeyReplaced_ = false; ///< a key that is in the file got another value
  u64 minRemoved_ = NoPos;       ///< the first such key's line
  u64 cutAt_ = NoPos;            ///< where the file would be cut to drop it and all after it
  u64 newKeys_ = 0;              ///< keys added and still there
  std::vector<std::string> newKeyApps_;
  u32 mark_ = 0;

  void NoteRemoval(const App &a, u64 seq) {
    if (seq >= d_->committed) {
      --newKeys_;
      return;
    }
    fileKeyRemoved_ = true;
    if (seq < minRemoved_) {
      minRemoved_ = seq;
      // The first key of a section takes the section's header along.
      cutAt_ = seq == a.firstFileSeq ? a.sectionStart : seq;
    }
  }

  void DropWhole(App *a) {
    for (std::size_t off = 0; off < a->recs.size();) {
      Rec r = HeadAt(*a, off);
      NoteRemoval(*a, r.seq);
      off = NextRec(off, r);
    }
    d_->order.erase(FirstSeq(*a));
    DropApp(*d_, a);
  }

  bool Commit() {
    TextData &d = *d_;
    if (d.exists && !fileKeyReplaced_) {
      int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        return false;
      if (fd >= 0) {
        struct stat st {};
        int done = -1; // -1: not done in place
        if (::fstat(fd, &st) == 0 && Same(IdOf(st), d.id)) {
          std::vector<App *> fresh;
          App *last = nullptr;
          if (!fileKeyRemoved_ && d.hasHeader && PlanAppend(fresh, last))
            done = AppendInPlace(fd, st, fresh, last);
          else if (newKeys_ == 0 && CutFits())
            done = CutInPlace(fd);
        }
        ::close(fd);
        if (done >= 0)
          return done == 1;
      }
    }
    return Rewrite();
  }

  /// Every application with new keys is new, or the one whose section ends
  /// the file.
  bool PlanAppend(std::vector<App *> &fresh, App *&last) {
    TextData &d = *d_;
    App *tail = d.hasLastSection ? FindApp(d, d.lastSection) : nullptr;
    for (const std::string &name : newKeyApps_) {
      App *a = FindApp(d, name);
      if (!a || LastSeq(*a) < d.committed)
        continue;
      if (FirstSeq(*a) >= d.committed)
        fresh.push_back(a);
      else if (a == tail)
        last = a;
      else
        return false;
    }
    std::sort(fresh.begin(), fresh.end(), [](App *x, App *y) { return FirstSeq(*x) < FirstSeq(*y); });
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    return !fresh.empty() || last;
  }

  /// Nothing that stays lies after the first key removed.
  bool CutFits() const {
    const TextData &d = *d_;
    if (!d.simple || cutAt_ == NoPos || cutAt_ > d.committed || (d.hasHeader && cutAt_ < HeaderSize))
      return false;
    return d.order.empty() || LastSeq(*d.order.rbegin()->second) < minRemoved_;
  }

  /// 1 done, 0 failed with the file as it was.
  int AppendInPlace(int fd, const struct stat &st, const std::vector<App *> &fresh, App *last) {
    TextData &d = *d_;
    u64 base = d.committed;
    std::string block;
    struct Placed {
      App *a;
      std::size_t off;
      u64 seq;
    };
    std::vector<Placed> placed;
    std::vector<u64> starts;
    auto addKeys = [&](App *a, bool onlyNew) {
      for (std::size_t off = 0; off < a->recs.size();) {
        Rec r = HeadAt(*a, off);
        if (!onlyNew || r.seq >= base) {
          placed.push_back({a, off, base + block.size()});
          AppendKeyLine(block, KeyOf(*a, off, r), ValueOf(*a, off, r));
        }
        off = NextRec(off, r);
      }
    };
    if (last)
      addKeys(last, true);
    bool first = !d.hasLastSection;
    for (App *a : fresh) {
      starts.push_back(base + block.size());
      AppendAppLine(block, a->name, first);
      first = false;
      addKeys(a, false);
    }
    u64 length = base + block.size();

    std::string oldHead;
    if (!PReadAll(fd, oldHead, HeaderSize, 0))
      return 0;
    bool ok = (static_cast<u64>(st.st_size) == base || Truncate(fd, base)) && PWriteAll(fd, block, base) &&
              Sync(fd, true) && PWriteAll(fd, FormatHeader(length, base), 0) && Sync(fd, true);
    if (!ok) {
      // Put the file back as it was (best effort: the old header still
      // governs what a reader sees as long as it is on the disk).
      PWriteAll(fd, oldHead, 0);
      Truncate(fd, base);
      Sync(fd, false);
      return 0;
    }
    for (App *a : fresh)
      d.order.erase(FirstSeq(*a));
    for (const Placed &p : placed)
      SetSeq(*p.a, p.off, p.seq);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      fresh[i]->sectionStart = starts[i];
      fresh[i]->firstFileSeq = FirstSeq(*fresh[i]);
      d.order.emplace(fresh[i]->firstFileSeq, fresh[i]);
    }
    d.committed = d.nextSeq = length;
    d.lastSection = fresh.empty() ? last->name : fresh.back()->name;
    d.hasLastSection = true;
    Refresh(fd);
    return 1;
  }

  int CutInPlace(int fd) {
    TextData &d = *d_;
    u64 cut = cutAt_, old = d.committed;
    std::string tail, oldHead;
    if (!PReadAll(fd, tail, old - cut, cut) || (d.hasHeader && !PReadAll(fd, oldHead, HeaderSize, 0)))
      return 0;
    // After an append the old line still names the length before it, which
    // a cut file could be long enough to hold: the new line must then be on
    // the disk before the file gets shorter. Otherwise the old line with the
    // shorter file already reads as the new contents.
    u64 committed = 0, previous = 0;
    bool ordered = d.hasHeader && (!ReadHeader(oldHead, committed, previous) || previous != committed);
    bool ok = (!d.hasHeader || (PWriteAll(fd, FormatHeader(cut, cut), 0) && (!ordered || Sync(fd, true)))) &&
              Truncate(fd, cut) && Sync(fd, false);
    if (!ok) {
      PWriteAll(fd, tail, cut);
      if (d.hasHeader)
        PWriteAll(fd, oldHead, 0);
      Sync(fd, false);
      return 0;
    }
    d.committed = cut;
    d.hasLastSection = !d.order.empty();
    d.lastSection = d.hasLastSection ? d.order.rbegin()->second->name : std::string();
    Refresh(fd);
    return 1;
  }

  void Refresh(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0)
      d_->id = IdOf(st);
  }

  /// A new file beside the old one, synced and renamed over it.
  bool Rewrite() {
    static u32 temps = 0;
    std::string target;
    if (!ResolveLinks(path_, target))
      return false;
    struct stat old {};
    bool had = ::stat(target.c_str(), &old) == 0;
    if (had && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return false;
    std::string dir = DirName(target);
    std::string temp = dir + "/." + BaseName(target) + "." + std::to_string(::getpid()) + "." +
                       std::to_string(++temps) + ".tmp";
    if (Fails())
      return false;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return false;
    if (had && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Another owner may be out of reach; the permission bits still hold.
    }
    bool ok = (!had || (!Fails() && ::fchmod(fd, old.st_mode & 07777) == 0)) && WriteAll(fd) && Sync(fd, false);
    if (::close(fd) != 0)
      ok = false;
    // Exchanging the two names, where the file system can, keeps the old file
    // at hand until the directory is on the disk.
    bool exchanged = false;
    if (ok && !Fails()) {
      exchanged = had && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
      ok = exchanged || ::rename(temp.c_str(), target.c_str()) == 0;
    } else {
      ok = false;
    }
    if (!ok) {
      ::unlink(temp.c_str());
      return false;
    }
    if (!SyncDir(dir)) {
      if (exchanged && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        ::unlink(temp.c_str());
      else if (!had)
        ::unlink(target.c_str());
      SyncDir(dir);
      return false;
    }
    if (exchanged)
      ::unlink(temp.c_str());
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return false;
    d_->id = IdOf(st);
    d_->exists = true;
    return true;
  }

  /// The whole profile into a new file, renumbering every key to its line.
  bool WriteAll(int fd) {
    TextData &d = *d_;
    constexpr std::size_t Chunk = 1 << 20;
    std::string buf = FormatHeader(0, 0);
    buf.reserve(Chunk + 4096);
    u64 flushed = 0;
    auto flush = [&] {
      if (!PWriteAll(fd, buf, flushed))
        return false;
      flushed += buf.size();
      buf.clear();
      return true;
    };
    std::vector<std::pair<u64, App *>> order;
    order.reserve(d.order.size());
    bool first = true;
    for (const auto &entry : d.order) {
      App &a = *entry.second;
      a.sectionStart = flushed + buf.size();
      AppendAppLine(buf, a.name, first);
      first = false;
      for (std::size_t off = 0; off < a.recs.size();) {
        Rec r = HeadAt(a, off);
        SetSeq(a, off, flushed + buf.size());
        AppendKeyLine(buf, KeyOf(a, off, r), ValueOf(a, off, r));
        off = NextRec(off, r);
      }
      a.firstFileSeq = FirstSeq(a);
      order.emplace_back(a.firstFileSeq, &a);
      if (buf.size() >= Chunk && !flush())
        return false;
    }
    if (!flush())
      return false;
    if (!PWriteAll(fd, FormatHeader(flushed, flushed), 0))
      return false;
    d.order.clear();
    for (const auto &entry : order)
      d.order.emplace_hint(d.order.end(), entry);
    d.committed = d.nextSeq = flushed;
    d.hasHeader = true;
    d.simple = true;
    d.hasLastSection = !order.empty();
    d.lastSection = d.hasLastSection ? order.back().second->name : std::string();
    return true;
  }
};

} // namespace

// ---- The notation ----

static void AppendHex(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += '\\';
  out += 'x';
  out += digits[c >> 4];
  out += digits[c & 15];
}

void AppendName(std::string &out, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c < 0x20 || c == 0x7F || c == '[' || c == ']' || c == '=' || c == ';' ||
             (c == ' ' && (i == 0 || i + 1 == name.size())))
      AppendHex(out, c);
    else
      out += static_cast<char>(c);
  }
}

void AppendQuoted(std::string &out, std::string_view value) {
  out += '"';
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c < 0x20 || c == 0x7F)
      AppendHex(out, c);
    else
      out += ch;
  }
  out += '"';
}

void AppendAppLine(std::string &out, std::string_view name, bool first) {
  if (!first)
    out += '\n';
  out += '[';
  AppendName(out, name);
  out += "]\n";
}

void AppendKeyLine(std::string &out, std::string_view key, std::string_view value) {
  AppendName(out, key);
  out += '=';
  AppendQuoted(out, value);
  out += '\n';
}

bool UnescapeName(std::string_view text, std::string &name) { return ParseName(text, name); }

bool UnquoteValue(std::string_view text, std::string &value) { return ParseQuoted(Trim(text), value); }

bool ForEachInText(std::string_view text, const std::function<bool()> &start, const EntryFn &fn) {
  TextData d;
  if (!ParseInto(text, d))
    return false;
  return start() && TextProfile::EachKey(d, fn);
}

// ---- Opening ----

static Profile *ReadTextProfile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return new TextProfile(path, nullptr);
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      if (got == bytes.size())
        bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        ok = false;
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  auto d = std::make_unique<TextData>();
  if (!ok || !ParseInto(bytes, *d))
    return new TextProfile(path, nullptr);
  d->exists = true;
  d->id = IdOf(st);
  return new TextProfile(path, std::move(d));
}

Profile *OpenTextProfile(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return new TextProfile(path, std::make_unique<TextData>());
    return new TextProfile(path, nullptr);
  }
  if (S_ISDIR(st.st_mode))
    return new TextProfile(path, nullptr);
  if (auto d = TakeKept(path, IdOf(st)))
    return new TextProfile(path, std::move(d));
  return ReadTextProfile(path);
}

void ForgetTextCache() { KeptProfiles().clear(); }

} // namespace ProfStore
