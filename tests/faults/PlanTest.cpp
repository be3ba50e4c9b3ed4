// One plan for the whole run: the dry run names every user the real run
// then leaves behind, with the same reasons; the real run leaves those users
// untouched and does not say it finished; once the problem is put right, a
// rerun finishes exactly. Also the record that lets a rerun carry on, and
// the refusal to convert to another domain over an unfinished conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FileOps.h"
#include "Kestrin.h"
#include "ProfStore.h"
#include "Resume.h"

using namespace Faults;

namespace {

const std::string NotFinished = "Not finished: ";

/// The lines that follow each "ERROR: " line and name a user: "USER: …".
std::set<std::string> NamedProblems(const RunResult &r) {
  std::set<std::string> named;
  std::vector<std::string> lines = Lines(r.err);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("ERROR: ") == std::string::npos)
      continue;
    for (std::size_t j = i + 1; j < lines.size() && lines[j].find("ERROR: ") == std::string::npos; ++j)
      if (lines[j].find(": left as it is") == std::string::npos && lines[j].find(": ") != std::string::npos &&
          lines[j].rfind("  ", 0) != 0 && lines[j].rfind("Not finished: ", 0) != 0)
        named.insert(lines[j]);
  }
  return named;
}

/// The last line of a run, without what the prompt left before it.
std::string LastLine(const RunResult &r) {
  std::vector<std::string> lines = Lines(r.out);
  std::string last = lines.empty() ? "" : lines.back();
  const std::string prompt = "Enter your domain name > ";
  return last.rfind(prompt, 0) == 0 ? last.substr(prompt.size()) : last;
}

/// The mail files of the old tree, which a conversion must carry.
std::vector<std::pair<std::string, std::string>> OldMail(const Installation &inst) {
  std::vector<std::pair<std::string, std::string>> old;
  for (const auto &f : TreeFiles(inst.MailDir()))
    if (f.first.rfind(Domain + "/", 0) != 0)
      old.push_back(f);
  return old;
}

RunResult DryRun(const Installation &inst, const std::string &domain = Domain) {
  return TestSupport::Run(KESTRIN_BIN, {"--dry-run"}, inst.dir.string(), domain + "\n");
}

/// Every entry of a user in a profile.
Entries EntriesOf(const Entries &all, const std::string &user) {
  Entries out;
  for (const Entry &e : all)
    if (e.app == user)
      out.push_back(e);
  return out;
}

class Plan : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothForms, Plan, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

