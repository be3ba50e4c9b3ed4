// The text form (".TNI"): parser, writer and the kept contents. The file is
// plain text that a person may edit: every change writes a whole new file
// beside it and renames it over the old one, copying the person's lines that
// the change did not touch. docs/profiles.md describes the format.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Posix.h"
#include "ProfStore.h"
#include "ProfStoreForms.h"

namespace ProfStore {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
constexpr u64 NoPos = UINT64_MAX;
constexpr std::size_t npos = std::string::npos;

// ---- Applications and their keys ----
//
// An application's keys live in one string, in creation order, each as a
// record: seq (8 bytes), key length (4), value length (4), key, value. A
// key's seq is the file offset of its line while it is in the file; keys
// added since the file was read have seqs from the file's length upwards.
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
  std::vector<u32> index;   ///< record offset + 1, 0 for a free slot; empty below IndexFrom keys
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


u64 FirstSeq(const App &a) { return a.count ? HeadAt(a, 0).seq : NoPos; }

/// Slots of key indexes looked at, for the test seam.
u64 probes = 0;

void IndexPut(App &a, std::size_t off, std::string_view key) {
  std::size_t mask = a.index.size() - 1;
  std::size_t i = HashName(key) & mask;
  for (++probes; a.index[i]; ++probes)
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
  for (std::size_t i = HashName(key) & mask; ++probes, a.index[i]; i = (i + 1) & mask) {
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

/// The parsed contents of a text profile, with the bytes they came from.
struct TextData {
  std::unordered_map<std::string_view, std::unique_ptr<App>, NameHash> apps; ///< keyed by a view of App::name
  std::map<u64, App *> order;                                       ///< by first key: listing order
  std::string raw;     ///< the file as read or last written
  u64 nextSeq = 0;     ///< seq of the next new key, never below raw.size()
  bool exists = false; ///< the file exists
  FileId id;           ///< the file as last read or written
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

/// Why a name does not read, or nullptr when it does.
const char *ParseName(std::string_view raw, std::string &name) {
  name.clear();
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\')
      name.push_back(raw[i++]);
    else if (!ReadEscape(raw, i, name))
      return "bad escape in a name";
  }
  if (name.empty())
    return "empty name";
  if (name.find('\0') != npos)
    return "NUL in a name";
  return nullptr;
}

/// s is exactly one quoted string; why not, or nullptr.
const char *ParseQuoted(std::string_view s, std::string &value) {
  value.clear();
  if (s.empty() || s[0] != '"')
    return "value not quoted";
  std::size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\')
      value.push_back(s[i++]);
    else if (i + 1 >= s.size())
      return "unterminated quoted value";
    else if (!ReadEscape(s, i, value))
      return "bad escape in a value";
  }
  if (i >= s.size())
    return "unterminated quoted value";
  if (i + 1 != s.size())
    return "text after the quoted value";
  return nullptr;
}

/// Position of the first c in s that is not inside an escape, or npos.
std::size_t FindUnescaped(std::string_view s, std::size_t from, char c) {
  for (std::size_t i = from; i < s.size(); i += s[i] == '\\' ? 2 : 1)
    if (s[i] == c)
      return i;
  return npos;
}

/// Where a text failed to parse.
struct ParseError {
  u64 line = 0;
  const char *reason = nullptr;
};

/// The line at pos: its content without the line end, and where the next
/// line begins.
std::string_view LineAt(std::string_view text, std::size_t pos, std::size_t &next) {
  std::size_t lf = text.find('\n', pos);
  std::size_t end = lf == npos ? text.size() : lf;
  next = lf == npos ? text.size() : lf + 1;
  if (end > pos && text[end - 1] == '\r')
    --end;
  return text.substr(pos, end - pos);
}

bool ParseInto(std::string_view text, TextData &d, ParseError &error) {
  d.nextSeq = text.size();
  App *cur = nullptr;
  std::string name, key, value;
  u64 lineNo = 0;
  auto fail = [&](const char *reason) {
    error = {lineNo, reason};
    return false;
  };
  for (std::size_t pos = 0, next = 0; pos < text.size(); pos = next) {
    ++lineNo;
    std::string_view line = Trim(LineAt(text, pos, next));
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      std::size_t close = FindUnescaped(line, 1, ']');
      if (close == npos || close + 1 != line.size())
        return fail("bad section line");
      if (const char *why = ParseName(Trim(line.substr(1, close - 1)), name))
        return fail(why);
      cur = FindApp(d, name);
      if (!cur)
        cur = NewApp(d, name);
      continue;
    }
    std::size_t eq = FindUnescaped(line, 0, '=');
    if (eq == npos)
      return fail("not a section, key or comment line");
    if (!cur)
      return fail("key before the first application");
    if (const char *why = ParseName(TrimRight(line.substr(0, eq)), key))
      return fail(why);
    if (const char *why = ParseQuoted(Trim(line.substr(eq + 1)), value))
      return fail(why);
    if (FindKey(*cur, key) != npos)
      return fail("same key twice in one application");
    if (cur->count == 0)
      d.order.emplace_hint(d.order.end(), pos, cur);
    if (!AddRec(*cur, pos, key, value))
      return fail("application too large");
  }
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

bool WriteAll(int fd, std::string_view s) { return !Fails() && Posix::WriteAll(fd, s); }

bool ReadAll(int fd, std::string &s) { return Posix::ReadWhole(fd, s); }

bool Sync(int fd) { return !Fails() && Posix::SyncFile(fd); }

std::string DirName(const std::string &p) {
  std::size_t slash = p.rfind('/');
  if (slash == npos)
    return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

bool SyncDir(const std::string &dir) { return !Fails() && Posix::SyncDirectory(dir); }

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

void DropKept(const std::string &path) {
  std::erase_if(KeptProfiles(), [&](const Kept &k) { return k.path == path; });
}

// ---- The handle ----

class TextProfile final : public Profile {
public:
  /// d null: unusable, problem says why.
  TextProfile(std::string path, std::unique_ptr<TextData> d, FileLock *lock, bool created, std::string why)
      : path_(std::move(path)), d_(std::move(d)), lock_(lock), created_(created) {
    usable = d_ != nullptr;
    problem = std::move(why);
  }

  ~TextProfile() override {
    if (created_)
      DiscardCreated(lock_, path_);
    UnlockProfileFile(lock_);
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
        if (r.seq < d.raw.size())
          replaced_.push_back(r.seq);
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
    NoteRemoval(seq);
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

  static bool EachKey(const TextData &d, const EntryFn &fn) {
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
    bool changed = newKeys_ > 0 || fileKeyRemoved_ || !replaced_.empty();
    if (!changed) {
      if (d_->exists && !created_)
        PutKept(path_, std::move(d_));
      return true;
    }
    DropKept(path_);
    std::string text;
    Compose(text);
    d_.reset();
    FileId id;
    if (!Replace(text, id))
      return false;
    created_ = false;
    // What was written is what the next open would read; parsing it here
    // keeps the next open from reading the file again.
    auto d = std::make_unique<TextData>();
    ParseError error;
    d->raw = std::move(text);
    if (ParseInto(d->raw, *d, error)) {
      d->exists = true;
      d->id = id;
      PutKept(path_, std::move(d));
    }
    return true;
  }

private:
  std::string path_;
  std::unique_ptr<TextData> d_;
  FileLock *lock_ = nullptr;
  bool created_ = false;         ///< the lock made the file, empty, for this session
  bool fileKeyRemoved_ = false;  ///< a key that is in the file went
  std::vector<u64> replaced_;    ///< lines of keys in the file that got another value
  u64 newKeys_ = 0;              ///< keys added and still there

  void NoteRemoval(u64 seq) {
    if (seq >= d_->raw.size())
      --newKeys_;
    else
      fileKeyRemoved_ = true;
  }

  void DropWhole(App *a) {
    for (std::size_t off = 0; off < a->recs.size();) {
      Rec r = HeadAt(*a, off);
      NoteRemoval(r.seq);
      off = NextRec(off, r);
    }
    d_->order.erase(FirstSeq(*a));
    DropApp(*d_, a);
  }

  static void AppendNewKeys(std::string &out, const App &a, u64 fileSize) {
    for (std::size_t off = 0; off < a.recs.size();) {
      Rec r = HeadAt(a, off);
      if (r.seq >= fileSize)
        AppendKeyLine(out, KeyOf(a, off, r), ValueOf(a, off, r));
      off = NextRec(off, r);
    }
  }

  /// The new file: the old one's lines as they stand, less those of removed
  /// keys (and the headers of sections left without keys), with changed
  /// values rewritten in place, an application's new keys after its last
  /// line in the file, and new applications at the end.
  void Compose(std::string &out) {
    const TextData &d = *d_;
    std::string_view raw = d.raw;
    u64 size = raw.size();
    struct Line {
      u64 seq;
      const App *app;
      std::size_t off;
      bool operator<(const Line &o) const { return seq < o.seq; }
    };
    std::vector<Line> kept;                        // keys still in the file
    std::vector<std::pair<u64, const App *>> tail; // after which line an application's new keys go
    std::vector<const App *> fresh;                // applications with no line left, in listing order
    for (const auto &entry : d.order) {
      const App &a = *entry.second;
      u64 last = NoPos;
      bool added = false;
      for (std::size_t off = 0; off < a.recs.size();) {
        Rec r = HeadAt(a, off);
        if (r.seq < size)
          kept.push_back({last = r.seq, &a, off});
        else
          added = true;
        off = NextRec(off, r);
      }
      if (last == NoPos)
        fresh.push_back(&a);
      else if (added)
        tail.emplace_back(last, &a);
    }
    std::sort(kept.begin(), kept.end());
    std::sort(tail.begin(), tail.end());
    std::sort(replaced_.begin(), replaced_.end());
    auto keptAt = [&](std::size_t &k, u64 pos) -> const Line * {
      while (k < kept.size() && kept[k].seq < pos)
        ++k;
      return k < kept.size() && kept[k].seq == pos ? &kept[k] : nullptr;
    };

    // First pass: which section headers stay: those that keep a key line
    // under them, and those that had none to begin with.
    std::vector<bool> headerKept;
    std::size_t k = 0;
    bool hadKeys = false;
    for (std::size_t pos = 0, next = 0; pos < size; pos = next) {
      std::string_view line = Trim(LineAt(raw, pos, next));
      if (line.empty() || line[0] == ';')
        continue;
      if (line[0] == '[') {
        headerKept.push_back(true);
        hadKeys = false;
        continue;
      }
      if (!hadKeys)
        headerKept.back() = false;
      hadKeys = true;
      if (keptAt(k, pos))
        headerKept.back() = true;
    }

    out.reserve(size + size / 8 + 4096);
    auto endLine = [&] {
      if (!out.empty() && out.back() != '\n')
        out.push_back('\n');
    };
    std::size_t t = 0, rep = 0, header = 0;
    k = 0;
    // The blank lines just before a section that goes were its separator and
    // go with it, as do those that would otherwise begin the file.
    std::size_t blanksFrom = npos;
    bool leading = false;
    for (std::size_t pos = 0, next = 0; pos < size; pos = next) {
      std::string_view line = Trim(LineAt(raw, pos, next));
      std::string_view whole = raw.substr(pos, next - pos);
      if (line.empty()) {
        if (leading)
          continue;
        if (blanksFrom == npos)
          blanksFrom = out.size();
        out.append(whole);
        continue;
      }
      if (line[0] == '[' && !headerKept[header++]) {
        if (blanksFrom != npos)
          out.resize(blanksFrom);
        blanksFrom = npos;
        leading = out.empty();
        continue;
      }
      const Line *key = nullptr;
      if (line[0] != ';' && line[0] != '[' && !(key = keptAt(k, pos)))
        continue; // a removed key
      blanksFrom = npos;
      leading = false;
      if (!key) {
        out.append(whole);
        continue;
      }
      while (rep < replaced_.size() && replaced_[rep] < pos)
        ++rep;
      if (rep < replaced_.size() && replaced_[rep] == pos) {
        Rec r = HeadAt(*key->app, key->off);
        endLine();
        AppendKeyLine(out, KeyOf(*key->app, key->off, r), ValueOf(*key->app, key->off, r));
      } else {
        out.append(whole);
      }
      while (t < tail.size() && tail[t].first == pos) {
        endLine();
        AppendNewKeys(out, *tail[t].second, size);
        ++t;
      }
    }
    for (const App *a : fresh) {
      endLine();
      AppendAppLine(out, a->name, out.empty());
      AppendNewKeys(out, *a, size);
    }
  }

  /// Why the rewrite failed: the system's reason for the step that did.
  bool Failed(int error) {
    failure = std::strerror(error);
    return false;
  }
  bool Failed() { return Failed(errno); }

  /// A new file beside the old one, locked, synced and renamed over it.
  bool Replace(const std::string &text, FileId &id) {
    std::string target;
    if (!ResolveLinks(path_, target))
      return Failed();
    struct stat old {};
    bool had = ::stat(target.c_str(), &old) == 0;
    if (had && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return Failed();
    // A second name made since the open would stay on the old file.
    if (had && old.st_nlink > 1) {
      failure = "it has " + std::to_string(old.st_nlink) + " hard links; a change would reach only one name";
      return false;
    }
    std::string dir = DirName(target);
    // Under the lock no other writer is half-way: what an earlier one left
    // beside the file (killed, or its last unlink failed) goes now.
    if (lock_)
      RemoveLeftTemporaries(target);
    std::string temp = TemporaryName(target);
    if (Fails())
      return Failed();
    // Readable too: the lock's descriptor moves to it, and later opens read it.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return Failed();
    auto giveUp = [&] {
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Failed(error);
    };
    // Whoever waits for the old file finds this one locked once it has the
    // name, so the lock holds across the rename.
    if (lock_ && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return giveUp();
    // The old file's owner, group, mode and extended attributes, where this
    // process may give them; refused where someone's access depends on one
    // it may not.
    std::string why;
    if ((had && (Fails() || !KeepFileIdentity(fd, lock_ ? LockedFd(lock_) : -1, path_, old, why))) ||
        !WriteAll(fd, text) || !Sync(fd)) {
      giveUp();
      if (!why.empty())
        failure = why.compare(0, path_.size() + 2, path_ + ": ") == 0 ? why.substr(path_.size() + 2) : why;
      return false;
    }
    // Exchanging the two names, where the file system can, keeps the old file
    // at hand until the directory is on the disk.
    if (Fails())
      return giveUp();
    bool exchanged =
        had && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged && ::rename(temp.c_str(), target.c_str()) != 0)
      return giveUp();
    if (!SyncDir(dir)) {
      int error = errno;
      if (exchanged && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        ::unlink(temp.c_str());
      else if (!had)
        ::unlink(target.c_str());
      SyncDir(dir);
      ::close(fd);
      return Failed(error);
    }
    // The old file, now under the new file's first name, holds the previous
    // state (passwords too): its removal must survive a power loss as well.
    // Should either step fail, the change stands and the next writer
    // removes the file.
    if (exchanged && !Fails() && ::unlink(temp.c_str()) == 0)
      SyncDir(dir);
    struct stat st {};
    ::fstat(fd, &st);
    id = IdOf(st);
    if (lock_)
      MoveLock(lock_, fd);
    else
      ::close(fd);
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

bool UnescapeName(std::string_view text, std::string &name) { return ParseName(text, name) == nullptr; }

bool UnquoteValue(std::string_view text, std::string &value) { return ParseQuoted(Trim(text), value) == nullptr; }

/// What is wrong with the escape at s[i], which ReadEscape refused: the
/// escape as written (at most "\xHH") and what the notation has instead.
static std::string EscapeProblem(std::string_view s, std::size_t i) {
  std::size_t size = i + 1 < s.size() && s[i + 1] == 'x' ? 4 : 2;
  return std::string(s.substr(i, size)) + " is not an escape (use \\\\, \\\" or \\xHH)";
}

bool UnescapeName(std::string_view text, std::string &name, std::string &why) {
  why.clear();
  if (ParseName(text, name) == nullptr)
    return true;
  std::string part;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    std::size_t at = i;
    part.clear();
    if (!ReadEscape(text, i, part)) {
      why = EscapeProblem(text, at);
      return false;
    }
    if (part == std::string(1, '\0')) {
      why = std::string(text.substr(at, i - at)) + " is a NUL, which a name cannot hold";
      return false;
    }
  }
  why = "a name cannot be empty";
  return false;
}

bool UnquoteValue(std::string_view text, std::string &value, std::string &why) {
  why.clear();
  std::string_view s = Trim(text);
  const char *reason = ParseQuoted(s, value);
  if (reason == nullptr)
    return true;
  if (std::string_view(reason) == "bad escape in a value") {
    std::string part;
    for (std::size_t i = 1; i < s.size() && s[i] != '"';) {
      std::size_t at = i;
      if (s[i] != '\\')
        ++i;
      else if (!ReadEscape(s, i, part)) {
        why = EscapeProblem(s, at);
        return false;
      }
    }
  }
  if (std::string_view(reason) == "value not quoted")
    why = "a value is one string in double quotes";
  else if (std::string_view(reason) == "unterminated quoted value")
    why = "the closing quote is missing";
  else if (std::string_view(reason) == "text after the quoted value")
    why = "there is more after the closing quote";
  else
    why = reason;
  return false;
}

/// A text's problem as the store names it: "NAME:LINE: reason".
static std::string TextProblem(std::string_view source, const ParseError &error) {
  return std::string(source) + ":" + std::to_string(error.line) + ": " + error.reason;
}

bool ForEachInText(std::string_view text, std::string_view source, const std::function<bool()> &start,
                   const EntryFn &fn, std::string &problem) {
  problem.clear();
  TextData d;
  ParseError error;
  if (!ParseInto(text, d, error)) {
    problem = TextProblem(source, error);
    return false;
  }
  return start() && TextProfile::EachKey(d, fn);
}

// ---- Opening ----

Profile *OpenTextProfile(const std::string &path) {
  FileLock *lock = nullptr;
  bool created = false;
  LockOutcome got = LockProfileFile(path, true, OpenWait, lock, created);
  if (got == LockOutcome::Missing) {
    // Neither there nor creatable here: empty, and its first change fails.
    return new TextProfile(path, std::make_unique<TextData>(), nullptr, false, {});
  }
  if (got != LockOutcome::Locked)
    return new TextProfile(path, nullptr, nullptr, false, LockProblem(got, path, errno));
  int fd = LockedFd(lock);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return new TextProfile(path, nullptr, lock, created, LockProblem(LockOutcome::Failed, path, errno));
  auto d = TakeKept(path, IdOf(st));
  if (!d) {
    d = std::make_unique<TextData>();
    if (!ReadAll(fd, d->raw))
      return new TextProfile(path, nullptr, lock, created, path + ": cannot read: " + std::strerror(errno));
    ParseError error;
    if (!ParseInto(d->raw, *d, error))
      return new TextProfile(path, nullptr, lock, created, TextProblem(path, error));
    d->exists = !created;
    d->id = IdOf(st);
  }
  auto *p = new TextProfile(path, std::move(d), lock, created, {});
  // A change replaces the file by one of this process's own; one that would
  // take the server's access away is refused before it is made.
  if (!created) {
    std::string why = ReplacementProblem(path, st);
    if (!why.empty()) {
      p->readOnly = true;
      p->problem = std::move(why);
    }
  }
  return p;
}

void ForgetTextCache() { KeptProfiles().clear(); }

std::uint64_t TestIndexProbes() { return probes; }

} // namespace ProfStore
