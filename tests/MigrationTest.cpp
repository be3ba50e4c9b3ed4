// The conversion of whole installations, run as the real program.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "Kestrin.h"
#include "ProfStore.h"
#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The added NUL is part of the value: some entries are stored with their terminator, and a plain
// literal would lose it on becoming a std::string.
std::string Nul(const std::string &s) { return s + std::string(1, '\0'); }
const std::string One(1, '\1');

class Migration : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  RunResult Convert(const std::string &domain = "example.com") {
    return TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), domain + "\n");
  }
  static std::vector<std::string> Errors(const RunResult &r) {
    std::vector<std::string> errors;
    for (std::string line : Lines(r.err)) {
      auto at = line.find("ERROR: ");
      if (at != std::string::npos)
        errors.push_back(line.substr(at));
    }
    return errors;
  }
  static const Entry *Find(const Entries &entries, const std::string &app, const std::string &key) {
    for (const Entry &e : entries)
      if (e.app == app && e.key == key)
        return &e;
    return nullptr;
  }
  static std::vector<std::string> Apps(const Entries &entries) {
    std::vector<std::string> apps;
    for (const Entry &e : entries)
      if (apps.empty() || apps.back() != e.app)
        apps.push_back(e.app);
    return apps;
  }
  TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(BothForms, Migration, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Migration, ConvertsUsersSettingsAndMail) {
  // The entries include an empty value, a user without mail (bob), a "$" name with a directory,
  // and "$sys", which must come through as a name of its own beside "$SYS".
  Installation inst = MakeInstallation(tmp.path(), text(),
                                       {{"$SYS", "IMAPForNewUsers", One},
                                        {"$SYS", "Local", StringList({"a.example", "b.example"})},
                                        {"alice", "Password", Nul("pw")},
                                        {"alice", "Empty", ""},
                                        {"alice", "Forward", "alice@elsewhere"},
                                        {"bob", "Password", Nul("pw2")},
                                        {"$ADMIN", "Note", "kept"},
                                        {"$sys", "Odd", "case"}},
                                       {{"alice/INBOX/1.eml", "one"},
                                        {"alice/INBOX/Old/2024/2.eml", std::string(5000, 'x')},
                                        {"alice/.hidden", "h"},
                                        {"$ADMIN/keep.txt", "stays"}});
  RunResult r = Convert();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Errors(r).empty());

  Entries master = ReadProfile(inst.MasterPath());
  // Nothing else may remain in the master. The domain list is the 11 characters of the name, a NUL
  // to end it and a second NUL to end the list, 13 bytes in all; the explicit length keeps both
  // NULs in the std::string.
  EXPECT_EQ(master, (Entries{{"$SYS", "MailRoot", Nul(inst.mailRoot)},
                             {"$SYS", "MultiDomainEnabled", One},
                             {"$SYS", "Domains", std::string("example.com\0\0", 13)}}));

  Entries domain = ReadProfile(inst.DomainProfile("example.com"));
  // Users in the reverse order of the master's listing, each user's keys in
  // reverse order, then the system settings.
  EXPECT_EQ(Apps(domain), (std::vector<std::string>{"$sys", "$ADMIN", "bob", "alice", "$SYS"}));
  std::vector<std::string> aliceKeys;
  for (const Entry &e : domain)
    if (e.app == "alice")
      aliceKeys.push_back(e.key);
  EXPECT_EQ(aliceKeys, (std::vector<std::string>{"Forward", "Empty", "Password"}));
  ASSERT_NE(Find(domain, "alice", "Empty"), nullptr);
  EXPECT_EQ(Find(domain, "alice", "Empty")->value, "");
  EXPECT_EQ(Find(domain, "$SYS", "IMAPForNewUsers")->value, One);
  const Entry *local = Find(domain, "$SYS", "Local");
  ASSERT_NE(local, nullptr);
  // The machine's own addresses come first, then the master's names reversed.
  const std::string tail = StringList({"b.example", "a.example"}).substr(0);
  // Without this check a shorter value would make the subtraction below wrap around.
  ASSERT_GE(local->value.size(), tail.size());
  EXPECT_EQ(local->value.substr(local->value.size() - tail.size()), tail);
  EXPECT_NE(local->value.find(Nul("127.0.0.1")), std::string::npos);

  auto now = TreeFiles(inst.MailDir());
  auto expectFile = [&](const std::string &rel, const std::string &contents) {
    EXPECT_NE(std::find(now.begin(), now.end(), std::make_pair(rel, contents)), now.end()) << rel;
  };
  expectFile("example.com/alice/INBOX/1.eml", "one");
  expectFile("example.com/alice/INBOX/Old/2024/2.eml", std::string(5000, 'x'));
  expectFile("example.com/alice/.hidden", "h");
  expectFile("$ADMIN/keep.txt", "stays"); // "$" names keep their directory
  // The old directory must be gone, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(inst.MailDir() / "alice"));
  // A user without a mail directory gets an empty one.
  EXPECT_TRUE(fs::is_directory(inst.DomainDir("example.com") / "bob"));
  EXPECT_TRUE(fs::is_empty(inst.DomainDir("example.com") / "bob"));
  EXPECT_FALSE(fs::exists(inst.DomainDir("example.com") / "$sys"));
}

