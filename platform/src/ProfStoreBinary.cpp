// The binary form (".INI"): an SQLite database with one table. A handle is
// one transaction (BEGIN IMMEDIATE at the open, COMMIT at the close); rows are
// read on demand through prepared statements. The connection is kept open
// after a close for the next open of the same file. A connection runs in
// rollback mode until its first commit that changed something and in WAL
// mode after that; it goes back to rollback mode when it is closed, so a run
// that ends normally leaves no -wal file. Every commit that changes something
// also counts itself in the header's user_version, which ties a -wal file to
// the database it belongs to (see CheckLog).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Posix.h"
#include "ProfStoreForms.h"

namespace ProfStore {
namespace {

constexpr int BusyMilliseconds = 5000;

constexpr const char *CreateSql =
    "CREATE TABLE IF NOT EXISTS profile (\n"
    "  seq   INTEGER PRIMARY KEY,\n"
    "  app   TEXT NOT NULL,\n"
    "  key   TEXT NOT NULL,\n"
    "  value BLOB NOT NULL,\n"
    "  UNIQUE (app, key)\n"
    ");\n"
    "PRAGMA application_id = 1347571526;";

enum Stmt { Get, Upsert, DelKey, DelApp, DelAll, Apps, Keys, All, StmtCount };

constexpr const char *StmtSql[StmtCount] = {
    "SELECT value FROM profile WHERE app = ?1 AND key = ?2",
    // An unchanged value is left alone, so that its page is not rewritten.
    "INSERT INTO profile (app, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (app, key) DO UPDATE SET value = excluded.value WHERE value IS NOT excluded.value",
    "DELETE FROM profile WHERE app = ?1 AND key = ?2",
    "DELETE FROM profile WHERE app = ?1",
    "DELETE FROM profile",
    "SELECT app FROM profile GROUP BY app ORDER BY min(seq)",
    "SELECT key FROM profile WHERE app = ?1 ORDER BY seq",
    "SELECT p.app, p.key, p.value FROM profile AS p "
    "JOIN (SELECT app, min(seq) AS first FROM profile GROUP BY app) AS a ON p.app = a.app "
    "ORDER BY a.first, p.seq",
};

/// One open database and its statements.
struct Conn {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt[StmtCount] = {};
  bool wal = false;
  bool dirSynced = false;        ///< the directory entry is known to be on disk
  sqlite3_int64 checked = -1;    ///< the schema version last found to be ours
  FileLock *file = nullptr;      ///< keeps the lock's descriptor open as long as SQLite has the file

  ~Conn() {
    Finalize();
    if (db) {
      // Back to rollback mode: checkpoints and removes the -wal file. Only
      // when no other process is in a session on the file; its next close
      // does it otherwise.
      if (wal) {
        bool mine = file && LockedByUs(file);
        if (mine || (file && ::flock(LockedFd(file), LOCK_EX | LOCK_NB) == 0)) {
          sqlite3_busy_timeout(db, 0);
          sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
          if (!mine)
            ::flock(LockedFd(file), LOCK_UN);
        }
      }
      sqlite3_close_v2(db);
    }
    DropFileOpen(file);
  }

  void Finalize() {
    for (auto &s : stmt) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }

  bool Prepare() {
    for (int i = 0; i < StmtCount; ++i)
      if (sqlite3_prepare_v3(db, StmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt[i], nullptr) != SQLITE_OK) {
        Finalize();
        return false;
      }
    return true;
  }

