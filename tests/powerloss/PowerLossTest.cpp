// Power loss: the converter run on powerfs, an in-memory file system that
// keeps at a power cut only what was synced (file data at the file's fsync,
// directory entries at the directory's fsync). A kill keeps the page cache; a
// power cut does not, so this finds missing syncs that the kill suite cannot.
// The file system's own model is checked first, on patterns whose outcome is
// known.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../faults/Faults.h"
#include "../faults/Resume.h"
#include "Posix.h"

using namespace Faults;

namespace {

std::string WhyNoMount();

/// Why powerfs cannot be mounted here, or "" when it can.
std::string WhyNoPowerFs() {
  if (std::string(POWERFS_BIN).empty())
    return "powerfs was not built (libfuse3-dev was missing when the build was configured)";
  if (::geteuid() != 0)
    return "needs root to mount a FUSE file system";
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "no usable /dev/fuse";
  static const std::string mount = WhyNoMount();
  return mount;
}

/// One mounted powerfs instance, unmounted when the object goes (also when a
/// test fails half-way).
class PowerFs {
public:
  /// Mounts at `mount`; a cut writes the durable state to `dump` when given;
  /// `load` starts from a durable state written by an earlier cut; with
  /// `exchange`, renames that exchange two names are served.
  PowerFs(const fs::path &mount, const fs::path &dump = {}, const fs::path &load = {}, bool exchange = false)
      : mount_(mount) {
    fs::create_directories(mount);
    std::vector<std::string> args = {POWERFS_BIN, mount.string(), "-f", "-s", "-o", "fsname=powerfs"};
    if (exchange)
      args.push_back("--exchange");
    if (!dump.empty())
      args.push_back("--dump=" + dump.string());
    if (!load.empty())
      args.push_back("--load=" + load.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test: a SIGTERM makes the file system unmount.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::vector<char *> argv;
      for (auto &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (::stat((mount / ".powerloss").c_str(), &st) != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("powerfs ended before it was mounted");
      }
      if (std::chrono::steady_clock::now() > until) {
        Unmount();
        throw std::runtime_error("powerfs was not mounted within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~PowerFs() { Unmount(); }
  PowerFs(const PowerFs &) = delete;
  PowerFs &operator=(const PowerFs &) = delete;

  /// Sends a control command ("sync", "cut", "cutat N"); FALSE when refused.
  bool Command(const std::string &command) {
    int fd = ::open((mount_ / ".powerloss").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    bool ok = ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    ::close(fd);
    return ok;
  }

  /// The operations counted since the last command.
  unsigned long long Ops() { return Status().first; }
  /// TRUE once the power is off.
  bool IsCut() { return Status().second; }

  void Unmount() {
    if (pid_ <= 0)
      return;
    if (::umount2(mount_.c_str(), 0) != 0)
      ::umount2(mount_.c_str(), MNT_DETACH);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
  }

private:
  std::pair<unsigned long long, bool> Status() {
    std::ifstream in(mount_ / ".powerloss");
    std::string word;
    unsigned long long ops = 0;
    int cut = 0;
    in >> word >> ops >> word >> cut;
    return {ops, cut != 0};
  }

  fs::path mount_;
  pid_t pid_ = -1;
};

/// A container may offer /dev/fuse to root and still refuse the mount.
std::string WhyNoMount() {
  try {
    TempDir probe;
    PowerFs power(probe.path() / "mnt");
  } catch (const std::exception &e) {
    return std::string("cannot mount a FUSE file system here: ") + e.what();
  }
  return "";
}

// ---- Small file operations for the model's patterns ----

void Put(const fs::path &p, const std::string &bytes, bool fsync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (fsync) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

void Append(const fs::path &p, const std::string &bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

/// fsync of a file or a directory.
void Sync(const fs::path &p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::fsync(fd), 0) << p;
  ::close(fd);
}

/// What a path holds after the cut: its bytes, "<dir>" for a directory,
/// "-> target" for a symbolic link, or nothing when it is absent.
std::optional<std::string> Kept(const fs::path &p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::nullopt;
  if (S_ISDIR(st.st_mode))
    return "<dir>";
  if (S_ISLNK(st.st_mode))
    return "-> " + fs::read_symlink(p).string();
  return ReadFile(p);
}

struct Pattern {
  const char *what;
  std::function<void(const fs::path &)> before; ///< made durable as a whole
  std::function<void(const fs::path &)> act;    ///< then this, then the cut
  std::map<std::string, std::optional<std::string>> kept;
};

const std::optional<std::string> Absent = std::nullopt;

class PowerLossModel : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string why = WhyNoPowerFs();
    if (!why.empty())
      GTEST_SKIP() << why;
  }
};

TEST_F(PowerLossModel, KeepsOnlyWhatWasSynced) {
  auto dirs = [](const fs::path &m) {
    fs::create_directory(m / "a");
    fs::create_directory(m / "b");
  };
  auto withFile = [](const fs::path &m) {
    fs::create_directory(m / "a");
    fs::create_directory(m / "b");
    Put(m / "a/f", "old", false);
  };
  auto withTree = [](const fs::path &m) {
    fs::create_directories(m / "a/t/u");
    fs::create_directory(m / "b");
    Put(m / "a/t/u/f", "deep", false);
  };
  const std::vector<Pattern> patterns = {
      {"written, file and directory never synced",
       dirs,
       [](auto &m) { Put(m / "a/f", "new", false); },
       {{"a/f", Absent}}},
      {"written, directory synced, file not",
       dirs,
       [](auto &m) {
         Put(m / "a/f", "new", false);
         Sync(m / "a");
       },
       {{"a/f", ""}}},
      {"written and fsynced, directory not", dirs, [](auto &m) { Put(m / "a/f", "new", true); }, {{"a/f", Absent}}},
      {"written, fsynced, directory synced",
       dirs,
       [](auto &m) {
         Put(m / "a/f", "new", true);
         Sync(m / "a");
       },
       {{"a/f", "new"}}},
      {"appended after the last fsync",
       withFile,
       [](auto &m) {
         Append(m / "a/f", "+more");
         Sync(m / "a");
       },
       {{"a/f", "old"}}},
      {"cut short after the last fsync", withFile, [](auto &m) { fs::resize_file(m / "a/f", 1); }, {{"a/f", "old"}}},
      {"appended and fdatasynced",
       withFile,
       [](auto &m) {
         Append(m / "a/f", "+more");
         int fd = ::open((m / "a/f").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::fdatasync(fd), 0);
         ::close(fd);
       },
       {{"a/f", "old+more"}}},
      {"renamed, neither directory synced",
       withFile,
       [](auto &m) { fs::rename(m / "a/f", m / "b/g"); },
       {{"a/f", "old"}, {"b/g", Absent}}},
      {"renamed, destination synced only",
       withFile,
       [](auto &m) {
         fs::rename(m / "a/f", m / "b/g");
         Sync(m / "b");
       },
       {{"a/f", "old"}, {"b/g", "old"}}},
      {"renamed, source synced only",
       withFile,
       [](auto &m) {
         fs::rename(m / "a/f", m / "b/g");
         Sync(m / "a");
       },
       {{"a/f", Absent}, {"b/g", Absent}}},
      {"renamed, destination then source synced",
       withFile,
       [](auto &m) {
         fs::rename(m / "a/f", m / "b/g");
         Sync(m / "b");
         Sync(m / "a");
       },
       {{"a/f", Absent}, {"b/g", "old"}}},
      {"new file renamed over an old one in its directory",
       withFile,
       [](auto &m) {
         Put(m / "a/f.tmp", "new", true);
         fs::rename(m / "a/f.tmp", m / "a/f");
         Sync(m / "a");
       },
       {{"a/f", "new"}, {"a/f.tmp", Absent}}},
      {"the same, directory not synced",
       withFile,
       [](auto &m) {
         Put(m / "a/f.tmp", "new", true);
         fs::rename(m / "a/f.tmp", m / "a/f");
       },
       {{"a/f", "old"}, {"a/f.tmp", Absent}}},
      {"new file exchanged with an old one, the old one then removed, directory synced once",
       withFile,
       [](auto &m) {
         Put(m / "a/f.tmp", "new", true);
         ASSERT_EQ(::renameat2(AT_FDCWD, (m / "a/f.tmp").c_str(), AT_FDCWD, (m / "a/f").c_str(), RENAME_EXCHANGE), 0);
         Sync(m / "a");
         fs::remove(m / "a/f.tmp");
       },
       {{"a/f", "new"}, {"a/f.tmp", "old"}}},
      {"removed, directory not synced", withFile, [](auto &m) { fs::remove(m / "a/f"); }, {{"a/f", "old"}}},
      {"removed, directory synced",
       withFile,
       [](auto &m) {
         fs::remove(m / "a/f");
         Sync(m / "a");
       },
       {{"a/f", Absent}}},
      {"linked, directory synced",
       withFile,
       [](auto &m) {
         fs::create_hard_link(m / "a/f", m / "b/h");
         Sync(m / "b");
       },
       {{"a/f", "old"}, {"b/h", "old"}}},
      {"directory made and its contents synced, its parent not",
       dirs,
       [](auto &m) {
         fs::create_directory(m / "a/n");
         Put(m / "a/n/f", "new", true);
         Sync(m / "a/n");
       },
       {{"a/n", Absent}}},
      {"directory made and synced in its parent",
       dirs,
       [](auto &m) {
         fs::create_directory(m / "a/n");
         Put(m / "a/n/f", "new", true);
         Sync(m / "a/n");
         Sync(m / "a");
       },
       {{"a/n/f", "new"}}},
      {"directory removed, parent synced",
       withTree,
       [](auto &m) {
         fs::remove_all(m / "a/t");
         Sync(m / "a");
       },
       {{"a/t", Absent}}},
      {"directory renamed, destination synced only",
       withTree,
       [](auto &m) {
         fs::rename(m / "a/t", m / "b/t");
         Sync(m / "b");
       },
       {{"a/t/u/f", "deep"}, {"b/t/u/f", "deep"}}},
      {"directory renamed, source synced only",
       withTree,
       [](auto &m) {
         fs::rename(m / "a/t", m / "b/t");
         Sync(m / "a");
       },
       {{"a/t", Absent}, {"b/t", Absent}}},
      {"directory renamed, both synced",
       withTree,
       [](auto &m) {
         fs::rename(m / "a/t", m / "b/t");
         Sync(m / "b");
         Sync(m / "a");
       },
       {{"a/t", Absent}, {"b/t/u/f", "deep"}}},
      {"symbolic link, directory synced",
       dirs,
       [](auto &m) {
         fs::create_symlink("../b", m / "a/l");
         Sync(m / "a");
       },
       {{"a/l", "-> ../b"}}},
  };
  for (const Pattern &p : patterns) {
    SCOPED_TRACE(p.what);
    TempDir work;
    const fs::path mount = work.path() / "mnt", dump = work.path() / "dump";
    fs::create_directory(dump);
    PowerFs power(mount, dump, {}, true);
    p.before(mount);
    ASSERT_TRUE(power.Command("sync"));
    p.act(mount);
    if (::testing::Test::HasFatalFailure())
      return;
    ASSERT_TRUE(power.Command("cut"));
    for (const auto &[path, bytes] : p.kept)
      EXPECT_EQ(Kept(dump / path), bytes) << path;
  }
}

// After a cut nothing more reaches the file system; the N-th operation is
// the first that fails; a file system started from the kept state serves it,
// hard links and the refusal to replace included.
TEST_F(PowerLossModel, CutFreezesAndTheKeptStateServesAgain) {
  TempDir work;
  const fs::path mount = work.path() / "mnt", dump = work.path() / "dump";
  fs::create_directory(dump);
  {
    PowerFs power(mount, dump);
    fs::create_directory(mount / "a");
    Put(mount / "a/f", "kept", true);
    fs::create_hard_link(mount / "a/f", mount / "a/g");
    ASSERT_TRUE(power.Command("sync"));

    // The operations of one step, counted; a cut planned at the last
    // operation of two such steps lets the first through and fails the
    // second.
    ASSERT_EQ(::mkdir((mount / "a/m1").c_str(), 0755), 0);
    const unsigned long long step = power.Ops();
    ASSERT_GT(step, 0u);
    ASSERT_TRUE(power.Command("cutat " + std::to_string(2 * step)));
    EXPECT_EQ(::mkdir((mount / "a/m2").c_str(), 0755), 0);
    EXPECT_FALSE(power.IsCut());
    errno = 0;
    EXPECT_NE(::mkdir((mount / "a/m3").c_str(), 0755), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(power.IsCut());
    errno = 0;
    EXPECT_NE(::mkdir((mount / "b").c_str(), 0755), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(power.Command("sync"));
  }
  EXPECT_EQ(Kept(dump / "a/f"), "kept");
  EXPECT_EQ(Kept(dump / "a/m1"), Absent);

  PowerFs again(mount, {}, dump);
  EXPECT_EQ(Kept(mount / "a/g"), "kept");
  struct stat f {
  }, g{};
  ASSERT_EQ(::stat((mount / "a/f").c_str(), &f), 0);
  ASSERT_EQ(::stat((mount / "a/g").c_str(), &g), 0);
  EXPECT_EQ(f.st_ino, g.st_ino);
  EXPECT_EQ(f.st_nlink, 2u);
  Put(mount / "a/z", "z", true);
  EXPECT_NE(::renameat2(AT_FDCWD, (mount / "a/z").c_str(), AT_FDCWD, (mount / "a/f").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Kept(mount / "a/f"), "kept");
}

// A finished rewrite of a text profile leaves, after a power cut, the new
// file under its name and nothing else: the old one, which the exchange of
// the two names left under the new file's name and which holds the previous
// state (passwords too), is gone from the directory for good.
TEST_F(PowerLossModel, AFinishedTextRewriteLeavesNoOldFileBehind) {
  TempDir work;
  const fs::path mount = work.path() / "mnt", dump = work.path() / "dump";
  fs::create_directory(dump);
  {
    PowerFs power(mount, dump, {}, true);
    fs::create_directory(mount / "p");
    WriteFile(mount / "p/Tolvar.TNI", "[alice]\nPassword=\"old secret\"\n");
    ASSERT_TRUE(power.Command("sync"));
    RunResult r = TestSupport::Run(PROFSTORE_BIN, {"set", "Tolvar.TNI", "alice", "Password", "\"new\""},
                                   (mount / "p").string());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(power.Command("cut"));
  }
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dump / "p"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Tolvar.TNI"});
  EXPECT_EQ(Kept(dump / "p/Tolvar.TNI"), "[alice]\nPassword=\"new\"\n");
}

// A durable file cut at each of its operations in turn: after the cut the
// target holds the old contents or the new ones, the new ones whenever the
// commit had reported Done, and never anything else; a temporary survives
// only as the old file's second name after an exchange whose removal the
// cut stopped. Without a commit the old contents stay and no temporary.
TEST_F(PowerLossModel, ADurableFileLeavesTheOldOrTheNewContentsAtAnyCut) {
  using Durable = Posix::DurableFile;
  enum Way { Exchange, Rename, CreateNew, NoCommit };
  struct Case {
    const char *what;
    Way way;
    bool existed, exchange;
  } cases[] = {
      {"replaced by exchange", Exchange, true, true},
      {"replaced by exchange where the file system has none", Exchange, true, false},
      {"replaced by rename", Rename, true, true},
      {"replaced where there was none", Exchange, false, true},
      {"created new", CreateNew, false, true},
      {"written and synced, never committed", NoCommit, true, true},
  };
  auto run = [](Way way, const fs::path &target) {
    Durable file;
    if (!file.Create(target.string()) || !file.Write("new contents") || !file.Sync())
      return Durable::Outcome::Failed;
    Durable::Outcome outcome = Durable::Outcome::Failed;
    if (way == NoCommit)
      return outcome;
    outcome = way == CreateNew ? file.CreateNew()
                               : file.Replace(way == Rename ? Durable::ReplaceMode::Rename
                                                            : Durable::ReplaceMode::Exchange);
    if (outcome == Durable::Outcome::Unsynced)
      file.SwapBack();
    return outcome;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The operations of one uncut run.
    unsigned long long whole = 0;
    {
      TempDir work;
      PowerFs power(work.path() / "mnt", {}, {}, c.exchange);
      fs::create_directory(work.path() / "mnt/d");
      if (c.existed)
        Put(work.path() / "mnt/d/f", "old", true);
      ASSERT_TRUE(power.Command("sync"));
      ASSERT_EQ(run(c.way, work.path() / "mnt/d/f"),
                c.way == NoCommit ? Durable::Outcome::Failed : Durable::Outcome::Done);
      whole = power.Ops();
    }
    ASSERT_GT(whole, 3u);
    const std::optional<std::string> old = c.existed ? std::optional<std::string>("old") : Absent;
    for (unsigned long long at = 1; at <= whole + 1; ++at) {
      SCOPED_TRACE("cut at operation " + std::to_string(at) + " of " + std::to_string(whole));
      TempDir work;
      const fs::path mount = work.path() / "mnt", dump = work.path() / "dump";
      fs::create_directory(dump);
      Durable::Outcome outcome;
      {
        PowerFs power(mount, dump, {}, c.exchange);
        fs::create_directory(mount / "d");
        if (c.existed)
          Put(mount / "d/f", "old", true);
        ASSERT_TRUE(power.Command("sync"));
        ASSERT_TRUE(power.Command("cutat " + std::to_string(at)));
        outcome = run(c.way, mount / "d/f");
        if (!power.IsCut()) {
          ASSERT_TRUE(power.Command("cut"));
        }
      }
      const std::optional<std::string> kept = Kept(dump / "d/f");
      if (outcome == Durable::Outcome::Done)
        EXPECT_EQ(kept, "new contents");
      else if (c.way == NoCommit)
        EXPECT_EQ(kept, old);
      else
        EXPECT_TRUE(kept == old || kept == "new contents") << (kept ? *kept : "(absent)");
      for (const auto &e : fs::directory_iterator(dump / "d")) {
        if (e.path().filename() == "f")
          continue;
        EXPECT_TRUE(c.way == Exchange && c.exchange && outcome == Durable::Outcome::Done) << e.path().filename();
        EXPECT_EQ(Kept(e.path()), "old") << e.path().filename();
      }
    }
  }
}

// ---- The conversion under power cuts ----

constexpr int Users = 40;
constexpr int CutsPerForm = 20;

/// The first few of a check's "; "-separated problems, and how many more.
std::string Brief(const std::string &problems) {
  std::size_t at = 0;
  int shown = 0, more = 0;
  for (std::size_t next; (next = problems.find("; ", at)) != std::string::npos; at = next + 2)
    (shown < 4 ? shown : more)++;
  std::size_t cut = 0;
  for (int i = 0; i < std::min(shown, 4); ++i)
    cut = problems.find("; ", cut) + 2;
  return problems.substr(0, cut) + (more ? "and " + std::to_string(more) + " more" : "");
}

/// The users that have left the master while some of their mail is not under
/// the domain directory: a rerun no longer sees them, so their mail would
/// stay behind for good.
std::string Stranded(const Installation &inst) {
  const Entries master = ReadProfile(inst.MasterPath());
  const auto now = TreeFiles(inst.MailDir());
  std::string stranded;
  for (const auto &[rel, contents] : inst.mail) {
    const std::string user = rel.substr(0, rel.find('/'));
    bool listed = std::any_of(master.begin(), master.end(), [&](const Entry &e) { return e.app == user; });
    bool moved =
        std::find(now.begin(), now.end(), std::make_pair((fs::path(Domain) / rel).string(), contents)) != now.end();
    if (!listed && !moved && stranded.find(user + ";") == std::string::npos)
      stranded += user + "; ";
  }
  return stranded.empty() ? "" : "left the master with mail outside the domain directory: " + stranded;
}

/// MakeOrdered with the suite's users, and in every user's mail two files
/// whose names only begin like a partial copy's: mail like any other, which
/// neither a cut nor the walk of a rerun may remove.
Installation MakeWithLookalikes(const fs::path &dir, bool text, SysAt at) {
  Installation inst = MakeOrdered(dir, text, Users, at);
  for (const auto &user : fs::directory_iterator(inst.MailDir())) {
    WriteFile(user.path() / ".kestrin-partial-x", "mail named like a copy");
    WriteFile(user.path() / "INBOX" / ".kestrin-partial-msg1.eml", "mail named like an old copy");
  }
  inst.mail = TreeFiles(inst.MailDir());
  return inst;
}

/// A run of the converter stops by itself: a hung one is ended after a minute.
void Bounded() { ::alarm(60); }

RunResult ConvertBounded(const Installation &inst) { return Convert(inst, Domain, Bounded); }

class PowerLoss : public ::testing::TestWithParam<std::tuple<bool, SysAt>> {
protected:
  void SetUp() override {
    const std::string why = WhyNoPowerFs();
    if (!why.empty())
      GTEST_SKIP() << why;
  }
};

// Both forms, with "$SYS" before, among and after the users: where the
// system application sits changes what each rewrite of the master does.
INSTANTIATE_TEST_SUITE_P(BothForms, PowerLoss,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(SysAt::First, SysAt::Middle, SysAt::Last)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "Text" : "Binary") + "_" +
                                  Name(std::get<1>(info.param));
                         });

TEST_P(PowerLoss, AtAnyCutNothingIsLostAndARerunFinishes) {
  const auto [text, sysAt] = GetParam();

  // The operations of a whole run, to spread the cuts over.
  unsigned long long whole = 0;
  {
    TempDir work;
    PowerFs power(work.path() / "mnt");
    Installation inst = MakeWithLookalikes(work.path() / "mnt/inst", text, sysAt);
    ASSERT_TRUE(power.Command("sync"));
    RunResult r = ConvertBounded(inst);
    ASSERT_TRUE(Says(r, Finished)) << r.out << r.err;
    whole = power.Ops();
  }
  ASSERT_GT(whole, 100u);

  // Seeded, so that a failure can be replayed; the last cut is the one right
  // after a run that finished.
  std::mt19937_64 random((text ? 1602 : 1601) + 10 * static_cast<int>(sysAt));
  std::vector<unsigned long long> cuts;
  for (int i = 0; i < CutsPerForm; ++i)
    cuts.push_back(std::uniform_int_distribution<unsigned long long>(1, whole)(random));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(0);

  int lostEntries = 0, lostMail = 0, strandedMail = 0, rerunFailed = 0;
  int afterEnd = 0;
  for (unsigned long long at : cuts) {
    SCOPED_TRACE(at ? "power cut at operation " + std::to_string(at) + " of " + std::to_string(whole)
                    : std::string("power cut right after a finished run"));
    TempDir work;
    const fs::path mount = work.path() / "mnt", dump = work.path() / "dump";
    fs::create_directory(dump);
    Installation inst;
    {
      PowerFs power(mount, dump);
      inst = MakeWithLookalikes(mount / "inst", text, sysAt);
      ASSERT_TRUE(power.Command("sync"));
      if (at) {
        ASSERT_TRUE(power.Command("cutat " + std::to_string(at)));
      }
      RunResult r = ConvertBounded(inst);
      if (!power.IsCut()) {
        EXPECT_TRUE(Says(r, Finished)) << r.out << r.err;
        afterEnd += at == 0;
        ASSERT_TRUE(power.Command("cut"));
      }
    }

    // Power back: the same paths, holding only what was kept.
    PowerFs power(mount, {}, dump);
    const std::string loss = CheckNoLoss(inst, Domain);
    EXPECT_EQ(Brief(loss), "");
    lostEntries += loss.find("lost entry") != std::string::npos;
    lostMail += loss.find("lost mail") != std::string::npos;
    const std::string stranded = Stranded(inst);
    EXPECT_EQ(Brief(stranded), "");
    strandedMail += !stranded.empty();

    // One plain rerun finishes what is left, whatever the cut kept.
    RunResult again = ConvertBounded(inst);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Errors(again), std::vector<std::string>{}) << again.out;
    const std::string incomplete = CheckConverted(inst, Domain);
    EXPECT_EQ(Brief(incomplete), "");
    rerunFailed += !incomplete.empty() || again.status != 0;
  }
  std::cout << "power cuts: " << cuts.size() << " over " << whole << " operations; entries lost after " << lostEntries
            << ", mail files lost after " << lostMail << ", mail stranded after " << strandedMail
            << "; rerun not complete after " << rerunFailed << "\n";
  EXPECT_EQ(afterEnd, 1);
}

// ---- The undo under power cuts ----

const std::vector<std::string> RevertArgs = {"--revert", Domain};
const std::string Reverted = "Reverted: the conversion to example.com is undone.";

RunResult RevertBounded(const Installation &inst) {
  return TestSupport::Run(KESTRIN_BIN, RevertArgs, inst.dir.string(), "", Bounded);
}

/// "" when the installation is the original again: the master entry for
/// entry in listing order, and every other name below its directory with its
/// bytes (no domain directory, no record, nothing a rewrite left beside them).
std::string NotTheOriginal(const Installation &inst, const Entries &master,
                           const std::map<std::string, std::string> &listing) {
  std::string out;
  const Entries now = ReadProfile(inst.MasterPath());
  if (now != master) {
    out += "master has " + std::to_string(now.size()) + " entries, not " + std::to_string(master.size());
    for (std::size_t i = 0; i < std::min(now.size(), master.size()); ++i)
      if (!(now[i] == master[i])) {
        out += " (first difference at " + now[i].app + "/" + now[i].key + " against " + master[i].app + "/" +
               master[i].key + ")";
        break;
      }
    out += "; ";
  }
  const auto files = Listing(inst);
  for (const auto &[name, bytes] : files) {
    auto was = listing.find(name);
    if (was == listing.end())
      out += "unexpected " + name + "; ";
    else if (was->second != bytes)
      out += "changed " + name + "; ";
  }
  for (const auto &[name, bytes] : listing)
    if (!files.count(name))
      out += "missing " + name + "; ";
  return out;
}

// The undo of a finished conversion, cut at seeded points spread over it:
// after each cut every entry and mail file is in one of the two places, and
// one plain rerun of the same command gives back the installation exactly as
// it was before the conversion.
TEST_P(PowerLoss, AtAnyCutOfTheUndoNothingIsLostAndARerunGivesBackTheOriginal) {
  const auto [text, sysAt] = GetParam();

  // One conversion, made wholly durable, is where every undo starts: each
  // file system is mounted at the same path, so MailRoot still names it.
  TempDir work;
  const fs::path mount = work.path() / "mnt", converted = work.path() / "converted", dump = work.path() / "dump";
  fs::create_directory(converted);
  Installation inst;
  Entries master;
  std::map<std::string, std::string> listing;
  {
    PowerFs power(mount, converted);
    inst = MakeWithLookalikes(mount / "inst", text, sysAt);
    master = ReadProfile(inst.MasterPath());
    listing = Listing(inst);
    RunResult r = ConvertBounded(inst);
    ASSERT_TRUE(Says(r, Finished)) << r.out << r.err;
    ASSERT_TRUE(power.Command("sync"));
    ASSERT_TRUE(power.Command("cut"));
  }

  // The operations of a whole undo, to spread the cuts over.
  unsigned long long whole = 0;
  {
    PowerFs power(mount, {}, converted);
    ASSERT_TRUE(power.Command("sync"));
    RunResult r = RevertBounded(inst);
    ASSERT_TRUE(Says(r, Reverted)) << r.out << r.err;
    whole = power.Ops();
    ASSERT_EQ(NotTheOriginal(inst, master, listing), "");
  }
  ASSERT_GT(whole, 100u);

  // Seeded, so that a failure can be replayed; the last cut is the one right
  // after an undo that finished.
  std::mt19937_64 random((text ? 1702 : 1701) + 10 * static_cast<int>(sysAt));
  std::vector<unsigned long long> cuts;
  for (int i = 0; i < CutsPerForm; ++i)
    cuts.push_back(std::uniform_int_distribution<unsigned long long>(1, whole)(random));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(0);

  int lost = 0, rerunFailed = 0, afterEnd = 0, midRun = 0;
  for (unsigned long long at : cuts) {
    SCOPED_TRACE(at ? "power cut at operation " + std::to_string(at) + " of " + std::to_string(whole) + " of the undo"
                    : std::string("power cut right after a finished undo"));
    fs::remove_all(dump);
    fs::create_directory(dump);
    {
      PowerFs power(mount, dump, converted);
      ASSERT_TRUE(power.Command("sync"));
      if (at) {
        ASSERT_TRUE(power.Command("cutat " + std::to_string(at)));
      }
      RunResult r = RevertBounded(inst);
      if (!power.IsCut()) {
        EXPECT_TRUE(Says(r, Reverted)) << r.out << r.err;
        afterEnd += at == 0;
        ASSERT_TRUE(power.Command("cut"));
      }
    }

    // Power back: the same paths, holding only what was kept.
    PowerFs power(mount, {}, dump);
    const std::string loss = CheckNoLoss(inst, Domain);
    EXPECT_EQ(Brief(loss), "");
    lost += !loss.empty();
    const int left = UsersLeft(inst);
    midRun += left != 0 && left != Users;

    // One plain rerun of the same command finishes the undo.
    RunResult again = RevertBounded(inst);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Errors(again), std::vector<std::string>{}) << again.out << again.err;
    const std::string differs = NotTheOriginal(inst, master, listing);
    EXPECT_EQ(Brief(differs), "");
    rerunFailed += !differs.empty() || again.status != 0;
  }
  std::cout << "power cuts of the undo: " << cuts.size() << " over " << whole << " operations, " << midRun
            << " with the users part-way back; something lost after " << lost << "; rerun not the original after "
            << rerunFailed << "\n";
  EXPECT_EQ(afterEnd, 1);
  // The cuts fall among the batches, not only before or after them.
  EXPECT_GE(midRun, 3);
}

} // namespace
