// The binary form (".INI"): an SQLite database with one table. A handle is
// one transaction (BEGIN IMMEDIATE at the open, COMMIT at the close); rows are
// read on demand through prepared statements. The connection is kept open
// after a close for the next open of the same file. A connection runs in
// rollback mode until its first commit that changed something and in WAL
// mode after that; it goes back to rollback mode when it is closed, so a run
// that ends normally leaves no -wal file.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
  bool dirSynced = false; ///< the directory entry is known to be on disk

  ~Conn() {
    Finalize();
    if (!db)
      return;
    // Back to rollback mode: checkpoints and removes the -wal file (refused,
    // harmlessly, while another process has the database open).
    if (wal)
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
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

bool SyncDirOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class BinaryProfile final : public Profile {
public:
  explicit BinaryProfile(std::string path) : path_(std::move(path)) {}

  ~BinaryProfile() override {
    if (!c_)
      return;
    Release();
    if (inTransaction_) {
      sqlite3_exec(c_->db, "ROLLBACK", nullptr, nullptr, nullptr);
      c_.reset(); // a connection whose session failed is not kept
    }
  }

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
      return Drop();
    inTransaction_ = true;
    sqlite3_stmt *q = nullptr;
    const char *sql = "SELECT count(*), count(CASE WHEN type = 'table' AND name = 'profile' THEN 1 END) "
                      "FROM sqlite_master";
    if (sqlite3_prepare_v2(c_->db, sql, -1, &q, nullptr) != SQLITE_OK || sqlite3_step(q) != SQLITE_ROW) {
      sqlite3_finalize(q);
      return Drop();
    }
    sqlite3_int64 objects = sqlite3_column_int64(q, 0), tables = sqlite3_column_int64(q, 1);
    sqlite3_finalize(q);
    if (tables == 0) {
      // An empty database is an empty profile; anything else is not ours.
      if (objects != 0)
        return Drop();
      usable = true;
      return true;
    }
    if (!c_->stmt[Get] && !c_->Prepare())
      return Drop();
    hasTable_ = true;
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
    Release();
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
    Keep(std::move(c_));
    return ok;
  }

private:
  std::string path_;
  std::unique_ptr<Conn> c_;
  bool inTransaction_ = false;
  bool hasTable_ = false;
  bool readOnly_ = false;
  bool changed_ = false;

  bool Drop() {
    usable = false;
    return false;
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      p->StartMissing();
    return p.release();
  }
  if (S_ISDIR(st.st_mode) || InUse(st))
    return p.release();
  std::unique_ptr<Conn> c = TakeIdle(path, st);
  if (!c)
    c = Connect(path, false);
  if (c)
    p->Start(std::move(c));
  return p.release();
}

void ForgetBinaryConnections() { CloseIdle(); }

} // namespace ProfStore
