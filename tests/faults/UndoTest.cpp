// kestrin --revert DOMAIN and kestrin --status: a conversion undone gives the
// installation back as it was (the master entry for entry in listing order,
// every mail file with its name and bytes, nothing left beside them), also
// after a kill at any moment and one plain rerun; bad input is refused with
// nothing changed; the status report tells each state with its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Resume.h"

using namespace Faults;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> RevertArgs = {"--revert", Domain};

RunResult Kestrin(const Installation &inst, const std::vector<std::string> &args) {
  return TestSupport::Run(KESTRIN_BIN, args, inst.dir.string(), "");
}

/// MakeOrdered's installation with odd names, a user without mail and a
/// "$…" application put before everything else.
Installation MakeRoundTrip(const fs::path &dir, bool text, int users, SysAt at) {
  Installation inst = MakeOrdered(dir, text, users, at);
  Entries odd = {{"o'brien", "Password", "x"},   {"with space", "Password", "y"},
                 {"dot.name", "Password", "z"},  {"\xc3\xbcn\xc3\xaf", "Password", "u"},
                 {"nomail", "Password", "n"},    {"$Admin", "Setting", std::string("\0\1", 2)},
                 {"nomail", "Empty", ""}};
  for (const char *u : {"o'brien", "with space", "dot.name", "\xc3\xbcn\xc3\xaf"})
    WriteFile(inst.MailDir() / u / "INBOX/m.eml", std::string("mail of ") + u);
  odd.insert(odd.end(), inst.master.begin(), inst.master.end());
  inst.master = odd;
  fs::remove(inst.MasterPath());
  if (!WriteProfile(inst.MasterPath(), inst.master))
    throw std::runtime_error("cannot write the master profile");
  inst.mail = TreeFiles(inst.MailDir());
  return inst;
}

using Param = std::tuple<bool, SysAt>;

std::string ParamName(const ::testing::TestParamInfo<Param> &info) {
  return std::string(std::get<0>(info.param) ? "Text" : "Binary") + Name(std::get<1>(info.param));
}

class RoundTrip : public ::testing::TestWithParam<Param> {};

INSTANTIATE_TEST_SUITE_P(BothForms, RoundTrip,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(SysAt::First, SysAt::Middle, SysAt::Last)),
                         ParamName);

TEST_P(RoundTrip, ConvertThenRevertGivesBackTheInstallation) {
  const auto [text, at] = GetParam();
  TempDir dir;
  Installation inst = MakeRoundTrip(dir.path(), text, 40, at);
  const Entries master = ReadProfile(inst.MasterPath());
  const auto before = Listing(inst);

  RunResult converted = Convert(inst);
  ASSERT_EQ(converted.status, 0) << converted.out;
  RunResult dry = Kestrin(inst, {"--dry-run", "--revert", Domain});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_TRUE(Says(dry, "Users to put back into the master: 46")) << dry.out;
  EXPECT_TRUE(Says(dry, "Empty mail directories to remove (those users had none before): 1")) << dry.out;
  EXPECT_TRUE(fs::exists(inst.DomainProfile(Domain)));

  RunResult reverted = Kestrin(inst, RevertArgs);
  EXPECT_EQ(reverted.status, 0) << reverted.out;
  EXPECT_EQ(Errors(reverted), std::vector<std::string>{});
  EXPECT_TRUE(Says(reverted, "Reverted: the conversion to example.com is undone.")) << reverted.out;
  EXPECT_EQ(ReadProfile(inst.MasterPath()), master);
  EXPECT_EQ(Listing(inst), before); // no domain directory, no record, "nomail" has no directory

  // Once undone, there is nothing more to undo.
  RunResult again = Kestrin(inst, RevertArgs);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(Says(again, "Nothing to undo")) << again.out;
}

// A domain that was there before the conversion keeps its directory, its
// profile and its own settings; only what the conversion brought leaves.
TEST(Undo, ADomainThatExistedKeepsWhatItHadOfItsOwn) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), true, 3);
  fs::create_directories(inst.DomainDir(Domain));
  const Entries own = {{"$SYS", "Local", StringList({"own.example"})}, {"$SYS", "Other", "kept"}};
  ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), own));
  const Entries master = ReadProfile(inst.MasterPath());
  ASSERT_EQ(Convert(inst).status, 0);
  RunResult r = Kestrin(inst, RevertArgs);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadProfile(inst.MasterPath()), master);
  EXPECT_EQ(ReadProfile(inst.DomainProfile(Domain)), own);
  EXPECT_TRUE(MailUnmoved(inst));
}

