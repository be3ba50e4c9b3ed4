// Profiles shared between processes and files the store must refuse: the
// lock from open to close, a hold kept across the text writer's renames,
// files that are not regular, databases that hold more than the profile
// table, and a write-ahead log left beside a database it does not belong to.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <sqlite3.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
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
namespace fs = std::filesystem;

namespace {

/// The profile as text, read afresh; "<unusable: problem>" when it does not read.
std::string Contents(const std::string &path) {
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  std::string t;
  if (!ProfileUsable(h) || !ProfileText(h, t))
    t = "<unusable: " + Problem(h) + ">";
  CloseProfile(h);
  TestForgetCaches();
  return t;
}

/// Runs fn in a child process; its result is the exit code.
pid_t Child(const std::function<int()> &fn) {
  TestForgetCaches(); // a database connection must not cross a fork
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(fn());
  return pid;
}

/// The child's exit code; -1 when it had to be killed after `seconds`.
int Wait(pid_t pid, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A pipe to say "go" across processes.
struct Signal {
  int fd[2] = {-1, -1};
  Signal() { EXPECT_EQ(::pipe(fd), 0); }
  ~Signal() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Give() { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
  /// FALSE when nothing came within half a minute: a side that failed
  /// must not leave the other waiting for ever.
  bool Take() {
    struct pollfd p {fd[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 30'000) == 1 && ::read(fd[0], &c, 1) == 1;
  }
};

class Sharing : public testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    ProfStore::Initialise();
    TestForgetCaches();
  }
  void TearDown() override { TestForgetCaches(); }
  std::string P(const std::string &base = "p") const { return (dir.path() / (base + GetParam())).string(); }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(, Sharing, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".TNI" ? "Text" : "Binary"; });

TEST_P(Sharing, TwoWritersLoseNothing) {
  // Both start on a missing file, so the two creators meet too. Each session
  // reads a shared count and writes it back one higher: without exclusion
  // increments get lost, and each writer's own keys show what it was told
  // was stored.
  std::string path = P();
  constexpr int Rounds = 40;
  auto writer = [&](int id) {
    return [&, id] {
      int acked = 0;
      for (int i = 0; i < Rounds; ++i) {
        ProfileHandle h = OpenProfile(path);
        if (!ProfileUsable(h)) {
          bool busy = Problem(h) == path + ": in use by another process";
          CloseProfile(h);
          if (!busy)
            return 100; // the file did not read
          continue;
        }
        int count = std::stoi(Get(h, "shared", "count").value_or("0"));
        bool ok = Put(h, "shared", "count", std::to_string(count + 1)) &&
                  Put(h, "w" + std::to_string(id), "k" + std::to_string(i), std::to_string(i));
        if (CloseProfile(h) && ok)
          ++acked;
        else
          return 101;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * id));
      }
      return acked;
    };
  };
  pid_t a = Child(writer(1)), b = Child(writer(2));
  int ackedA = Wait(a), ackedB = Wait(b);
  ASSERT_GE(ackedA, 1);
  ASSERT_GE(ackedB, 1);
  ASSERT_LE(ackedA, Rounds);
  ASSERT_LE(ackedB, Rounds);
  ProfileHandle h = OpenProfile(path);
  ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
  EXPECT_EQ(Get(h, "shared", "count"), std::to_string(ackedA + ackedB));
  for (int id : {1, 2}) {
    CARD32 size = 0;
    int present = 0;
    for (int i = 0; i < Rounds; ++i)
      present += ValueSize(h, "w" + std::to_string(id), "k" + std::to_string(i), size);
    EXPECT_EQ(present, id == 1 ? ackedA : ackedB) << "writer " << id;
  }
  CloseProfile(h);
  // Nothing left beside the profile but what a killed binary run would leave.
  for (const auto &e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(fs::path(path).filename().string(), 0), 0u) << e.path();
}

TEST_P(Sharing, SecondOpenerWaitsThenIsTurnedAway) {
  std::string path = P();
  {
    ProfileHandle h = OpenProfile(path);
    Put(h, "a", "k", "1");
    ASSERT_TRUE(CloseProfile(h));
  }
  Signal opened, done;
  pid_t holder = Child([&] {
    ProfileHandle h = OpenProfile(path);
    Put(h, "a", "k", "2");
    opened.Give();
    done.Take();
    return CloseProfile(h) ? 0 : 1;
  });
  ASSERT_TRUE(opened.Take());
  auto start = std::chrono::steady_clock::now();
  ProfileHandle h = OpenProfile(path);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)); // it waited
  EXPECT_FALSE(ProfileUsable(h));
  EXPECT_EQ(Problem(h), path + ": in use by another process");
  EXPECT_FALSE(CloseProfile(h));
  ProfileHold hold = nullptr;
  EXPECT_EQ(HoldProfile(path, hold), HoldResult::InUse);
  done.Give();
  EXPECT_EQ(Wait(holder), 0);
  EXPECT_EQ(Contents(path), "[a]\nk=\"2\"\n");
}