// Each installation: what to spoil, which users the plan must leave behind,
// and how to put it right.
TEST_P(Plan, TheDryRunRehearsesTheRealRunAndARerunFinishes) {
  using Spoil = std::function<void(const Installation &)>;
  struct Case {
    const char *what;
    Spoil spoil;
    std::vector<std::string> stopped; ///< users the plan must leave behind
    Spoil fix;                        ///< what the operator does before the rerun
  };
  auto dst = [](const Installation &i, const std::string &rel) { return i.DomainDir(Domain) / rel; };
  const std::vector<Case> cases = {
      {"a destination file with other bytes",
       [&](const Installation &i) { WriteFile(dst(i, "bob/.hidden"), "other"); }, {"bob"},
       [&](const Installation &i) { fs::remove(dst(i, "bob/.hidden")); }},
      {"a destination file with the same bytes",
       [&](const Installation &i) { WriteFile(dst(i, "bob/.hidden"), "hidden"); }, {}, {}},
      {"a directory where a file is",
       [&](const Installation &i) { fs::create_directories(dst(i, "carol/.hidden/x")); }, {"carol"},
       [&](const Installation &i) { fs::remove_all(dst(i, "carol/.hidden")); }},
      {"a file where a directory is",
       [&](const Installation &i) { WriteFile(dst(i, "alice/INBOX"), "in the way"); }, {"alice"},
       [&](const Installation &i) { fs::remove(dst(i, "alice/INBOX")); }},
      {"a path too long once the move walks into existing folders",
       [&](const Installation &i) {
         // The source path fits; the same path under the domain directory,
         // 12 characters longer, does not. Only a walk builds it: the
         // destination's folders are there already.
         const std::string a(100, 'a');
         const std::string b(250 - (i.MailDir().string().size() + 12 + a.size()), 'b');
         WriteFile(i.MailDir() / "bob/INBOX" / a / b, "deep");
         fs::create_directories(dst(i, "bob/INBOX") / a);
       },
       {"bob"},
       [&](const Installation &i) {
         const fs::path folder = i.MailDir() / "bob/INBOX" / std::string(100, 'a');
         for (const auto &e : fs::directory_iterator(folder))
           fs::rename(e.path(), folder / "short.eml");
       }},
      {"a mail directory that is a file, its destination free",
       [&](const Installation &i) {
         fs::remove_all(i.MailDir() / "dave");
         WriteFile(i.MailDir() / "dave", "a file");
       },
       {}, {}},
      {"a mail directory that is a file, something at its destination",
       [&](const Installation &i) {
         fs::remove_all(i.MailDir() / "dave");
         WriteFile(i.MailDir() / "dave", "a file");
         fs::create_directories(dst(i, "dave"));
       },
       {"dave"}, [&](const Installation &i) { fs::remove(dst(i, "dave")); }},
      {"a user without mail", [&](const Installation &i) { fs::remove_all(i.MailDir() / "erin"); }, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 5);
    c.spoil(inst);
    inst.mail = OldMail(inst);
    const auto before = TreeSnapshot(dir.path());

    RunResult dry = DryRun(inst);
    EXPECT_EQ(dry.status, c.stopped.empty() ? 0 : 1) << dry.out;
    EXPECT_EQ(TreeSnapshot(dir.path()), before) << "the dry run changed something";
    std::set<std::string> dryNamed = NamedProblems(dry);

    RunResult real = Convert(inst);
    EXPECT_EQ(real.status, c.stopped.empty() ? 0 : 1) << real.out;
    EXPECT_EQ(NamedProblems(real), dryNamed) << "dry run:\n" << dry.out << "real run:\n" << real.out;
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");
    std::set<std::string> users;
    for (const std::string &line : dryNamed)
      users.insert(line.substr(0, line.find(':')));
    EXPECT_EQ(users, std::set<std::string>(c.stopped.begin(), c.stopped.end())) << dry.out;
    if (c.stopped.empty()) {
      EXPECT_EQ(LastLine(real), Finished) << real.out;
      EXPECT_EQ(CheckConverted(inst, Domain), "");
      continue;
    }
    EXPECT_EQ(LastLine(real).rfind(NotFinished, 0), 0u) << real.out;
    EXPECT_FALSE(Says(real, Finished));
    // Each user with a problem is untouched: all its entries in the master,
    // none in the domain profile, its mail where it was.
    const Entries master = ReadProfile(inst.MasterPath()), domain = ReadProfile(inst.DomainProfile(Domain));
    for (const std::string &u : c.stopped) {
      EXPECT_EQ(EntriesOf(master, u), EntriesOf(inst.master, u)) << u;
      EXPECT_EQ(EntriesOf(domain, u), Entries{}) << u;
      for (const auto &[rel, bytes] : inst.mail) {
        if (rel == u || rel.rfind(u + "/", 0) == 0) {
          EXPECT_EQ(ReadFile(inst.MailDir() / rel), bytes) << rel;
        }
      }
    }

    // Put right, a plain rerun finishes the job and tells so.
    c.fix(inst);
    inst.mail = OldMail(inst);
    RunResult again = Convert(inst);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(Says(again, ResumeLine(Domain, static_cast<int>(c.stopped.size())))) << again.out;
    EXPECT_EQ(LastLine(again), Finished) << again.out;
    EXPECT_EQ(CheckConverted(inst, Domain), "");
  }
}

