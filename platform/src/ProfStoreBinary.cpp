// The binary form (".INI"): an SQLite database with one table. A handle is
// one transaction (BEGIN IMMEDIATE at the open, COMMIT at the close); rows are
// read on demand through prepared statements. The connection is kept open
// after a close for the next open of the same file. A connection runs in
// rollback mode until its first commit that changed something and in WAL
// mode after that; it goes back to rollback mode when it is closed, so a run
// that ends normally leaves no -wal file.
//
// Nothing of SQLite's comes near a file before the store has looked at it:
// the header is read by hand, a write-ahead log beside it is read and tied to
// the database (see LogBelongs), and a database with a log is checked on a
// copy in memory, so that a refusal, like a read-only look, leaves every byte
// and every name as it was. A database is first read with SQLite's integrity
// check and a look at every name; a kept connection repeats both only when
// another connection has changed the file since, and a new connection only
// when the file is no longer as a check of this process last found it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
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

enum Stmt { Get, Upsert, DelKey, DelApp, DelAll, Apps, Keys, All, KeyNames, Bounds, Range, Pick, StmtCount };

/// How many names one statement of a read-ahead asks for at a time.
constexpr int AheadChunk = 200;

/// "?2, ?3, ... ?(AheadChunk + 1)": the names of one chunk (?1 is left for
/// another parameter).
std::string ChunkParameters() {
  std::string list;
  for (int i = 2; i <= AheadChunk + 1; ++i)
    list += (i > 2 ? ", ?" : "?") + std::to_string(i);
  return list;
}

const std::string BoundsSql =
    "SELECT min(seq), max(seq), count(*) FROM profile WHERE app IN (" + ChunkParameters() + ")";
const std::string PickSql =
    "SELECT seq, app, key, value FROM profile WHERE seq > ?1 AND app IN (" + ChunkParameters() + ")";

/// Statement steps taken for reads, changes and listings (TestBinarySteps).
std::uint64_t steps = 0;

int Step(sqlite3_stmt *s) {
  ++steps;
  return sqlite3_step(s);
}

const char *const StmtSql[StmtCount] = {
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
    // The unique index holds every name: read alone, it answers.
    "SELECT app, key FROM profile ORDER BY app, key",
    BoundsSql.c_str(),
    "SELECT seq, app, key, value FROM profile WHERE seq BETWEEN ?1 AND ?2 ORDER BY seq",
    PickSql.c_str(),
};

std::uint32_t Big32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t Little32(const unsigned char *p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

bool ReadAt(int fd, void *buf, std::size_t size, off_t at) { return Posix::ReadExactlyAt(fd, buf, size, at); }

bool Exists(const std::string &name) {
  struct stat st {};
  return Posix::Lstat(name, st);
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// ---- The header ----

/// What the first 100 bytes say, read without SQLite.
struct Header {
  std::uint32_t pageSize = 0;
  bool wal = false;        ///< the file says it is in WAL mode
  std::uint32_t tag = 0;   ///< user_version: the store's commit tag
};

/// FALSE when the bytes are no SQLite database header, so that SQLite never
/// gets to take such a file for an empty database and write over it.
bool ReadHeader(int fd, off_t size, Header &h) {
  unsigned char b[100];
  if (size < 100 || !ReadAt(fd, b, sizeof b, 0) || std::memcmp(b, "SQLite format 3", 16) != 0)
    return false;
  std::uint32_t page = std::uint32_t{b[16]} << 8 | b[17];
  if (page == 1)
    page = 65536;
  if (page < 512 || (page & (page - 1)) != 0 || b[18] < 1 || b[18] > 2 || b[19] < 1 || b[19] > 2 ||
      b[21] != 64 || b[22] != 32 || b[23] != 32)
    return false;
  h.pageSize = page;
  h.wal = b[18] == 2 || b[19] == 2;
  h.tag = Big32(b + 60);
  return true;
}

/// What a database in rollback mode without a log looks like from outside:
/// its file's identity and times, and the change counter in its header,
/// which every commit in rollback mode raises by one (and a switch to WAL
/// mode by one more). FALSE for a file in WAL mode, or with a log that
/// holds anything.
struct Seen {
  struct stat st {};
  std::uint32_t counter = 0;
};

/// The first 100 bytes of the database as SQLite's own handle reads them
/// (a descriptor of the store's own, closed again, would drop SQLite's
/// locks on the file).
bool ReadHeaderBytes(sqlite3 *db, unsigned char (&b)[100]) {
  sqlite3_file *f = nullptr;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods &&
         f->pMethods->xRead(f, b, sizeof b, 0) == SQLITE_OK;
}

/// `seen` for the database that db has open at path, whose device and inode
/// the connection knows.
bool LookFromOutside(sqlite3 *db, const std::string &path, const std::string &side, dev_t dev, ino_t ino,
                     Seen &seen) {
  struct stat log {};
  if (Posix::Lstat(side + "-wal", log) ? log.st_size != 0 : errno != ENOENT)
    return false;
  unsigned char b[100];
  if (!Posix::Stat(path, seen.st) || seen.st.st_dev != dev || seen.st.st_ino != ino ||
      !ReadHeaderBytes(db, b) || b[18] != 1 || b[19] != 1)
    return false;
  seen.counter = Big32(b + 24);
  return true;
}

/// The databases of this process whose contents passed the integrity and
/// names checks, as they looked then: a later connection on the same file
/// (a look and then a writer, as a conversion opens its master) need not
/// check again while nothing has written it since.
std::vector<Seen> &VerifiedFiles() {
  static std::vector<Seen> files;
  return files;
}

bool SeenVerified(const Seen &now) {
  for (const Seen &v : VerifiedFiles())
    if (SameFile(v.st, now.st) && v.counter == now.counter)
      return true;
  return false;
}

void RememberVerified(const Seen &now) {
  std::vector<Seen> &files = VerifiedFiles();
  std::erase_if(files, [&](const Seen &v) { return v.st.st_dev == now.st.st_dev && v.st.st_ino == now.st.st_ino; });
  files.push_back(now);
  if (files.size() > 8)
    files.erase(files.begin());
}

// ---- The write-ahead log ----
//
// A -wal file holds the pages of commits not yet copied into the database;
// SQLite applies it to whatever file has the database's name. The log's
// header has a checksum and two salts that every valid frame repeats, and
// each frame carries a running checksum; the valid frames up to the last
// commit frame are what SQLite would apply.

struct Log {
  bool present = false;
  std::string bytes;
  std::uint32_t pageSize = 0;
  std::uint32_t pages = 0; ///< the database's size in pages after the last commit
  /// The committed frames in log order: page number and offset of its data.
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  /// The commit tags on the committed copies of page 1, in log order.
  std::vector<std::uint32_t> tags;
};

void LogChecksum(const unsigned char *data, std::size_t size, bool big, std::uint32_t &s0, std::uint32_t &s1) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    s0 += (big ? Big32(data + i) : Little32(data + i)) + s1;
    s1 += (big ? Big32(data + i + 4) : Little32(data + i + 4)) + s0;
  }
}