  bool Exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// Connections kept after a close (most recent first) and those in use.
constexpr std::size_t KeepCount = 2;
std::vector<std::unique_ptr<Conn>> idle;
std::vector<Conn *> busy;
bool exitHookSet = false;

void CloseIdle() { idle.clear(); }

void SetExitHook() {
  if (exitHookSet)
    return;
  exitHookSet = true;
  std::atexit(CloseIdle);
}

void Keep(std::unique_ptr<Conn> c) {
  idle.insert(idle.begin(), std::move(c));
  if (idle.size() > KeepCount)
    idle.pop_back();
}

std::unique_ptr<Conn> TakeIdle(const std::string &path, const struct stat &st) {
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if ((*it)->path != path)
      continue;
    std::unique_ptr<Conn> c = std::move(*it);
    idle.erase(it);
    // The kept descriptor pins the inode, so the same device and inode are
    // the same file; a file replaced under the name needs a new connection.
    if (c->dev == st.st_dev && c->ino == st.st_ino)
      return c;
    // Another file has the name now: leaving WAL mode would checkpoint into
    // the old one and then remove the -wal file by name, which may be the new
    // file's.
    c->wal = false;
    return nullptr;
  }
  return nullptr;
}

bool InUse(const struct stat &st) {
  for (Conn *c : busy)
    if (c->dev == st.st_dev && c->ino == st.st_ino)
      return true;
  return false;
}

std::unique_ptr<Conn> Connect(const std::string &path, bool create) {
  SetExitHook();
  auto c = std::make_unique<Conn>();
  c->path = path;
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK)
    return nullptr;
  sqlite3_busy_timeout(c->db, BusyMilliseconds);
  sqlite3_stmt *mode = nullptr;
  if (sqlite3_prepare_v2(c->db, "PRAGMA journal_mode", -1, &mode, nullptr) != SQLITE_OK)
    return nullptr;
  if (sqlite3_step(mode) == SQLITE_ROW) {
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(mode, 0));
    c->wal = text && std::string_view(text) == "wal";
  }
  if (sqlite3_finalize(mode) != SQLITE_OK)
    return nullptr;
  // In rollback mode FULL does not sync the directory after the journal is
  // deleted, so a commit could come undone at a power loss; EXTRA does.
  if (!c->Exec(c->wal ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=EXTRA"))
    return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    c->dev = st.st_dev;
    c->ino = st.st_ino;
  }
  return c;
}

bool SyncDirOf(const std::string &path) { return Posix::SyncDirectoryOf(path); }

// ---- Whether a write-ahead log belongs to the database ----
//
// A -wal file holds the pages of commits not yet copied into the database.
// SQLite applies it to whatever file has the database's name, so a backup
// copied over the database while a killed run's log lies beside it would
// read as a mix of both. The log's header has a checksum and two salts that
// every valid frame repeats, and each frame carries a running checksum; the
// valid frames up to the last commit frame are what SQLite would apply. Every
// commit of ours changes the first page (the commit count in user_version),
// so the log's copies of that page name the counts of its commits. The
// database belongs to the log when its own count is one of them (a
// checkpoint copied that far) or one less than the first (the state the log
// started from).

std::uint32_t Big32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t Little32(const unsigned char *p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

void LogChecksum(const unsigned char *data, std::size_t size, bool big, std::uint32_t &s0, std::uint32_t &s1) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    s0 += (big ? Big32(data + i) : Little32(data + i)) + s1;
    s1 += (big ? Big32(data + i + 4) : Little32(data + i + 4)) + s0;
  }
}

bool ReadAt(int fd, unsigned char *buf, std::size_t size, off_t at) { return Posix::ReadExactlyAt(fd, buf, size, at); }