// Names that cannot name a mail directory are found beforehand too.
TEST_P(Plan, AnUnsafeUserNameIsLeftInTheMasterByBothRuns) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), {{"alice", "k", "v"}, {"a\\b", "k", "bs"}},
                                       {{"alice/1.eml", "m"}});
  RunResult dry = DryRun(inst);
  EXPECT_EQ(dry.status, 1);
  RunResult real = Convert(inst);
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(NamedProblems(real), NamedProblems(dry));
  EXPECT_EQ(NamedProblems(real), std::set<std::string>{"a\\b: the name cannot name a mail directory here"});
  EXPECT_EQ(EntriesOf(ReadProfile(inst.MasterPath()), "a\\b"), (Entries{{"a\\b", "k", "bs"}}));
}

// A user whose entries an earlier run of this version moved but whose mail
// stayed behind: the record names the user, so the rerun moves the mail.
// Without a record nothing moves: the rerun says "Nothing to do" and names
// the user, with where the mail belongs.
TEST_P(Plan, MailLeftBehindFollowsOnlyWhereTheRecordSaysSo) {
  for (bool record : {true, false}) {
    SCOPED_TRACE(record ? "with the record" : "without a record");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    RunResult first = Convert(inst);
    ASSERT_EQ(first.status, 0) << first.out;
    // bob's mail goes back to the old tree, as an earlier version left it.
    fs::rename(inst.DomainDir(Domain) / "bob", inst.MailDir() / "bob");
    if (record)
      WriteRecord(inst, Domain, UsersOf(inst));
    else
      fs::remove(inst.dir / "Tolvar.kestrin");
    const auto before = TreeSnapshot(dir.path());

    RunResult dry = DryRun(inst);
    EXPECT_EQ(dry.status, 1 - record) << dry.out;
    EXPECT_EQ(TreeSnapshot(dir.path()), before);
    if (record) {
      EXPECT_TRUE(Says(dry, "Users whose mail an earlier run left behind, to follow them: 1")) << dry.out;
    }

    RunResult again = Convert(inst);
    if (record) {
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(LastLine(again), Finished);
      EXPECT_EQ(CheckConverted(inst, Domain), "");
    } else {
      EXPECT_EQ(again.status, 1) << again.out;
      EXPECT_TRUE(Says(again, NothingToDo));
      EXPECT_TRUE(Says(again, "  bob\n")) << again.out;
      EXPECT_TRUE(Says(again, "    into " + inst.mailRoot + Domain + "/bob by hand")) << again.out;
      EXPECT_EQ(TreeSnapshot(dir.path()), before);
    }
  }
}

// Asked for another domain while a conversion is unfinished, the run
// refuses before any change and says the ways on.
TEST_P(Plan, AnotherDomainOverAnUnfinishedConversionIsRefused) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 3);
  WriteFile(inst.DomainDir(Domain) / "bob/.hidden", "other");
  RunResult first = Convert(inst);
  ASSERT_EQ(first.status, 1) << first.out;
  // The operator marks the master single-domain again, as an old README
  // said, and asks for another domain.
  ASSERT_EQ(TestSupport::Run(PROFSTORE_BIN, {"set", inst.MasterPath().filename().string(), "$SYS", "MultiDomainEnabled", "\"\\x00\""},
                inst.dir.string())
                .status,
            0);
  const auto before = TreeSnapshot(dir.path());
  for (bool dry : {true, false}) {
    RunResult r = TestSupport::Run(KESTRIN_BIN, dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{},
                      inst.dir.string(), "example.org\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: An unfinished conversion to another domain is in the way: " +
                                                  Domain});
    EXPECT_TRUE(Says(r, "  Users already in its domain profile: 2\n")) << r.out;
    EXPECT_EQ(TreeSnapshot(dir.path()), before);
  }
  // Answering with the first domain finishes it once bob's file is dealt with.
  fs::remove(inst.DomainDir(Domain) / "bob/.hidden");
  RunResult again = Convert(inst);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(CheckConverted(inst, Domain), "");
}

} // namespace