bool ReadLog(const std::string &name, Log &log, std::string &why) {
  Posix::Fd fd(Posix::OpenNonBlocking(name, O_RDONLY));
  if (!fd) {
    if (errno == ENOENT)
      return true;
    why = "cannot read " + Posix::Error::Now(name).Line();
    return false;
  }
  struct stat st {};
  bool regular = Posix::Fstat(fd.get(), st) && S_ISREG(st.st_mode);
  bool read = regular && Posix::ReadWhole(fd.get(), log.bytes);
  fd.Close();
  if (!regular) {
    why = name + " is not a regular file";
    return false;
  }
  if (!read) {
    why = "cannot read " + name;
    return false;
  }
  log.present = true;
  const auto *b = reinterpret_cast<const unsigned char *>(log.bytes.data());
  const std::size_t size = log.bytes.size();
  if (size < 32)
    return true; // a log without a valid header holds nothing SQLite would apply
  std::uint32_t magic = Big32(b), page = Big32(b + 8);
  bool big = magic == 0x377f0683;
  if ((magic != 0x377f0682 && !big) || Big32(b + 4) != 3007000 || page < 512 || page > 65536 ||
      (page & (page - 1)) != 0)
    return true;
  std::uint32_t s0 = 0, s1 = 0;
  LogChecksum(b, 24, big, s0, s1);
  if (s0 != Big32(b + 24) || s1 != Big32(b + 28))
    return true;
  log.pageSize = page;
  std::size_t pending = 0; // frames of the commit being read
  std::vector<std::uint32_t> pendingTags;
  for (std::size_t at = 32; at + 24 + page <= size; at += 24 + page) {
    const unsigned char *f = b + at;
    if (std::memcmp(f + 8, b + 16, 8) != 0)
      break;
    LogChecksum(f, 8, big, s0, s1);
    LogChecksum(f + 24, page, big, s0, s1);
    if (s0 != Big32(f + 16) || s1 != Big32(f + 20))
      break;
    log.frames.emplace_back(Big32(f), at + 24);
    ++pending;
    if (Big32(f) == 1)
      pendingTags.push_back(Big32(f + 24 + 60));
    if (Big32(f + 4) != 0) { // a commit, with the database's size after it
      log.pages = Big32(f + 4);
      log.tags.insert(log.tags.end(), pendingTags.begin(), pendingTags.end());
      pending = 0;
      pendingTags.clear();
    }
  }
  log.frames.resize(log.frames.size() - pending);
  return true;
}

// ---- The tie between a database and its log ----
//
// Every commit of the store gives the header's user_version a new random
// value (its tag), and every commit changes page 1 with it, so the log's
// copies of page 1 name the commits in it. A database whose tag is one of
// them has had the log checkpointed that far (page 1 is copied first), and
// replaying the whole log over it gives the latest state. A database that
// has had nothing copied yet still holds the state the log started from; its
// tag cannot be in the log, so before the first commit of a new log the
// store writes down, in NAME-logbase beside the database, the tag of that
// commit and the tag of the state it starts from. A database of another
// history (a backup, another copy) has other random tags and is refused.

constexpr std::size_t BaseRecords = 4;

std::string BaseRecordName(const std::string &side) { return side + "-logbase"; }

/// The (first commit, base) pairs of the latest logs, newest first.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ReadBaseRecords(const std::string &side) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  Posix::Fd fd(Posix::OpenNonBlocking(BaseRecordName(side), O_RDONLY));
  if (!fd)
    return records;
  std::string text;
  struct stat st {};
  bool ok = Posix::Fstat(fd.get(), st) && S_ISREG(st.st_mode) && st.st_size < 4096 && Posix::ReadWhole(fd.get(), text);
  fd.Close();
  for (std::size_t at = 0; ok && at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      break; // a line cut short by a crash counts for nothing
    unsigned first = 0, base = 0;
    char tail = 0;
    std::string line = text.substr(at, end - at);
    if (std::sscanf(line.c_str(), "%8x %8x%c", &first, &base, &tail) == 2 && line.size() == 17)
      records.emplace_back(first, base);
    at = end + 1;
  }
  return records;
}

/// Puts a record in front of the others, durably, before the commit that
/// starts a new log.
bool WriteBaseRecord(const std::string &side, mode_t mode, std::uint32_t first, std::uint32_t base) {
  auto records = ReadBaseRecords(side);
  records.insert(records.begin(), {first, base});
  if (records.size() > BaseRecords)
    records.resize(BaseRecords);
  std::string text;
  for (const auto &[f, b] : records) {
    char line[19];
    std::snprintf(line, sizeof line, "%08x %08x\n", f, b);
    text += line;
  }
  std::string name = BaseRecordName(side);
  bool made = !Exists(name);
  Posix::Fd fd(Posix::OpenNonBlocking(name, O_WRONLY | O_CREAT | O_NOFOLLOW, mode & 0666));
  if (!fd)
    return false;
  // Records only grow to their four lines, so an old line never shows past
  // the end of a new text.
  bool ok = Posix::WriteAllAt(fd.get(), text, 0) && Posix::Truncate(fd.get(), static_cast<off_t>(text.size())) &&
            Posix::SyncFile(fd.get());
  ok = fd.Close() && ok;
  return ok && (!made || Posix::SyncDirectoryOf(name));
}