// Without a record (an older version's conversion) every user of the domain
// goes back, and the run says what it could not restore.
TEST(Undo, WithoutARecordUndoesWhatCanBeKnownAndSaysWhatNot) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), false, 3);
  ASSERT_EQ(Convert(inst).status, 0);
  fs::remove(inst.dir / "Tolvar.kestrin");
  RunResult r = Kestrin(inst, RevertArgs);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Says(r, "Not restored: Local: the domain profile's list went back to the master")) << r.out;
  EXPECT_EQ(UsersLeft(inst), 3);
  EXPECT_FALSE(Marked(inst));
  EXPECT_TRUE(MailUnmoved(inst));
  EXPECT_FALSE(fs::exists(inst.DomainDir(Domain)));
  EXPECT_FALSE(fs::exists(inst.dir / "Tolvar.kestrin"));
}

// Bad input: each refused with its reason, and nothing in the installation
// changes (every name, time and byte compared).
TEST(Undo, RefusalsChangeNothing) {
  struct Case {
    const char *what;
    std::function<void(const Installation &)> make;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an unknown domain", [](const Installation &) {}, {"--revert", "other.example"},
       "ERROR: The conversion record is of another domain: example.com"},
      {"an unknown domain without a record", [](const Installation &i) { fs::remove(i.dir / "Tolvar.kestrin"); },
       {"--revert", "other.example"}, "ERROR: Unknown domain: other.example"},
      {"an invalid domain name", [](const Installation &) {}, {"--revert", "bad/name"}, "ERROR: Invalid domain name"},
      {"a user added since",
       [](const Installation &i) { ASSERT_TRUE(WriteProfile(i.DomainProfile(Domain), {{"zed", "Password", "z"}})); },
       RevertArgs, "ERROR: The domain holds users the conversion did not put there: example.com"},
      {"the same user in the master with other entries",
       [](const Installation &i) { ASSERT_TRUE(WriteProfile(i.MasterPath(), {{"bob", "Password", "other"}})); },
       RevertArgs, "ERROR: A user of the same name is already in the master profile with other entries: bob"},
      {"a mail directory in the way",
       [](const Installation &i) { WriteFile(i.MailDir() / "alice/INBOX/msg1.eml", "other bytes"); }, RevertArgs,
       "ERROR: A mail directory is in the way of the undo: alice"},
      {"a setting changed since",
       [](const Installation &i) {
         ASSERT_TRUE(WriteProfile(i.DomainProfile(Domain), {{"$SYS", "IMAPForNewUsers", std::string(1, '\0')}}));
       },
       RevertArgs, "ERROR: A setting was changed since the conversion: $SYS IMAPForNewUsers"},
  };
  for (bool text : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (text ? " (text)" : " (binary)"));
      TempDir dir;
      Installation inst = MakeInstallation(dir.path(), text, 3);
      ASSERT_EQ(Convert(inst).status, 0);
      c.make(inst);
      const auto before = TreeSnapshot(inst.dir);
      for (bool dry : {true, false}) {
        std::vector<std::string> args = c.args;
        if (dry)
          args.insert(args.begin(), "--dry-run");
        RunResult r = Kestrin(inst, args);
        EXPECT_EQ(r.status, 1) << r.out;
        ASSERT_FALSE(Errors(r).empty()) << r.out;
        EXPECT_EQ(Errors(r).front(), c.error) << r.out;
        EXPECT_EQ(TreeSnapshot(inst.dir), before);
      }
    }
}