namespace {

// What the observer below swaps in, the first time the mail moves sync a
// directory: the domain profile becomes a link to the master.
fs::path swapProfile, swapMaster;

void SwapTheDomainProfile(std::span<const char>) {
  if (swapProfile.empty())
    return;
  fs::rename(swapProfile, swapProfile.string() + ".real");
  fs::create_symlink(swapMaster, swapProfile);
  swapProfile.clear();
}

// Replaced behind the run's back by a link to the master, the domain profile
// must not take the master's place: the run stops before anything more
// leaves the master, and nothing is lost.
TEST_P(Plan, AProfileReplacedWhileTheRunMovesStopsItBeforeTheMasterLosesAnything) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 40);
  // alice's move walks into a destination that is there already, and syncs
  // it: the moment of the swap.
  fs::create_directories(inst.DomainDir(Domain) / "alice");
  RunResult r = RunInChild(
      [&] {
        ProfStore::TestForgetCaches();
        swapProfile = inst.DomainProfile(Domain);
        swapMaster = fs::absolute(inst.MasterPath());
        FileOps::TestObserveDirectorySyncs(SwapTheDomainProfile);
        return Kestrin::Main();
      },
      inst.dir.string(), Domain + "\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Says(r, "ERROR: A file of the conversion was replaced while it ran: " + inst.mailRoot + Domain + "/" +
                          inst.DomainProfile(Domain).filename().string()))
      << r.err;
  EXPECT_FALSE(Says(r, Finished));
  // Put back, the two profiles hold everything, and a rerun finishes.
  ASSERT_TRUE(fs::is_symlink(inst.DomainProfile(Domain)));
  fs::remove(inst.DomainProfile(Domain));
  fs::rename(inst.DomainProfile(Domain).string() + ".real", inst.DomainProfile(Domain));
  EXPECT_EQ(CheckNoLoss(inst, Domain), "");
  RunResult again = Convert(inst);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(CheckConverted(inst, Domain), "");
}

} // namespace