bool CheckLog(const std::string &path, int dbFd, std::string &why) {
  std::string logName = path + "-wal";
  int fd = ::open(logName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || (why = "cannot read " + logName + ": " + std::strerror(errno), false);
  struct stat st {};
  unsigned char head[32];
  bool ok = true;
  std::vector<std::uint32_t> counts; // of the committed copies of the first page
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = logName + " is not a regular file";
    return false;
  }
  std::uint32_t magic = 0, pageSize = 0;
  if (st.st_size >= 32 && ReadAt(fd, head, 32, 0)) {
    magic = Big32(head);
    pageSize = Big32(head + 8);
  }
  bool big = magic == 0x377f0683;
  std::uint32_t s0 = 0, s1 = 0;
  bool header = (magic == 0x377f0682 || big) && Big32(head + 4) == 3007000 && pageSize >= 512 &&
                pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  if (header) {
    LogChecksum(head, 24, big, s0, s1);
    header = s0 == Big32(head + 24) && s1 == Big32(head + 28);
  }
  // A log without a valid header holds nothing that SQLite would apply.
  if (header) {
    std::vector<unsigned char> frame(24 + pageSize);
    std::vector<std::uint32_t> pending;
    for (off_t at = 32; at + static_cast<off_t>(frame.size()) <= st.st_size; at += static_cast<off_t>(frame.size())) {
      if (!ReadAt(fd, frame.data(), frame.size(), at)) {
        ok = false;
        break;
      }
      if (std::memcmp(frame.data() + 8, head + 16, 8) != 0)
        break;
      LogChecksum(frame.data(), 8, big, s0, s1);
      LogChecksum(frame.data() + 24, pageSize, big, s0, s1);
      if (s0 != Big32(frame.data() + 16) || s1 != Big32(frame.data() + 20))
        break;
      if (Big32(frame.data()) == 1)
        pending.push_back(Big32(frame.data() + 24 + 60));
      if (Big32(frame.data() + 4) != 0) { // a commit
        counts.insert(counts.end(), pending.begin(), pending.end());
        pending.clear();
      }
    }
  }
  ::close(fd);
  if (!ok) {
    why = "cannot read " + logName;
    return false;
  }
  if (counts.empty())
    return true; // no commit of ours in it: nothing to tell it by
  unsigned char db[100];
  struct stat dbSt {};
  bool match = false;
  if (::fstat(dbFd, &dbSt) == 0 && dbSt.st_size >= 100 && ReadAt(dbFd, db, 100, 0)) {
    std::uint32_t dbPage = std::uint32_t{db[16]} << 8 | db[17];
    if (dbPage == 1)
      dbPage = 65536;
    std::uint32_t count = Big32(db + 60);
    match = dbPage == pageSize && (count + 1 == counts.front() ||
                                   std::find(counts.begin(), counts.end(), count) != counts.end());
  }
  if (!match)
    why = logName + " belongs to another state of the database (a backup restored beside a killed run's "
                    "log?): restore the database together with its -wal and -shm files, or remove them";
  return match;
}

class BinaryProfile final : public Profile {
public:
  explicit BinaryProfile(std::string path) : path_(std::move(path)) {}