// With --keep-added the users the server added stay in the domain profile
// (and so do its file and directory); everything else goes back.
TEST(Undo, KeepAddedLeavesTheServersUsersInTheDomain) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), false, 3);
  const Entries master = ReadProfile(inst.MasterPath());
  ASSERT_EQ(Convert(inst).status, 0);
  ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), {{"zed", "Password", "z"}}));
  WriteFile(inst.DomainDir(Domain) / "zed/INBOX/new.eml", "new mail");
  RunResult r = Kestrin(inst, {"--revert", Domain, "--keep-added"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadProfile(inst.MasterPath()), master);
  EXPECT_EQ(ReadProfile(inst.DomainProfile(Domain)), (Entries{{"zed", "Password", "z"}}));
  EXPECT_EQ(ReadFile(inst.DomainDir(Domain) / "zed/INBOX/new.eml"), "new mail");
  EXPECT_TRUE(MailUnmoved(inst));
}

// A conversion is not started while an undo is unfinished.
TEST(Undo, AConversionWaitsForAnUnfinishedUndo) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), true, 2);
  ASSERT_EQ(Convert(inst).status, 0);
  TestSupport::Run(PROFSTORE_BIN, {"set", "--form", "text", "Tolvar.kestrin", "Conversion", "State", "\"reverting\""},
                   inst.dir.string());
  const auto before = TreeSnapshot(inst.dir);
  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: An undo of the conversion is unfinished: example.com"});
  EXPECT_EQ(TreeSnapshot(inst.dir), before);
  EXPECT_EQ(Kestrin(inst, RevertArgs).status, 0);
  EXPECT_EQ(UsersLeft(inst), 2);
}

// ---- A kill at any moment of the undo, then one plain rerun ----

pid_t StartRevert(const fs::path &dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execl(KESTRIN_BIN, KESTRIN_BIN, "--revert", Domain.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  return pid;
}

class KillRevert : public ::testing::TestWithParam<Param> {};

INSTANTIATE_TEST_SUITE_P(BothForms, KillRevert,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(SysAt::First, SysAt::Middle, SysAt::Last)),
                         ParamName);

TEST_P(KillRevert, AtAnyMomentNothingIsLostAndOneRerunGivesBackTheOriginal) {
  const auto [text, at] = GetParam();
  constexpr int Users = 200;
  // How long a whole undo takes here: the shortest of three.
  Clock::duration whole = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    TempDir dir;
    Installation inst = MakeOrdered(dir.path(), text, Users, at);
    ASSERT_EQ(Convert(inst).status, 0);
    auto start = Clock::now();
    pid_t pid = StartRevert(dir.path());
    int st = 0;
    ::waitpid(pid, &st, 0);
    whole = std::min(whole, Clock::now() - start);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  int midRun = 0;
  for (int i = 0; i <= 24; ++i) {
    const Clock::duration moment = whole * i / 24;
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(moment).count()) +
                 " us");
    TempDir dir;
    Installation inst = MakeOrdered(dir.path(), text, Users, at);
    const Entries master = ReadProfile(inst.MasterPath());
    const auto before = Listing(inst);
    ASSERT_EQ(Convert(inst).status, 0);
    auto start = Clock::now();
    pid_t pid = StartRevert(dir.path());
    std::this_thread::sleep_until(start + moment);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_EQ(CheckNoLoss(inst, Domain), "");
    const int left = UsersLeft(inst);
    midRun += !WIFEXITED(st) && left != 0 && left != Users;

    RunResult again = Kestrin(inst, RevertArgs);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Errors(again), std::vector<std::string>{}) << again.out;
    EXPECT_EQ(ReadProfile(inst.MasterPath()), master);
    auto after = Listing(inst);
    // A text rewrite killed half-way may leave its hidden file beside the
    // master; the next rewrite of that profile removes it.
    std::erase_if(after, [](const auto &f) { return f.first[0] == '.' && f.first.ends_with(".tmp"); });
    EXPECT_EQ(after, before);
  }
  EXPECT_GE(midRun, 3);
}

// ---- The status report ----

struct StatusOf {
  RunResult r;
  bool Has(const std::string &line) const { return r.out.find(line + "\n") != std::string::npos; }
};

StatusOf Status(const Installation &inst) {
  const auto before = TreeSnapshot(inst.dir);
  StatusOf s{Kestrin(inst, {"--status"})};
  EXPECT_EQ(TreeSnapshot(inst.dir), before) << "--status changed the installation";
  return s;
}