namespace {

// What the hook below does at the third user's mail move: the name of the
// mail root, or of the domain directory, is given to another directory and
// the real one is kept under `held`. The names that come after it are
// noted.
struct Swap {
  fs::path name, held;
  bool mailRoot = false;
  int calls = 0;
  std::vector<std::string> after;
};
Swap swap;

void SwapBeforeTheThirdMove(std::span<const char> user) {
  if (++swap.calls < 3) {
    return;
  }
  if (swap.calls > 3) {
    swap.after.emplace_back(user.data());
    return;
  }
  fs::rename(swap.name, swap.held);
  fs::create_directory(swap.name);
  // The new mail root has a directory for every user still there, as a
  // decoy that must stay where it is.
  if (swap.mailRoot)
    for (const auto &e : fs::directory_iterator(swap.held))
      if (e.is_directory() && e.path().filename() != Domain)
        TestSupport::WriteFile(swap.name / e.path().filename() / "decoy.eml", "decoy");
}

// A mail root or domain directory whose name leads to another directory in
// the middle of a batch: the batch's other mail still goes only into the
// trees the run holds, nothing comes from or goes to the new directory, and
// the run stops before anything leaves the master, saying so. Put back, a
// rerun finishes.
TEST_P(Plan, ADirectorySwappedInTheMiddleOfABatchKeepsTheMailInTheHeldTrees) {
  for (bool mailRoot : {false, true}) {
    SCOPED_TRACE(mailRoot ? "the mail root" : "the domain directory");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 40);
    const fs::path held = mailRoot ? dir.path() / "mail.held" : inst.MailDir() / (Domain + ".held");
    const fs::path heldRoot = mailRoot ? held : inst.MailDir();
    const fs::path heldDomain = mailRoot ? held / Domain : held;
    RunResult r = RunInChild(
        [&] {
          ProfStore::TestForgetCaches();
          swap = {mailRoot ? inst.MailDir() : inst.DomainDir(Domain), held, mailRoot, 0, {}};
          Kestrin::TestBeforeMailMove(SwapBeforeTheThirdMove);
          int status = Kestrin::Main();
          // What the mail moves after the swap were for.
          std::string names;
          for (const std::string &user : swap.after)
            names += user + "\n";
          TestSupport::WriteFile(dir.path() / "after", names);
          return status;
        },
        inst.dir.string(), Domain + "\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The one message of the stop, then the batch's users, whose entries
    // stay in the master too.
    std::vector<std::string> errors = Errors(r);
    ASSERT_FALSE(errors.empty()) << r.err;
    EXPECT_EQ(errors[0].rfind("ERROR: A file of the conversion was replaced while it ran: " + inst.mailRoot, 0), 0u)
        << errors[0];
    for (std::size_t i = 1; i < errors.size(); ++i)
      EXPECT_EQ(errors[i].rfind("ERROR: Failed to move the settings of ", 0), 0u) << errors[i];
    EXPECT_FALSE(Says(r, Finished));

    // The batch went on in the held trees: the users after the swap are in
    // the held domain directory.
    std::vector<std::string> after = Lines(ReadFile(dir.path() / "after"));
    EXPECT_GE(after.size(), 20u);
    for (const std::string &user : after)
      EXPECT_TRUE(fs::is_directory(heldDomain / user)) << user;
    // The new directory holds what it was given and nothing else.
    std::vector<std::pair<std::string, std::string>> decoys;
    for (const auto &f : TreeFiles(mailRoot ? inst.MailDir() : inst.DomainDir(Domain)))
      decoys.push_back(f);
    for (const auto &f : decoys)
      EXPECT_TRUE(f.first.ends_with("/decoy.eml") && f.second == "decoy") << f.first;
    EXPECT_EQ(decoys.empty(), !mailRoot);
    // Every mail file is in the held trees with its bytes.
    std::map<std::string, std::string> there;
    for (const auto &f : TreeFiles(heldRoot))
      there[f.first] = f.second;
    for (const auto &f : TreeFiles(heldDomain))
      there[f.first] = f.second;
    for (const auto &f : inst.mail) {
      SCOPED_TRACE(f.first);
      auto found = there.find(f.first);
      ASSERT_NE(found, there.end());
      EXPECT_EQ(found->second, f.second);
    }

    // Put back, nothing is lost, and a rerun finishes.
    fs::remove_all(mailRoot ? inst.MailDir() : inst.DomainDir(Domain));
    fs::rename(held, mailRoot ? inst.MailDir() : inst.DomainDir(Domain));
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");
    RunResult again = Convert(inst);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(CheckConverted(inst, Domain), "");
  }
}

} // namespace

namespace {

/// Every name below a directory with its type, size, modification time and
/// bytes (a link's target for a link).
std::map<std::string, std::string> NamesAndBytes(const fs::path &root) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      throw std::runtime_error("lstat failed");
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode))
      state += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      state += ReadFile(it->path());
    all[fs::relative(it->path(), root).string()] = state;
  }
  return all;
}

// After a run killed anywhere, a dry run leaves every byte and every name of
// the installation as it was, the files SQLite keeps beside a binary
// profile included.
TEST_P(Plan, ADryRunAfterAKilledRunChangesNothing) {
  for (int ms : {2, 5, 10, 20}) {
    SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 150);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string line = Domain + "\n";
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (::dup2(in[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
        ::_exit(126);
      ::execl(KESTRIN_BIN, KESTRIN_BIN, static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Names, bytes and modification times: SQLite, run as root, gives a
    // journal it only looks at the database's owner again, which touches
    // nothing but the journal's change time.
    const auto before = NamesAndBytes(dir.path());
    RunResult dry = DryRun(inst);
    const auto after = NamesAndBytes(dir.path());
    std::string changed;
    for (const auto &[name, state] : before)
      if (!after.count(name) || after.at(name) != state)
        changed += name + " ";
    for (const auto &[name, state] : after)
      if (!before.count(name))
        changed += "new " + name + " ";
    EXPECT_EQ(changed, "") << dry.out << dry.err;
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");
  }
}

} // namespace