bool LogBelongs(const std::string &side, off_t dbSize, const Header &h, const Log &log) {
  if (log.frames.empty())
    return true; // nothing that SQLite would apply
  if (dbSize < 100 || h.pageSize != log.pageSize)
    return false;
  if (log.tags.empty())
    return true; // no commit of ours in it: nothing to tell it by
  if (std::find(log.tags.begin(), log.tags.end(), h.tag) != log.tags.end())
    return true;
  for (const auto &[first, base] : ReadBaseRecords(side))
    if (first == log.tags.front() && base == h.tag)
      return true;
  return false;
}

std::string ForeignLogProblem(const std::string &side) {
  return side + "-wal belongs to another state of the database (a backup restored beside a killed run's log?): "
                "restore the database together with its -wal and -shm files, or remove them";
}

// ---- Connections ----

enum class Kind {
  Write, ///< the file, for reading and writing
  Read,  ///< the file, read-only (a database in rollback mode without a log)
  Image, ///< a copy in memory of the database with its log applied
};

/// Why a step that gave rc failed, for the caller of a change, in
/// SQLite's words. (The system's errno that SQLite keeps is read after
/// its clean-up calls, so it may belong to another call than the one
/// that failed.) A file that cannot be opened during a change is the
/// journal.
std::string Failure(int rc) {
  if ((rc & 0xff) == SQLITE_CANTOPEN)
    return "the journal beside it could not be created";
  return sqlite3_errstr(rc);
}

/// One open database and its statements.
struct Conn {
  std::string path;
  std::string side; ///< the name SQLite's -wal, -shm and -journal go beside
  dev_t dev = 0;
  ino_t ino = 0;
  Kind kind = Kind::Write;
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt[StmtCount] = {};
  bool wal = false;
  bool fresh = true;             ///< no session has started on it yet
  bool dirSynced = false;        ///< the directory entry is known to be on disk
  sqlite3_int64 checked = -1;    ///< the schema version last found to be ours
  sqlite3_int64 verified = -1;   ///< data_version at the last integrity and names check
  struct stat dbSeen {};         ///< an image: the files it was made from
  struct stat logSeen {};
  bool logWas = false;
  FileLock *file = nullptr;      ///< keeps the lock's descriptor open as long as SQLite has the file

  ~Conn() {
    Finalize();
    if (db) {
      // Back to rollback mode: checkpoints and removes the -wal file. Only
      // when no other process is in a session on the file; its next close
      // does it otherwise.
      if (kind == Kind::Write && wal) {
        bool mine = file && LockedByUs(file);
        if (mine || (file && Posix::Lock(LockedFd(file), LOCK_EX | LOCK_NB))) {
          Settle();
          if (!mine)
            Posix::Lock(LockedFd(file), LOCK_UN);
        }
      }
      sqlite3_close_v2(db);
    }
    DropFileOpen(file);
  }