TEST(Status, TellsEachStateWithItsCountsAndExitStatus) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text, 4);
    StatusOf single = Status(inst);
    EXPECT_EQ(single.r.status, 0) << single.r.out;
    EXPECT_TRUE(single.Has("  State: single-domain")) << single.r.out;
    EXPECT_TRUE(single.Has("  Users in the master profile: 4")) << single.r.out;
    EXPECT_TRUE(single.Has("Clean: nothing needs the operator."));

    ASSERT_EQ(Convert(inst).status, 0);
    StatusOf converted = Status(inst);
    EXPECT_EQ(converted.r.status, 0) << converted.r.out;
    EXPECT_TRUE(converted.Has("  State: converted (multi-domain), domains: example.com")) << converted.r.out;
    EXPECT_TRUE(converted.Has("  Users in the master profile: 0"));
    EXPECT_TRUE(converted.Has("  Users in the domain profile of example.com: 4")) << converted.r.out;
    EXPECT_TRUE(converted.Has("  Users with their mail in the old tree: 0"));

    // A stranded user: converted without a record, its mail still in the
    // old tree.
    fs::remove(inst.dir / "Tolvar.kestrin");
    fs::rename(inst.DomainDir(Domain) / "bob", inst.MailDir() / "bob");
    StatusOf stranded = Status(inst);
    EXPECT_EQ(stranded.r.status, 1) << stranded.r.out;
    EXPECT_TRUE(stranded.Has("  Users with their mail in the old tree: 1")) << stranded.r.out;
    EXPECT_TRUE(stranded.Has("Not clean: the installation needs the operator (see above)."));
  }
}

// A collision left unfinished: the status names the user and the reason, as
// the conversion's plan sees it.
TEST(Status, NamesWhatAnUnfinishedConversionCannotFinish) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), false, 3);
  WriteFile(inst.DomainDir(Domain) / "bob/INBOX/msg1.eml", "other bytes");
  RunResult conv = Convert(inst);
  ASSERT_EQ(conv.status, 1) << conv.out;
  StatusOf s = Status(inst);
  EXPECT_EQ(s.r.status, 1) << s.r.out;
  EXPECT_TRUE(s.Has("  State: in the middle of a conversion to example.com; run kestrin to finish it")) << s.r.out;
  EXPECT_TRUE(s.Has("  Users in the master profile: 1")) << s.r.out;
  EXPECT_TRUE(s.Has("  Users the conversion cannot finish: 1")) << s.r.out;
  EXPECT_TRUE(Says(s.r, "    bob: " + (inst.DomainDir(Domain) / "bob/INBOX/msg1.eml").string() +
                            ": a different file is already there"))
      << s.r.out;
}

// An interrupted conversion (a kill), and one whose master another kestrin
// holds: the status still reads, and says so.
TEST(Status, ReadsAnInterruptedConversionAndOneInUse) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text, 3);
    ASSERT_EQ(Convert(inst).status, 0);
    // As a kill leaves it: carol back in the master, the record converting.
    TestSupport::Run(PROFSTORE_BIN, {"set", "--form", "text", "Tolvar.kestrin", "Conversion", "State", "\"converting\""},
                     inst.dir.string());
    Entries carol;
    for (const Entry &e : inst.master)
      if (e.app == "carol")
        carol.push_back(e);
    ASSERT_TRUE(WriteProfile(inst.MasterPath(), carol));
    StatusOf s = Status(inst);
    EXPECT_EQ(s.r.status, 1) << s.r.out;
    EXPECT_TRUE(s.Has("  State: in the middle of a conversion to example.com; run kestrin to finish it")) << s.r.out;
    EXPECT_TRUE(s.Has("  Users in the master profile: 1")) << s.r.out;
    EXPECT_TRUE(s.Has("  Users still to move: 1")) << s.r.out;

    // Another process holds the master's lock.
    int fd = ::open(inst.MasterPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto start = Clock::now();
    StatusOf held = Status(inst);
    ::close(fd);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(held.r.status, 1) << held.r.out;
    EXPECT_TRUE(Says(held.r, "Another kestrin is running and holds the master profile")) << held.r.out;
    EXPECT_TRUE(held.Has("  Users in the master profile: 1")) << held.r.out;
    EXPECT_TRUE(held.Has("  Users in the domain profile of example.com: 3")) << held.r.out;
  }
}

