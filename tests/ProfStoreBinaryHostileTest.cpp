// Binary profiles as a careless operator or another program leaves them:
// rows the store never writes, a write-ahead log of another copy, other
// SQLite clients, damaged files, files that are no database at all, and the
// leftovers of killed runs. Whatever the store refuses, and whatever it only
// looks at, keeps every byte and every name beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ProfStore.h"
#include "Strings.h"
#include "ProfStoreHelpers.h"
#include "TestSupport.h"

using namespace std::string_literals;
using namespace ProfStore;
using TestSupport::Get;
using TestSupport::Problem;
using TestSupport::Put;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

std::string Text(ProfileHandle h) {
  std::string t;
  return ProfileText(h, t) ? t : "<no text>";
}

/// Every name in a directory with its size and a hash of its bytes ("<dir>"
/// for a directory), short enough to show in a failure.
using Files = std::map<std::string, std::string>;
Files Snapshot(const fs::path &dir) {
  Files files;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string bytes = e.is_directory() ? "" : ReadFile(e.path());
    files[e.path().filename().string()] =
        e.is_directory() ? "<dir>"
                         : std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

std::vector<std::string> Names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &[name, bytes] : Snapshot(dir))
    names.push_back(name);
  return names;
}

/// The two ways to open a profile; a refusal must look the same through both.
struct Opener {
  const char *name;
  ProfileHandle (*open)(std::span<const char>);
};
const Opener Openers[] = {{"OpenProfile", OpenProfile}, {"OpenProfileReadOnly", OpenProfileReadOnly}};