  /// Sets the journal mode; FALSE when SQLite kept another one.
  bool JournalMode(const char *sql, std::string_view want) {
    sqlite3_stmt *s = nullptr;
    bool set = false;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      auto mode = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
      set = mode && std::string_view(mode) == want;
    }
    sqlite3_finalize(s);
    return set;
  }

  bool SwitchToWal() { return wal = JournalMode("PRAGMA journal_mode=WAL", "wal"); }

  /// Rollback mode again, and the files of the log gone with it.
  void Settle() {
    sqlite3_busy_timeout(db, 0);
    if (JournalMode("PRAGMA journal_mode=DELETE", "delete"))
      wal = false;
    sqlite3_busy_timeout(db, BusyMilliseconds);
    if (!wal && !Exists(side + "-wal"))
      Posix::Unlink(BaseRecordName(side));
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

  /// The rows of one query, each column as text joined by a tab.
  bool Query(const char *sql, std::vector<std::string> &rows) {
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK)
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

  /// Why the last call failed, as a problem line.
  std::string Reason() const {
    int rc = sqlite3_extended_errcode(db);
    if (rc == SQLITE_NOTADB)
      return "not an SQLite database";
    if (rc == SQLITE_READONLY_ROLLBACK)
      return side + "-journal holds a transaction that a killed program left unfinished: an open that may "
                    "write rolls it back";
    if ((rc & 0xff) == SQLITE_CORRUPT)
      return std::string("damaged: ") + sqlite3_errmsg(db);
    return sqlite3_errmsg(db);
  }

  /// Nothing in the database but the profile table and its unique index, in
  /// the shape the store makes: anything else (a trigger, a view, another
  /// index) could change or hide entries behind the store's back. Runs again
  /// only when the schema changed.
  bool CheckSchema(bool &table, std::string &why) {
    std::vector<std::string> rows;
    if (!Query("PRAGMA schema_version", rows) || rows.size() != 1) {
      why = Reason();
      return false;
    }
    sqlite3_int64 version = std::strtoll(rows[0].c_str(), nullptr, 10);
    if (version == checked && checked >= 0) {
      table = true;
      return true;
    }
    rows.clear();
    if (!Query("PRAGMA encoding", rows) || rows.size() != 1) {
      why = Reason();
      return false;
    }
    if (rows[0] != "UTF-8") {
      why = "text encoding " + rows[0] + ", not UTF-8";
      return false;
    }
    rows.clear();
    if (!Query("SELECT type, name FROM sqlite_master ORDER BY rowid", rows)) {
      why = Reason();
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
      why = Reason();
      return false;
    }
    if (shape != columns || indexes.size() != 1 ||
        indexes[0].find("sqlite_autoindex_profile_1\t1\tu\t0") == std::string::npos ||
        indexed != std::vector<std::string>{"app\tBINARY\t0", "key\tBINARY\t0"}) {
      why = "the profile table has another shape";
      return false;
    }
    checked = version;
    return true;
  }

  /// SQLite's integrity check (the quick check misses an index that
  /// disagrees with its table) and every name as the store writes names:
  /// text, not empty, without NUL. Runs on the first read of the file by
  /// this connection and again only when another connection changed it.
  bool CheckContents(bool table, std::string &why) {
    std::vector<std::string> rows;
    if (!Query("PRAGMA data_version", rows) || rows.size() != 1) {
      why = Reason();
      return false;
    }
    sqlite3_int64 version = std::strtoll(rows[0].c_str(), nullptr, 10);
    if (version == verified)
      return true;
    // Another connection of this process checked the file as it still is.
    // (The session holds SQLite's lock, so no commit can come in between.)
    Seen seen;
    const bool outside = kind != Kind::Image && LookFromOutside(db, path, side, dev, ino, seen);
    if (outside && SeenVerified(seen)) {
      verified = version;
      return true;
    }
    rows.clear();
    if (!Query("PRAGMA integrity_check(10)", rows)) {
      why = Reason();
      return false;
    }
    if (rows != std::vector<std::string>{"ok"}) {
      why = "damaged: " + (rows.empty() ? std::string("no answer from the integrity check") : rows[0]);
      if (rows.size() > 1)
        why += " (and further problems)";
      return false;
    }
    if (table && !CheckNames(why))
      return false;
    verified = version;
    if (outside)
      RememberVerified(seen);
    return true;
  }

  /// After this connection's own commit in rollback mode and its switch to
  /// WAL mode: when the header's counter says that nothing but those two
  /// happened since the session's start (`before`, read with the checks
  /// passed and the write lock held), the contents are still the checked
  /// ones plus this connection's changes, and the new data_version, which
  /// the switch raised, needs no check. Otherwise the next session checks.
  void KeepVerified(const Seen &before) {
    std::vector<std::string> rows;
    // The switch leaves the log empty, so the header still tells.
    struct stat log {};
    if (Posix::Lstat(side + "-wal", log) && log.st_size != 0)
      return;
    unsigned char b[100];
    if (!ReadHeaderBytes(db, b) || Big32(b + 24) != before.counter + 2 ||
        !Query("PRAGMA data_version", rows) || rows.size() != 1)
      return;
    verified = std::strtoll(rows[0].c_str(), nullptr, 10);
  }

  bool CheckNames(std::string &why) {
    const char *sql = "SELECT seq, typeof(app) = 'text', length(CAST(app AS BLOB)), instr(CAST(app AS BLOB), x'00'), "
                      "typeof(key) = 'text', length(CAST(key AS BLOB)), instr(CAST(key AS BLOB), x'00') "
                      "FROM profile WHERE typeof(app) <> 'text' OR typeof(key) <> 'text' OR app = '' OR key = '' "
                      "OR instr(CAST(app AS BLOB), x'00') OR instr(CAST(key AS BLOB), x'00') ORDER BY seq LIMIT 1";
    std::vector<std::string> rows;
    if (!Query(sql, rows)) {
      why = Reason();
      return false;
    }
    if (rows.empty())
      return true;
    long long seq = 0, appText = 0, appLength = 0, appNul = 0, keyText = 0, keyLength = 0, keyNul = 0;
    std::sscanf(rows[0].c_str(), "%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld", &seq, &appText, &appLength, &appNul,
                &keyText, &keyLength, &keyNul);
    auto fault = [](const char *a, const char *which, long long text, long long length, long long nul) {
      std::string name = std::string(which) + " name";
      if (!text)
        return a + name + " that is not text";
      if (length == 0)
        return "an empty " + name;
      if (nul)
        return a + name + " holding a NUL byte";
      return std::string();
    };
    std::string what = fault("an ", "application", appText, appLength, appNul);
    if (what.empty())
      what = fault("a ", "key", keyText, keyLength, keyNul);
    why = "row " + std::to_string(seq) + " has " + what;
    return false;
  }

  /// TRUE when the commit about to be made starts a new log: the log is
  /// missing or empty, or everything in it has been copied into the database
  /// (SQLite then starts it again from its beginning). The wal-index in the
  /// -shm holds the last commit frame at byte 16 and how far the database has
  /// been filled from the log at byte 96, in the machine's byte order.
  bool LogStartsAgain() {
    struct stat st {};
    if (!Posix::Stat(side + "-wal", st) || st.st_size < 32)
      return true;
    sqlite3_file *f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
        f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
      return true;
    volatile void *region = nullptr;
    if (f->pMethods->xShmMap(f, 0, 32768, 0, &region) != SQLITE_OK || !region)
      return true;
    auto words = static_cast<volatile const std::uint32_t *>(region);
    return words[4] == words[24];
  }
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
  std::erase_if(idle, [&](const std::unique_ptr<Conn> &o) { return o->path == c->path; });
  idle.insert(idle.begin(), std::move(c));
  if (idle.size() > KeepCount)
    idle.pop_back();
}