  ~BinaryProfile() override {
    if (c_) {
      Release();
      if (inTransaction_) {
        sqlite3_exec(c_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        c_.reset(); // a connection whose session failed is not kept
      }
    }
    if (created_) {
      c_.reset();
      DiscardCreated(lock_, path_);
    }
    UnlockProfileFile(lock_);
  }

  /// The lock taken for this handle, and whether it made the file.
  void Locked(FileLock *lock, bool created) {
    lock_ = lock;
    created_ = created;
  }

  void Refuse(const std::string &why) { Drop(why); }

  /// Opens the existing file: the transaction and the schema check.
  bool Start(std::unique_ptr<Conn> c) {
    c_ = std::move(c);
    busy.push_back(c_.get());
    int rc = sqlite3_exec(c_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_READONLY) {
      readOnly_ = true;
      rc = sqlite3_exec(c_->db, "BEGIN", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
      return Drop(Reason(rc));
    inTransaction_ = true;
    std::string why;
    bool table = false;
    if (!CheckSchema(table, why))
      return Drop(why);
    if (table && !c_->stmt[Get] && !c_->Prepare())
      return Drop(Reason(sqlite3_errcode(c_->db)));
    hasTable_ = table;
    usable = true;
    return true;
  }

  /// A missing file: usable and empty until the first write creates it.
  void StartMissing() { usable = true; }

  bool Lookup(std::string_view app, std::string_view key, std::string_view &value) override {
    if (!hasTable_)
      return false;
    sqlite3_stmt *s = Bind(Get, app, key);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      auto data = static_cast<const char *>(sqlite3_column_blob(s, 0));
      int size = sqlite3_column_bytes(s, 0);
      value = std::string_view(data ? data : "", static_cast<std::size_t>(size));
      // The statement stays on its row so that the view lasts.
      return true;
    }
    Check(rc);
    return false;
  }

  bool Write(std::string_view app, std::string_view key, std::string_view value) override {
    if (readOnly_ || !EnsureTable())
      return false;
    sqlite3_stmt *s = Bind(Upsert, app, key);
    sqlite3_bind_blob64(s, 3, value.data() ? value.data() : "", value.size(), SQLITE_STATIC);
    return Change(s);
  }

  bool RemoveKey(std::string_view app, std::string_view key) override {
    if (!hasTable_)
      return true;
    if (readOnly_)
      return false;
    return Change(Bind(DelKey, app, key));
  }

  bool RemoveApp(std::string_view app) override {
    if (!hasTable_)
      return true;
    if (readOnly_)
      return false;
    return Change(Bind(DelApp, app, {}));
  }

  bool Clear() override {
    if (!hasTable_)
      return true;
    if (readOnly_)
      return false;
    return Change(Bind(DelAll, {}, {}));
  }

  bool ListApps(std::string &names) override { return hasTable_ ? Collect(Bind(Apps, {}, {}), names) : true; }

  bool ListKeys(std::string_view app, std::string &names) override {
    return hasTable_ ? Collect(Bind(Keys, app, {}), names) : true;
  }

  bool ForEach(const EntryFn &fn) override {
    if (!hasTable_)
      return true;
    sqlite3_stmt *s = Bind(All, {}, {});
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto text = [&](int col) {
        auto p = static_cast<const char *>(sqlite3_column_blob(s, col));
        return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      };
      if (!fn(text(0), text(1), text(2)))
        return false;
    }
    return Check(rc);
  }

  bool Close() override {
    if (!c_)
      return true; // a missing file that nothing was written to
    if (created_ && !changed_) {
      // The empty file made for the lock goes again, with no connection left
      // on it.
      return true;
    }
    Release();
    if (changed_ && !CountCommit())
      return false;
    // With nothing changed the transaction is dropped: even an empty file's
    // first page, which SQLite prepares for a writer, stays unwritten.
    int rc = sqlite3_exec(c_->db, changed_ ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      return !changed_; // the destructor rolls back and drops the connection
    inTransaction_ = false;
    bool ok = true;
    if (changed_) {
      // A new file's directory entry (ours or made by another program) has
      // to be on disk as well; once per connection is enough.
      if (!c_->dirSynced) {
        ok = SyncDirOf(path_);
        c_->dirSynced = ok;
      }
      if (!c_->wal && c_->Exec("PRAGMA journal_mode=WAL")) {
        c_->wal = true;
        c_->Exec("PRAGMA synchronous=FULL");
      }
    }
    created_ = false;
    Keep(std::move(c_));
    return ok;
  }

private:
  std::string path_;
  std::unique_ptr<Conn> c_;
  FileLock *lock_ = nullptr;
  bool created_ = false;
  bool inTransaction_ = false;
  bool hasTable_ = false;
  bool readOnly_ = false;
  bool changed_ = false;

  /// One more in the header's commit count; it changes the first page in
  /// every commit, so that each commit in a write-ahead log carries it.
  bool CountCommit() {
    std::vector<std::string> rows;
    if (!Query("PRAGMA user_version", rows) || rows.size() != 1)
      return false;
    auto count = static_cast<std::uint32_t>(std::strtoll(rows[0].c_str(), nullptr, 10));
    std::string sql = "PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(count + 1));
    return c_->Exec(sql.c_str());
  }

  bool Drop(const std::string &why = {}) {
    usable = false;
    if (!why.empty())
      problem = path_ + ": " + why;
    return false;
  }

  std::string Reason(int rc) const {
    if (rc == SQLITE_NOTADB)
      return "not an SQLite database";
    return c_ && c_->db ? sqlite3_errmsg(c_->db) : sqlite3_errstr(rc);
  }

  /// The rows of one query, each column as text joined by a tab.
  bool Query(const char *sql, std::vector<std::string> &rows) {
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(c_->db, sql, -1, &q, nullptr) != SQLITE_OK)
      return false;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0, n = sqlite3_column_count(q); i < n; ++i) {
        auto t = reinterpret_cast<const char *>(sqlite3_column_text(q, i));
        if (i)
          row += '\t';
        row += t ? t : "";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(q);
    return rc == SQLITE_DONE;
  }

  /// Nothing in the database but the profile table and its unique index, in
  /// the shape the store makes: anything else (a trigger, a view, another
  /// index) could change or hide entries behind the store's back. Runs again
  /// only when the schema changed.
  bool CheckSchema(bool &table, std::string &why) {
    std::vector<std::string> rows;
    if (!Query("PRAGMA schema_version", rows) || rows.size() != 1) {
      why = Reason(sqlite3_errcode(c_->db));
      return false;
    }
    sqlite3_int64 version = std::strtoll(rows[0].c_str(), nullptr, 10);
    if (version == c_->checked && c_->checked >= 0) {
      table = true;
      return true;
    }
    rows.clear();
    if (!Query("PRAGMA encoding", rows) || rows.size() != 1) {
      why = Reason(sqlite3_errcode(c_->db));
      return false;
    }
    if (rows[0] != "UTF-8") {
      why = "text encoding " + rows[0] + ", not UTF-8";
      return false;
    }
    rows.clear();
    if (!Query("SELECT type, name FROM sqlite_master ORDER BY rowid", rows)) {
      why = Reason(sqlite3_errcode(c_->db));
      return false;
    }
    table = false;
    for (const std::string &row : rows) {
      if (row == "table\tprofile")
        table = true;
      else if (row != "index\tsqlite_autoindex_profile_1") {
        std::size_t tab = row.find('\t');
        std::string type = row.substr(0, tab), name = row.substr(tab + 1);
        const char *what = type == "trigger" ? "a trigger" : type == "view" ? "a view"
                           : type == "index" ? "another index" : "another table";
        why = std::string("holds ") + what + " (" + name + ") besides the profile table";
        return false;
      }
    }
    if (!table) {
      if (rows.empty())
        return true; // an empty database is an empty profile
      why = "no profile table";
      return false;
    }
    const std::vector<std::string> columns = {"0\tseq\tINTEGER\t0\t\t1\t0", "1\tapp\tTEXT\t1\t\t0\t0",
                                              "2\tkey\tTEXT\t1\t\t0\t0", "3\tvalue\tBLOB\t1\t\t0\t0"};
    std::vector<std::string> shape, indexes, indexed;
    if (!Query("PRAGMA table_xinfo(profile)", shape) || !Query("PRAGMA index_list(profile)", indexes) ||
        !Query("SELECT name, coll, desc FROM pragma_index_xinfo('sqlite_autoindex_profile_1') WHERE key",
               indexed)) {
      why = Reason(sqlite3_errcode(c_->db));
      return false;
    }
    if (shape != columns || indexes.size() != 1 ||
        indexes[0].find("sqlite_autoindex_profile_1\t1\tu\t0") == std::string::npos ||
        indexed != std::vector<std::string>{"app\tBINARY\t0", "key\tBINARY\t0"}) {
      why = "the profile table has another shape";
      return false;
    }
    c_->checked = version;
    return true;
  }

  void Release() {
    std::erase(busy, c_.get());
    for (auto s : c_->stmt)
      if (s)
        sqlite3_reset(s);
  }

  /// A failed step: a damaged file makes the profile unusable, and a
  /// transaction that SQLite had to give up leaves nothing to commit.
  bool Check(int rc) {
    if (rc == SQLITE_DONE || rc == SQLITE_OK || rc == SQLITE_ROW)
      return true;
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || sqlite3_get_autocommit(c_->db))
      usable = false;
    return false;
  }