TEST_P(Migration, ExistingDomainProfileKeepsItsOwnImapSettingAndList) {
  Installation inst = MakeInstallation(tmp.path(), text(),
                                       {{"$SYS", "IMAPForNewUsers", One},
                                        {"$SYS", "Local", StringList({"master.example"})},
                                        {"alice", "Password", "new"}},
                                       {});
  fs::create_directories(inst.DomainDir("example.com"));
  // Both profiles hold the same keys with different values, so the checks below show which side
  // wins. For IMAPForNewUsers the domain's zero byte stays; for alice's Password the master's
  // "new" replaces "old".
  ASSERT_TRUE(WriteProfile(inst.DomainProfile("example.com"),
                           {{"$SYS", "IMAPForNewUsers", std::string(1, '\0')},
                            {"$SYS", "Local", StringList({"domain.example"})},
                            {"alice", "Password", "old"},
                            {"alice", "Kept", "k"}}));
  RunResult r = Convert();
  ASSERT_EQ(r.status, 0) << r.out;
  Entries domain = ReadProfile(inst.DomainProfile("example.com"));
  EXPECT_EQ(Find(domain, "$SYS", "IMAPForNewUsers")->value, std::string(1, '\0'));
  EXPECT_EQ(Find(domain, "alice", "Password")->value, "new");
  EXPECT_EQ(Find(domain, "alice", "Kept")->value, "k");
  const std::string local = Find(domain, "$SYS", "Local")->value;
  // The two lists are joined, not replaced: the domain's names come first, then the master's, at
  // the end of the value.
  const std::string tail = StringList({"domain.example", "master.example"});
  EXPECT_EQ(local.substr(local.size() - tail.size()), tail);
  Entries master = ReadProfile(inst.MasterPath());
  EXPECT_EQ(Find(master, "$SYS", "IMAPForNewUsers"), nullptr); // the master's is dropped
  EXPECT_EQ(Find(master, "$SYS", "Local"), nullptr);
}

TEST_P(Migration, NoImapSettingAnywhereAndNoLocalListGiveNoneAndAList) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"alice", "k", "v"}}, {});
  RunResult r = Convert();
  ASSERT_EQ(r.status, 0) << r.out;
  Entries domain = ReadProfile(inst.DomainProfile("example.com"));
  EXPECT_EQ(Find(domain, "$SYS", "IMAPForNewUsers"), nullptr);
  ASSERT_NE(Find(domain, "$SYS", "Local"), nullptr); // at least the loopback address
}

TEST_P(Migration, MailRootWithoutTrailingSeparatorPutsTheDomainBesideIt) {
  // Nothing is put in here, but it has to exist, as the run refuses a mail root that is not a
  // directory.
  fs::create_directories(tmp.path() / "mail");
  fs::create_directories(tmp.path() / "mailalice/INBOX");
  TestSupport::WriteFile(tmp.path() / "mailalice/INBOX/1", "m");
  fs::path master = tmp.path() / (text() ? "Tolvar.TNI" : "Tolvar.INI");
  // The root is used as a bare prefix: "mail" and "alice" give "mailalice", and "mail" and
  // "d.example" give "maild.example".
  ASSERT_TRUE(WriteProfile(master, {{"$SYS", "MailRoot", Nul((tmp.path() / "mail").string())}, {"alice", "k", "v"}}));
  RunResult r = Convert("d.example");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(tmp.path() / ("maild.example/" + std::string(text() ? "DOMAIN.TNI" : "DOMAIN.INI"))));
  EXPECT_EQ(ReadFile(tmp.path() / "maild.example/alice/INBOX/1"), "m");
}

