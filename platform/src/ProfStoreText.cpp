// The text form (".TNI"): parser, writer and the kept contents. The file is
// plain text that a person may edit: every change writes a whole new file
// beside it and renames it over the old one, copying the person's lines that
// the change did not touch. docs/profiles.md describes the format.
//
// The file's bytes are held in one buffer, and a key read from it is a small
// record pointing into that buffer (its value is decoded when asked for).
// A rewrite copies the old buffer to the new file line by line and renumbers
// the records in place as it goes, so it needs neither a sort nor a parse of
// what it wrote; afterwards the new file is read back into the buffer.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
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

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
constexpr u64 NoPos = UINT64_MAX;
constexpr std::size_t npos = std::string::npos;

// ---- Applications and their keys ----
//
// An application's keys live in one string, in creation order, each as a
// record: seq (8 bytes), key length (4), value length (4), flags (1), then
// the key's bytes and the value's. A key that is in the file (read from it,
// or written to it by the last rewrite) keeps neither where its line has
// them: the key is then a view of the line (its offset there follows, 4
// bytes, unless it is 0), and the value is the quoted text on the line,
// decoded when it is read (the offset of its opening quote follows, unless
// the quote comes right after the key's "="). A key's seq is the file
// offset of its line while it is in the file (a rewrite renumbers them);
// keys added since the file was read have seqs from the file's length
// upwards. Large applications get an open-addressing index of record offsets.

constexpr std::size_t RecHead = 17;
constexpr u32 IndexFrom = 16;

enum : u8 {
  KeyInFile = 1,        ///< the key is the line's bytes at koff
  KeyAtStart = 2,       ///< ... and koff is 0 (not stored)
  ValueInFile = 4,      ///< the value's opening quote is the line's byte at voff
  ValueFollowsKey = 8,  ///< ... right after the key and "=" (voff not stored)
  ValueEscaped = 16,    ///< the quoted text holds escapes
  Replaced = 32,        ///< a key in the file that got another value this session
};

struct Rec {
  u64 seq;
  u32 klen;
  u32 vlen;
  u8 flags;
  u32 koff = 0;          ///< key's offset in its line (KeyInFile)
  u32 voff = 0;          ///< opening quote's offset in its line (ValueInFile)
  std::size_t key = 0;   ///< where the key's bytes are in recs (not KeyInFile)
  std::size_t value = 0; ///< where the value's bytes are in recs (not ValueInFile)
  std::size_t end = 0;   ///< where the next record begins
};

struct App {
  std::string name;
  std::string recs;
  u32 count = 0;
  std::vector<u32> index; ///< record offset + 1, 0 for a free slot; empty below IndexFrom keys
  bool dirty = false;     ///< holds records with bytes of their own (new or replaced values)
  u32 walk = 0;           ///< the rewrite that `cursor` belongs to
  u32 cursor = 0;         ///< during a rewrite: the next of its records to meet in the old file
};

