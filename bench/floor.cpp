// floor DIR [DOMAIN]: the plainest sound conversion of the single-domain
// installation in DIR to the domain DOMAIN (default "example.com"), as the
// yardstick that the whole-conversion benchmark measures kestrin against.
//
// Written apart from the project's code on purpose: it includes none of its
// headers and links none of its libraries. It reads and writes both profile
// forms itself (the text form by its notation, the binary form through the
// SQLite C API) and talks to the file system through POSIX, so that kestrin
// is never measured against its own store or file layer.
//
// It does the same durable work as kestrin, in the same order, and leaves
// the same end state entry for entry:
//   - the master read once (a binary one checked once with SQLite's
//     integrity check), locked with flock for the whole run; the mail root
//     listed once, and every user's entry in it checked before any change;
//   - the domain directory made, synced in the mail root;
//   - the master marked multi-domain ("MultiDomainEnabled", "Domains"),
//     durably;
//   - the users, last listed first, in batches of an eighth of them (at
//     least 32): the batch's entries written to the domain profile (each
//     user's keys last listed first) and made durable, the batch's mail
//     directories renamed into the domain directory (an empty directory
//     made for a user without one), the domain directory and then the mail
//     root fsynced, and only then the batch removed from the master,
//     durably;
//   - "IMAPForNewUsers" written to the domain profile durably, then removed
//     from the master durably; the same for the local host list ("Local":
//     the machine's IPv4 interface addresses from SIOCGIFCONF, the last one
//     found first, then the master's names last listed first).
// "Durable" is, for a text profile: the whole new file written beside the
// old one, fsynced, renamed over it and the directory fsynced; for a binary
// one: one transaction with synchronous=FULL in WAL mode (a new database's
// directory synced once), the prepared statements kept for the whole run.
// Both databases go back to rollback mode at the end, so no -wal file stays.
//
// What it does not do, being a yardstick rather than a tool: a text master
// is written in its own notation from the pieces it read (the lines of the
// applications that stay are copied as they were, "$SYS" is written anew,
// and a comment inside a moved user's section goes with it); it keeps no
// record of its own for a rerun, resumes nothing and refuses an
// installation that is already partly converted (an existing domain
// directory).
#include <sqlite3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *format, ...) {
  std::fputs("floor: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}

[[noreturn]] void FailErrno(const char *what, const std::string &name) {
  Fail("%s %s: %s", what, name.c_str(), std::strerror(errno));
}

const std::string Sys = "$SYS";

struct Entry {
  std::string key, value;
};

struct App {
  std::string name;
  std::vector<Entry> keys;
};

/// A profile's contents in listing order.
struct Contents {
  std::vector<App> apps;
  std::unordered_map<std::string, std::size_t> index;

  /// The application of that name, made at the end when it is new.
  std::size_t Find(const std::string &name) {
    auto [it, added] = index.try_emplace(name, apps.size());
    if (added)
      apps.push_back({name, {}});
    return it->second;
  }
};

const std::string *Lookup(const std::vector<Entry> &keys, std::string_view key) {
  for (const Entry &e : keys)
    if (e.key == key)
      return &e.value;
  return nullptr;
}

void Set(std::vector<Entry> &keys, const std::string &key, const std::string &value) {
  for (Entry &e : keys)
    if (e.key == key) {
      e.value = value;
      return;
    }
  keys.push_back({key, value});
}

void Remove(std::vector<Entry> &keys, std::string_view key) {
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Entry &e) { return e.key == key; }), keys.end());
}

// ---- Files ----