TEST_P(Migration, BadDomainNamesAreRefusedAndChangeNothing) {
  Installation inst = MakeInstallation(tmp.path(), text(), 2);
  std::string before = ReadFile(inst.MasterPath());
  const std::vector<std::string> names = {"", "   ", ".", "..", "a/b", "a\\b", "../..", "tab\there",
                                          std::string("bell\x07"), std::string(255, 'd'), std::string(300, 'e')};
  for (const std::string &name : names) {
    RunResult r = Convert(name);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Invalid domain name"}) << name;
    EXPECT_EQ(r.out.find("Finished"), std::string::npos);
    EXPECT_EQ(ReadFile(inst.MasterPath()), before) << name;
    EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(inst.MailDir()), fs::directory_iterator()), 2) << name;
  }
  // End of input with no line at all cancels.
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cancelled: no domain name was given (end of input); nothing has been changed."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(inst.MasterPath()), before);
}

TEST_P(Migration, TypedNameLosesItsBlanksAndLongestNameIsStored) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"$SYS", "Other", "x"}}, {});
  // With the newline from Convert the line ends in CR and LF; the spaces, the tab and the carriage
  // return around the name must all go.
  RunResult r = Convert("  \texample.org  \r");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), "$SYS", "Domains")->value, std::string("example.org\0\0", 13));

  TempDir other;
  Installation inst2 = MakeInstallation(other.path(), text(), {{"$SYS", "Other", "x"}}, {});
  // Four labels within the 63-character limit make the longest name.
  std::string longest = std::string(63, 'l') + "." + std::string(63, 'l') + "." + std::string(63, 'l') + "." +
                        std::string(62, 'l');
  r = TestSupport::Run(KESTRIN_BIN, {}, other.str(), longest + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // 63 + 1 + 63 + 1 + 63 + 1 + 62 is 254 characters, so with its two NULs the value takes 256
  // bytes.
  EXPECT_EQ(Find(ReadProfile(inst2.MasterPath()), "$SYS", "Domains")->value, longest + std::string(2, '\0'));
}

// A user whose name cannot name a mail directory is found before anything
// moves and stays wholly in the master; the others move.
TEST_P(Migration, UnsafeUserNamesStayInTheMasterAndTheOthersMove) {
  Installation inst = MakeInstallation(tmp.path(), text(),
                                       {{"..", "k", "dots"}, {"../outside", "k", "escape"}, {"a\\b", "k", "bs"},
                                        {"alice", "k", "v"}},
                                       {{"../outside/precious", "p"}, {"alice/1.eml", "m"}});
  RunResult r = Convert();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Errors(r), std::vector<std::string>(3, "ERROR: Failed to move the mail files."));
  EXPECT_EQ(r.out.find("Finished."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Not finished: 3 users are still to convert"), std::string::npos) << r.out;
  Entries domain = ReadProfile(inst.DomainProfile("example.com"));
  Entries master = ReadProfile(inst.MasterPath());
  for (const char *user : {"..", "../outside", "a\\b"}) {
    EXPECT_EQ(Find(domain, user, "k"), nullptr) << user;
    EXPECT_NE(Find(master, user, "k"), nullptr) << user;
  }
  EXPECT_EQ(Find(domain, "alice", "k")->value, "v");
  EXPECT_EQ(ReadFile(inst.DomainDir("example.com") / "alice/1.eml"), "m");
  EXPECT_EQ(ReadFile(tmp.path() / "outside/precious"), "p");
}

TEST_P(Migration, AMailDirectoryThatCannotMoveIsNamedOnTheNextLine) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"alice", "k", "v"}, {"..", "k", "dots"}},
                                       {{"alice/INBOX/1.eml", "new"}});
  // A different file already at the destination stops alice's move.
  TestSupport::WriteFile(inst.DomainDir("example.com") / "alice/INBOX/1.eml", "other");
  RunResult r = Convert();
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.err);
  std::vector<std::string> named;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].find("ERROR: Failed to move the mail files.") != std::string::npos)
      named.push_back(lines[i + 1].substr(0, lines[i + 1].find(':')));
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"..", "alice"})) << r.out;
  EXPECT_EQ(ReadFile(inst.MailDir() / "alice/INBOX/1.eml"), "new");
}