  sqlite3_stmt *Bind(Stmt which, std::string_view a, std::string_view b) {
    sqlite3_stmt *s = c_->stmt[which];
    sqlite3_reset(s);
    int params = sqlite3_bind_parameter_count(s);
    // A null pointer would bind NULL rather than an empty text.
    if (params >= 1)
      sqlite3_bind_text64(s, 1, a.data() ? a.data() : "", a.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (params >= 2)
      sqlite3_bind_text64(s, 2, b.data() ? b.data() : "", b.size(), SQLITE_STATIC, SQLITE_UTF8);
    return s;
  }

  bool Change(sqlite3_stmt *s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE && sqlite3_changes(c_->db) > 0)
      changed_ = true;
    sqlite3_reset(s);
    return Check(rc);
  }

  bool Collect(sqlite3_stmt *s, std::string &names) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto p = static_cast<const char *>(sqlite3_column_blob(s, 0));
      names.append(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      names.push_back('\0');
    }
    return Check(rc);
  }

  /// The table exists, made with the first write (and the file with it when
  /// it was missing).
  bool EnsureTable() {
    if (hasTable_)
      return true;
    if (!c_) {
      // When the file cannot be created the profile stays empty and usable.
      std::unique_ptr<Conn> c = Connect(path_, true);
      if (!c || !Start(std::move(c)))
        return false;
      if (hasTable_)
        return true;
    }
    if (!c_->Exec(CreateSql)) {
      Check(sqlite3_errcode(c_->db));
      return false;
    }
    changed_ = true;
    if (!c_->Prepare())
      return Drop();
    hasTable_ = true;
    return true;
  }
};

} // namespace