/// The kept connection for the file, when it can serve this open: a write
/// needs a connection that may write; a look takes any, as long as the files
/// it was made from are as they were.
std::unique_ptr<Conn> TakeIdle(const std::string &path, const struct stat &st, bool look) {
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if ((*it)->path != path)
      continue;
    std::unique_ptr<Conn> c = std::move(*it);
    idle.erase(it);
    // The kept descriptor pins the inode, so the same device and inode are
    // the same file; a file replaced under the name needs a new connection.
    if (c->dev != st.st_dev || c->ino != st.st_ino) {
      // Another file has the name now: leaving WAL mode would checkpoint
      // into the old one and then remove the -wal file by name, which may be
      // the new file's.
      c->wal = false;
      return nullptr;
    }
    if (c->kind == Kind::Write)
      return c;
    if (!look)
      return nullptr;
    struct stat log {};
    bool logIs = Posix::Stat(c->side + "-wal", log);
    if (c->kind == Kind::Read)
      return logIs ? nullptr : std::move(c);
    if (SameFile(c->dbSeen, st) && logIs == c->logWas && (!logIs || SameFile(c->logSeen, log)))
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

std::unique_ptr<Conn> NewConn(const std::string &path, const std::string &side, const struct stat &st, Kind kind) {
  SetExitHook();
  auto c = std::make_unique<Conn>();
  c->path = path;
  c->side = side;
  c->kind = kind;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  return c;
}

/// Opens the file itself. A connection that may write starts in the file's
/// own journal mode.
bool Connect(Conn &c, bool create) {
  int flags = c.kind == Kind::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(c.path.c_str(), &c.db, flags, nullptr) != SQLITE_OK)
    return false;
  sqlite3_busy_timeout(c.db, BusyMilliseconds);
  if (c.kind == Kind::Read)
    return true;
  sqlite3_stmt *mode = nullptr;
  if (sqlite3_prepare_v2(c.db, "PRAGMA journal_mode", -1, &mode, nullptr) != SQLITE_OK)
    return false;
  if (sqlite3_step(mode) == SQLITE_ROW) {
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(mode, 0));
    c.wal = text && std::string_view(text) == "wal";
  }
  if (sqlite3_finalize(mode) != SQLITE_OK)
    return false;
  // In rollback mode FULL does not sync the directory after the journal is
  // deleted, so a commit could come undone at a power loss; EXTRA does.
  return c.Exec(c.wal ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=EXTRA");
}

/// The database with its log applied, in memory and read-only: what SQLite
/// would read, without SQLite opening the files (which would rebuild or make
/// the -shm, and checkpoint and remove the log when the last connection
/// closes).
bool ConnectImage(Conn &c, int dbFd, off_t dbSize, const Log &log) {
  sqlite3_int64 size = log.pages ? sqlite3_int64{log.pages} * log.pageSize : dbSize;
  auto *image = static_cast<unsigned char *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size ? size : 1)));
  if (!image)
    return false;
  std::memset(image, 0, static_cast<std::size_t>(size));
  std::size_t have = static_cast<std::size_t>(std::min<sqlite3_int64>(size, dbSize));
  if (have && !ReadAt(dbFd, image, have, 0)) {
    sqlite3_free(image);
    return false;
  }
  for (const auto &[page, at] : log.frames)
    if (page >= 1 && page <= log.pages)
      std::memcpy(image + std::size_t{page - 1} * log.pageSize, log.bytes.data() + at, log.pageSize);
  if (size >= 100)
    image[18] = image[19] = 1; // memory knows no WAL mode
  if (sqlite3_open_v2(":memory:", &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_free(image);
    return false;
  }
  return sqlite3_deserialize(c.db, "main", image, size, size,
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) == SQLITE_OK;
}

/// A fresh commit tag, other than the current one.
std::uint32_t NewTag(std::uint32_t old) {
  std::uint32_t tag = old;
  while (tag == old)
    if (!Posix::RandomTag(&tag, sizeof tag))
      tag = old + 1 + static_cast<std::uint32_t>(Posix::ProcessId());
  return tag;
}

class BinaryProfile final : public Profile {
public:
  BinaryProfile(std::string path, bool look) : path_(std::move(path)), readOnly_(look) {}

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