TEST_P(Sharing, HeldProfileKeepsExcludingAcrossRewrites) {
  // The holder opens and rewrites the profile many times (each text write
  // renames a new file over the old one); another process must never get in
  // meanwhile, and gets in once the hold is released.
  std::string path = P();
  {
    ProfileHandle h = OpenProfile(path);
    Put(h, "a", "n", "0");
    ASSERT_TRUE(CloseProfile(h));
  }
  Signal held, stop, released;
  pid_t other = Child([&] {
    if (!held.Take())
      return 10;
    int in = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
      ProfileHold hold = nullptr;
      if (HoldProfile(path, hold) != HoldResult::InUse) {
        ++in;
        ReleaseProfile(hold);
      }
    }
    stop.Give();
    if (!released.Take())
      return 11;
    ProfileHandle h = OpenProfile(path);
    bool usable = ProfileUsable(h);
    CloseProfile(h);
    return in > 0 ? 12 : usable ? 0 : 13;
  });
  ProfileHold hold = nullptr;
  ASSERT_EQ(HoldProfile(path, hold), HoldResult::Held);
  held.Give();
  int n = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; std::chrono::steady_clock::now() < limit; ++n) {
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h)) << Problem(h);
    EXPECT_EQ(Get(h, "a", "n"), std::to_string(n));
    Put(h, "a", "n", std::to_string(n + 1));
    Put(h, "b" + std::to_string(n % 5), "k", "v");
    ASSERT_TRUE(CloseProfile(h));
    if (n % 3 == 0)
      TestForgetCaches(); // the next open reads the file through the moved descriptor
    // Stop once the other process has tried long enough.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(stop.fd[0], &set);
    struct timeval now {0, 0};
    if (::select(stop.fd[0] + 1, &set, nullptr, nullptr, &now) == 1)
      break;
  }
  ReleaseProfile(hold);
  released.Give();
  EXPECT_EQ(Wait(other), 0);
  EXPECT_GT(n, 5);
}