// A batch whose domain commit fails leaves each of its users wholly in the
// master, mail included, with one message each; a second run finishes.
TEST(MigrationBatches, AFailedDomainCommitKeepsTheBatchsUsersInTheMaster) {
  int batchFailures = 0;
  for (CARD32 step = 1; step <= 40; ++step) {
    SCOPED_TRACE("file step " + std::to_string(step) + " fails");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), true, 40);
    RunResult r = RunInChild(
        [&] {
          ProfStore::TestFailFileStep(step);
          return Kestrin::Main();
        },
        dir.str(), "example.com\n");
    ASSERT_EQ(CheckNoLoss(inst, "example.com"), "");
    Entries master = ReadProfile(inst.MasterPath());
    Entries domain = ReadProfile(inst.DomainProfile("example.com"));
    auto mailNow = TreeFiles(inst.MailDir());
    auto has = [](const auto &list, const auto &item) { return std::find(list.begin(), list.end(), item) != list.end(); };
    // A reported user is still in the master. Its mail moved only when its
    // entries are durable in the domain too (the removal from the master
    // failed); otherwise the batch's commit failed and the mail stayed.
    int keptWhole = 0;
    for (const std::string &line : Lines(r.err)) {
      const std::string prefix = "ERROR: Failed to move the settings of ";
      if (line.rfind(prefix, 0) != 0 || line == prefix + "$SYS")
        continue;
      const std::string user = line.substr(prefix.size());
      bool inDomain = true, mailStayed = true;
      for (const Entry &e : inst.master) {
        if (e.app != user)
          continue;
        EXPECT_TRUE(has(master, e)) << user << " lost " << e.key;
        inDomain = inDomain && has(domain, e);
      }
      for (const auto &f : inst.mail)
        mailStayed = mailStayed && (f.first.rfind(user + "/", 0) != 0 || has(mailNow, f));
      EXPECT_TRUE(mailStayed || inDomain) << user << "'s mail moved without its entries";
      keptWhole += mailStayed;
    }
    batchFailures += keptWhole > 1;
    RunResult again = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), "example.com\n");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(CheckConverted(inst, "example.com"), "");
  }
  EXPECT_GE(batchFailures, 1);
}

TEST_P(Migration, PreflightRefusesBeforeAnythingChanges) {
  struct Case {
    const char *what;
    std::function<void(Installation &)> spoil;
    std::string domain;
    std::string error;
  };
  const std::string prof = text() ? "DOMAIN.TNI" : "DOMAIN.INI";
  std::vector<Case> cases = {
      {"domain named like a user", [](Installation &) {}, "ALICE", "ERROR: The domain name is already the name of a user: ALICE"},
      {"domain named like the system", [](Installation &) {}, "$sys", "ERROR: Invalid domain name"},
      {"mail root missing", [](Installation &i) { fs::remove_all(i.MailDir()); }, "example.com",
       "ERROR: The mail root is not a directory: "},
      {"domain directory is a file",
       [](Installation &i) { TestSupport::WriteFile(i.DomainDir("example.com"), "file"); }, "example.com",
       "ERROR: Cannot create the domain directory "},
      {"domain profile unusable",
       [&](Installation &i) { TestSupport::WriteFile(i.DomainDir("example.com") / prof, text() ? "junk line\n" : "junk"); },
       "example.com", "ERROR: Cannot use the domain profile "},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    c.spoil(inst);
    // Taken after spoil, so the damage done on purpose belongs to the state that must be
    // preserved.
    auto mailBefore = TreeFiles(inst.MailDir());
    std::string before = ReadFile(inst.MasterPath());
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), c.domain + "\n");
    EXPECT_EQ(r.status, 1) << c.what;
    auto errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u) << c.what << r.out;
    EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error) << c.what;
    EXPECT_EQ(ReadFile(inst.MasterPath()), before) << c.what;
    EXPECT_EQ(TreeFiles(inst.MailDir()), mailBefore) << c.what;
  }
}

TEST_P(Migration, KillAtRandomMomentsLosesNothing) {
  // How long a whole run takes here, to spread the kills over it.
  TempDir probe;
  MakeInstallation(probe.path(), text(), 50);
  auto start = std::chrono::steady_clock::now();
  RunResult full = TestSupport::Run(KESTRIN_BIN, {}, probe.str(), "example.com\n");
  ASSERT_EQ(full.status, 0) << full.out;
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();

  // The seed is fixed, but the delays scale with the measured span, so the kills can still fall at
  // different moments from run to run.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 50);
    std::uniform_int_distribution<long> when(0, span);
    long delay = when(rng);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child fills its own pipe before exec: 12 bytes fit in the pipe's buffer, so the write
      // does not wait for a reader. It leaves by _exit, which skips the destructors and exit
      // handlers of the copied test process.
      int in[2];
      if (::pipe(in) != 0 || ::write(in[1], "example.com\n", 12) != 12)
        ::_exit(120);
      ::close(in[1]);
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (::chdir(dir.str().c_str()) != 0)
        ::_exit(121);
      ::execl(KESTRIN_BIN, KESTRIN_BIN, static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(delay));
    ::kill(pid, SIGKILL);
    // The run may have ended before the signal. Until waitpid the pid stays reserved, so the kill
    // cannot hit another process, and afterwards the program no longer writes to the directory.
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A killed run need not be complete, so CheckNoLoss is used here and not CheckConverted.
    EXPECT_EQ(CheckNoLoss(inst, "example.com"), "") << "killed after " << delay << " us";
  }
}

} // namespace
