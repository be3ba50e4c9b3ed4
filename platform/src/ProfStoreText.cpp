// The text form (".TNI"): parser, writer and the kept contents. The file is
// plain text that a person may edit: every change writes a whole new file
// beside it and renames it over the old one, copying the person's lines that
// the change did not touch. docs/profiles.md describes the format.
//
// A profile is never held whole in memory. Opening it reads the file once,
// front to back through a fixed window, checks every line and keeps only an
// index: each application's name, its key count and the sections of the
// file that hold its keys (a section is a header line and what follows it up
// to the next one). An application's keys are read from the file (pread,
// through the window) when they are first asked for, and kept while they are
// used or changed; a few that were only read are kept besides, the rest go
// again. A rewrite copies the old file to the new one through a bounded
// buffer: runs of untouched sections as they stand, the sections of changed
// or removed applications line by line, then the new applications; the
// index is then made from what was written, not by reading the new file.
// The kept contents of a closed profile are that index alone.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Posix.h"
#include "ProfStore.h"
#include "ProfStoreForms.h"

namespace ProfStore {
namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
constexpr u64 NoPos = UINT64_MAX;
constexpr u32 None = UINT32_MAX;
constexpr std::size_t npos = std::string::npos;

/// Slots of key indexes looked at, for the test seam.
u64 probes = 0;

// ---- The keys of one application, as read or changed ----
//
// They live in one string, in creation order, each as a record: seq (8
// bytes), key length (4), value length (4), flags (1), then the key's bytes
// and the value's. A key read from the file has the offset of its line as
// its seq; keys added since the file was read have seqs from the file's
// length upwards, so the keys of the file come first and in file order.
// Large applications get an open-addressing index of record offsets.

constexpr std::size_t RecHead = 17;
constexpr u32 IndexFrom = 16;

enum : u8 {
  Replaced = 1, ///< a key in the file that got another value this session
};

struct Rec {
  u64 seq;
  u32 klen;
  u32 vlen;
  u8 flags;
  std::size_t key;   ///< where the key's bytes are
  std::size_t value; ///< where the value's bytes are
  std::size_t end;   ///< where the next record begins
};

struct Keys {
  std::string recs;
  u32 count = 0;
  std::vector<u32> index; ///< record offset + 1, 0 for a free slot; empty below IndexFrom keys
  bool dirty = false;     ///< changed this session: the rewrite goes through its lines
  u32 cursor = 0;         ///< during a rewrite: the next of its records to meet in the old file
};

u32 Load32(const char *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

Rec HeadAt(const Keys &a, std::size_t off) {
  const char *p = a.recs.data() + off;
  Rec r;
  std::memcpy(&r.seq, p, 8);
  r.klen = Load32(p + 8);
  r.vlen = Load32(p + 12);
  r.flags = static_cast<u8>(p[16]);
  r.key = off + RecHead;
  r.value = r.key + r.klen;
  r.end = r.value + r.vlen;
  return r;
}

u64 SeqAt(const Keys &a, std::size_t off) {
  u64 seq;
  std::memcpy(&seq, a.recs.data() + off, 8);
  return seq;
}

std::string_view KeyOf(const Keys &a, const Rec &r) { return {a.recs.data() + r.key, r.klen}; }
std::string_view ValueOf(const Keys &a, const Rec &r) { return {a.recs.data() + r.value, r.vlen}; }

std::size_t RecEnd(const Keys &a, std::size_t off) {
  const char *p = a.recs.data() + off;
  return off + RecHead + Load32(p + 8) + Load32(p + 12);
}

void IndexPut(Keys &a, std::size_t off, std::string_view key) {
  std::size_t mask = a.index.size() - 1;
  std::size_t i = HashName(key) & mask;
  for (++probes; a.index[i]; ++probes)
    i = (i + 1) & mask;
  a.index[i] = static_cast<u32>(off + 1);
}

/// The index for `expect` keys at least (so that one that is being filled
/// need not grow).
void RebuildIndex(Keys &a, std::size_t expect = 0) {
  a.index.clear();
  std::size_t n = std::max<std::size_t>(a.count, expect);
  if (n < IndexFrom)
    return;
  std::size_t slots = 64;
  while (slots < n * 2)
    slots <<= 1;
  a.index.assign(slots, 0);
  for (std::size_t off = 0; off < a.recs.size(); off = RecEnd(a, off)) {
    Rec r = HeadAt(a, off);
    IndexPut(a, off, KeyOf(a, r));
  }
}

std::size_t FindKey(const Keys &a, std::string_view key) {
  if (a.index.empty()) {
    for (std::size_t off = 0; off < a.recs.size(); off = RecEnd(a, off))
      if (Load32(a.recs.data() + off + 8) == key.size() && KeyOf(a, HeadAt(a, off)) == key)
        return off;
    return npos;
  }
  std::size_t mask = a.index.size() - 1;
  for (std::size_t i = HashName(key) & mask; ++probes, a.index[i]; i = (i + 1) & mask) {
    std::size_t off = a.index[i] - 1;
    if (KeyOf(a, HeadAt(a, off)) == key)
      return off;
  }
  return npos;
}

void AppendRec(std::string &out, u64 seq, std::string_view key, std::string_view value, u8 flags) {
  char head[RecHead];
  u32 klen = static_cast<u32>(key.size()), vlen = static_cast<u32>(value.size());
  std::memcpy(head, &seq, 8);
  std::memcpy(head + 8, &klen, 4);
  std::memcpy(head + 12, &vlen, 4);
  head[16] = static_cast<char>(flags);
  out.append(head, RecHead);
  out.append(key);
  out.append(value);
}

/// A record at the end; FALSE (and nothing added) when the application
/// would outgrow what the index can address. expect: keys to size the
/// index for.
bool AddRec(Keys &a, u64 seq, std::string_view key, std::string_view value, std::size_t expect = 0) {
  if (a.recs.size() + RecHead + key.size() + value.size() >= UINT32_MAX)
    return false;
  // Room first, so that a failed allocation leaves no half record.
  a.recs.reserve(a.recs.size() + RecHead + key.size() + value.size());
  std::size_t off = a.recs.size();
  AppendRec(a.recs, seq, key, value, 0);
  ++a.count;
  if (a.index.empty() ? a.count >= IndexFrom : std::size_t{a.count} * 2 > a.index.size())
    RebuildIndex(a, expect);
  else if (!a.index.empty())
    IndexPut(a, off, key);
  return true;
}

void EraseRec(Keys &a, std::size_t off) {
  a.recs.erase(off, RecEnd(a, off) - off);
  --a.count;
  if (!a.index.empty())
    RebuildIndex(a);
}

/// A new value for the record at off; inFile marks a key whose line the
/// next rewrite must replace.
bool ReplaceValue(Keys &a, std::size_t off, std::string_view value, bool inFile) {
  Rec r = HeadAt(a, off);
  std::size_t size = RecHead + r.klen + value.size();
  if (a.recs.size() - (r.end - off) + size >= UINT32_MAX)
    return false;
  std::string rec;
  rec.reserve(size);
  AppendRec(rec, r.seq, KeyOf(a, r), value, inFile ? u8{Replaced} : r.flags);
  bool moved = rec.size() != r.end - off;
  a.recs.replace(off, r.end - off, rec);
  if (moved && !a.index.empty())
    RebuildIndex(a);
  return true;
}

// ---- The file, read through a window ----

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

/// The bytes of a profile: a file of its own descriptor (a description of
/// its own, so that neither the lock's moves nor its close reach it), or a
/// text in memory. A file is read through a window that is refilled as
/// needed; each refill first checks that the file is still the one read.
class Source {
public:
  static constexpr std::size_t Window = 256 << 10;

  Source() = default;
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;
  ~Source() { Close(); }

  void OpenFile(Posix::Fd fd, u64 size, const FileId &id) {
    Close();
    fd_ = std::move(fd);
    size_ = size;
    id_ = id;
    text_ = {};
  }
  void OpenText(std::string_view text) {
    Close();
    text_ = text;
    size_ = text.size();
  }
  void Close() {
    fd_.reset();
    size_ = 0;
    Release();
  }
  /// Gives back the window's memory (it comes again on the next read).
  void Release() {
    buf_.reset();
    from_ = to_ = 0;
  }
  /// Takes over another's file.
  void Take(Source &other) {
    Close();
    fd_ = std::move(other.fd_);
    size_ = other.size_;
    id_ = other.id_;
    text_ = other.text_;
    other.size_ = 0;
    other.Release();
  }

  u64 Size() const { return size_; }
  /// Why the last read failed: 0 for a file that changed since it was read.
  int Error() const { return error_; }
  bool Changed() const { return changed_; }

  /// TRUE while the file is the one read (a text always is).
  bool Unchanged() {
    if (!fd_)
      return true;
    struct stat st {};
    if (!Posix::Fstat(fd_.get(), st)) {
      error_ = errno;
      return false;
    }
    if (!Same(IdOf(st), id_)) {
      changed_ = true;
      error_ = 0;
      return false;
    }
    return true;
  }

  /// The bytes from pos on, n of them (n at most Window, within the file):
  /// valid until the next call; nullptr when they cannot be read. back: the
  /// reader moves towards the start, so the window ends at pos + n.
  const char *At(u64 pos, std::size_t n, bool back = false) {
    if (!fd_)
      return text_.data() + pos;
    if (pos >= from_ && pos + n <= to_)
      return buf_.get() + (pos - from_);
    if (!buf_)
      buf_ = std::make_unique_for_overwrite<char[]>(Window);
    u64 start = back && pos + n > Window ? pos + n - Window : pos;
    std::size_t want = static_cast<std::size_t>(std::min<u64>(Window, size_ - start));
    from_ = to_ = 0;
    if (!Unchanged() || !Posix::ReadExactlyAt(fd_.get(), buf_.get(), want, static_cast<off_t>(start))) {
      if (!changed_ && error_ == 0)
        error_ = errno ? errno : EIO;
      return nullptr;
    }
    from_ = start;
    to_ = start + want;
    return buf_.get() + (pos - from_);
  }

  /// Straight into out, past the window (for copies).
  bool Read(u64 pos, char *out, std::size_t n) {
    if (!fd_) {
      std::memcpy(out, text_.data() + pos, n);
      return true;
    }
    if (Posix::ReadExactlyAt(fd_.get(), out, n, static_cast<off_t>(pos)))
      return true;
    error_ = errno ? errno : EIO;
    return false;
  }

  /// The bytes from pos on that the window holds (at least one; pos within
  /// the file), the window moved to pos when it does not hold pos.
  const char *Peek(u64 pos, std::size_t &avail) {
    if (!fd_) {
      avail = static_cast<std::size_t>(size_ - pos);
      return text_.data() + pos;
    }
    if (pos >= from_ && pos < to_) {
      avail = static_cast<std::size_t>(to_ - pos);
      return buf_.get() + (pos - from_);
    }
    avail = static_cast<std::size_t>(std::min<u64>(Window, size_ - pos));
    return At(pos, avail);
  }

  /// Where the next c at or after pos is, or the size.
  u64 Find(u64 pos, char c, bool &ok) {
    while (pos < size_) {
      std::size_t n = 0;
      const char *p = Peek(pos, n);
      if (!p)
        return ok = false, size_;
      if (auto hit = static_cast<const char *>(std::memchr(p, c, n)))
        return pos + static_cast<u64>(hit - p);
      pos += n;
    }
    return size_;
  }

  /// The line at pos without its LF (nor a CR before it), and where the next
  /// begins. A view of the window, or of scratch for a line longer than it.
  bool Line(u64 pos, std::string_view &line, u64 &next, std::string &scratch) {
    std::size_t n = 0;
    const char *p = Peek(pos, n);
    const char *hit = p ? static_cast<const char *>(std::memchr(p, '\n', n)) : nullptr;
    if (p && !hit && pos + n < size_ && n < Window) {
      // The window ends within the line: move it to the line's start.
      n = static_cast<std::size_t>(std::min<u64>(Window, size_ - pos));
      p = At(pos, n);
      hit = p ? static_cast<const char *>(std::memchr(p, '\n', n)) : nullptr;
    }
    if (!p)
      return false;
    if (hit) {
      line = {p, static_cast<std::size_t>(hit - p)};
      next = pos + line.size() + 1;
    } else if (pos + n == size_) {
      line = {p, n};
      next = size_;
    } else {
      bool ok = true;
      u64 lf = Find(pos + n, '\n', ok);
      if (!ok)
        return false;
      scratch.resize(static_cast<std::size_t>(lf - pos));
      if (!Read(pos, scratch.data(), scratch.size()))
        return false;
      line = scratch;
      next = lf < size_ ? lf + 1 : size_;
    }
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    return true;
  }

  /// The byte at pos (within the file).
  bool Byte(u64 pos, char &c) {
    std::size_t n = 0;
    const char *p = Peek(pos, n);
    return p && (c = *p, true);
  }

private:
  Posix::Fd fd_;
  std::string_view text_;
  u64 size_ = 0;
  FileId id_;
  std::unique_ptr<char[]> buf_;
  u64 from_ = 0, to_ = 0; ///< the file's bytes that buf_ holds
  int error_ = 0;
  bool changed_ = false;
};

// ---- The index of a whole profile ----

/// A sequence in blocks of a fixed size: it grows without copying what it
/// holds and without taking twice the room it needs.
template <typename T> class Blocks {
public:
  std::size_t size() const { return size_; }
  T &operator[](std::size_t i) { return blocks_[i >> Shift][i & (Block - 1)]; }
  const T &operator[](std::size_t i) const { return blocks_[i >> Shift][i & (Block - 1)]; }
  T &back() { return (*this)[size_ - 1]; }
  void push_back(const T &v) {
    if (size_ == blocks_.size() * Block)
      blocks_.push_back(std::make_unique<T[]>(Block));
    (*this)[size_++] = v;
  }
  /// Keeps the first n.
  void Cut(std::size_t n) {
    size_ = std::min(n, size_);
    blocks_.resize((size_ + Block - 1) / Block);
  }

private:
  static constexpr std::size_t Shift = 10, Block = std::size_t{1} << Shift;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

/// A header line and what follows it up to the next one.
struct Section {
  u64 start;      ///< the header line's offset
  u32 app = None; ///< the application, when the section holds keys
  u32 keys = 0;   ///< key lines in it
  u32 next = None; ///< the application's next section with keys
};

/// `held` of an application removed this session.
constexpr u32 Gone = None - 1;

struct AppIx {
  u64 name = 0;       ///< offset in TextData::names
  u32 nameLen = 0;
  u32 count = 0;      ///< keys
  u32 section = None; ///< its first section with keys; None for one not in the file
  u32 held = None;    ///< its keys in TextData::held while they are in memory, or Gone
  bool gone() const { return held == Gone; }
};

/// What is known of a text profile: the index of its file, and the keys of
/// the applications in use or changed.
struct TextData {
  Source src;
  Blocks<Section> sections; ///< in file order
  Blocks<AppIx> apps;       ///< in listing order, unless `unordered`; names in this order too
  std::string names;             ///< the applications' names, one after the other
  std::vector<u32> table;        ///< app + 1 by name, open addressing; 0 for a free slot
  std::vector<std::unique_ptr<Keys>> held;
  std::vector<u32> freeHeld;     ///< slots of `held` not in use
  std::deque<u32> clean;         ///< applications held unchanged, the last used at the back
  bool unordered = false;        ///< an application's first key went: listing must sort
  u64 nextSeq = 0;        ///< seq of the next new key, never below the file's size
  u64 keys = 0;           ///< keys in all applications
  bool exists = false;    ///< the file exists
  FileId id;              ///< the file as last read or written
  u32 last = None;        ///< the application found last: callers ask for one many times in a row
  u64 lastLoad = 0;       ///< where the keys read last began, to tell the reader's direction

  u64 Size() const { return src.Size(); }
  std::string_view Name(u32 a) const { return {names.data() + apps[a].name, apps[a].nameLen}; }
  Keys *Held(u32 a) const { return apps[a].held >= Gone ? nullptr : held[apps[a].held].get(); }
  u64 SectionEnd(u32 s) const { return s + 1 < sections.size() ? sections[s + 1].start : Size(); }
  /// Its place in the listing: its first key's seq, or where its first section begins.
  u64 First(u32 a) const {
    const Keys *k = Held(a);
    if (k && k->count)
      return SeqAt(*k, 0);
    return apps[a].section == None ? NoPos : sections[apps[a].section].start;
  }
};

void TablePut(std::vector<u32> &table, std::string_view name, u32 a) {
  std::size_t mask = table.size() - 1;
  std::size_t i = HashName(name) & mask;
  while (table[i])
    i = (i + 1) & mask;
  table[i] = a + 1;
}

void RebuildTable(TextData &d) {
  std::size_t slots = 16;
  while (slots < d.apps.size() * 2)
    slots <<= 1;
  d.table.assign(slots, 0);
  for (u32 a = 0; a < d.apps.size(); ++a)
    if (!d.apps[a].gone())
      TablePut(d.table, d.Name(a), a);
}

u32 FindApp(TextData &d, std::string_view name) {
  if (d.last != None && !d.apps[d.last].gone() && d.Name(d.last) == name)
    return d.last;
  if (d.table.empty())
    return None;
  std::size_t mask = d.table.size() - 1;
  for (std::size_t i = HashName(name) & mask; d.table[i]; i = (i + 1) & mask) {
    u32 a = d.table[i] - 1;
    if (!d.apps[a].gone() && d.Name(a) == name)
      return d.last = a;
  }
  return None;
}

/// A new application, not in the file (listed last: its keys are the newest).
u32 NewApp(TextData &d, std::string_view name) {
  if (d.apps.size() + 1 >= Gone)
    throw std::bad_alloc();
  AppIx a;
  a.name = d.names.size();
  a.nameLen = static_cast<u32>(name.size());
  d.names.append(name);
  d.apps.push_back(a);
  u32 id = static_cast<u32>(d.apps.size() - 1);
  if (d.apps.size() * 2 > d.table.size())
    RebuildTable(d);
  else
    TablePut(d.table, name, id);
  return id;
}

/// Lets go of an application's keys.
void Unhold(TextData &d, u32 a) {
  u32 h = d.apps[a].held;
  if (h >= Gone)
    return;
  d.held[h].reset();
  d.freeHeld.push_back(h);
  d.apps[a].held = None;
  std::erase(d.clean, a);
}

/// Lets go of every application's keys.
void UnholdAll(TextData &d) {
  for (std::size_t a = 0; a < d.apps.size(); ++a)
    if (!d.apps[a].gone())
      d.apps[a].held = None;
  d.held.clear();
  d.freeHeld.clear();
  d.clean.clear();
}

void MarkDirty(TextData &d, u32 a) {
  Keys *k = d.Held(a);
  if (k && !k->dirty) {
    k->dirty = true;
    std::erase(d.clean, a);
  }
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

/// The escape at s[i] ("\\", "\"" or "\xHH"); i moves past it, and the byte
/// goes to out when there is one.
bool ReadEscape(std::string_view s, std::size_t &i, std::string *out) {
  if (i + 1 >= s.size())
    return false;
  char c = s[i + 1];
  if (c == '\\' || c == '"') {
    if (out)
      out->push_back(c);
    i += 2;
    return true;
  }
  if (c != 'x' || i + 3 >= s.size())
    return false;
  int hi = HexValue(s[i + 2]), lo = HexValue(s[i + 3]);
  if (hi < 0 || lo < 0)
    return false;
  if (out)
    out->push_back(static_cast<char>(hi * 16 + lo));
  i += 4;
  return true;
}

/// Why a name does not read, or nullptr when it does.
const char *ParseName(std::string_view raw, std::string &name) {
  name.clear();
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\')
      name.push_back(raw[i++]);
    else if (!ReadEscape(raw, i, &name))
      return "bad escape in a name";
  }
  if (name.empty())
    return "empty name";
  if (name.find('\0') != npos)
    return "NUL in a name";
  return nullptr;
}

/// The same, giving the name as a view: of raw itself when it holds no
/// escape, else of scratch.
const char *NameOf(std::string_view raw, std::string &scratch, std::string_view &name) {
  if (raw.find('\\') == npos) {
    if (raw.empty())
      return "empty name";
    if (raw.find('\0') != npos)
      return "NUL in a name";
    name = raw;
    return nullptr;
  }
  if (const char *why = ParseName(raw, scratch))
    return why;
  name = scratch;
  return nullptr;
}

/// s is exactly one quoted string; why not, or nullptr. Its bytes go to
/// value when it is given; size counts them, and escaped says whether the
/// text held an escape.
const char *ParseQuoted(std::string_view s, std::string *value, u64 &size, bool &escaped) {
  if (value)
    value->clear();
  size = 0;
  escaped = false;
  if (s.empty() || s[0] != '"')
    return "value not quoted";
  // Runs of plain bytes between the quotes and backslashes, each found once.
  std::size_t i = 1, quote = s.find('"', 1), slash = s.find('\\', 1);
  for (;;) {
    if (quote < i)
      quote = s.find('"', i);
    if (slash < i)
      slash = s.find('\\', i);
    std::size_t stop = std::min({quote, slash, s.size()});
    if (value)
      value->append(s.substr(i, stop - i));
    size += stop - i;
    i = stop;
    if (i >= s.size() || s[i] == '"')
      break;
    if (i + 1 >= s.size())
      return "unterminated quoted value";
    if (!ReadEscape(s, i, value))
      return "bad escape in a value";
    ++size;
    escaped = true;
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

/// Where a text failed to parse; no reason when it could not be read.
struct ParseError {
  u64 line = 0;
  const char *reason = nullptr;
};

/// A key line (trimmed, not a comment, not a header) taken apart: its key
/// and, with value given, its value decoded. Why it does not read, or
/// nullptr.
const char *ParseKeyLine(std::string_view line, std::string &keyBuf, std::string_view &key, std::string *value,
                         u64 &vlen) {
  std::size_t eq = FindUnescaped(line, 0, '=');
  if (eq == npos)
    return "not a section, key or comment line";
  if (const char *why = NameOf(TrimRight(line.substr(0, eq)), keyBuf, key))
    return why;
  bool escaped = false;
  return ParseQuoted(Trim(line.substr(eq + 1)), value, vlen, escaped);
}

/// The keys of one section while it is parsed, to find a key met twice.
class SectionKeys {
public:
  void Clear() {
    bytes_.clear();
    at_.clear();
    if (!slots_.empty())
      std::fill(slots_.begin(), slots_.end(), 0);
  }
  /// FALSE when the key is there already.
  bool Insert(std::string_view key) {
    if (!slots_.empty() || at_.size() >= IndexFrom) {
      if (at_.size() * 2 >= slots_.size())
        Grow();
      std::size_t mask = slots_.size() - 1, i = HashName(key) & mask;
      for (++probes; slots_[i]; ++probes, i = (i + 1) & mask)
        if (Get(slots_[i] - 1) == key)
          return false;
      Add(key);
      slots_[i] = static_cast<u32>(at_.size());
      return true;
    }
    for (std::size_t n = 0; n < at_.size(); ++n)
      if (Get(n) == key)
        return false;
    Add(key);
    return true;
  }

private:
  std::string bytes_;
  std::vector<u64> at_; ///< where each key ends in bytes_
  std::vector<u32> slots_;

  std::string_view Get(std::size_t n) const {
    u64 from = n ? at_[n - 1] : 0;
    return std::string_view(bytes_).substr(from, at_[n] - from);
  }
  void Add(std::string_view key) {
    bytes_.append(key);
    at_.push_back(bytes_.size());
  }
  void Grow() {
    std::size_t slots = std::max<std::size_t>(64, slots_.size() * 2);
    while (slots < at_.size() * 2 + 2)
      slots <<= 1;
    slots_.assign(slots, 0);
    std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < at_.size(); ++n) {
      std::size_t i = HashName(Get(n)) & mask;
      for (++probes; slots_[i]; ++probes)
        i = (i + 1) & mask;
      slots_[i] = static_cast<u32>(n + 1);
    }
  }
};

/// For the applications of more than one section with keys (multi): the
/// earliest line before `limit` that repeats a key of an earlier section of
/// its application, or 0. The first pass found those within one section.
/// sectionLine: each section's line number.
u64 RepeatedAcrossSections(TextData &d, const std::vector<u8> &multi, const std::vector<u64> &sectionLine, u64 limit,
                           bool &ok) {
  u64 first = 0;
  std::string scratch, keyBuf;
  for (u32 a = 0; a < d.apps.size(); ++a) {
    if (!multi[a])
      continue;
    SectionKeys seen;
    bool found = false;
    for (u32 s = d.apps[a].section; s != None && !found; s = d.sections[s].next) {
      u64 lineNo = sectionLine[s];
      if (lineNo >= limit)
        break;
      u64 end = d.SectionEnd(s), pos = d.sections[s].start, next = 0;
      std::string_view line;
      if (!d.src.Line(pos, line, next, scratch))
        return ok = false, 0;
      for (pos = next; pos < end && !found; pos = next) {
        if (!d.src.Line(pos, line, next, scratch))
          return ok = false, 0;
        if (++lineNo >= limit)
          break;
        line = Trim(line);
        if (line.empty() || line[0] == ';')
          continue;
        std::string_view key;
        u64 vlen = 0;
        if (ParseKeyLine(line, keyBuf, key, nullptr, vlen) == nullptr && !seen.Insert(key)) {
          if (first == 0 || lineNo < first)
            first = lineNo;
          found = true;
        }
      }
    }
  }
  return first;
}

/// Reads the whole text of d.src into d's index, checking every line.
bool Parse(TextData &d, ParseError &error) {
  Source &src = d.src;
  const u64 size = src.Size();
  d.nextSeq = size;
  std::string nameBuf, keyBuf, scratch, curName;
  SectionKeys sectionKeys;
  std::vector<u64> sectionLine;
  std::vector<u32> lastSection; ///< per application, while parsing
  std::vector<u64> appBytes;    ///< per application: what its keys will take in memory
  std::vector<u8> multi;        ///< per application: keys in more than one section
  u32 sec = None;               ///< the section being read
  bool haveName = false;
  u64 lineNo = 0;
  auto fail = [&](const char *reason) {
    error = {lineNo, reason};
    return false;
  };
  bool ok = true;
  for (u64 pos = 0, next = 0; pos < size; pos = next) {
    ++lineNo;
    std::string_view line;
    if (!src.Line(pos, line, next, scratch))
      return error = {}, false;
    line = Trim(line);
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '[') {
      std::size_t close = FindUnescaped(line, 1, ']');
      if (close == npos || close + 1 != line.size()) {
        ok = fail("bad section line");
        break;
      }
      std::string_view name;
      if (const char *why = NameOf(Trim(line.substr(1, close - 1)), nameBuf, name)) {
        ok = fail(why);
        break;
      }
      curName.assign(name);
      haveName = true;
      d.sections.push_back(Section{pos});
      sectionLine.push_back(lineNo);
      sec = static_cast<u32>(d.sections.size() - 1);
      sectionKeys.Clear();
      continue;
    }
    std::string_view key;
    u64 vlen = 0;
    if (FindUnescaped(line, 0, '=') == npos) {
      ok = fail("not a section, key or comment line");
      break;
    }
    if (!haveName) {
      ok = fail("key before the first application");
      break;
    }
    if (const char *why = ParseKeyLine(line, keyBuf, key, nullptr, vlen)) {
      ok = fail(why);
      break;
    }
    if (!sectionKeys.Insert(key)) {
      ok = fail("same key twice in one application");
      break;
    }
    Section &s = d.sections[sec];
    if (s.app == None) {
      // The section's first key: its application is found, or made.
      u32 a = FindApp(d, curName);
      if (a == None) {
        a = NewApp(d, curName);
        lastSection.push_back(None);
        appBytes.push_back(0);
        multi.push_back(0);
      }
      s.app = a;
      if (d.apps[a].section == None)
        d.apps[a].section = sec;
      else
        d.sections[lastSection[a]].next = sec, multi[a] = 1;
      lastSection[a] = sec;
    }
    u32 a = s.app;
    appBytes[a] += RecHead + key.size() + vlen;
    if (key.size() >= UINT32_MAX || vlen >= UINT32_MAX || appBytes[a] >= UINT32_MAX ||
        d.apps[a].count + 1 >= None) {
      ok = fail("application too large");
      break;
    }
    ++s.keys;
    ++d.apps[a].count;
    ++d.keys;
  }
  // A key repeated in a later section of its application is found apart,
  // and only where the first pass met nothing wrong before it.
  if (std::find(multi.begin(), multi.end(), u8{1}) != multi.end()) {
    bool read = true;
    u64 repeat = RepeatedAcrossSections(d, multi, sectionLine, ok ? NoPos : error.line, read);
    if (!read)
      return error = {}, false;
    if (repeat) {
      error = {repeat, "same key twice in one application"};
      ok = false;
    }
  }
  d.last = None;
  return ok;
}

/// Reads an application's keys from its sections. FALSE when they cannot be
/// read, or the file no longer holds what was read at the open.
bool LoadKeys(TextData &d, u32 a, Keys &k) {
  Source &src = d.src;
  const AppIx &ix = d.apps[a];
  std::string scratch, keyBuf, value;
  k.recs.clear();
  k.count = 0;
  k.index.clear();
  u64 bytes = 0;
  for (u32 s = ix.section; s != None; s = d.sections[s].next)
    bytes += d.SectionEnd(s) - d.sections[s].start;
  k.recs.reserve(static_cast<std::size_t>(std::min<u64>(bytes + std::size_t{ix.count} * RecHead, UINT32_MAX)));
  for (u32 s = ix.section; s != None; s = d.sections[s].next) {
    u64 pos = d.sections[s].start, end = d.SectionEnd(s), next = 0;
    // The window lies along the way the caller goes: a caller that takes the
    // applications from the last one backwards finds the one before in it.
    bool back = pos < d.lastLoad;
    d.lastLoad = pos;
    if (end - pos <= Source::Window && !src.At(pos, static_cast<std::size_t>(end - pos), back))
      return false;
    std::string_view line;
    if (!src.Line(pos, line, next, scratch))
      return false;
    u32 found = 0;
    for (pos = next; pos < end; pos = next) {
      if (!src.Line(pos, line, next, scratch))
        return false;
      line = Trim(line);
      if (line.empty() || line[0] == ';')
        continue;
      std::string_view key;
      u64 vlen = 0;
      if (line[0] == '[' || ParseKeyLine(line, keyBuf, key, &value, vlen) ||
          !AddRec(k, pos, key, value, ix.count))
        return false;
      ++found;
    }
    if (found != d.sections[s].keys)
      return false;
  }
  return k.count == ix.count;
}

/// The bytes that the writer escapes: 1 in values and names, 2 in names
/// only (where a blank at either end is escaped too).
constexpr std::array<u8, 256> Escapes = [] {
  std::array<u8, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 1;
  t[0x7F] = t['\\'] = t['"'] = 1;
  t['['] = t[']'] = t['='] = t[';'] = 2;
  return t;
}();

bool EscapedInName(std::string_view name, std::size_t i) {
  auto c = static_cast<unsigned char>(name[i]);
  return Escapes[c] != 0 || (c == ' ' && (i == 0 || i + 1 == name.size()));
}

bool EscapedInValue(char c) { return Escapes[static_cast<unsigned char>(c)] == 1; }

// ---- File steps, each of which the test seam can fail ----

bool Fails() {
  if (!FileStepFails())
    return false;
  errno = EIO;
  return true;
}

/// The steps of a new file's way into place, numbered for the test seam as
/// the other file steps are. Putting the old file back after a failed
/// directory sync is not one of them: only the sync that follows it is.
bool DurableStepFails(Posix::DurableStep step) { return step != Posix::DurableStep::Restore && FileStepFails(); }

/// A descriptor of its own for reading the file that fd (locked) has open,
/// or an empty one with errno set.
Posix::Fd OpenToRead(int fd, const std::string &path, dev_t dev, ino_t ino) {
  Posix::Fd r = Posix::Open("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_CLOEXEC);
  if (!r)
    r = Posix::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!r)
    return r;
  struct stat mine {};
  if (!Posix::Fstat(r.get(), mine) || mine.st_dev != dev || mine.st_ino != ino) {
    r.reset();
    errno = ESTALE;
  }
  return r;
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

/// Keeps the index alone: the keys go, and so does the window.
void PutKept(const std::string &path, std::unique_ptr<TextData> d) {
  UnholdAll(*d);
  d->src.Release();
  d->nextSeq = d->Size();
  d->last = None;
  auto &kept = KeptProfiles();
  std::erase_if(kept, [&](const Kept &k) { return k.path == path; });
  kept.insert(kept.begin(), Kept{path, std::move(d)});
  if (kept.size() > KeepCount)
    kept.pop_back();
}

void DropKept(const std::string &path) {
  std::erase_if(KeptProfiles(), [&](const Kept &k) { return k.path == path; });
}

// ---- The rewrite ----

/// The kinds of line in a text that reads (Parse took it).
enum class Line { Blank, Comment, Header, Key };

/// The new file's bytes on their way out, through one bounded buffer. Lines
/// copied from the old file gather as one run of it and are read into the
/// buffer as it drains. Blank lines wait as ranges of the old file until the
/// next line tells whether they stay (before a section header that goes,
/// they go too).
class Output {
public:
  static constexpr std::size_t Chunk = 1 << 20;

  Output(int fd, Source &old) : fd_(fd), old_(old) { buf_.reserve(Chunk + Chunk / 4); }

  u64 Size() const { return flushed_ + buf_.size() + (runEnd_ - runFrom_) + blankBytes_; }
  bool Ok() const { return ok_; }

  /// The old file's bytes from `from` to `to`.
  void Copy(u64 from, u64 to) {
    Settle();
    Run(from, to);
  }
  /// Blank lines of the old file, which stay only if something follows.
  void Blank(u64 from, u64 to) {
    if (!blanks_.empty() && blanks_.back().second == from)
      blanks_.back().second = to;
    else
      blanks_.emplace_back(from, to);
    blankBytes_ += to - from;
  }
  /// The waiting blank lines go.
  void CutBlanks() {
    blanks_.clear();
    blankBytes_ = 0;
  }
  /// For bytes of the writer's own.
  std::string &Buffer() {
    Settle();
    Pump();
    return buf_;
  }
  /// The last line gets its line end before another line follows.
  void EndLine() {
    Settle();
    if (Size() != 0 && Last() != '\n')
      Buffer().push_back('\n');
  }
  /// Writes out the buffer once it is full.
  bool Flush() {
    if (ok_ && buf_.size() >= Chunk)
      Drain();
    return ok_;
  }
  /// Everything, the waiting blank lines included.
  bool Finish() {
    Settle();
    Pump();
    Drain();
    return ok_;
  }

private:
  int fd_;
  Source &old_;
  std::string buf_;
  u64 runFrom_ = 0, runEnd_ = 0; ///< the run of the old file that follows buf_
  std::vector<std::pair<u64, u64>> blanks_;
  u64 blankBytes_ = 0;
  u64 flushed_ = 0;
  char last_ = '\n';
  bool ok_ = true;

  void Run(u64 from, u64 to) {
    if (from != runEnd_) {
      Pump();
      runFrom_ = runEnd_ = from;
    }
    runEnd_ = to;
    if (runEnd_ - runFrom_ >= Chunk)
      Pump();
  }
  /// The waiting blank lines stay: something follows them.
  void Settle() {
    if (blanks_.empty())
      return;
    std::vector<std::pair<u64, u64>> blanks;
    blanks.swap(blanks_);
    blankBytes_ = 0;
    for (auto [from, to] : blanks)
      Run(from, to);
  }
  char Last() {
    char c = last_;
    if (runEnd_ > runFrom_) {
      if (!old_.Byte(runEnd_ - 1, c))
        ok_ = false;
      return c;
    }
    return buf_.empty() ? last_ : buf_.back();
  }
  /// The run into the buffer, writing it out as it fills.
  void Pump() {
    while (ok_ && runFrom_ < runEnd_) {
      if (buf_.size() >= Chunk)
        Drain();
      std::size_t n = static_cast<std::size_t>(std::min<u64>(runEnd_ - runFrom_, Chunk - std::min(Chunk, buf_.size())));
      if (n == 0)
        continue;
      std::size_t at = buf_.size();
      buf_.resize(at + n);
      if (!old_.Read(runFrom_, buf_.data() + at, n)) {
        errno = old_.Error();
        ok_ = false;
        return;
      }
      runFrom_ += n;
    }
    if (runFrom_ == runEnd_)
      runFrom_ = runEnd_ = 0;
  }
  void Drain() {
    if (!ok_ || buf_.empty())
      return;
    if (!Posix::WriteAll(fd_, buf_)) {
      ok_ = false;
      return;
    }
    last_ = buf_.back();
    flushed_ += buf_.size();
    buf_.clear();
  }
};

/// The kind of the line at pos, told by its first byte that is not a blank,
/// and where the next line begins.
bool KindAt(Source &src, u64 pos, u64 &next, Line &kind) {
  bool ok = true;
  const u64 size = src.Size();
  u64 lf = src.Find(pos, '\n', ok);
  if (!ok)
    return false;
  next = lf < size ? lf + 1 : size;
  u64 i = pos;
  char c = 0;
  for (; i < next; ++i)
    if (!src.Byte(i, c))
      return false;
    else if (!IsBlank(c))
      break;
  char after = 0;
  if (i < next && c == '\r' && i + 1 < size && !src.Byte(i + 1, after))
    return false;
  if (i == next || c == '\n' || (c == '\r' && (i + 1 == size || after == '\n')))
    kind = Line::Blank;
  else
    kind = c == ';' ? Line::Comment : c == '[' ? Line::Header : Line::Key;
  return true;
}

/// Where the blank lines that end the bytes from a to b begin (b when the
/// last line is not blank, a when all are). ok FALSE when they cannot be
/// read.
u64 TrailingBlanks(Source &src, u64 a, u64 b, bool &ok) {
  auto blankish = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (u64 p = b; p > a;) {
    std::size_t n = static_cast<std::size_t>(std::min<u64>(p - a, 4096));
    const char *s = src.At(p - n, n, true);
    if (!s)
      return ok = false, b;
    std::size_t i = n;
    while (i > 0 && blankish(s[i - 1]))
      --i;
    if (i > 0) {
      // The last line that is not blank ends at the first line end after
      // its last such byte.
      u64 lf = src.Find(p - n + i, '\n', ok);
      return lf < b ? lf + 1 : b;
    }
    p -= n;
  }
  return a;
}

// ---- Listing ----

/// Calls f for each application in listing order.
template <typename F> void EachApp(const TextData &d, F &&f) {
  auto live = [&](u32 a) { return !d.apps[a].gone() && d.apps[a].count > 0; };
  if (!d.unordered) {
    for (u32 a = 0; a < d.apps.size(); ++a)
      if (live(a))
        f(a);
    return;
  }
  std::vector<u32> ids;
  for (u32 a = 0; a < d.apps.size(); ++a)
    if (live(a))
      ids.push_back(a);
  std::stable_sort(ids.begin(), ids.end(), [&](u32 x, u32 y) { return d.First(x) < d.First(y); });
  for (u32 a : ids)
    f(a);
}

/// Every key in listing order, reading the applications not held one at a
/// time. read FALSE when one could not be read.
bool EachKey(TextData &d, const EntryFn &fn, bool &read) {
  read = true;
  Keys scratch;
  bool go = true;
  EachApp(d, [&](u32 a) {
    if (!go)
      return;
    const Keys *k = d.Held(a);
    if (!k) {
      if (!LoadKeys(d, a, scratch)) {
        read = go = false;
        return;
      }
      k = &scratch;
    }
    for (std::size_t off = 0; go && off < k->recs.size(); off = RecEnd(*k, off)) {
      Rec r = HeadAt(*k, off);
      go = fn(d.Name(a), KeyOf(*k, r), ValueOf(*k, r));
    }
  });
  return go;
}

/// Applications held unchanged besides the one in use: a caller that goes
/// back and forth between a few finds them at hand.
constexpr std::size_t KeepClean = 4;

class TextProfile final : public Profile {
public:
  /// d null: unusable, problem says why.
  TextProfile(std::string path, std::unique_ptr<TextData> d, FileLock *lock, bool created, std::string why)
      : path_(std::move(path)), d_(std::move(d)), lock_(lock), created_(created) {
    usable = d_ != nullptr;
    if (!why.empty())
      problem = Posix::Error::Because({}, std::move(why));
  }

  ~TextProfile() override {
    d_.reset();
    if (created_)
      DiscardCreated(lock_, path_);
    UnlockProfileFile(lock_);
  }

  bool Lookup(std::string_view app, std::string_view key, std::string_view &value) override {
    u32 a = FindApp(*d_, app);
    if (a == None)
      return false;
    Keys *k = Hold(a);
    if (!k)
      return false;
    std::size_t off = FindKey(*k, key);
    if (off == npos)
      return false;
    value = ValueOf(*k, HeadAt(*k, off));
    return true;
  }

  bool Write(std::string_view app, std::string_view key, std::string_view value) override {
    TextData &d = *d_;
    if (value.size() >= UINT32_MAX)
      return false;
    u32 a = FindApp(d, app);
    Keys *k = nullptr;
    if (a != None) {
      k = Hold(a);
      if (!k)
        return false;
      std::size_t off = FindKey(*k, key);
      if (off != npos) {
        Rec r = HeadAt(*k, off);
        if (ValueOf(*k, r) == value)
          return true;
        bool inFile = r.seq < d.Size();
        MarkDirty(d, a); // first: once the value is in, nothing may fail
        if (!ReplaceValue(*k, off, value, inFile))
          return false;
        if (inFile && !(r.flags & Replaced))
          ++replaced_;
        return true;
      }
    }
    const bool fresh = a == None;
    if (fresh) {
      a = NewApp(d, app);
      k = NewHeld(a);
    }
    MarkDirty(d, a);
    Tidy(a);
    if (!AddRec(*k, d.nextSeq, key, value)) {
      if (fresh)
        DropWhole(a);
      return false;
    }
    ++d.apps[a].count;
    ++d.keys;
    ++d.nextSeq;
    ++newKeys_;
    return true;
  }

  bool RemoveKey(std::string_view app, std::string_view key) override {
    TextData &d = *d_;
    u32 a = FindApp(d, app);
    if (a == None)
      return true;
    Keys *k = Hold(a);
    if (!k)
      return false;
    std::size_t off = FindKey(*k, key);
    if (off == npos)
      return true;
    if (k->count == 1)
      return DropWhole(a), true;
    MarkDirty(d, a);
    NoteRemoval(SeqAt(*k, off));
    // Its listing place follows its first key.
    if (off == 0)
      d.unordered = true;
    EraseRec(*k, off);
    --d.apps[a].count;
    --d.keys;
    return true;
  }

  bool RemoveApp(std::string_view app) override {
    u32 a = FindApp(*d_, app);
    if (a != None)
      DropWhole(a);
    return true;
  }

  bool Clear() override {
    for (u32 a = 0; a < d_->apps.size(); ++a)
      if (!d_->apps[a].gone())
        DropWhole(a);
    return true;
  }

  bool ListApps(std::string &names) override {
    EachApp(*d_, [&](u32 a) {
      names.append(d_->Name(a));
      names.push_back('\0');
    });
    return true;
  }

  bool ListKeys(std::string_view app, std::string &names) override {
    u32 a = FindApp(*d_, app);
    if (a == None)
      return true;
    Keys *k = Hold(a);
    if (!k)
      return false;
    for (std::size_t off = 0; off < k->recs.size(); off = RecEnd(*k, off)) {
      names.append(KeyOf(*k, HeadAt(*k, off)));
      names.push_back('\0');
    }
    return true;
  }

  bool ForEach(const EntryFn &fn) override {
    bool read = true;
    bool ok = EachKey(*d_, fn, read);
    if (!read)
      Damaged();
    return ok;
  }

  bool Close() override {
    bool changed = newKeys_ > 0 || fileKeyRemoved_ || replaced_ > 0;
    if (!changed) {
      if (d_->exists && !created_)
        PutKept(path_, std::move(d_));
      return true;
    }
    DropKept(path_);
    bool keep = false;
    bool ok = Replace([&](int fd) { return Stream(fd); },
                      [&](int fd, const FileId &id) { keep = TakeWritten(fd, id); });
    if (!ok) {
      if (!streamWhy_.empty())
        failure = Posix::Error::Because(path_, streamWhy_);
      d_.reset();
      return false;
    }
    created_ = false;
    if (keep)
      PutKept(path_, std::move(d_));
    d_.reset();
    return true;
  }

private:
  std::string path_;
  std::unique_ptr<TextData> d_;
  FileLock *lock_ = nullptr;
  bool created_ = false;        ///< the lock made the file, empty, for this session
  bool fileKeyRemoved_ = false; ///< a key that is in the file went
  u64 replaced_ = 0;            ///< keys in the file that got another value
  u64 newKeys_ = 0;             ///< keys added and still there
  u32 written_ = 0;             ///< during a rewrite: the new file's sections so far, in place of the old
  u64 writtenSize_ = 0;
  u32 lastWritten_ = None;      ///< the application written to last
  std::string streamWhy_;       ///< why the rewrite stopped, when the system has no word for it

  /// Once the caller goes on to another application, what the last one
  /// written to took beyond its records goes back.
  void Tidy(u32 a) {
    if (lastWritten_ != a && lastWritten_ != None && lastWritten_ < d_->apps.size())
      if (Keys *k = d_->Held(lastWritten_); k && k->recs.capacity() > k->recs.size() + k->recs.size() / 4 + 32)
        k->recs.shrink_to_fit();
    lastWritten_ = a;
  }

  /// The keys of an application, read now unless they are held.
  Keys *Hold(u32 a) {
    TextData &d = *d_;
    if (Keys *k = d.Held(a)) {
      if (!k->dirty && (d.clean.empty() || d.clean.back() != a)) {
        std::erase(d.clean, a);
        d.clean.push_back(a);
      }
      return k;
    }
    while (d.clean.size() >= KeepClean)
      Unhold(d, d.clean.front());
    auto k = std::make_unique<Keys>();
    if (d.apps[a].section != None && !LoadKeys(d, a, *k)) {
      Damaged();
      return nullptr;
    }
    Keys *p = Place(a, std::move(k));
    d.clean.push_back(a);
    return p;
  }

  /// Keys of a new application, changed from the start.
  Keys *NewHeld(u32 a) {
    auto k = std::make_unique<Keys>();
    k->dirty = true;
    return Place(a, std::move(k));
  }

  Keys *Place(u32 a, std::unique_ptr<Keys> k) {
    TextData &d = *d_;
    Keys *p = k.get();
    if (d.freeHeld.empty()) {
      d.held.push_back(std::move(k));
      d.apps[a].held = static_cast<u32>(d.held.size() - 1);
    } else {
      u32 slot = d.freeHeld.back();
      d.held[slot] = std::move(k);
      d.freeHeld.pop_back();
      d.apps[a].held = slot;
    }
    return p;
  }

  /// The file no longer reads as it did at the open: nothing more is done
  /// with the handle, and its close writes nothing.
  void Damaged() {
    const Source &src = d_->src;
    Posix::Error why = src.Changed() ? Posix::Error::Because(path_, "changed by another program since it was read")
                                     : Posix::Error::Because(path_, Posix::Error::System(src.Error() ? src.Error() : EIO)
                                                                        .Line("cannot read"));
    usable = false;
    problem = why;
    failure = std::move(why);
  }

  void NoteRemoval(u64 seq) {
    if (seq >= d_->Size())
      --newKeys_;
    else
      fileKeyRemoved_ = true;
  }

  void DropWhole(u32 a) {
    TextData &d = *d_;
    AppIx &ix = d.apps[a];
    if (const Keys *k = d.Held(a)) {
      for (std::size_t off = 0; off < k->recs.size(); off = RecEnd(*k, off))
        NoteRemoval(SeqAt(*k, off));
    } else if (ix.count) {
      fileKeyRemoved_ = true;
    }
    d.keys -= ix.count;
    ix.count = 0;
    Unhold(d, a);
    ix.held = Gone;
    if (d.last == a)
      d.last = None;
  }

  /// Writes the records from off on (the application's new keys) as lines;
  /// how many.
  u32 WriteNewKeys(Output &out, const Keys &k, std::size_t off) {
    u32 n = 0;
    for (; off < k.recs.size(); ++n) {
      Rec r = HeadAt(k, off);
      out.EndLine();
      AppendKeyLine(out.Buffer(), KeyOf(k, r), ValueOf(k, r));
      out.Flush();
      off = r.end;
    }
    return n;
  }

  bool Touched(const Section &s) const {
    if (s.app == None)
      return false;
    const Keys *k = d_->Held(s.app);
    return d_->apps[s.app].gone() || (k && k->dirty);
  }

  /// Copies the bytes from a to b, which hold the sections from `from` to
  /// `to` (none changed), as they stand; blank lines at their end wait for
  /// what follows.
  bool Verbatim(Output &out, u64 a, u64 b, u32 from, u32 to, bool &leading) {
    TextData &d = *d_;
    bool ok = true;
    u64 t = TrailingBlanks(d.src, a, b, ok);
    if (!ok)
      return false;
    u64 at = out.Size();
    if (t > a) {
      out.Copy(a, t);
      leading = false;
    }
    if (t < b && !leading)
      out.Blank(t, b);
    // Each section's place in the new file goes where the index had it or
    // before: the new index takes the old one's place as it is made.
    for (u32 s = from; s < to; ++s) {
      Section n = d.sections[s];
      n.start = n.start - a + at;
      n.next = None;
      d.sections[written_++] = n;
    }
    return out.Flush();
  }

  /// A section of a changed or removed application, line by line: its
  /// header, unless it had keys and none is left; its lines as they stand,
  /// less those of removed keys, with changed values rewritten in place;
  /// after its application's last line in the file, its new keys.
  bool Walk(Output &out, u32 s, bool &leading) {
    TextData &d = *d_;
    Source &src = d.src;
    const Section sec = d.sections[s];
    const u64 end = d.SectionEnd(s), size = d.Size();
    Keys *k = d.apps[sec.app].gone() ? nullptr : d.Held(sec.app);
    u64 next = 0;
    Line kind;
    if (!KindAt(src, sec.start, next, kind))
      return false;
    bool stays = k && k->cursor < k->recs.size() && SeqAt(*k, k->cursor) < end;
    u32 mine = None;
    if (!stays) {
      // The blank lines before it were its separator and go with it, as do
      // those that would otherwise begin the file.
      out.CutBlanks();
      leading = out.Size() == 0;
    } else {
      leading = false;
      mine = written_++;
      d.sections[mine] = Section{out.Size(), sec.app, 0};
      out.Copy(sec.start, next);
    }
    for (u64 pos = next; pos < end; pos = next) {
      if (!out.Flush() || !KindAt(src, pos, next, kind))
        return false;
      if (kind == Line::Blank) {
        if (!leading)
          out.Blank(pos, next);
        continue;
      }
      if (kind != Line::Key) {
        out.Copy(pos, next);
        leading = false;
        continue;
      }
      // A key line: the next line of its application, or a removed key.
      if (mine == None || k->cursor >= k->recs.size() || SeqAt(*k, k->cursor) != pos)
        continue;
      Rec r = HeadAt(*k, k->cursor);
      leading = false;
      if (r.flags & Replaced) {
        out.EndLine();
        AppendKeyLine(out.Buffer(), KeyOf(*k, r), ValueOf(*k, r));
      } else {
        out.Copy(pos, next);
      }
      ++d.sections[mine].keys;
      k->cursor = static_cast<u32>(r.end);
      if (r.end >= k->recs.size() || SeqAt(*k, r.end) >= size) {
        d.sections[mine].keys += WriteNewKeys(out, *k, r.end);
        k->cursor = static_cast<u32>(k->recs.size());
      }
    }
    return out.Flush();
  }

  bool Unchanged(Source &src) {
    if (src.Unchanged())
      return true;
    if (src.Changed()) {
      streamWhy_ = "changed by another program since it was read";
      errno = ESTALE;
    } else {
      errno = src.Error();
    }
    return false;
  }

  /// A step of the rewrite failed: the file's change, when that is why, or
  /// the step's own reason.
  bool StreamFailed(Source &src) {
    int error = errno;
    if (Unchanged(src))
      errno = error ? error : EIO;
    return false;
  }

  /// The new file, written to fd as it is made from the old one: runs of
  /// untouched sections as they stand, the sections of changed and removed
  /// applications line by line, new applications at the end. The new file's
  /// sections replace the old ones in the index as they are written (the
  /// index is dropped should the rewrite fail).
  bool Stream(int fd) {
    TextData &d = *d_;
    if (Fails())
      return false;
    Source &src = d.src;
    streamWhy_.clear();
    if (!Unchanged(src))
      return false;
    const u64 size = d.Size();
    for (auto &k : d.held)
      if (k)
        k->cursor = 0;
    // Applications with no line left, in listing order.
    std::vector<u32> fresh;
    for (u32 a = 0; a < d.apps.size(); ++a) {
      const Keys *k = d.Held(a);
      if (!d.apps[a].gone() && k && k->count && SeqAt(*k, 0) >= size)
        fresh.push_back(a);
    }
    std::sort(fresh.begin(), fresh.end(), [&](u32 x, u32 y) { return d.First(x) < d.First(y); });
    written_ = 0;
    Output out(fd, src);
    bool leading = false;
    // A run of untouched sections, from the file's start on.
    u64 runStart = 0;
    u32 runFrom = 0;
    const u32 n = static_cast<u32>(d.sections.size());
    for (u32 s = 0; s < n; ++s) {
      if (!Touched(d.sections[s]))
        continue;
      if (!Verbatim(out, runStart, d.sections[s].start, runFrom, s, leading) || !Walk(out, s, leading))
        return StreamFailed(src);
      runStart = d.SectionEnd(s);
      runFrom = s + 1;
    }
    if (!Verbatim(out, runStart, size, runFrom, n, leading))
      return Unchanged(src) && (errno = src.Error() ? src.Error() : errno, false);
    d.sections.Cut(written_);
    for (u32 a : fresh) {
      const Keys &k = *d.Held(a);
      out.EndLine();
      bool first = out.Size() == 0;
      d.sections.push_back(Section{out.Size() + (first ? 0 : 1), a, 0});
      AppendAppLine(out.Buffer(), d.Name(a), first);
      d.sections.back().keys = WriteNewKeys(out, k, 0);
      if (!out.Flush())
        return StreamFailed(src);
    }
    if (!out.Finish())
      return StreamFailed(src);
    // Every key has its line, or the file is not put in place.
    u64 keys = 0;
    for (std::size_t w = 0; w < d.sections.size(); ++w)
      keys += d.sections[w].keys;
    if (keys != d.keys) {
      errno = EIO;
      return false;
    }
    // What was copied is what was read.
    if (!Unchanged(src))
      return false;
    writtenSize_ = out.Size();
    return true;
  }

  /// Why the rewrite failed: the system's reason for the step that did.
  bool Failed(int error) {
    failure = Posix::Error::System(error, path_);
    return false;
  }
  bool Failed() { return Failed(errno); }

  /// After the rewrite: the new file's sections become the index, its
  /// applications in the new file's order, and the new file is what is read
  /// from now on. FALSE when it cannot be (the next open reads the file).
  bool TakeWritten(int fd, const FileId &id) {
    TextData &d = *d_;
    if (static_cast<u64>(id.size) != writtenSize_)
      return false;
    Posix::Fd rfd;
    if (writtenSize_ && !(rfd = OpenToRead(fd, path_, id.dev, id.ino)))
      return false;
    UnholdAll(d);
    // The applications in the order they first have keys in the new file.
    std::vector<u32> remap(d.apps.size(), None);
    u32 n = 0;
    for (std::size_t s = 0; s < d.sections.size(); ++s)
      if (u32 a = d.sections[s].app; a != None && remap[a] == None)
        remap[a] = n++;
    bool inOrder = true;
    for (u32 a = 0, expect = 0; a < d.apps.size() && inOrder; ++a)
      if (remap[a] != None)
        inOrder = remap[a] == expect++;
    auto fresh = [](AppIx x, u64 name) {
      x.name = name;
      x.count = 0;
      x.section = x.held = None;
      return x;
    };
    if (inOrder) {
      // As a rule it is the listing order, less what went: the index
      // closes up in place (names lie in the same order).
      u64 at = 0;
      for (u32 a = 0; a < d.apps.size(); ++a) {
        if (remap[a] == None)
          continue;
        AppIx x = d.apps[a];
        std::memmove(d.names.data() + at, d.names.data() + x.name, x.nameLen);
        d.apps[remap[a]] = fresh(x, at);
        at += x.nameLen;
      }
      d.names.resize(static_cast<std::size_t>(at));
      d.apps.Cut(n);
    } else {
      std::vector<u32> order(n);
      for (u32 a = 0; a < d.apps.size(); ++a)
        if (remap[a] != None)
          order[remap[a]] = a;
      Blocks<AppIx> apps;
      std::string names;
      for (u32 a : order) {
        apps.push_back(fresh(d.apps[a], names.size()));
        names.append(d.Name(a));
      }
      d.apps = std::move(apps);
      d.names = std::move(names);
    }
    std::vector<u32> lastSection(n, None);
    for (u32 s = 0; s < d.sections.size(); ++s) {
      Section &w = d.sections[s];
      if (w.app == None)
        continue;
      u32 to = w.app = remap[w.app];
      AppIx &x = d.apps[to];
      if (x.section == None)
        x.section = s;
      else
        d.sections[lastSection[to]].next = s;
      lastSection[to] = s;
      x.count += w.keys;
    }
    RebuildTable(d);
    d.unordered = false;
    d.last = None;
    d.lastLoad = 0;
    if (rfd)
      d.src.OpenFile(std::move(rfd), writtenSize_, id);
    else
      d.src.Close();
    d.nextSeq = writtenSize_;
    d.exists = true;
    d.id = id;
    return true;
  }

  /// A new file beside the old one, locked, written, synced and renamed over
  /// it; readBack gets it, as it is now, before the lock moves on.
  bool Replace(const std::function<bool(int)> &write, const std::function<void(int, const FileId &)> &readBack) {
    std::string target;
    if (!ResolveLinks(path_, target))
      return Failed();
    struct stat old {};
    bool had = Posix::Stat(target, old);
    if (had && !Posix::Access(target, W_OK))
      return Failed();
    // A second name made since the open would stay on the old file.
    if (had && old.st_nlink > 1) {
      failure = Posix::Error::Because(
          path_, "it has " + std::to_string(old.st_nlink) + " hard links; a change would reach only one name");
      return false;
    }
    // Under the lock no other writer is half-way: what an earlier one left
    // beside the file (killed, or its last unlink failed) goes now.
    if (lock_)
      RemoveLeftTemporaries(target);
    Posix::DurableFile out;
    Posix::DurableFile::Options options;
    options.mode = 0666;
    options.readable = true; // the lock's descriptor moves to it, and later opens read it
    options.temporary = TemporaryName(target);
    options.hook = DurableStepFails;
    // Until it has the name, a failure leaves the old file as it was; the
    // new one goes with `out`.
    auto giveUp = [&] {
      int error = errno;
      out.Discard();
      return Failed(error);
    };
    if (!out.Create(target, options))
      return Failed();
    // Whoever waits for the old file finds this one locked once it has the
    // name, so the lock holds across the rename.
    if (lock_ && !Posix::Lock(out.fd(), LOCK_EX | LOCK_NB))
      return giveUp();
    // The old file's owner, group, mode and extended attributes, where this
    // process may give them; refused where someone's access depends on one
    // it may not.
    Posix::Error why;
    if (had && (Fails() || !KeepFileIdentity(out.fd(), lock_ ? LockedFd(lock_) : -1, path_, old, why))) {
      giveUp();
      if (why)
        failure = std::move(why);
      return false;
    }
    bool wrote = false;
    try {
      wrote = write(out.fd());
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
    }
    if (!wrote || !out.Sync())
      return giveUp();
    // Exchanging the two names, where the file system can, keeps the old file
    // at hand until the directory is on the disk; should its sync fail, the
    // old file gets its name back. After the sync the old file, now under
    // the new file's first name, holds the previous state (passwords too):
    // its removal is made durable as well. Should that fail, the change
    // stands and the next writer removes the file.
    switch (out.Replace(Posix::DurableFile::ReplaceMode::Exchange)) {
    case Posix::DurableFile::Outcome::Failed:
      return giveUp();
    case Posix::DurableFile::Outcome::Unsynced: {
      int error = errno;
      out.SwapBack();
      return Failed(error);
    }
    case Posix::DurableFile::Outcome::Done:
      break;
    }
    struct stat st {};
    try {
      if (Posix::Fstat(out.fd(), st))
        readBack(out.fd(), IdOf(st));
    } catch (const std::bad_alloc &) {
      d_.reset(); // the change stands; the next open reads the file
    }
    Posix::Fd placed = out.TakeFd();
    if (lock_)
      MoveLock(lock_, placed.release());
    return true;
  }
};

} // namespace

// ---- The notation ----

static void AppendHex(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  const char escape[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
  out.append(escape, 4);
}

void AppendName(std::string &out, std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::size_t run = i;
    while (run < name.size() && !EscapedInName(name, run))
      ++run;
    out.append(name.substr(i, run - i));
    if (run == name.size())
      break;
    auto c = static_cast<unsigned char>(name[run]);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      AppendHex(out, c);
    i = run + 1;
  }
}

void AppendQuoted(std::string &out, std::string_view value) {
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    std::size_t run = i;
    while (run < value.size() && !EscapedInValue(value[run]))
      ++run;
    out.append(value.substr(i, run - i));
    if (run == value.size())
      break;
    auto c = static_cast<unsigned char>(value[run]);
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      AppendHex(out, c);
    i = run + 1;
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

bool UnquoteValue(std::string_view text, std::string &value) {
  u64 size = 0;
  bool escaped = false;
  return ParseQuoted(Trim(text), &value, size, escaped) == nullptr;
}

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
    if (!ReadEscape(text, i, &part)) {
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
  u64 size = 0;
  bool escaped = false;
  const char *reason = ParseQuoted(s, &value, size, escaped);
  if (reason == nullptr)
    return true;
  if (std::string_view(reason) == "bad escape in a value") {
    std::string part;
    for (std::size_t i = 1; i < s.size() && s[i] != '"';) {
      std::size_t at = i;
      if (s[i] != '\\')
        ++i;
      else if (!ReadEscape(s, i, &part)) {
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
  d.src.OpenText(text);
  ParseError error;
  if (!Parse(d, error)) {
    problem = TextProblem(source, error);
    return false;
  }
  bool read = true;
  return start() && EachKey(d, fn, read);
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
    return new TextProfile(path, nullptr, nullptr, false, LockProblem(got, path, errno).Line());
  int fd = LockedFd(lock);
  struct stat st {};
  if (!Posix::Fstat(fd, st))
    return new TextProfile(path, nullptr, lock, created, LockProblem(LockOutcome::Failed, path, errno).Line());
  auto d = TakeKept(path, IdOf(st));
  if (!d) {
    d = std::make_unique<TextData>();
    if (st.st_size > 0) {
      Posix::Fd own = OpenToRead(fd, path, st.st_dev, st.st_ino);
      if (!own)
        return new TextProfile(path, nullptr, lock, created, Posix::Error::Now(path).Line("cannot read"));
      d->src.OpenFile(std::move(own), static_cast<u64>(st.st_size), IdOf(st));
    }
    ParseError error;
    if (!Parse(*d, error)) {
      if (error.reason)
        return new TextProfile(path, nullptr, lock, created, TextProblem(path, error));
      const Source &src = d->src;
      return new TextProfile(path, nullptr, lock, created,
                             src.Changed() ? path + ": changed by another program while it was read"
                                           : Posix::Error::System(src.Error() ? src.Error() : EIO, path).Line("cannot read"));
    }
    d->src.Release();
    d->names.shrink_to_fit();
    d->exists = !created;
    d->id = IdOf(st);
  }
  auto *p = new TextProfile(path, std::move(d), lock, created, {});
  // A change replaces the file by one of this process's own; one that would
  // take the server's access away is refused before it is made.
  if (!created) {
    if (Posix::Error why = ReplacementProblem(path, st)) {
      p->readOnly = true;
      p->problem = std::move(why);
    }
  }
  return p;
}

void ForgetTextCache() { KeptProfiles().clear(); }

std::uint64_t TestIndexProbes() { return probes; }

} // namespace ProfStore