void WriteAll(int fd, std::string_view data, const std::string &name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      FailErrno("cannot write", name);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadAll(int fd, const std::string &name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    FailErrno("cannot stat", name);
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size())
      data.resize(got + 65536);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      FailErrno("cannot read", name);
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

void SyncDirectory(int fd, const std::string &name) {
  if (::fsync(fd) != 0)
    FailErrno("cannot sync the directory", name);
}

int OpenDirectory(const std::string &name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    FailErrno("cannot open the directory", name);
  return fd;
}

/// Opens a profile file and takes its lock for the caller's lifetime of the
/// descriptor; another holder means another program is using it.
int OpenLocked(const std::string &name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    FailErrno("cannot open", name);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    Fail("%s: not a regular file", name.c_str());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    Fail("%s: in use by another process", name.c_str());
  return fd;
}

// ---- The text form's notation ----

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && Blank(s.back()))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// The bytes that `text` stands for; FALSE on a bad escape.
bool Unescape(std::string_view text, std::string &out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out += text[++i];
    } else if (i + 3 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && HexDigit(text[i + 2]) >= 0 &&
               HexDigit(text[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

void Hex(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += '\\';
  out += 'x';
  out += digits[c >> 4];
  out += digits[c & 15];
}

void EscapeName(std::string &out, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool edge = c == ' ' && (i == 0 || i + 1 == name.size());
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '[' || c == ']' || c == '=' || c == ';' || c == '"' || edge)
      Hex(out, c);
    else
      out += static_cast<char>(c);
  }
}

void EscapeValue(std::string &out, std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"')
      Hex(out, c);
    else
      out += ch;
  }
}

void KeyLine(std::string &out, const Entry &e) {
  EscapeName(out, e.key);
  out += "=\"";
  EscapeValue(out, e.value);
  out += "\"\n";
}

void SectionLine(std::string &out, const std::string &app) {
  out += '[';
  EscapeName(out, app);
  out += "]\n";
}

/// A stretch of the file's lines: a section header with everything up to
/// the next one (or what comes before the first), and the application it
/// belongs to (-1 for none).
struct Piece {
  std::size_t begin, end;
  long app;
};

/// Parses the text form; refuses what the notation does not allow.
void ParseText(const std::string &file, const std::string &data, Contents &c, std::vector<Piece> &pieces) {
  pieces.push_back({0, 0, -1});
  long current = -1;      // the application of the section being read
  bool inSection = false; // a section line was seen
  std::string name, key, value, sectionName;
  std::vector<std::unordered_set<std::string>> bigKeys; // key sets of the applications with many keys
  std::unordered_map<std::size_t, std::size_t> bigIndex;
  std::size_t lineNo = 0;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t nl = data.find('\n', at);
    std::size_t next = nl == std::string::npos ? data.size() : nl + 1;
    std::string_view line(data.data() + at, (nl == std::string::npos ? data.size() : nl) - at);
    ++lineNo;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    line = Trim(line);
    auto refuse = [&](const char *why) { Fail("%s:%zu: %s", file.c_str(), lineNo, why); };
    if (line.empty() || line.front() == ';') {
      // a blank or comment line stays with its piece
    } else if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']')
        refuse("bad section line");
      if (!Unescape(Trim(line.substr(1, line.size() - 2)), sectionName))
        refuse("bad escape in a name");
      if (sectionName.empty())
        refuse("empty name");
      if (sectionName.find('\0') != std::string::npos)
        refuse("NUL in a name");
      pieces.back().end = at;
      auto it = c.index.find(sectionName);
      current = it == c.index.end() ? -1 : static_cast<long>(it->second);
      pieces.push_back({at, at, current});
      inSection = true;
    } else {
      if (!inSection)
        refuse("key before the first application");
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos)
        refuse("not a section, key or comment line");
      if (!Unescape(Trim(line.substr(0, eq)), key))
        refuse("bad escape in a name");
      if (key.empty())
        refuse("empty name");
      if (key.find('\0') != std::string::npos)
        refuse("NUL in a name");
      std::string_view rest = Trim(line.substr(eq + 1));
      if (rest.empty() || rest.front() != '"')
        refuse("value not quoted");
      std::size_t close = 1;
      while (close < rest.size() && rest[close] != '"')
        close += rest[close] == '\\' ? 2 : 1;
      if (close >= rest.size())
        refuse("unterminated quoted value");
      if (close + 1 != rest.size())
        refuse("text after the quoted value");
      if (!Unescape(rest.substr(1, close - 1), value))
        refuse("bad escape in a value");
      if (current < 0) {
        current = static_cast<long>(c.Find(sectionName));
        pieces.back().app = current;
      }
      std::vector<Entry> &keys = c.apps[static_cast<std::size_t>(current)].keys;
      // Few keys are compared one by one; many get a set of their own.
      bool twice;
      if (keys.size() < 16) {
        twice = Lookup(keys, key) != nullptr;
      } else {
        auto [it, added] = bigIndex.try_emplace(static_cast<std::size_t>(current), bigKeys.size());
        if (added) {
          bigKeys.emplace_back();
          for (const Entry &e : keys)
            bigKeys.back().insert(e.key);
        }
        twice = !bigKeys[it->second].insert(key).second;
      }
      if (twice)
        refuse("same key twice in one application");
      keys.push_back({key, value});
    }
    at = next;
  }
  pieces.back().end = data.size();
}