u32 Load32(const char *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(std::string &s, u32 v) { s.append(reinterpret_cast<const char *>(&v), 4); }

Rec HeadAt(const App &a, std::size_t off) {
  const char *p = a.recs.data() + off;
  Rec r;
  std::memcpy(&r.seq, p, 8);
  r.klen = Load32(p + 8);
  r.vlen = Load32(p + 12);
  r.flags = static_cast<u8>(p[16]);
  std::size_t at = off + RecHead;
  if (r.flags & KeyInFile) {
    if (!(r.flags & KeyAtStart))
      r.koff = Load32(a.recs.data() + at), at += 4;
  } else {
    r.key = at;
    at += r.klen;
  }
  if (r.flags & ValueInFile) {
    if (r.flags & ValueFollowsKey)
      r.voff = r.koff + r.klen + 1;
    else
      r.voff = Load32(a.recs.data() + at), at += 4;
  } else {
    r.value = at;
    at += r.vlen;
  }
  r.end = at;
  return r;
}

u64 SeqAt(const App &a, std::size_t off) {
  u64 seq;
  std::memcpy(&seq, a.recs.data() + off, 8);
  return seq;
}

void SetSeq(App &a, std::size_t off, u64 seq) { std::memcpy(a.recs.data() + off, &seq, 8); }

/// base: the bytes of the file that the records point into.
std::string_view KeyOf(const App &a, const Rec &r, const char *base) {
  if (r.flags & KeyInFile)
    return {base + r.seq + r.koff, r.klen};
  return {a.recs.data() + r.key, r.klen};
}

/// The bytes of a quoted text that holds escapes (checked when it was read),
/// from just after its opening quote.
void Decode(const char *p, u32 vlen, std::string &out);

/// The value; one that must be decoded is decoded into scratch.
std::string_view ValueOf(const App &a, const Rec &r, const char *base, std::string &scratch) {
  if (!(r.flags & ValueInFile))
    return {a.recs.data() + r.value, r.vlen};
  const char *p = base + r.seq + r.voff + 1;
  if (!(r.flags & ValueEscaped))
    return {p, r.vlen};
  Decode(p, r.vlen, scratch);
  return scratch;
}

u64 FirstSeq(const App &a) { return a.count ? SeqAt(a, 0) : NoPos; }

/// Slots of key indexes looked at, for the test seam.
u64 probes = 0;

void IndexPut(App &a, std::size_t off, std::string_view key) {
  std::size_t mask = a.index.size() - 1;
  std::size_t i = HashName(key) & mask;
  for (++probes; a.index[i]; ++probes)
    i = (i + 1) & mask;
  a.index[i] = static_cast<u32>(off + 1);
}

void RebuildIndex(App &a, const char *base) {
  a.index.clear();
  if (a.count < IndexFrom)
    return;
  std::size_t slots = 64;
  while (slots < std::size_t{a.count} * 2)
    slots <<= 1;
  a.index.assign(slots, 0);
  for (std::size_t off = 0; off < a.recs.size();) {
    Rec r = HeadAt(a, off);
    IndexPut(a, off, KeyOf(a, r, base));
    off = r.end;
  }
}

/// Where the record at off ends, from its head alone.
std::size_t RecEnd(const App &a, std::size_t off) {
  const char *p = a.recs.data() + off;
  u8 flags = static_cast<u8>(p[16]);
  std::size_t end = off + RecHead;
  end += flags & KeyInFile ? (flags & KeyAtStart ? 0 : 4) : Load32(p + 8);
  end += flags & ValueInFile ? (flags & ValueFollowsKey ? 0 : 4) : Load32(p + 12);
  return end;
}

std::size_t FindKey(const App &a, std::string_view key, const char *base) {
  if (a.index.empty()) {
    for (std::size_t off = 0; off < a.recs.size(); off = RecEnd(a, off))
      if (Load32(a.recs.data() + off + 8) == key.size() && KeyOf(a, HeadAt(a, off), base) == key)
        return off;
    return npos;
  }
  std::size_t mask = a.index.size() - 1;
  for (std::size_t i = HashName(key) & mask; ++probes, a.index[i]; i = (i + 1) & mask) {
    std::size_t off = a.index[i] - 1;
    if (KeyOf(a, HeadAt(a, off), base) == key)
      return off;
  }
  return npos;
}

/// A record's bytes: head, then the parts that are not in the file.
void AppendRec(std::string &out, u64 seq, u32 klen, u32 vlen, u8 flags, u32 koff, std::string_view key, u32 voff,
               std::string_view value) {
  char head[RecHead];
  std::memcpy(head, &seq, 8);
  std::memcpy(head + 8, &klen, 4);
  std::memcpy(head + 12, &vlen, 4);
  head[16] = static_cast<char>(flags);
  out.append(head, RecHead);
  if (!(flags & KeyInFile))
    out.append(key);
  else if (!(flags & KeyAtStart))
    Store32(out, koff);
  if (!(flags & ValueInFile))
    out.append(value);
  else if (!(flags & ValueFollowsKey))
    Store32(out, voff);
}

/// Counts the record just appended at off. FALSE (and nothing added) when the
/// application would outgrow what the index can address.
bool Added(App &a, std::size_t off, std::string_view key, const char *base) {
  if (a.recs.size() >= UINT32_MAX) {
    a.recs.resize(off);
    return false;
  }
  ++a.count;
  if (a.index.empty() ? a.count >= IndexFrom : std::size_t{a.count} * 2 > a.index.size())
    RebuildIndex(a, base);
  else if (!a.index.empty())
    IndexPut(a, off, key);
  return true;
}

/// A key of the session's own: its key and value are kept in the record.
bool AddOwnRec(App &a, u64 seq, std::string_view key, std::string_view value, const char *base) {
  if (a.recs.size() + RecHead + key.size() + value.size() >= UINT32_MAX)
    return false;
  // Room first, so that a failed allocation leaves no half record.
  a.recs.reserve(a.recs.size() + RecHead + key.size() + value.size());
  std::size_t off = a.recs.size();
  AppendRec(a.recs, seq, static_cast<u32>(key.size()), static_cast<u32>(value.size()), 0, 0, key, 0, {});
  a.recs.append(value);
  return Added(a, off, key, base);
}

void EraseRec(App &a, std::size_t off, const char *base) {
  a.recs.erase(off, HeadAt(a, off).end - off);
  --a.count;
  if (!a.index.empty())
    RebuildIndex(a, base);
}

/// A new value for the record at off, which then keeps its key and value
/// itself; inFile marks a key whose line the next rewrite must replace.
bool ReplaceValue(App &a, std::size_t off, std::string_view value, bool inFile, const char *base) {
  Rec r = HeadAt(a, off);
  std::string_view key = KeyOf(a, r, base);
  std::size_t size = RecHead + key.size() + value.size();
  if (a.recs.size() - (r.end - off) + size >= UINT32_MAX)
    return false;
  std::string rec;
  rec.reserve(size);
  AppendRec(rec, r.seq, r.klen, static_cast<u32>(value.size()), inFile ? Replaced : 0, 0, key, 0, {});
  rec.append(value);
  bool moved = rec.size() != r.end - off;
  a.recs.replace(off, r.end - off, rec);
  if (moved && !a.index.empty())
    RebuildIndex(a, base);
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

/// Listing order: applications by their first key. The keys' seqs change in
/// place when a rewrite renumbers them, and that keeps their order, so the
/// set stays sorted without being touched.
struct ByFirstSeq {
  using is_transparent = void;
  bool operator()(const App *a, const App *b) const { return FirstSeq(*a) < FirstSeq(*b); }
  bool operator()(const App *a, u64 seq) const { return FirstSeq(*a) < seq; }
  bool operator()(u64 seq, const App *a) const { return seq < FirstSeq(*a); }
};

/// The parsed contents of a text profile, with the bytes they came from.
struct TextData {
  std::unordered_map<std::string_view, std::unique_ptr<App>, NameHash> apps; ///< keyed by a view of App::name
  std::set<App *, ByFirstSeq> order;                                ///< listing order
  std::unique_ptr<char[]> raw; ///< the file as read or last written (file.size() bytes)
  std::string_view file;       ///< the bytes the records point into: raw's, or a text parsed in place
  u64 nextSeq = 0;        ///< seq of the next new key, never below file.size()
  u64 keys = 0;           ///< keys in all applications
  bool exists = false;    ///< the file exists
  FileId id;              ///< the file as last read or written
  std::vector<App *> dirty;                  ///< applications with records of their own
  std::vector<std::unique_ptr<App>> dropped; ///< dirty applications removed, until the close
  u32 walks = 0;                             ///< rewrites so far
  App *last = nullptr;                       ///< the application found last: callers ask for one many times in a row
  const char *Base() const { return file.data(); }
};

App *FindApp(TextData &d, std::string_view name) {
  if (d.last && d.last->name == name)
    return d.last;
  auto it = d.apps.find(name);
  if (it == d.apps.end())
    return nullptr;
  return d.last = it->second.get();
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
  if (it == d.apps.end())
    return;
  if (d.last == a)
    d.last = nullptr;
  d.keys -= a->count;
  if (a->dirty) {
    // The dirty list still points at it.
    a->count = 0;
    std::string().swap(a->recs);
    std::vector<u32>().swap(a->index);
    d.dropped.push_back(std::move(it->second));
  }
  d.apps.erase(it);
}

void MarkDirty(TextData &d, App *a) {
  if (!a->dirty) {
    d.dirty.push_back(a);
    a->dirty = true;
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

void Decode(const char *p, u32 vlen, std::string &out) {
  out.resize(vlen);
  for (u32 n = 0; n < vlen;) {
    if (*p != '\\') {
      // Plain bytes up to the next escape (there is one, or the value ends).
      auto slash = static_cast<const char *>(std::memchr(p, '\\', vlen - n));
      u32 run = slash ? static_cast<u32>(std::min<std::size_t>(slash - p, vlen - n)) : vlen - n;
      std::memcpy(out.data() + n, p, run);
      p += run;
      n += run;
    } else if (p[1] != 'x') {
      out[n++] = p[1];
      p += 2;
    } else {
      out[n++] = static_cast<char>(HexValue(p[2]) * 16 + HexValue(p[3]));
      p += 4;
    }
  }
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

/// Gives back what a string of records grew beyond its size, while the
/// memory is fresh enough to serve the next application's records.
void Tidy(App *a) {
  if (a && a->recs.capacity() > a->recs.size() + a->recs.size() / 4 + 32)
    a->recs.shrink_to_fit();
}

/// Reads text into d, whose records then point into text.
bool ParseInto(std::string_view text, TextData &d, ParseError &error) {
  d.file = text;
  d.nextSeq = text.size();
  const char *base = text.data();
  App *cur = nullptr;
  std::string nameBuf, keyBuf, valueBuf;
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
      std::string_view name;
      if (const char *why = NameOf(Trim(line.substr(1, close - 1)), nameBuf, name))
        return fail(why);
      Tidy(cur);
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
    std::string_view keyText = TrimRight(line.substr(0, eq)), key;
    if (const char *why = NameOf(keyText, keyBuf, key))
      return fail(why);
    std::string_view valueText = Trim(line.substr(eq + 1));
    u64 vlen = 0;
    bool escaped = false;
    if (const char *why = ParseQuoted(valueText, nullptr, vlen, escaped))
      return fail(why);
    if (FindKey(*cur, key, base) != npos)
      return fail("same key twice in one application");
    std::size_t koff = keyText.data() - (base + pos), voff = valueText.data() - (base + pos);
    std::size_t off = cur->recs.size();
    if (key.size() >= UINT32_MAX || vlen >= UINT32_MAX || voff >= UINT32_MAX)
      return fail("application too large");
    u8 flags = ValueInFile | (escaped ? ValueEscaped : 0);
    if (key.data() == keyText.data()) {
      flags |= KeyInFile | (koff == 0 ? KeyAtStart : 0) | (voff == koff + key.size() + 1 ? ValueFollowsKey : 0);
    }
    AppendRec(cur->recs, pos, static_cast<u32>(key.size()), static_cast<u32>(vlen), flags, static_cast<u32>(koff),
              key, static_cast<u32>(voff), {});
    if (!Added(*cur, off, key, base))
      return fail("application too large");
    ++d.keys;
    if (cur->count == 1)
      d.order.emplace_hint(d.order.end(), cur);
  }
  Tidy(cur);
  // An application exists only while it has keys.
  d.last = nullptr;
  std::erase_if(d.apps, [](const auto &entry) { return entry.second->count == 0; });
  return true;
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

/// The length of a name as the writer spells it.
std::size_t NameLength(std::string_view name) {
  std::size_t n = name.size();
  for (std::size_t i = 0; i < name.size(); ++i)
    if (EscapedInName(name, i))
      n += name[i] == '\\' || name[i] == '"' ? 1 : 3;
  return n;
}

/// After a rewrite: the application's records of their own are lines in the
/// new file now (at their seqs, in the writer's notation), so they become
/// views of it like the rest.
void Settle(App &a, const char *base) {
  std::string recs;
  recs.reserve(a.recs.size() + std::size_t{a.count} * 4);
  for (std::size_t off = 0; off < a.recs.size();) {
    Rec r = HeadAt(a, off);
    if (r.flags & ValueInFile) {
      recs.append(a.recs, off, r.end - off);
      off = r.end;
      continue;
    }
    std::string_view key = KeyOf(a, r, base), value{a.recs.data() + r.value, r.vlen};
    bool escaped = std::any_of(value.begin(), value.end(), EscapedInValue);
    std::size_t spelled = NameLength(key);
    u8 flags = ValueInFile | (escaped ? ValueEscaped : 0);
    if (spelled == key.size())
      flags |= KeyInFile | KeyAtStart | ValueFollowsKey;
    if (spelled + 1 >= UINT32_MAX) // too long to point at: kept as it is
      recs.append(a.recs, off, r.end - off);
    else
      AppendRec(recs, r.seq, r.klen, r.vlen, flags, 0, key, static_cast<u32>(spelled + 1), {});
    off = r.end;
  }
  if (recs.capacity() > recs.size() + recs.size() / 4 + 32)
    recs.shrink_to_fit();
  a.recs = std::move(recs);
  a.dirty = false;
  RebuildIndex(a, base);
}

// ---- File steps, each of which the test seam can fail ----

bool Fails() {
  if (!FileStepFails())
    return false;
  errno = EIO;
  return true;
}

/// The whole file into d's buffer, which the records then point into.
bool ReadAll(int fd, TextData &d) {
  std::size_t size = 0;
  if (!Posix::ReadWhole(fd, d.raw, size))
    return false;
  d.file = {d.raw.get(), size};
  return true;
}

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

/// The kinds of line in a text that reads (ParseInto took it).
enum class Line { Blank, Comment, Header, Key };

/// The kind of the line at pos, told by its first byte that is not a blank,
/// and where the next line begins.
Line KindAt(std::string_view text, std::size_t pos, std::size_t &next) {
  const char *p = text.data();
  auto lf = static_cast<const char *>(std::memchr(p + pos, '\n', text.size() - pos));
  next = lf ? lf - p + 1 : text.size();
  std::size_t i = pos;
  while (i < next && IsBlank(p[i]))
    ++i;
  if (i == next || p[i] == '\n' || (p[i] == '\r' && (i + 1 == text.size() || p[i + 1] == '\n')))
    return Line::Blank;
  return p[i] == ';' ? Line::Comment : p[i] == '[' ? Line::Header : Line::Key;
}

/// The new file's bytes on their way out, in chunks. Lines copied from the
/// old file gather as one run of it and are written from there; what may
/// still be taken back (the blank lines before a section header that turns
/// out to go) stays until that is known.
class Output {
public:
  static constexpr std::size_t Chunk = 1 << 20;

  Output(int fd, std::string_view old) : fd_(fd), old_(old) { buf_.reserve(Chunk + Chunk / 4); }

  u64 Size() const { return flushed_ + buf_.size() + (runEnd_ - runFrom_); }
  /// The old file's bytes from `from` to `to`.
  void Copy(std::size_t from, std::size_t to) {
    if (from != runEnd_) {
      Place();
      runFrom_ = from;
    }
    runEnd_ = to;
  }
  /// For bytes of the writer's own.
  std::string &Buffer() {
    Place();
    return buf_;
  }
  /// The last line gets its line end before another line follows.
  void EndLine() {
    if (Size() != 0 && Last() != '\n')
      Buffer().push_back('\n');
  }
  /// Takes back everything from the offset at, which is not written yet.
  void Cut(u64 at) {
    Place();
    buf_.resize(at - flushed_);
  }
  /// Writes out a full chunk (with all, whatever there is), up to keep.
  bool Flush(u64 keep = NoPos, bool all = false) {
    std::size_t inBuf = buf_.size(), inRun = runEnd_ - runFrom_;
    if (!ok_ || (!all && inBuf + inRun < Chunk))
      return ok_;
    std::size_t n = keep == NoPos ? inBuf + inRun : keep - flushed_;
    std::size_t fromBuf = std::min(n, inBuf), fromRun = n - fromBuf;
    if (n == 0)
      return true;
    // A short run joins the buffer: one write rather than two.
    if (fromBuf && fromRun && fromRun < Chunk / 16) {
      Place();
      fromBuf = n;
      fromRun = 0;
    }
    if (!Posix::WriteAll(fd_, std::string_view(buf_).substr(0, fromBuf)) ||
        !Posix::WriteAll(fd_, old_.substr(runFrom_, fromRun)))
      return ok_ = false;
    last_ = fromRun ? old_[runFrom_ + fromRun - 1] : buf_[fromBuf - 1];
    buf_.erase(0, fromBuf);
    runFrom_ += fromRun;
    flushed_ += n;
    return true;
  }

private:
  int fd_;
  std::string_view old_;
  std::string buf_;
  std::size_t runFrom_ = 0, runEnd_ = 0; ///< the run of the old file that follows buf_
  u64 flushed_ = 0;
  char last_ = '\n';
  bool ok_ = true;

  char Last() const { return runEnd_ > runFrom_ ? old_[runEnd_ - 1] : !buf_.empty() ? buf_.back() : last_; }
  void Place() {
    buf_.append(old_.substr(runFrom_, runEnd_ - runFrom_));
    runFrom_ = runEnd_;
  }
};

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
    std::size_t off = FindKey(*a, key, d_->Base());
    if (off == npos)
      return false;
    value = ValueOf(*a, HeadAt(*a, off), d_->Base(), value_);
    return true;
  }

  bool Write(std::string_view app, std::string_view key, std::string_view value) override {
    TextData &d = *d_;
    if (value.size() >= UINT32_MAX)
      return false;
    App *a = FindApp(d, app);
    if (a) {
      std::size_t off = FindKey(*a, key, d.Base());
      if (off != npos) {
        Rec r = HeadAt(*a, off);
        if (ValueOf(*a, r, d.Base(), compare_) == value)
          return true;
        bool inFile = r.seq < d.file.size();
        MarkDirty(d, a); // first: once the value is in, nothing may fail
        if (!ReplaceValue(*a, off, value, inFile, d.Base()))
          return false;
        if (inFile && !(r.flags & Replaced))
          ++replaced_;
        return true;
      }
    }
    bool fresh = !a;
    if (fresh)
      a = NewApp(d, app);
    u64 seq = d.nextSeq;
    bool added = false;
    try {
      MarkDirty(d, a);
      added = AddOwnRec(*a, seq, key, value, d.Base());
      if (added) {
        ++d.keys;
        if (a->count == 1)
          d.order.emplace_hint(d.order.end(), a);
      }
    } catch (...) {
      if (added) {
        if (a->count == 1)
          d.order.erase(a);
        --d.keys;
        EraseRec(*a, a->recs.size() - (RecHead + key.size() + value.size()), d.Base());
      }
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
    std::size_t off = FindKey(*a, key, d.Base());
    if (off == npos)
      return true;
    if (a->count == 1)
      return DropWhole(a), true;
    NoteRemoval(SeqAt(*a, off));
    if (off == 0)
      d.order.erase(a);
    EraseRec(*a, off, d.Base());
    --d.keys;
    if (off == 0)
      d.order.insert(a);
    return true;
  }

  bool RemoveApp(std::string_view app) override {
    if (App *a = FindApp(*d_, app))
      DropWhole(a);
    return true;
  }

  bool Clear() override {
    while (!d_->order.empty())
      DropWhole(*d_->order.begin());
    return true;
  }

  bool ListApps(std::string &names) override {
    for (const App *a : d_->order) {
      names.append(a->name);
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
      names.append(KeyOf(*a, r, d_->Base()));
      names.push_back('\0');
      off = r.end;
    }
    return true;
  }

  bool ForEach(const EntryFn &fn) override { return EachKey(*d_, fn); }

  static bool EachKey(const TextData &d, const EntryFn &fn) {
    std::string scratch;
    for (const App *a : d.order) {
      for (std::size_t off = 0; off < a->recs.size();) {
        Rec r = HeadAt(*a, off);
        if (!fn(a->name, KeyOf(*a, r, d.Base()), ValueOf(*a, r, d.Base(), scratch)))
          return false;
        off = r.end;
      }
    }
    return true;
  }

  bool Close() override {
    bool changed = newKeys_ > 0 || fileKeyRemoved_ || replaced_ > 0;
    if (!changed) {
      // Whatever was added went again: no record holds bytes of its own.
      for (App *a : d_->dirty)
        a->dirty = false;
      d_->dirty.clear();
      d_->dropped.clear();
      if (d_->exists && !created_)
        PutKept(path_, std::move(d_));
      return true;
    }
    DropKept(path_);
    bool keep = false;
    bool ok = Replace([&](int fd) { return Stream(fd); },
                      [&](int fd, const FileId &id) { keep = ReadBack(fd, id); });
    if (!ok) {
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
  std::string value_;           ///< the last value that Lookup decoded
  std::string compare_;         ///< a value decoded to be compared with a new one
  std::string name_;            ///< a section's name decoded during a rewrite

  void NoteRemoval(u64 seq) {
    if (seq >= d_->file.size())
      --newKeys_;
    else
      fileKeyRemoved_ = true;
  }

  void DropWhole(App *a) {
    for (std::size_t off = 0; off < a->recs.size();) {
      Rec r = HeadAt(*a, off);
      NoteRemoval(r.seq);
      off = r.end;
    }
    d_->order.erase(a);
    DropApp(*d_, a);
  }

  /// Writes the records from off on (the application's new keys) as lines,
  /// each numbered by where it goes; how many.
  u64 WriteNewKeys(Output &out, App &a, std::size_t off) {
    u64 n = 0;
    for (; off < a.recs.size(); ++n) {
      Rec r = HeadAt(a, off);
      out.EndLine();
      SetSeq(a, off, out.Size());
      AppendKeyLine(out.Buffer(), KeyOf(a, r, d_->Base()), {a.recs.data() + r.value, r.vlen});
      off = r.end;
    }
    return n;
  }

  /// The application a section header names, with its cursor at its first
  /// record when this rewrite meets it first. Sections come mostly in
  /// listing order, so the application after the last one met is tried
  /// before the index.
  App *SectionApp(std::string_view line, u32 walk, std::set<App *, ByFirstSeq>::iterator &next) {
    std::size_t close = FindUnescaped(line, 1, ']');
    std::string_view name;
    if (NameOf(Trim(line.substr(1, close - 1)), name_, name))
      return nullptr;
    App *a = nullptr;
    if (next != d_->order.end() && (*next)->name == name)
      a = *next++;
    else
      a = FindApp(*d_, name);
    if (a && a->walk != walk) {
      a->walk = walk;
      a->cursor = 0;
    }
    return a;
  }

  /// Whether the header whose line ends at from stays: when a key line under
  /// it stays, or when it had none to begin with.
  bool HeaderStays(std::size_t from, const App *a) const {
    std::string_view raw = d_->file;
    std::size_t q = from, next = 0;
    for (; q < raw.size(); q = next) {
      Line kind = KindAt(raw, q, next);
      if (kind == Line::Header)
        return true;
      if (kind == Line::Key)
        break;
    }
    if (q >= raw.size())
      return true;
    // It had keys; its application's next line in the file must lie before
    // the next header.
    if (!a || a->cursor >= a->recs.size())
      return false;
    u64 p = SeqAt(*a, a->cursor);
    if (p >= raw.size())
      return false;
    for (std::size_t r = q; r < p; r = next)
      if (KindAt(raw, r, next) == Line::Header)
        return false;
    return true;
  }

  /// The new file, written to fd as it is made from the old one: its lines
  /// as they stand, less those of removed keys (and the headers of sections
  /// left without keys), with changed values rewritten in place, an
  /// application's new keys after its last line in the file, and new
  /// applications at the end. Every key's seq becomes the offset of its line
  /// in the new file.
  bool Stream(int fd) {
    TextData &d = *d_;
    std::string_view raw = d.file;
    const std::size_t size = raw.size();
    // Applications with no line left, in listing order: gathered before the
    // seqs that order them change.
    std::vector<App *> fresh(d.order.lower_bound(u64{size}), d.order.end());
    if (Fails())
      return false;
    const u32 walk = ++d.walks;
    Output out(fd, raw);
    App *cur = nullptr;
    auto predicted = d.order.begin(); // the set is walked, never searched, while seqs change
    u64 written = 0;
    // The blank lines just before a section that goes were its separator and
    // go with it, as do those that would otherwise begin the file.
    u64 blanksFrom = NoPos;
    bool leading = false;
    for (std::size_t pos = 0, next = 0; pos < size; pos = next) {
      if (!out.Flush(blanksFrom))
        return false;
      Line kind = KindAt(raw, pos, next);
      if (kind == Line::Blank) {
        if (leading)
          continue;
        if (blanksFrom == NoPos)
          blanksFrom = out.Size();
        out.Copy(pos, next);
        continue;
      }
      if (kind == Line::Header) {
        std::size_t end = 0;
        cur = SectionApp(Trim(LineAt(raw, pos, end)), walk, predicted);
        if (!HeaderStays(next, cur)) {
          if (blanksFrom != NoPos)
            out.Cut(blanksFrom);
          blanksFrom = NoPos;
          leading = out.Size() == 0;
          continue;
        }
      } else if (kind == Line::Key) {
        // A key line: the next line of its application in the file, or a
        // removed key.
        if (!cur || cur->cursor >= cur->recs.size() || SeqAt(*cur, cur->cursor) != pos)
          continue;
        Rec r = HeadAt(*cur, cur->cursor);
        blanksFrom = NoPos;
        leading = false;
        if (r.flags & Replaced) {
          out.EndLine();
          SetSeq(*cur, cur->cursor, out.Size());
          AppendKeyLine(out.Buffer(), KeyOf(*cur, r, d.Base()), {cur->recs.data() + r.value, r.vlen});
        } else {
          SetSeq(*cur, cur->cursor, out.Size());
          out.Copy(pos, next);
        }
        ++written;
        cur->cursor = static_cast<u32>(r.end);
        // After its last line in the file come its new keys, renumbered, and
        // its cursor moves past them.
        if (r.end >= cur->recs.size() || SeqAt(*cur, r.end) >= size) {
          written += WriteNewKeys(out, *cur, r.end);
          cur->cursor = static_cast<u32>(cur->recs.size());
        }
        continue;
      }
      blanksFrom = NoPos;
      leading = false;
      out.Copy(pos, next);
    }
    for (App *a : fresh) {
      if (!out.Flush())
        return false;
      out.EndLine();
      AppendAppLine(out.Buffer(), a->name, out.Size() == 0);
      written += WriteNewKeys(out, *a, 0);
    }
    if (!out.Flush(NoPos, true))
      return false;
    // Every key has its line, or the file is not put in place.
    if (written != d.keys) {
      errno = EIO;
      return false;
    }
    return true;
  }

  /// Why the rewrite failed: the system's reason for the step that did.
  bool Failed(int error) {
    failure = std::strerror(error);
    return false;
  }
  bool Failed() { return Failed(errno); }

  /// After the rewrite: the new file's bytes replace the old ones, and the
  /// records that held their own bytes point into them. FALSE when the file
  /// is not what was written (the next open reads it).
  bool ReadBack(int fd, const FileId &id) {
    TextData &d = *d_;
    d.raw.reset();
    d.file = {};
    struct stat st {};
    if (!ReadAll(fd, d) || ::fstat(fd, &st) != 0 || !Same(IdOf(st), id) ||
        d.file.size() != static_cast<std::size_t>(st.st_size))
      return false;
    d.nextSeq = d.file.size();
    for (App *a : d.dirty)
      if (a->count)
        Settle(*a, d.Base());
    d.dirty.clear();
    d.dropped.clear();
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
      errno = error;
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
    if (had && (Fails() || !KeepFileIdentity(fd, lock_ ? LockedFd(lock_) : -1, path_, old, why))) {
      giveUp();
      if (!why.empty())
        failure = why.compare(0, path_.size() + 2, path_ + ": ") == 0 ? why.substr(path_.size() + 2) : why;
      return false;
    }
    bool wrote = false;
    try {
      wrote = write(fd);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
    }
    if (!wrote || !Sync(fd))
      return giveUp();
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
    try {
      if (::fstat(fd, &st) == 0)
        readBack(fd, IdOf(st));
    } catch (const std::bad_alloc &) {
      d_.reset(); // the change stands; the next open reads the file
    }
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
    if (!ReadAll(fd, *d))
      return new TextProfile(path, nullptr, lock, created, path + ": cannot read: " + std::strerror(errno));
    ParseError error;
    if (!ParseInto(d->file, *d, error))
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