/// Runs fn in a child process and waits; its exit code, 128 + signal when it
/// was killed.
int InChild(const std::function<int()> &fn) {
  TestForgetCaches(); // no database connection may cross a fork
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Hostile : public testing::Test {
protected:
  void SetUp() override {
    ProfStore::Initialise();
    TestForgetCaches();
  }
  void TearDown() override { TestForgetCaches(); }
  std::string In(const std::string &name) const { return (dir.path() / name).string(); }

  /// SQL run by another program on a clean profile (its close leaves it in
  /// rollback mode).
  static void Sql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }

  /// A clean profile: "$SYS" and `users` users with a password each.
  static void MakeProfile(const std::string &path, int users = 3, std::size_t size = 8) {
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
    Put(h, "$SYS", "MailRoot", "/var/mail/");
    for (int i = 0; i < users; ++i)
      Put(h, "user" + std::to_string(i), "Password", std::string(size, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(CloseProfile(h));
    TestForgetCaches();
  }

  /// The page of the unique index (the third) of another small profile,
  /// made at `other` and removed again: an index that lists other names.
  static std::string OtherProfilesIndexPage(const std::string &other) {
    constexpr std::size_t Page = 4096;
    ProfileHandle h = OpenProfile(other);
    Put(h, "$SYS", "MailRoot", "/var/mail/");
    for (int i = 0; i < 3; ++i)
      Put(h, "else" + std::to_string(i), "Password", "x");
    EXPECT_TRUE(CloseProfile(h));
    TestForgetCaches();
    std::string index = ReadFile(other).substr(2 * Page, Page);
    fs::remove(other);
    return index;
  }

  /// A run of the store killed after `sessions` committed sessions (each
  /// moves one user's password to a new application), leaving its log.
  static void KilledRun(const std::string &path, int sessions, std::size_t size = 1) {
    int status = InChild([&] {
      for (int i = 0; i < sessions; ++i) {
        ProfileHandle s = OpenProfile(path);
        RemoveApplication(s, "user" + std::to_string(i));
        Put(s, "moved" + std::to_string(i), "Password", std::string(size, 'm'));
        if (!CloseProfile(s))
          return 1;
      }
      ::kill(::getpid(), SIGKILL);
      return 2;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
  }

  /// Another SQLite program that runs `sql` and is killed before it closes.
  static void ForeignKilled(const std::string &path, const std::string &sql) {
    int status = InChild([&] {
      sqlite3 *db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
      ::kill(::getpid(), SIGKILL);
      return 2;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
  }

  /// The profile as a writable open in a new process would read it.
  static std::string Contents(const std::string &path) {
    TestForgetCaches();
    ProfileHandle h = OpenProfile(path);
    std::string t = ProfileUsable(h) ? Text(h) : "<unusable: " + Problem(h) + ">";
    CloseProfile(h);
    TestForgetCaches();
    return t;
  }

  /// Opens through `how`, expects a refusal with `problem` (after the
  /// path), tries to write, closes, and checks that nothing changed.
  void ExpectRefused(const Opener &how, const std::string &path, const std::string &problem) {
    SCOPED_TRACE(how.name);
    TestForgetCaches();
    Files before = Snapshot(dir.path());
    ProfileHandle h = how.open(path);
    EXPECT_FALSE(ProfileUsable(h));
    EXPECT_EQ(Problem(h), path + ": " + problem);
    EXPECT_FALSE(Put(h, "user1", "Password", "changed"));
    EXPECT_FALSE(CloseProfile(h));
    TestForgetCaches();
    EXPECT_EQ(Snapshot(dir.path()), before);
  }

  TempDir dir;
};

// ---------------------------------------------------------------------------
// Rows the store never writes
// ---------------------------------------------------------------------------

TEST_F(Hostile, RowWithANameTheStoreNeverWritesIsRefused) {
  // A listing ends at an empty name, so such a row would hide the keys after
  // it from every caller that lists and then removes what it saw.
  struct Case {
    const char *what;
    std::string sql;
    std::string problem;
  };
  const std::string insert = "INSERT INTO profile (seq, app, key, value) VALUES ";
  const Case cases[] = {
      {"an empty key name", insert + "(17, 'user1', '', x'31')", "row 17 has an empty key name"},
      {"an empty application name", insert + "(17, '', 'Password', x'31')", "row 17 has an empty application name"},
      {"a key name holding a NUL", insert + "(17, 'user1', CAST(x'50770064' AS TEXT), x'31')",
       "row 17 has a key name holding a NUL byte"},
      {"an application named with a leading NUL, listed first",
       insert + "(0, CAST(x'0024535953' AS TEXT), 'MailRoot', x'2f')",
       "row 0 has an application name holding a NUL byte"},
      {"an application name stored as a blob", insert + "(17, x'7573657231', 'Other', x'31')",
       "row 17 has an application name that is not text"},
  };
  std::string path = In("Tolvar.INI");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    MakeProfile(path);
    Sql(path, c.sql);
    for (const Opener &how : Openers)
      ExpectRefused(how, path, c.problem);
  }

  // Written by another program between two sessions of this process, while
  // the store keeps its connection: the next open sees it.
  fs::remove(path);
  MakeProfile(path);
  ProfileHandle h = OpenProfile(path);
  ASSERT_TRUE(ProfileUsable(h));
  EXPECT_TRUE(Put(h, "user1", "Password", "new"));
  ASSERT_TRUE(CloseProfile(h));
  Sql(path, insert + "(17, 'user1', '', x'31')");
  h = OpenProfile(path);
  EXPECT_FALSE(ProfileUsable(h));
  EXPECT_EQ(Problem(h), path + ": row 17 has an empty key name");
  CloseProfile(h);
}

// ---------------------------------------------------------------------------
// A write-ahead log and the database it belongs to
// ---------------------------------------------------------------------------

TEST_F(Hostile, LogOfAnotherCopyWithTheSameHistoryLengthIsRefused) {
  // Two copies of one profile each get one session, so their headers agree
  // on how many commits they have seen; one of them is then killed in WAL
  // mode, and the other copy is restored beside its log.
  std::string path = In("Tolvar.INI"), other = In("copy/Tolvar.INI");
  MakeProfile(path, 40, 200);
  fs::create_directory(In("copy"));
  fs::copy_file(path, other);
  ProfileHandle h = OpenProfile(other);
  ASSERT_TRUE(RemoveApplication(h, "user30"));
  ASSERT_TRUE(CloseProfile(h));
  TestForgetCaches();
  std::string copy = ReadFile(other);

  KilledRun(path, 3);
  ASSERT_TRUE(fs::exists(path + "-wal"));
  std::string killed = ReadFile(path);
  WriteFile(path, copy);
  for (const Opener &how : Openers)
    ExpectRefused(how, path,
                  path + "-wal belongs to another state of the database (a backup restored beside a killed "
                         "run's log?): restore the database together with its -wal and -shm files, or remove "
                         "them");

  // The killed run's own database (a copy of its bytes, too) still reads
  // with its log, after a kill at any moment of a log's life: before any
  // checkpoint, after one, and just after the log started again.
  WriteFile(path, killed);
  h = OpenProfileReadOnly(path);
  EXPECT_TRUE(ProfileUsable(h)) << Problem(h);
  EXPECT_EQ(Get(h, "moved2", "Password"), "m");
  EXPECT_FALSE(Get(h, "user2", "Password").has_value());
  CloseProfile(h);
  for (int sessions : {1, 2, 5, 6, 7, 12}) {
    SCOPED_TRACE(sessions);
    for (const char *side : {"", "-wal", "-shm", "-logbase"})
      fs::remove(path + side);
    MakeProfile(path, 20, 8);
    // Values of a megabyte fill SQLite's log to its checkpoint in five
    // sessions.
    KilledRun(path, sessions, 1 << 20);
    for (const Opener *how : {&Openers[1], &Openers[0]}) { // the look first: the writer settles the log
      SCOPED_TRACE(how->name);
      TestForgetCaches();
      h = how->open(path);
      EXPECT_TRUE(ProfileUsable(h)) << Problem(h);
      EXPECT_EQ(Get(h, "moved" + std::to_string(sessions - 1), "Password"), std::string(1 << 20, 'm'));
      EXPECT_FALSE(Get(h, "user" + std::to_string(sessions - 1), "Password").has_value());
      EXPECT_EQ(Get(h, "user" + std::to_string(sessions), "Password"), std::string(8, 'a' + sessions % 26));
      CloseProfile(h);
    }
  }
}

// ---------------------------------------------------------------------------
// Other SQLite clients
// ---------------------------------------------------------------------------

TEST_F(Hostile, OtherClientsWaitForAnOpenHandleAndReadMeanwhile) {
  // The sqlite3 shell knows nothing of the store's flock: SQLite's own write
  // lock, taken at the open, keeps it out until the close.
  std::string path = In("Tolvar.INI");
  auto shell = [&](const std::string &sql) {
    return TestSupport::Run("/usr/bin/sqlite3", {"-cmd", ".timeout 0", path, sql}, dir.str());
  };
  const std::string write = "INSERT INTO profile (app, key, value) VALUES ('shell', 'k', x'31')";
  struct Case {
    const char *what;
    std::function<void()> prepare;
    std::size_t spill = 0; // megabytes the session writes, past SQLite's page cache into the file
  };
  const Case cases[] = {
      {"a profile in rollback mode", [&] { MakeProfile(path); }},
      {"a session large enough to spill into the file", [&] { MakeProfile(path); }, 12},
      {"a profile left in WAL mode by a killed run", [&] {
         MakeProfile(path);
         KilledRun(path, 2);
       }},
      {"the second session of a connection in WAL mode", [&] {
         MakeProfile(path);
         ProfileHandle h = OpenProfile(path);
         Put(h, "user0", "Password", "again");
         ASSERT_TRUE(CloseProfile(h));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestForgetCaches();
    for (const char *side : {"", "-wal", "-shm"})
      fs::remove(path + side);
    c.prepare();
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
    EXPECT_TRUE(Put(h, "user1", "Password", "mine"));
    for (std::size_t i = 0; i < c.spill; ++i)
      EXPECT_TRUE(Put(h, "big", std::to_string(i), std::string(1 << 20, 'b')));
    auto refused = shell(write);
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("database is locked"));
    // A second open in this process is turned away and must not drop the
    // lock on its way.
    ProfileHandle second = OpenProfile(path);
    EXPECT_FALSE(ProfileUsable(second));
    CloseProfile(second);
    EXPECT_NE(shell(write).status, 0);
    // Readers read the last commit meanwhile, except while changes that
    // spilled from the cache stand in the file itself (rollback mode).
    auto read = shell("SELECT count(*) FROM profile WHERE app = 'user2'");
    EXPECT_EQ(read.status == 0 && read.out == "1\n", c.spill == 0) << read.err;
    ASSERT_TRUE(CloseProfile(h));
    auto landed = shell(write);
    EXPECT_EQ(landed.status, 0) << landed.err;
    h = OpenProfile(path);
    EXPECT_EQ(Get(h, "shell", "k"), "1");
    EXPECT_EQ(Get(h, "user1", "Password"), "mine");
    CloseProfile(h);
  }
}

// ---------------------------------------------------------------------------
// Looks that change nothing
// ---------------------------------------------------------------------------

TEST_F(Hostile, ReadOnlyOpenLeavesEveryByteAndName) {
  std::string path = In("Tolvar.INI");
  struct Case {
    const char *what;
    std::function<void()> prepare;
    std::string text; // what the look reads
  };
  const std::string three = "[$SYS]\nMailRoot=\"/var/mail/\"\n\n[user0]\nPassword=\"aaaaaaaa\"\n\n[user1]\n"
                            "Password=\"bbbbbbbb\"\n\n[user2]\nPassword=\"cccccccc\"\n";
  const std::string afterKill = "[$SYS]\nMailRoot=\"/var/mail/\"\n\n[user2]\nPassword=\"cccccccc\"\n\n[moved0]\n"
                                "Password=\"m\"\n\n[moved1]\nPassword=\"m\"\n";
  const Case cases[] = {
      {"a clean profile", [&] { MakeProfile(path); }, three},
      {"a killed run's database, -wal and -shm", [&] {
         MakeProfile(path);
         KilledRun(path, 2);
       },
       afterKill},
      {"a killed run's database and -wal without its -shm", [&] {
         MakeProfile(path);
         KilledRun(path, 2);
         fs::remove(path + "-shm");
       },
       afterKill},
      {"a database in WAL mode whose log was checkpointed away", [&] {
         MakeProfile(path);
         Sql(path, "PRAGMA journal_mode=WAL");
       },
       three},
      {"a zero-length file", [&] { WriteFile(path, ""); }, ""},
      {"no file at all", [] {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestForgetCaches();
    for (const char *side : {"", "-wal", "-shm"})
      fs::remove(path + side);
    c.prepare();
    ASSERT_EQ(fs::exists(path + "-wal"), std::string(c.what).find("-wal") != std::string::npos);
    Files before = Snapshot(dir.path());
    for (int round = 0; round < 2; ++round) { // the second one finds what the first one kept
      ProfileHandle h = OpenProfileReadOnly(path);
      ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
      EXPECT_EQ(Text(h), c.text);
      EXPECT_FALSE(Put(h, "user0", "Password", "changed"));
      EXPECT_FALSE(Put(h, "new", "k", "v"));
      EXPECT_FALSE(RemoveKey(h, "user1", "Password"));
      EXPECT_FALSE(RemoveApplication(h, "user2"));
      EXPECT_FALSE(LoadProfileText(h, "[a]\nk=\"v\"\n"));
      EXPECT_EQ(Text(h), c.text);
      EXPECT_TRUE(CloseProfile(h));
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
    TestForgetCaches(); // closing the kept connections changes nothing either
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST_F(Hostile, ReadOnlyOpenOfATextProfileWritesNothingEither) {
  // The front end's part of a look, the same in both forms: no file is made
  // for it, and no write gets through.
  std::string path = In("Tolvar.TNI");
  ProfileHandle h = OpenProfileReadOnly(path);
  ASSERT_TRUE(ProfileUsable(h));
  EXPECT_EQ(Text(h), "");
  EXPECT_FALSE(Put(h, "a", "k", "v"));
  EXPECT_TRUE(CloseProfile(h));
  EXPECT_FALSE(fs::exists(path));
  WriteFile(path, "; kept\n[a]\nk=\"v\"\n");
  h = OpenProfileReadOnly(path);
  ASSERT_TRUE(ProfileUsable(h));
  EXPECT_FALSE(Put(h, "a", "k", "changed"));
  EXPECT_FALSE(RemoveApplication(h, "a"));
  EXPECT_FALSE(LoadProfileText(h, ""));
  EXPECT_EQ(Text(h), "[a]\nk=\"v\"\n");
  EXPECT_TRUE(CloseProfile(h));
  EXPECT_EQ(ReadFile(path), "; kept\n[a]\nk=\"v\"\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Tolvar.TNI"});
}

TEST_F(Hostile, RefusalBesideAKilledRunsLogChangesNothing) {
  std::string path = In("Tolvar.INI");
  const std::string table = "CREATE TABLE profile (seq INTEGER PRIMARY KEY, app TEXT NOT NULL, key TEXT NOT NULL, "
                            "value BLOB NOT NULL, UNIQUE (app, key));";
  const std::string walWrite =
      "PRAGMA journal_mode=WAL; INSERT INTO profile (app, key, value) VALUES ('x', 'k', x'31');";
  struct Case {
    const char *what;
    std::function<void()> prepare; // leaves a -wal beside the profile
    std::string problem;
  };
  const Case cases[] = {
      {"a trigger", [&] {
         MakeProfile(path);
         Sql(path, "CREATE TRIGGER wipe AFTER UPDATE ON profile BEGIN DELETE FROM profile; END");
         ForeignKilled(path, walWrite);
       },
       "holds a trigger (wipe) besides the profile table"},
      {"a view added in the log", [&] {
         MakeProfile(path);
         ForeignKilled(path, "PRAGMA journal_mode=WAL; CREATE VIEW v AS SELECT app FROM profile;");
       },
       "holds a view (v) besides the profile table"},
      {"another index, with the store's own killed run after it", [&] {
         MakeProfile(path);
         Sql(path, "CREATE INDEX byvalue ON profile (value)");
         ForeignKilled(path, walWrite);
       },
       "holds another index (byvalue) besides the profile table"},
      {"a UTF-16 database in WAL mode", [&] {
         Sql(path, "PRAGMA encoding = 'UTF-16le'; " + table);
         ForeignKilled(path, walWrite);
       },
       "text encoding UTF-16le, not UTF-8"},
      {"a file that is no database, with a killed run's log beside it", [&] {
         MakeProfile(path);
         KilledRun(path, 2);
         WriteFile(path, "This is not a database, just some text that is long enough.\n");
       },
       "not an SQLite database"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestForgetCaches();
    for (const char *side : {"", "-wal", "-shm"})
      fs::remove(path + side);
    c.prepare();
    ASSERT_TRUE(fs::exists(path + "-wal"));
    for (const Opener &how : Openers)
      ExpectRefused(how, path, c.problem);
  }

  // A killed run's rollback journal needs a writer to roll it back: a
  // read-only look refuses rather than read a half-written transaction.
  TestForgetCaches();
  for (const char *side : {"", "-wal", "-shm"})
    fs::remove(path + side);
  MakeProfile(path, 50, 300);
  ForeignKilled(path, "PRAGMA cache_size = 1; BEGIN; UPDATE profile SET value = zeroblob(300);");
  ASSERT_TRUE(fs::exists(path + "-journal"));
  ExpectRefused(Openers[1], path,
                path + "-journal holds a transaction that a killed program left unfinished: an open that may "
                       "write rolls it back");
  EXPECT_THAT(Contents(path), HasSubstr("[user49]\nPassword=\"" + std::string(300, 'a' + 49 % 26) + "\""));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Tolvar.INI"});
}

// ---------------------------------------------------------------------------
// Leftovers of an earlier run
// ---------------------------------------------------------------------------

TEST_F(Hostile, WritableOpenSettlesWhatAnEarlierRunLeft) {
  // A kill or an I/O error in the last checkpoint leaves a profile in WAL
  // mode with its -wal and -shm; a failed unlink leaves a journal that SQLite
  // no longer needs, or a -shm of a log already gone. The next open that may
  // write puts the profile back in order, not only at the end of the process.
  std::string path = In("DOMAIN.INI");
  struct Case {
    const char *what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"WAL mode with -wal and -shm", [&] { KilledRun(path, 2); }},
      {"a journal with nothing to roll back", [&] { WriteFile(path + "-journal", std::string(4096, '\0')); }},
      {"a -shm without its log", [&] { WriteFile(path + "-shm", std::string(32768, '\0')); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestForgetCaches();
    for (const char *side : {"", "-wal", "-shm", "-journal"})
      fs::remove(path + side);
    MakeProfile(path);
    c.prepare();
    ASSERT_GT(Names(dir.path()).size(), 1u);
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
    std::string text = Text(h);
    EXPECT_TRUE(CloseProfile(h));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"DOMAIN.INI"});
    TestForgetCaches();
    EXPECT_EQ(Contents(path), text);
    EXPECT_THAT(text, HasSubstr("[user2]\nPassword=\"cccccccc\"\n"));
  }
}

// ---------------------------------------------------------------------------
// Damaged databases
// ---------------------------------------------------------------------------

TEST_F(Hostile, DamagedDatabaseIsRefusedWithSQLitesReason) {
  std::string path = In("Tolvar.INI");
  constexpr std::size_t Page = 4096;
  // The root pages of a fresh profile: the table on page 2, its unique index
  // on page 3.
  auto pages = [&](const std::string &bytes, std::size_t n) { return bytes.substr(0, n * Page); };
  struct Case {
    const char *what;
    std::function<void()> damage;
    std::string mentions;
  };
  const Case cases[] = {
      {"a truncated profile whose index lost its pages", [&] {
         MakeProfile(path, 300, 100);
         std::string bytes = ReadFile(path);
         std::size_t keep = bytes.size() / Page * 6 / 10;
         bytes = pages(bytes, keep);
         // The header's page count follows, as a copy cut short by a tool
         // that knows the format would leave it.
         for (int i = 0; i < 4; ++i)
           bytes[28 + i] = static_cast<char>(keep >> (8 * (3 - i)));
         WriteFile(path, bytes);
       },
       "Tolvar.INI: damaged: "},
      {"an index that lists another profile's names", [&] {
         std::string index = OtherProfilesIndexPage(In("other.INI"));
         MakeProfile(path);
         std::string bytes = ReadFile(path);
         bytes.replace(2 * Page, Page, index);
         WriteFile(path, bytes);
       },
       "sqlite_autoindex_profile_1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestForgetCaches();
    fs::remove(path);
    c.damage();
    for (const Opener &how : Openers) {
      SCOPED_TRACE(how.name);
      Files before = Snapshot(dir.path());
      ProfileHandle h = how.open(path);
      EXPECT_FALSE(ProfileUsable(h));
      EXPECT_THAT(Problem(h), StartsWith(path + ": damaged: "));
      EXPECT_THAT(Problem(h), HasSubstr(c.mentions));
      EXPECT_FALSE(Put(h, "user1", "Password", "new"));
      EXPECT_FALSE(Get(h, "user1", "Password").has_value());
      CloseProfile(h);
      TestForgetCaches();
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

// A file that a look found sound is not trusted by the writer that opens it
// next once it has been written behind the store's back, even at the same
// size: here a page of its index is swapped for another profile's.
TEST_F(Hostile, DamageAfterALookIsFoundByTheNextOpen) {
  std::string path = In("Tolvar.INI");
  constexpr std::size_t Page = 4096;
  std::string index = OtherProfilesIndexPage(In("other.INI"));
  MakeProfile(path);
  ProfileHandle h = OpenProfileReadOnly(path);
  ASSERT_TRUE(ProfileUsable(h));
  ASSERT_TRUE(Get(h, "user1", "Password").has_value());
  CloseProfile(h);
  std::string bytes = ReadFile(path);
  bytes.replace(2 * Page, Page, index);
  WriteFile(path, bytes);
  h = OpenProfile(path);
  EXPECT_FALSE(ProfileUsable(h));
  EXPECT_THAT(Problem(h), StartsWith(path + ": damaged: "));
  CloseProfile(h);
}

// ---------------------------------------------------------------------------
// Files that are no database
// ---------------------------------------------------------------------------

TEST_F(Hostile, OnlyAZeroLengthFileIsAnEmptyProfile) {
  std::string path = In("t.INI");
  const std::pair<const char *, std::string> cases[] = {
      {"one byte", "x"},
      {"one NUL", "\0"s},
      {"the magic cut short", "SQLite format 3"},
      {"a header that names no page size", "SQLite format 3\0"s + std::string(84, '\0')},
      {"a page of zeros", std::string(4096, '\0')},
  };
  for (const auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    WriteFile(path, bytes);
    for (const Opener &how : Openers)
      ExpectRefused(how, path, "not an SQLite database");
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"t.INI"});
  }
}

} // namespace