// ---- A profile: the master and the domain profile, in either form ----

/// Every change is durable when the call returns.
class Master {
public:
  virtual ~Master() = default;
  /// The whole profile, read once.
  virtual Contents Read() = 0;
  /// "$SYS" `key` set to `value` for each pair.
  virtual void SetSys(const std::vector<Entry> &values) = 0;
  virtual void RemoveUsers(const std::vector<const App *> &users) = 0;
  virtual void RemoveSys(const std::string &key) = 0;
  virtual void Finish() {}
};

class Domain {
public:
  virtual ~Domain() = default;
  /// The users and their keys, each user's keys last listed first.
  virtual void AddUsers(const std::vector<const App *> &users) = 0;
  virtual void AddSys(const Entry &e) = 0;
  virtual void Finish() {}
};

/// The whole new file beside the old one, locked, fsynced, renamed over it,
/// the directory fsynced. Returns the new file's descriptor, which holds
/// the lock from now on.
int ReplaceFile(const std::string &dir, int dirfd, const std::string &base, const std::string &data, mode_t mode) {
  std::string tmp = "." + base + ".floor-new";
  std::string path = dir + "/" + base;
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    FailErrno("cannot create", dir + "/" + tmp);
  if (::flock(fd, LOCK_EX) != 0)
    FailErrno("cannot lock", dir + "/" + tmp);
  WriteAll(fd, data, path);
  if (::fsync(fd) != 0)
    FailErrno("cannot sync", path);
  if (::renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0)
    FailErrno("cannot rename over", path);
  SyncDirectory(dirfd, dir);
  return fd;
}

class TextMaster : public Master {
public:
  TextMaster(std::string dir, std::string base) : dir_(std::move(dir)), base_(std::move(base)) {
    dirfd_ = OpenDirectory(dir_);
    fd_ = OpenLocked(dir_ + "/" + base_);
    struct stat st {};
    ::fstat(fd_, &st);
    mode_ = st.st_mode & 07777;
  }
  mode_t Mode() const { return mode_; }

  Contents Read() override {
    data_ = ReadAll(fd_, base_);
    Contents c;
    ParseText(base_, data_, c, pieces_);
    gone_.assign(c.apps.size(), false);
    auto it = c.index.find(Sys);
    sysApp_ = it == c.index.end() ? -1 : static_cast<long>(it->second);
    if (sysApp_ >= 0)
      sys_ = c.apps[static_cast<std::size_t>(sysApp_)].keys;
    index_ = c.index;
    return c;
  }
  void SetSys(const std::vector<Entry> &values) override {
    for (const Entry &e : values)
      Set(sys_, e.key, e.value);
    Write();
  }
  void RemoveUsers(const std::vector<const App *> &users) override {
    for (const App *u : users)
      gone_[index_.at(u->name)] = true;
    Write();
  }
  void RemoveSys(const std::string &key) override {
    Remove(sys_, key);
    Write();
  }

private:
  void Write() {
    std::string out;
    out.reserve(data_.size() + 256);
    bool sysWritten = false;
    auto writeSys = [&] {
      sysWritten = true;
      if (sys_.empty())
        return;
      if (!out.empty() && out.back() != '\n')
        out += '\n';
      SectionLine(out, Sys);
      for (const Entry &e : sys_)
        KeyLine(out, e);
      out += '\n';
    };
    for (const Piece &p : pieces_) {
      if (p.app == sysApp_ && p.app >= 0) {
        if (!sysWritten)
          writeSys();
        continue;
      }
      if (p.app >= 0 && gone_[static_cast<std::size_t>(p.app)])
        continue;
      if (!out.empty() && out.back() != '\n')
        out += '\n';
      out.append(data_, p.begin, p.end - p.begin);
    }
    if (!sysWritten)
      writeSys();
    int fd = ReplaceFile(dir_, dirfd_, base_, out, mode_);
    ::close(fd_);
    fd_ = fd;
  }