Profile *OpenBinaryProfile(const std::string &path) {
  auto p = std::make_unique<BinaryProfile>(path);
  FileLock *lock = nullptr;
  bool created = false;
  LockOutcome got = LockProfileFile(path, true, OpenWait, lock, created);
  if (got == LockOutcome::Missing) {
    p->StartMissing();
    return p.release();
  }
  if (got != LockOutcome::Locked) {
    p->Refuse(LockProblem(got, path, errno).substr(path.size() + 2));
    return p.release();
  }
  p->Locked(lock, created);
  struct stat st {};
  if (::fstat(LockedFd(lock), &st) != 0) {
    p->Refuse(LockProblem(LockOutcome::Failed, path, errno).substr(path.size() + 2));
    return p.release();
  }
  if (InUse(st)) {
    p->Refuse("already open in this process");
    return p.release();
  }
  std::unique_ptr<Conn> c = TakeIdle(path, st);
  if (!c) {
    // A connection kept from this process's own commits needs no look at
    // the log; a new one must not let SQLite read a log of another database.
    std::string why;
    if (!CheckLog(path, LockedFd(lock), why)) {
      p->Refuse(why);
      return p.release();
    }
    c = Connect(path, false);
    if (!c) {
      unsigned char magic[16] = {};
      bool sqlite = ReadAt(LockedFd(lock), magic, sizeof magic, 0) &&
                    std::memcmp(magic, "SQLite format 3", sizeof magic) == 0;
      p->Refuse(sqlite ? "cannot open the database" : "not an SQLite database");
      return p.release();
    }
    c->file = KeepFileOpen(lock);
  }
  p->Start(std::move(c));
  return p.release();
}

void ForgetBinaryConnections() { CloseIdle(); }

} // namespace ProfStore