TEST_P(Sharing, NotARegularFileIsRefusedWithoutBlocking) {
  std::string fifo = P("fifo"), directory = P("dir");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(directory);
  for (const std::string &path : {fifo, directory}) {
    SCOPED_TRACE(path);
    // In a child, so that an open that blocks fails the test instead of
    // hanging it.
    pid_t pid = Child([&] {
      ProfileHandle h = OpenProfile(path);
      bool right = !ProfileUsable(h) && Problem(h) == path + ": not a regular file";
      CloseProfile(h);
      ProfileHold hold = nullptr;
      right = right && HoldProfile(path, hold) == HoldResult::Failed;
      return right ? 0 : 1;
    });
    EXPECT_EQ(Wait(pid, 20), 0);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------------------
// The binary form's refusals
// ---------------------------------------------------------------------------

class BinaryRefusal : public testing::Test {
protected:
  void SetUp() override {
    ProfStore::Initialise();
    TestForgetCaches();
  }
  void TearDown() override { TestForgetCaches(); }
  std::string In(const std::string &name) const { return (dir.path() / name).string(); }
  static void Exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  TempDir dir;
};

TEST_F(BinaryRefusal, ObjectsBesideTheProfileTable) {
  const std::string table = "CREATE TABLE profile (seq INTEGER PRIMARY KEY, app TEXT NOT NULL, key TEXT NOT NULL, "
                            "value BLOB NOT NULL, UNIQUE (app, key));";
  struct Case {
    const char *what;
    std::string sql; // run on a profile with one entry
    bool fresh;      // run on a new database instead
    std::string problem;
  };
  const Case cases[] = {
      {"a trigger", "CREATE TRIGGER wipe AFTER UPDATE ON profile BEGIN DELETE FROM profile; END", false,
       "holds a trigger (wipe) besides the profile table"},
      {"a view", "CREATE VIEW v AS SELECT app FROM profile", false, "holds a view (v) besides the profile table"},
      {"another table", "CREATE TABLE notes (x)", false, "holds another table (notes) besides the profile table"},
      {"another index", "CREATE INDEX byvalue ON profile (value)", false,
       "holds another index (byvalue) besides the profile table"},
      {"names compared without case",
       "CREATE TABLE profile (seq INTEGER PRIMARY KEY, app TEXT NOT NULL COLLATE NOCASE, key TEXT NOT NULL, "
       "value BLOB NOT NULL, UNIQUE (app, key));",
       true, "the profile table has another shape"},
      {"a value column of another type",
       "CREATE TABLE profile (seq INTEGER PRIMARY KEY, app TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
       "UNIQUE (app, key));",
       true, "the profile table has another shape"},
      {"no unique pair",
       "CREATE TABLE profile (seq INTEGER PRIMARY KEY, app TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL);",
       true, "the profile table has another shape"},
      {"UTF-16 text", "PRAGMA encoding = 'UTF-16le'; " + table, true, "text encoding UTF-16le, not UTF-8"},
      {"UTF-16 without a table yet", "PRAGMA encoding = 'UTF-16be'; CREATE TABLE t (x); DROP TABLE t;", true,
       "text encoding UTF-16be, not UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = In("p.INI");
    fs::remove(path);
    if (!c.fresh) {
      ProfileHandle h = OpenProfile(path);
      Put(h, "a", "k", "v");
      ASSERT_TRUE(CloseProfile(h));
      TestForgetCaches();
    }
    Exec(path, c.sql);
    std::string bytes = ReadFile(path);
    ProfileHandle h = OpenProfile(path);
    EXPECT_FALSE(ProfileUsable(h));
    EXPECT_EQ(Problem(h), path + ": " + c.problem);
    EXPECT_FALSE(Put(h, "a", "k", "changed"));
    EXPECT_FALSE(CloseProfile(h));
    TestForgetCaches();
    EXPECT_EQ(ReadFile(path), bytes);
  }
  // The same table made by another program is fine.
  std::string path = In("p.INI");
  fs::remove(path);
  Exec(path, table);
  ProfileHandle h = OpenProfile(path);
  EXPECT_TRUE(ProfileUsable(h)) << Problem(h);
  EXPECT_TRUE(Put(h, "a", "k", "v"));
  EXPECT_TRUE(CloseProfile(h));
}

TEST_F(BinaryRefusal, LogOfAnotherStateOfTheDatabase) {
  // A run killed after a few commits leaves its -wal and -shm beside the
  // database; a backup copied over the database must not be read mixed with
  // that log.
  std::string path = In("Tolvar.INI");
  std::string backup, before;
  auto killedRun = [&] {
    for (const char *side : {"", "-wal", "-shm"})
      fs::remove(path + side);
    ProfileHandle h = OpenProfile(path);
    for (int i = 0; i < 40; ++i)
      Put(h, "user" + std::to_string(i), "Password", std::string(200, 'p'));
    ASSERT_TRUE(CloseProfile(h));
    TestForgetCaches();
    backup = ReadFile(path);
    before = Contents(path);
    pid_t pid = Child([&] {
      for (int i = 0; i < 3; ++i) {
        ProfileHandle s = OpenProfile(path);
        RemoveApplication(s, "user" + std::to_string(i));
        Put(s, "new" + std::to_string(i), "Password", "n");
        if (!CloseProfile(s))
          return 1;
      }
      ::kill(::getpid(), SIGKILL); // no clean-up at all
      return 2;
    });
    ASSERT_EQ(Wait(pid), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(path + "-wal"));
  };
  struct Case {
    const char *what;
    std::function<void()> restore;
    bool usable;
  };
  const Case cases[] = {
      {"the killed run's files as they are", [] {}, true},
      {"a backup copied over the database", [&] { WriteFile(path, backup); }, false},
      {"a backup restored without the log",
       [&] {
         WriteFile(path, backup);
         fs::remove(path + "-wal");
         fs::remove(path + "-shm");
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    killedRun();
    c.restore();
    std::string db = ReadFile(path), log = fs::exists(path + "-wal") ? ReadFile(path + "-wal") : "";
    ProfileHandle h = OpenProfile(path);
    EXPECT_EQ(ProfileUsable(h), c.usable) << Problem(h);
    std::string text;
    if (c.usable) {
      ASSERT_TRUE(ProfileText(h, text));
      bool restored = fs::exists(path + "-wal") == false && db == backup;
      if (restored)
        EXPECT_EQ(text, before);
      else
        EXPECT_EQ(Get(h, "new2", "Password"), "n");
      EXPECT_EQ(Get(h, "user0", "Password").has_value(), restored);
    } else {
      EXPECT_EQ(Problem(h), path + ": " + path +
                                "-wal belongs to another state of the database (a backup restored beside a "
                                "killed run's log?): restore the database together with its -wal and -shm "
                                "files, or remove them");
    }
    CloseProfile(h);
    if (!c.usable) {
      TestForgetCaches();
      EXPECT_EQ(ReadFile(path), db); // refused without a byte changed
      EXPECT_EQ(ReadFile(path + "-wal"), log);
    }
  }
}

} // namespace