  std::string dir_, base_;
  int dirfd_ = -1, fd_ = -1;
  mode_t mode_ = 0600;
  std::string data_;
  std::vector<Piece> pieces_;
  std::vector<bool> gone_;
  std::unordered_map<std::string, std::size_t> index_;
  long sysApp_ = -1;
  std::vector<Entry> sys_;
};

class TextDomain : public Domain {
public:
  TextDomain(std::string dir, int dirfd, std::string base, mode_t mode)
      : dir_(std::move(dir)), base_(std::move(base)), dirfd_(dirfd), mode_(mode) {}
  ~TextDomain() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  void AddUsers(const std::vector<const App *> &users) override {
    for (const App *u : users) {
      if (u->keys.empty())
        continue;
      if (!text_.empty())
        text_ += '\n';
      SectionLine(text_, u->name);
      for (auto e = u->keys.rbegin(); e != u->keys.rend(); ++e)
        KeyLine(text_, *e);
    }
    Write();
  }
  void AddSys(const Entry &e) override {
    if (!sysStarted_) {
      if (!text_.empty())
        text_ += '\n';
      SectionLine(text_, Sys);
      sysStarted_ = true;
    }
    KeyLine(text_, e);
    Write();
  }

private:
  void Write() {
    int fd = ReplaceFile(dir_, dirfd_, base_, text_, mode_);
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  std::string dir_, base_;
  int dirfd_, fd_ = -1;
  mode_t mode_;
  std::string text_;
  bool sysStarted_ = false;
};

// ---- The binary form: SQLite ----

class Database {
public:
  Database(const std::string &path, bool create) : path_(path) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      Fail("%s: %s", path.c_str(), db_ ? sqlite3_errmsg(db_) : "cannot open");
    Exec("PRAGMA synchronous=FULL");
  }
  ~Database() {
    for (sqlite3_stmt *stmt : statements_)
      sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  void Exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK)
      Fail("%s: %s: %s", path_.c_str(), sql, message ? message : "failed");
  }
  /// A statement prepared once, for the whole run.
  sqlite3_stmt *Prepare(const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      Fail("%s: %s: %s", path_.c_str(), sql, sqlite3_errmsg(db_));
    statements_.push_back(stmt);
    return stmt;
  }
  static void Bind(sqlite3_stmt *stmt, int at, std::string_view text) {
    sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  static void BindBlob(sqlite3_stmt *stmt, int at, std::string_view bytes) {
    sqlite3_bind_blob(stmt, at, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  /// Runs a statement that returns no rows; the number of rows it changed.
  int Run(sqlite3_stmt *stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE)
      Fail("%s: %s: %s", path_.c_str(), sqlite3_sql(stmt), sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    return sqlite3_changes(db_);
  }
  /// Steps a query that returns rows: TRUE while there is one.
  bool Row(sqlite3_stmt *stmt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
      return true;
    if (rc != SQLITE_DONE)
      Fail("%s: %s: %s", path_.c_str(), sqlite3_sql(stmt), sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    return false;
  }
  const std::string &Path() const { return path_; }

private:
  std::string path_;
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> statements_;
};

std::string_view Column(sqlite3_stmt *stmt, int at, bool blob) {
  const void *p = blob ? sqlite3_column_blob(stmt, at) : static_cast<const void *>(sqlite3_column_text(stmt, at));
  int n = sqlite3_column_bytes(stmt, at);
  return {static_cast<const char *>(p), static_cast<std::size_t>(p ? n : 0)};
}

const char *const Schema = "CREATE TABLE IF NOT EXISTS profile (\n"
                           "  seq   INTEGER PRIMARY KEY,\n"
                           "  app   TEXT NOT NULL,\n"
                           "  key   TEXT NOT NULL,\n"
                           "  value BLOB NOT NULL,\n"
                           "  UNIQUE (app, key)\n"
                           ")";

class BinaryMaster : public Master {
public:
  explicit BinaryMaster(const std::string &path) : lock_{OpenLocked(path)}, db_(path, false) {}

  Contents Read() override {
    // Only the profile table and its own index: anything else (a trigger, a
    // view) could change entries behind the conversion's back.
    sqlite3_stmt *objects = db_.Prepare("SELECT type, name FROM sqlite_master");
    while (db_.Row(objects)) {
      std::string_view type = Column(objects, 0, false), name = Column(objects, 1, false);
      if (!((type == "table" && name == "profile") || (type == "index" && name == "sqlite_autoindex_profile_1")))
        Fail("%s: holds a %.*s (%.*s) besides the profile table", db_.Path().c_str(), int(type.size()), type.data(),
             int(name.size()), name.data());
    }
    sqlite3_stmt *check = db_.Prepare("PRAGMA integrity_check");
    if (!db_.Row(check) || Column(check, 0, false) != "ok")
      Fail("%s: fails its integrity check", db_.Path().c_str());
    sqlite3_reset(check);

    Contents c;
    sqlite3_stmt *all = db_.Prepare("SELECT app, key, value FROM profile ORDER BY seq");
    while (db_.Row(all)) {
      std::size_t app = c.Find(std::string(Column(all, 0, false)));
      c.apps[app].keys.push_back({std::string(Column(all, 1, false)), std::string(Column(all, 2, true))});
    }
    db_.Exec("PRAGMA journal_mode=WAL");
    update_ = db_.Prepare("UPDATE profile SET value = ? WHERE app = ? AND key = ?");
    insert_ = db_.Prepare("INSERT INTO profile (app, key, value) VALUES (?, ?, ?)");
    removeApp_ = db_.Prepare("DELETE FROM profile WHERE app = ?");
    removeKey_ = db_.Prepare("DELETE FROM profile WHERE app = ? AND key = ?");
    return c;
  }
  void SetSys(const std::vector<Entry> &values) override {
    db_.Exec("BEGIN IMMEDIATE");
    for (const Entry &e : values) {
      Database::BindBlob(update_, 1, e.value);
      Database::Bind(update_, 2, Sys);
      Database::Bind(update_, 3, e.key);
      if (db_.Run(update_) == 0) {
        Database::Bind(insert_, 1, Sys);
        Database::Bind(insert_, 2, e.key);
        Database::BindBlob(insert_, 3, e.value);
        db_.Run(insert_);
      }
    }
    db_.Exec("COMMIT");
  }
  void RemoveUsers(const std::vector<const App *> &users) override {
    db_.Exec("BEGIN IMMEDIATE");
    for (const App *u : users) {
      Database::Bind(removeApp_, 1, u->name);
      db_.Run(removeApp_);
    }
    db_.Exec("COMMIT");
  }
  void RemoveSys(const std::string &key) override {
    db_.Exec("BEGIN IMMEDIATE");
    Database::Bind(removeKey_, 1, Sys);
    Database::Bind(removeKey_, 2, key);
    db_.Run(removeKey_);
    db_.Exec("COMMIT");
  }
  void Finish() override { db_.Exec("PRAGMA journal_mode=DELETE"); }

private:
  // Closing any descriptor of the file drops SQLite's own locks on it, so
  // the lock's descriptor is closed last (members go in reverse order).
  struct Lock {
    int fd;
    ~Lock() { ::close(fd); }
  } lock_;
  Database db_;
  sqlite3_stmt *update_ = nullptr, *insert_ = nullptr, *removeApp_ = nullptr, *removeKey_ = nullptr;
};

class BinaryDomain : public Domain {
public:
  BinaryDomain(const std::string &dir, int dirfd, const std::string &path) : db_(path, true) {
    db_.Exec("PRAGMA journal_mode=WAL");
    db_.Exec("BEGIN IMMEDIATE");
    db_.Exec(Schema);
    db_.Exec("PRAGMA application_id = 1347571526");
    db_.Exec("COMMIT");
    // The new database's own name, before any user relies on it.
    SyncDirectory(dirfd, dir);
    insert_ = db_.Prepare("INSERT INTO profile (app, key, value) VALUES (?, ?, ?)");
  }
  void AddUsers(const std::vector<const App *> &users) override {
    db_.Exec("BEGIN IMMEDIATE");
    for (const App *u : users)
      for (auto e = u->keys.rbegin(); e != u->keys.rend(); ++e)
        Insert(u->name, *e);
    db_.Exec("COMMIT");
  }
  void AddSys(const Entry &e) override {
    db_.Exec("BEGIN IMMEDIATE");
    Insert(Sys, e);
    db_.Exec("COMMIT");
  }
  void Finish() override { db_.Exec("PRAGMA journal_mode=DELETE"); }

private:
  void Insert(const std::string &app, const Entry &e) {
    Database::Bind(insert_, 1, app);
    Database::Bind(insert_, 2, e.key);
    Database::BindBlob(insert_, 3, e.value);
    db_.Run(insert_);
  }
  Database db_;
  sqlite3_stmt *insert_ = nullptr;
};

// ---- The local host list ----

/// The machine's IPv4 interface addresses, in the order Linux lists them.
std::vector<in_addr> InterfaceAddresses() {
  std::vector<in_addr> found;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return found;
  ifreq records[42];
  ifconf ifc{};
  ifc.ifc_len = sizeof records;
  ifc.ifc_req = records;
  int rc = ::ioctl(s, SIOCGIFCONF, &ifc);
  ::close(s);
  if (rc < 0)
    return found;
  for (int i = 0; i < ifc.ifc_len / static_cast<int>(sizeof(ifreq)); ++i) {
    if (records[i].ifr_addr.sa_family != AF_INET)
      continue;
    sockaddr_in in{};
    std::memcpy(&in, &records[i].ifr_addr, sizeof in);
    found.push_back(in.sin_addr);
  }
  return found;
}

/// The address a numeric host ("1.2.3.4", "[1.2.3.4]") names.
bool Numeric(std::string_view host, in_addr &addr) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned char bytes[4];
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= host.size() || host[at] != '.')
        return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < host.size() && host[at] >= '0' && host[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255)
      return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (at != host.size())
    return false;
  std::memcpy(&addr, bytes, 4);
  return true;
}

/// The domain's "Local": the interface addresses not yet listed, the last
/// one found first, then the master's names last listed first.
std::string LocalList(const std::string *master) {
  std::vector<std::string> hosts;
  if (master)
    for (std::size_t at = 0; at < master->size();) {
      std::size_t nul = master->find('\0', at);
      std::string item = master->substr(at, nul == std::string::npos ? std::string::npos : nul - at);
      if (item.empty())
        break;
      hosts.push_back(item);
      at = nul == std::string::npos ? master->size() : nul + 1;
    }
  std::reverse(hosts.begin(), hosts.end());
  for (const in_addr &a : InterfaceAddresses()) {
    bool listed = false;
    for (const std::string &h : hosts) {
      in_addr n{};
      listed = listed || (Numeric(h, n) && n.s_addr == a.s_addr);
    }
    if (listed)
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    hosts.insert(hosts.begin(), text);
  }
  std::string value;
  for (const std::string &h : hosts)
    value += h + '\0';
  if (!hosts.empty())
    value += '\0';
  return value;
}

// ---- The conversion ----

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

/// What the mail root holds: each name with whether it is a directory.
std::unordered_map<std::string, bool> ListMailRoot(int rootfd, const std::string &root) {
  std::unordered_map<std::string, bool> entries;
  int fd = ::dup(rootfd);
  DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir)
    FailErrno("cannot list", root);
  while (dirent *e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(rootfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace(name, isDir);
  }
  ::closedir(dir);
  return entries;
}

/// Users in a batch, as kestrin cuts them: an eighth of them, at least 32.
std::size_t BatchSize(std::size_t users) {
  std::size_t share = (users + 7) / 8;
  return share < 32 ? 32 : share;
}

int Convert(const std::string &domain) {
  struct stat st {};
  const bool text = ::stat("Tolvar.TNI", &st) == 0;
  const std::string masterName = text ? "Tolvar.TNI" : "Tolvar.INI";
  const std::string domainBase = text ? "DOMAIN.TNI" : "DOMAIN.INI";

  std::unique_ptr<Master> master;
  TextMaster *textMaster = nullptr;
  if (text)
    master.reset(textMaster = new TextMaster(".", masterName));
  else
    master = std::make_unique<BinaryMaster>(masterName);
  Contents c = master->Read();

  auto sysAt = c.index.find(Sys);
  if (sysAt == c.index.end())
    Fail("%s: no \"$SYS\" application", masterName.c_str());
  const std::vector<Entry> sys = c.apps[sysAt->second].keys;
  const std::string *mailRootValue = Lookup(sys, "MailRoot");
  if (!mailRootValue)
    Fail("%s: no \"MailRoot\"", masterName.c_str());
  std::string root = mailRootValue->substr(0, mailRootValue->find('\0'));
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  const std::string domainDir = root + "/" + domain;

  // The users, last listed first; every one checked before anything changes.
  std::vector<const App *> users;
  for (auto app = c.apps.rbegin(); app != c.apps.rend(); ++app)
    if (app->name != Sys && !app->keys.empty())
      users.push_back(&*app);
  int rootfd = OpenDirectory(root);
  std::unordered_map<std::string, bool> listing = ListMailRoot(rootfd, root);
  if (listing.count(domain))
    Fail("%s: already there", domainDir.c_str());
  std::vector<bool> hasMail(users.size(), false);
  for (std::size_t i = 0; i < users.size(); ++i) {
    const std::string &name = users[i]->name;
    if (SameIgnoringCase(name, domain))
      Fail("the domain name is already the name of a user: %s", domain.c_str());
    if (name[0] == '$')
      continue;
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.rfind(domainBase, 0) == 0)
      Fail("%s: the name cannot name a mail directory", name.c_str());
    auto entry = listing.find(name);
    if (entry != listing.end() && !entry->second)
      Fail("%s/%s: not a directory", root.c_str(), name.c_str());
    hasMail[i] = entry != listing.end();
  }
  listing.clear();

  // The domain directory, durable in the mail root, and its profile.
  if (::mkdirat(rootfd, domain.c_str(), 0755) != 0)
    FailErrno("cannot create", domainDir);
  SyncDirectory(rootfd, root);
  int domainfd = OpenDirectory(domainDir);
  std::unique_ptr<Domain> domainProfile;
  if (text)
    domainProfile = std::make_unique<TextDomain>(domainDir, domainfd, domainBase, textMaster->Mode());
  else
    domainProfile = std::make_unique<BinaryDomain>(domainDir, domainfd, domainDir + "/" + domainBase);

  // The master's marks, before any user moves.
  master->SetSys({{"MultiDomainEnabled", std::string(1, '\x01')}, {"Domains", domain + '\0' + '\0'}});

  const std::size_t size = BatchSize(users.size());
  std::vector<const App *> batch;
  for (std::size_t first = 0; first < users.size(); first += size) {
    std::size_t last = std::min(users.size(), first + size);
    batch.assign(users.begin() + static_cast<long>(first), users.begin() + static_cast<long>(last));
    domainProfile->AddUsers(batch);
    for (std::size_t i = first; i < last; ++i) {
      const char *name = users[i]->name.c_str();
      if (name[0] == '$')
        continue;
      if (hasMail[i] ? ::renameat2(rootfd, name, domainfd, name, RENAME_NOREPLACE) != 0
                     : ::mkdirat(domainfd, name, 0700) != 0)
        FailErrno(hasMail[i] ? "cannot move the mail directory of" : "cannot make the mail directory of", name);
    }
    SyncDirectory(domainfd, domainDir);
    SyncDirectory(rootfd, root);
    master->RemoveUsers(batch);
  }

  const std::string *imap = Lookup(sys, "IMAPForNewUsers");
  if (imap && imap->size() == 1) {
    domainProfile->AddSys({"IMAPForNewUsers", *imap});
    master->RemoveSys("IMAPForNewUsers");
  }
  const std::string *local = Lookup(sys, "Local");
  domainProfile->AddSys({"Local", LocalList(local)});
  if (local)
    master->RemoveSys("Local");

  domainProfile->Finish();
  master->Finish();
  domainProfile.reset();
  master.reset();
  ::close(domainfd);
  ::close(rootfd);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: floor DIR [DOMAIN]\n", stderr);
    return 2;
  }
  if (::chdir(argv[1]) != 0)
    FailErrno("cannot enter", argv[1]);
  return Convert(argc == 3 ? argv[2] : "example.com");
}