  /// Starts the session on a connection: the transaction, the schema and,
  /// on a file not read before, its contents.
  bool Start(std::unique_ptr<Conn> c) {
    c_ = std::move(c);
    busy.push_back(c_.get());
    int rc = SQLITE_OK;
    if (c_->kind == Kind::Write && !readOnly_) { // a look takes no write lock
      rc = sqlite3_exec(c_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_READONLY) {
        readOnly_ = true;
        rc = sqlite3_exec(c_->db, "BEGIN", nullptr, nullptr, nullptr);
      }
    } else {
      readOnly_ = true;
      rc = sqlite3_exec(c_->db, "BEGIN", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
      return Drop(c_->Reason());
    inTransaction_ = true;
    std::string why;
    bool table = false;
    if (!c_->CheckSchema(table, why) || !c_->CheckContents(table, why))
      return Drop(why);
    if (table && !c_->stmt[Get] && !c_->Prepare())
      return Drop(c_->Reason());
    if (c_->fresh && c_->kind == Kind::Write && !readOnly_)
      RemoveLeftovers();
    // How the file stands under the write lock, for KeepVerified.
    startSeen_ = c_->kind == Kind::Write && !readOnly_ && !c_->wal && LookFromOutside(c_->db, path_, c_->side, c_->dev, c_->ino, start_);
    c_->fresh = false;
    hasTable_ = table;
    usable = true;
    return true;
  }

  /// A missing file, or an empty one looked at: usable and empty until the
  /// first write creates it.
  void StartEmpty() { usable = true; }

  bool Lookup(std::string_view app, std::string_view key, std::string_view &value) override {
    if (!hasTable_)
      return false;
    if (AheadApp *kept = Kept(app)) {
      const AheadSlot *slot = kept->Find(key);
      if (slot)
        value = kept->Value(*slot);
      return slot != nullptr;
    }
    sqlite3_stmt *s = Bind(Get, app, key);
    int rc = Step(s);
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
    DropAhead();
    if (readOnly_)
      return ReadOnlyFailure();
    if (!EnsureTable())
      return false;
    sqlite3_stmt *s = Bind(Upsert, app, key);
    sqlite3_bind_blob64(s, 3, value.data() ? value.data() : "", value.size(), SQLITE_STATIC);
    return Change(s);
  }

  bool RemoveKey(std::string_view app, std::string_view key) override {
    DropAhead();
    if (readOnly_)
      return ReadOnlyFailure();
    if (!hasTable_)
      return true;
    return Change(Bind(DelKey, app, key));
  }

  bool RemoveApp(std::string_view app) override {
    DropAhead();
    if (readOnly_)
      return ReadOnlyFailure();
    if (!hasTable_)
      return true;
    return Change(Bind(DelApp, app, {}));
  }

  bool Clear() override {
    DropAhead();
    if (readOnly_)
      return ReadOnlyFailure();
    if (!hasTable_)
      return true;
    return Change(Bind(DelAll, {}, {}));
  }

  bool ListApps(std::string &names) override { return hasTable_ ? Collect(Bind(Apps, {}, {}), names) : true; }

  bool ListKeys(std::string_view app, std::string &names) override {
    if (AheadApp *kept = Kept(app)) {
      for (const AheadSlot &slot : kept->slots) {
        names.append(kept->Key(slot));
        names.push_back('\0');
      }
      return true;
    }
    return hasTable_ ? Collect(Bind(Keys, app, {}), names) : true;
  }

  bool ForEachKey(const KeyFn &fn) override {
    if (!hasTable_)
      return true;
    sqlite3_stmt *s = Bind(KeyNames, {}, {});
    int rc;
    while ((rc = Step(s)) == SQLITE_ROW)
      if (!fn(Column(s, 0), Column(s, 1))) {
        sqlite3_reset(s);
        return false;
      }
    return Check(rc);
  }

  bool ReadAhead(std::span<const std::string_view> names, std::uint64_t maxBytes) override {
    DropAhead();
    if (!hasTable_)
      return true; // nothing to read: every call is answered without the file
    bool ok = false;
    try {
      std::unordered_set<std::string_view, NameHash> seen;
      ahead_.reserve(names.size());
      for (std::string_view name : names)
        if (seen.insert(name).second)
          ahead_.emplace_back().name = name;
      for (std::size_t i = 0; i < ahead_.size(); ++i)
        aheadIndex_.emplace(ahead_[i].name, i);
      aheadKept_ = ahead_.size();
      ok = Gather(std::min<std::uint64_t>(maxBytes, UINT32_MAX));
    } catch (const std::bad_alloc &) {
      ok = false;
    }
    for (Stmt which : {Bounds, Range, Pick})
      sqlite3_reset(c_->stmt[which]);
    if (!ok)
      DropAhead();
    return ok;
  }

  bool ForEach(const EntryFn &fn) override {
    if (!hasTable_)
      return true;
    sqlite3_stmt *s = Bind(All, {}, {});
    int rc;
    while ((rc = Step(s)) == SQLITE_ROW) {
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
      return true; // a missing or empty file that nothing was written to
    if (created_ && !changed_) {
      // The empty file made for the lock goes again, with no connection left
      // on it.
      return true;
    }
    Release();
    if (changed_ && !CountCommit()) {
      failure = Posix::Error::Because(path_, Failure(sqlite3_extended_errcode(c_->db)));
      return false;
    }
    // With nothing changed the transaction is dropped: even an empty file's
    // first page, which SQLite prepares for a writer, stays unwritten.
    int rc = sqlite3_exec(c_->db, changed_ ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      if (changed_)
        failure = Posix::Error::Because(path_, Failure(sqlite3_extended_errcode(c_->db)));
      return !changed_; // the destructor rolls back and drops the connection
    }
    inTransaction_ = false;
    bool ok = true;
    if (changed_) {
      // A new file's directory entry (ours or made by another program) has
      // to be on disk as well; once per connection is enough.
      if (!c_->dirSynced) {
        ok = Posix::SyncDirectoryOf(path_);
        if (!ok)
          failure = Posix::Error::Now(path_);
        c_->dirSynced = ok;
      }
      if (!c_->wal && c_->SwitchToWal()) {
        c_->Exec("PRAGMA synchronous=FULL");
        if (startSeen_)
          c_->KeepVerified(start_);
      }
    }
    created_ = false;
    Keep(std::move(c_));
    return ok;
  }

private:
  /// One key that a read-ahead kept: where its name and value lie in its
  /// application's bytes.
  struct AheadSlot {
    sqlite3_int64 seq;
    std::uint32_t keyAt, keyLength, valueAt, valueLength;
  };

  /// One application that a read-ahead kept, its keys in listing order.
  struct AheadApp {
    std::string name;
    bool dropped = false; ///< not kept: its calls go to the file
    std::uint64_t bytes = 0;
    std::string data;
    std::vector<AheadSlot> slots;
    std::size_t hint = 0; ///< the slot found last: keys are mostly asked for in order
    std::unordered_map<std::string_view, std::uint32_t, NameHash> index; ///< made for many keys

    std::string_view Key(const AheadSlot &s) const { return {data.data() + s.keyAt, s.keyLength}; }
    std::string_view Value(const AheadSlot &s) const { return {data.data() + s.valueAt, s.valueLength}; }

    const AheadSlot *Find(std::string_view key) {
      constexpr std::size_t Few = 16;
      if (slots.size() > Few) {
        if (index.empty())
          for (std::uint32_t i = 0; i < slots.size(); ++i)
            index.emplace(Key(slots[i]), i);
        auto it = index.find(key);
        return it == index.end() ? nullptr : &slots[it->second];
      }
      for (std::size_t n = 0; n < slots.size(); ++n) {
        std::size_t i = (hint + n) % slots.size();
        if (Key(slots[i]) == key) {
          hint = i;
          return &slots[i];
        }
      }
      return nullptr;
    }

    void Forget() {
      dropped = true;
      bytes = 0;
      std::string().swap(data);
      std::vector<AheadSlot>().swap(slots);
      index.clear();
    }
  };

  /// A read-ahead's applications, first listed first, and their names.
  std::vector<AheadApp> ahead_;
  std::unordered_map<std::string_view, std::size_t, NameHash> aheadIndex_;
  std::uint64_t aheadBytes_ = 0;
  /// Applications from this one on are not kept: the budget ran out.
  std::size_t aheadKept_ = 0;

  /// The rows of scattered applications after the part that was scanned:
  /// past this many rows of others in it, their index is quicker.
  static constexpr sqlite3_int64 ScatterSlack = 1024;

  std::string path_;
  std::unique_ptr<Conn> c_;
  FileLock *lock_ = nullptr;
  bool created_ = false;
  bool inTransaction_ = false;
  bool hasTable_ = false;
  bool readOnly_ = false;
  bool changed_ = false;
  bool startSeen_ = false; ///< start_ holds how the file stood when the session began
  Seen start_;

  /// A new random tag in the header's user_version; it changes the first
  /// page in every commit, so that each commit in a write-ahead log carries
  /// it. A commit that starts a new log first records the tag of the state
  /// the log starts from.
  /// A change on a database that SQLite could open for reading only.
  bool ReadOnlyFailure() {
    failure = Posix::Error::Because(path_, "the database could be opened for reading only");
    return false;
  }

  bool CountCommit() {
    std::vector<std::string> rows;
    if (!c_->Query("PRAGMA user_version", rows) || rows.size() != 1)
      return false;
    auto old = static_cast<std::uint32_t>(std::strtoll(rows[0].c_str(), nullptr, 10));
    std::uint32_t tag = NewTag(old);
    if (c_->wal && c_->LogStartsAgain()) {
      struct stat st {};
      if (!Posix::Stat(path_, st) || !WriteBaseRecord(c_->side, st.st_mode, tag, old))
        return false;
    }
    std::string sql = "PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(tag));
    return c_->Exec(sql.c_str());
  }

  /// What an earlier run left beside a file in rollback mode: a journal that
  /// SQLite found nothing to roll back from (it has just taken the write
  /// lock, which rolls back a live one) and that it has not opened for this
  /// session (as it does at once for an empty file), a -shm whose log is
  /// gone, and the store's record of a log that is gone.
  void RemoveLeftovers() {
    if (c_->wal)
      return;
    auto removeFile = [](const std::string &name) {
      struct stat st {};
      if (Posix::Lstat(name, st) && S_ISREG(st.st_mode))
        Posix::Unlink(name);
    };
    sqlite3_file *journal = nullptr;
    if (sqlite3_file_control(c_->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal &&
        !journal->pMethods)
      removeFile(c_->side + "-journal");
    if (!Exists(c_->side + "-wal")) {
      removeFile(c_->side + "-shm");
      removeFile(BaseRecordName(c_->side));
    }
  }

  static std::string_view Column(sqlite3_stmt *s, int col) {
    auto p = static_cast<const char *>(sqlite3_column_blob(s, col));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  }

  void DropAhead() {
    if (aheadIndex_.empty() && ahead_.empty())
      return; // (clearing an empty map still wipes all its buckets)
    decltype(aheadIndex_)().swap(aheadIndex_);
    std::vector<AheadApp>().swap(ahead_);
    aheadBytes_ = 0;
    aheadKept_ = 0;
  }

  AheadApp *Kept(std::string_view app) {
    if (aheadIndex_.empty())
      return nullptr;
    auto it = aheadIndex_.find(app);
    if (it == aheadIndex_.end() || ahead_[it->second].dropped)
      return nullptr;
    return &ahead_[it->second];
  }

  /// One chunk of the read-ahead's names bound to a statement, from ?2 on;
  /// the places past the last name stay NULL, which matches nothing.
  sqlite3_stmt *BindChunk(Stmt which, std::size_t at) {
    sqlite3_stmt *s = c_->stmt[which];
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < static_cast<std::size_t>(AheadChunk) && at + i < ahead_.size(); ++i) {
      const std::string &name = ahead_[at + i].name;
      sqlite3_bind_text64(s, static_cast<int>(i) + 2, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return s;
  }

  /// Keeps one row of a read-ahead's application, within the budget: an
  /// application that alone exceeds it is not kept, and when the kept ones
  /// together do, the last listed go until they fit.
  void Take(std::size_t rank, sqlite3_int64 seq, std::string_view key, std::string_view value,
            std::uint64_t maxBytes) {
    AheadApp &a = ahead_[rank];
    if (a.dropped)
      return;
    std::uint64_t more = a.name.size() + key.size() + value.size();
    if (a.bytes + more > maxBytes) {
      aheadBytes_ -= a.bytes;
      a.Forget();
      return;
    }
    auto at = static_cast<std::uint32_t>(a.data.size());
    a.data.append(key);
    a.data.append(value);
    a.slots.push_back({seq, at, static_cast<std::uint32_t>(key.size()), at + static_cast<std::uint32_t>(key.size()),
                       static_cast<std::uint32_t>(value.size())});
    a.bytes += more;
    aheadBytes_ += more;
    while (aheadBytes_ > maxBytes) {
      AheadApp &last = ahead_[--aheadKept_];
      if (!last.dropped) {
        aheadBytes_ -= last.bytes;
        last.Forget();
      }
    }
  }

  /// The read-ahead's reading: where the applications' rows lie (from the
  /// index alone), then one pass in listing order over that part of the
  /// table. Rows of other applications in it are passed over, unless there
  /// are many more of them than of the ones asked for: the rest then come
  /// through the index.
  bool Gather(std::uint64_t maxBytes) {
    sqlite3_int64 lo = 0, hi = -1, wanted = 0;
    for (std::size_t at = 0; at < ahead_.size(); at += AheadChunk) {
      sqlite3_stmt *s = BindChunk(Bounds, at);
      int rc = Step(s);
      if (rc == SQLITE_ROW && sqlite3_column_int64(s, 2) > 0) {
        sqlite3_int64 first = sqlite3_column_int64(s, 0), last = sqlite3_column_int64(s, 1);
        lo = wanted ? std::min(lo, first) : first;
        hi = wanted ? std::max(hi, last) : last;
        wanted += sqlite3_column_int64(s, 2);
      } else if (!Check(rc)) {
        return false;
      }
    }
    if (wanted == 0)
      return true; // none of them has a key
    sqlite3_stmt *s = c_->stmt[Range];
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, lo);
    sqlite3_bind_int64(s, 2, hi);
    sqlite3_int64 others = 0, after = 0;
    bool scattered = false;
    int rc;
    while ((rc = Step(s)) == SQLITE_ROW) {
      sqlite3_int64 seq = sqlite3_column_int64(s, 0);
      auto it = aheadIndex_.find(Column(s, 1));
      if (it != aheadIndex_.end()) {
        Take(it->second, seq, Column(s, 2), Column(s, 3), maxBytes);
      } else if (++others > wanted + ScatterSlack) {
        scattered = true;
        after = seq;
        break;
      }
    }
    if (!scattered)
      return Check(rc);
    sqlite3_reset(s);
    for (std::size_t at = 0; at < aheadKept_; at += AheadChunk) {
      s = BindChunk(Pick, at);
      sqlite3_bind_int64(s, 1, after);
      while ((rc = Step(s)) == SQLITE_ROW) {
        auto it = aheadIndex_.find(Column(s, 1));
        if (it != aheadIndex_.end())
          Take(it->second, sqlite3_column_int64(s, 0), Column(s, 2), Column(s, 3), maxBytes);
      }
      if (!Check(rc))
        return false;
    }
    // The index gives each application's rows by key name.
    for (AheadApp &a : ahead_)
      std::sort(a.slots.begin(), a.slots.end(), [](const AheadSlot &x, const AheadSlot &y) { return x.seq < y.seq; });
    return true;
  }

  bool Drop(const std::string &why = {}) {
    usable = false;
    if (!why.empty())
      problem = Posix::Error::Because(path_, why);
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
    failure = Posix::Error::Because(path_, Failure(rc));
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
    int rc = Step(s);
    if (rc == SQLITE_DONE && sqlite3_changes(c_->db) > 0)
      changed_ = true;
    sqlite3_reset(s);
    return Check(rc);
  }

  bool Collect(sqlite3_stmt *s, std::string &names) {
    int rc;
    while ((rc = Step(s)) == SQLITE_ROW) {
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
      struct stat st {};
      std::string side;
      if (!ResolveLinks(path_, side))
        side = path_;
      auto c = NewConn(path_, side, st, Kind::Write);
      if (!Connect(*c, true)) {
        failure = Posix::Error::Because(path_, c->db ? Failure(sqlite3_extended_errcode(c->db))
                                                     : std::string("the database cannot be created"));
        return false;
      }
      if (Posix::Stat(path_, st)) {
        c->dev = st.st_dev;
        c->ino = st.st_ino;
      }
      if (!Start(std::move(c))) {
        failure = problem;
        return false;
      }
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

Profile *OpenBinaryProfile(const std::string &path, bool look) {
  auto p = std::make_unique<BinaryProfile>(path, look);
  FileLock *lock = nullptr;
  bool created = false;
  // A look never makes a file.
  LockOutcome got = LockProfileFile(path, !look, OpenWait, lock, created);
  if (got == LockOutcome::Missing) {
    p->StartEmpty();
    return p.release();
  }
  if (got != LockOutcome::Locked) {
    p->Refuse(LockProblem(got, path, errno).Reason());
    return p.release();
  }
  p->Locked(lock, created);
  struct stat st {};
  if (!Posix::Fstat(LockedFd(lock), st)) {
    p->Refuse(LockProblem(LockOutcome::Failed, path, errno).Reason());
    return p.release();
  }
  if (InUse(st)) {
    p->Refuse("already open in this process");
    return p.release();
  }
  if (std::unique_ptr<Conn> c = TakeIdle(path, st, look)) {
    p->Start(std::move(c));
    return p.release();
  }

  // A new connection. SQLite applies a -wal to whatever database has its
  // name, rebuilds the -shm, and checkpoints and removes the log when its
  // last connection closes, so every check comes before it opens the files.
  std::string side;
  if (!ResolveLinks(path, side))
    side = path;
  int fd = LockedFd(lock);
  Header header;
  if (st.st_size > 0 && !ReadHeader(fd, st.st_size, header)) {
    p->Refuse("not an SQLite database");
    return p.release();
  }
  Log log;
  std::string why;
  if (!ReadLog(side + "-wal", log, why)) {
    p->Refuse(why);
    return p.release();
  }
  if (!LogBelongs(side, st.st_size, header, log)) {
    p->Refuse(ForeignLogProblem(side));
    return p.release();
  }
  if (st.st_size == 0 && look) {
    // An empty file is an empty profile, and a look needs no SQLite for it.
    p->StartEmpty();
    return p.release();
  }
  std::unique_ptr<Conn> image;
  if (st.st_size > 0 && (log.present || header.wal)) {
    // Checked on the copy in memory first; a look then reads that copy.
    image = NewConn(path, side, st, Kind::Image);
    if (!ConnectImage(*image, fd, st.st_size, log)) {
      p->Refuse("cannot read the database");
      return p.release();
    }
    image->dbSeen = st;
    image->logWas = Posix::Stat(side + "-wal", image->logSeen);
    image->file = KeepFileOpen(lock);
    if (look) {
      p->Start(std::move(image));
      return p.release();
    }
    auto check = std::make_unique<BinaryProfile>(path, true);
    if (!check->Start(std::move(image))) {
      p->Refuse(check->problem.Reason());
      return p.release();
    }
  }
  auto c = NewConn(path, side, st, look ? Kind::Read : Kind::Write);
  if (!Connect(*c, false)) {
    p->Refuse(c->db ? c->Reason() : "cannot open the database");
    return p.release();
  }
  c->file = KeepFileOpen(lock);
  // A profile left in WAL mode (a killed run, an I/O error in the last
  // checkpoint) is settled by the first open that may write.
  if (c->kind == Kind::Write && c->wal && LockedByUs(lock))
    c->Settle();
  p->Start(std::move(c));
  return p.release();
}

void ForgetBinaryConnections() {
  CloseIdle();
  VerifiedFiles().clear();
}

std::uint64_t TestBinarySteps() { return steps; }

} // namespace ProfStore