/// Every directory of a tree (the tree's own included) 0555 and every file
/// 0444, all owned by root: an installation that may only be read.
void MakeReadOnly(const fs::path &dir) {
  auto fix = [](const fs::path &p) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0) << p;
    if (!S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::chmod(p.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444), 0) << p;
    }
  };
  fix(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    fix(it->path());
}

// An unprivileged user who may only read the installation gets its state
// with the right exit status, in each state, and changes nothing: every
// name, mode, time and byte is compared before and after.
TEST(Status, ReadsAnInstallationItMayOnlyRead) {
  const std::string why = WhyNotAsNobody();
  if (!why.empty())
    GTEST_SKIP() << why;
  auto setState = [](const Installation &i, const char *state) {
    RunResult r = TestSupport::Run(PROFSTORE_BIN,
                                   {"set", "--form", "text", "Tolvar.kestrin", "Conversion", "State",
                                    std::string("\"") + state + "\""},
                                   i.dir.string());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  struct Case {
    const char *what;
    std::function<void(const Installation &)> make;
    int status;
    std::vector<std::string> lines;
    bool held = false; ///< another process holds the master's lock meanwhile
  };
  const std::vector<Case> cases = {
      {"single-domain", [](const Installation &) {}, 0,
       {"  State: single-domain", "  Users in the master profile: 3", "Clean: nothing needs the operator."}},
      {"converted", [](const Installation &i) { ASSERT_EQ(Convert(i).status, 0); }, 0,
       {"  State: converted (multi-domain), domains: example.com", "  Users in the master profile: 0",
        "  Users in the domain profile of example.com: 3", "Clean: nothing needs the operator."}},
      {"interrupted conversion",
       [&](const Installation &i) {
         // As a kill leaves it: carol back in the master, the record converting.
         ASSERT_EQ(Convert(i).status, 0);
         setState(i, "converting");
         Entries carol;
         for (const Entry &e : i.master)
           if (e.app == "carol")
             carol.push_back(e);
         ASSERT_TRUE(WriteProfile(i.MasterPath(), carol));
       },
       1,
       {"  State: in the middle of a conversion to example.com; run kestrin to finish it",
        "  Users in the master profile: 1", "  Users still to move: 1",
        "Not clean: the installation needs the operator (see above)."}},
      {"interrupted undo",
       [&](const Installation &i) {
         ASSERT_EQ(Convert(i).status, 0);
         setState(i, "reverting");
       },
       1,
       {"  State: in the middle of an undo; run kestrin --revert example.com to finish it",
        "Not clean: the installation needs the operator (see above)."}},
      {"a collision left unfinished",
       [](const Installation &i) {
         WriteFile(i.DomainDir(Domain) / "bob/INBOX/msg1.eml", "other bytes");
         ASSERT_EQ(Convert(i).status, 1);
       },
       1,
       {"  State: in the middle of a conversion to example.com; run kestrin to finish it",
        "  Users in the master profile: 1", "  Users the conversion cannot finish: 1"}},
      {"converted, its master held by another process",
       [](const Installation &i) { ASSERT_EQ(Convert(i).status, 0); },
       1,
       {"  Another kestrin is running and holds the master profile: what follows was read from copies of the "
        "profiles taken now, and may be out of date when it ends",
        "  Users in the domain profile of example.com: 3"},
       true},
  };
  for (bool text : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (text ? " (text)" : " (binary)"));
      TempDir dir;
      Installation inst = MakeInstallation(dir.path(), text, 3);
      c.make(inst);
      if (HasFatalFailure())
        return;
      MakeReadOnly(inst.dir);
      const auto before = TreeSnapshot(inst.dir);
      int fd = -1;
      if (c.held) {
        fd = ::open(inst.MasterPath().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      }
      RunResult r = TestSupport::Run(KESTRIN_BIN, {"--status"}, inst.dir.string(), "", BecomeNobody);
      if (fd >= 0)
        ::close(fd);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(Errors(r), std::vector<std::string>{}) << r.out << r.err;
      for (const std::string &line : c.lines)
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out << r.err;
      EXPECT_EQ(TreeSnapshot(inst.dir), before) << "--status changed the installation";
    }
}

} // namespace
