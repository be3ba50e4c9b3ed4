// The dry run: every check of a conversion and a report of what it would do,
// with the installation left byte for byte and time for time as it was.
#include <gtest/gtest.h>

#include "Faults.h"
#include "Kestrin.h"
#include "ProfStore.h"

using namespace Faults;

namespace {

class DryRun : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  std::string ProfileName() const { return text() ? "DOMAIN.TNI" : "DOMAIN.INI"; }

  /// The program in dry-run mode, in a child, with `domain` typed.
  static RunResult DryConvert(const Installation &inst, const std::string &domain = Domain,
                              const std::function<void()> &inChild = {}) {
    return RunInChild(
        [&] {
          // What the test process read of the profiles is not the child's.
          ProfStore::TestForgetCaches();
          if (inChild)
            inChild();
          Kestrin::Options options;
          options.dryRun = true;
          return Kestrin::Main(options);
        },
        inst.dir.string(), domain + "\n");
  }
};

INSTANTIATE_TEST_SUITE_P(BothForms, DryRun, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

// For a new domain, for a domain directory without a profile yet, and for one
// whose directory and profile exist, the dry run reports the plan, leaves the
// tree exactly as it was, and a real run then does what it said.
TEST_P(DryRun, ReportsThePlanAndChangesNothing) {
  enum Kind { New, DirectoryOnly, Existing };
  for (Kind kind : {New, DirectoryOnly, Existing}) {
    const bool existing = kind == Existing;
    SCOPED_TRACE(kind == New ? "new domain" : kind == DirectoryOnly ? "domain directory only" : "existing domain");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    // A user without mail and a "$" application, which has no mail directory.
    ASSERT_TRUE(WriteProfile(inst.MasterPath(), {{"nomail", "k", "v"}, {"$other", "k", "v"}}));
    inst.master.push_back({"nomail", "k", "v"});
    inst.master.push_back({"$other", "k", "v"});
    if (kind != New)
      fs::create_directory(inst.DomainDir(Domain));
    if (existing) {
      ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), {{"$SYS", "IMAPForNewUsers", std::string(4, '\2')},
                                                           {"$SYS", "Local", StringList({"own.example"})},
                                                           {"old", "k", "v"}}));
    }
    const auto before = TreeSnapshot(dir.path());

    RunResult r = DryConvert(inst);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Errors(r), std::vector<std::string>{});
    EXPECT_FALSE(Says(r, Finished));
    EXPECT_EQ(TreeSnapshot(dir.path()), before);

    const std::string state = existing ? " (exists, used as it is)\n" : " (would be created";
    const std::string dirState = kind != New ? " (exists, used as it is)\n" : state;
    for (const std::string &line : std::vector<std::string>{
             "Enter your domain name > example.com\nDry run: every check passed; nothing has been changed.\n",
          std::string("  Master profile: ") + (text() ? "Tolvar.TNI (text form)\n" : "Tolvar.INI (binary form)\n"),
          "  MailRoot: " + inst.mailRoot + "\n", "  Domain directory: " + inst.mailRoot + Domain + "/" + dirState,
          "  Domain profile: " + inst.mailRoot + Domain + "/" + ProfileName() + state, "  Users to move: 5\n",
          "  Mail directories to move: 3\n", "  Users without a mail directory, to get an empty one: 1\n",
          std::string(existing ? "  IMAPForNewUsers: the domain profile's value is kept; the master's is removed\n"
                               : "  IMAPForNewUsers: moves from the master to the domain profile\n"),
          "    from the master, whose list is then removed: 2\n",
          std::string("    the domain profile's own: ") + (existing ? "1\n" : "0\n")})
      EXPECT_TRUE(Says(r, line)) << line << "\nin\n" << r.out;

    // The real run agrees.
    RunResult real = Convert(inst);
    EXPECT_EQ(real.status, 0) << real.out;
    EXPECT_TRUE(fs::is_directory(inst.DomainDir(Domain) / "nomail"));
    EXPECT_EQ(ReadFile(inst.DomainDir(Domain) / "alice/.hidden"), "hidden");
  }
}

// A refusal in a dry run is the real run's refusal, with its exit status,
// and the tree is still exactly as it was.
TEST_P(DryRun, RefusesAsTheRealRunWouldAndChangesNothing) {
  struct Case {
    const char *what;
    std::function<void(const Installation &)> spoil;
    std::string domain;
    std::string error; ///< the beginning of the one "ERROR: " line
  };
  const std::vector<Case> cases = {
      {"invalid name", [](const Installation &) {}, "a..b", "ERROR: Invalid domain name"},
      {"named like a user", [](const Installation &) {}, "Bob", "ERROR: The domain name is already the name of a user: Bob"},
      {"mail root missing", [](const Installation &i) { fs::remove_all(i.MailDir()); }, Domain,
       "ERROR: The mail root is not a directory: "},
      {"domain directory is a file", [](const Installation &i) { WriteFile(i.DomainDir(Domain), "x"); }, Domain,
       "ERROR: Cannot create the domain directory "},
      {"domain profile is the master",
       [](const Installation &i) {
         fs::create_directory(i.DomainDir(Domain));
         fs::create_symlink(i.MasterPath(), i.DomainProfile(Domain));
       },
       Domain, "ERROR: Cannot use the domain profile "},
      {"domain profile unusable",
       [](const Installation &i) { WriteFile(i.DomainProfile(Domain), i.text ? "junk\n" : "junk"); }, Domain,
       "ERROR: Cannot use the domain profile "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    c.spoil(inst);
    const auto before = TreeSnapshot(dir.path());
    RunResult dry = DryConvert(inst, c.domain);
    EXPECT_EQ(dry.status, 1) << dry.out;
    ASSERT_EQ(Errors(dry).size(), 1u) << dry.out;
    EXPECT_EQ(Errors(dry)[0].rfind(c.error, 0), 0u) << Errors(dry)[0];
    EXPECT_FALSE(Says(dry, "Dry run"));
    EXPECT_EQ(TreeSnapshot(dir.path()), before);
    RunResult real = Convert(inst, c.domain);
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(Errors(real), Errors(dry));
  }
}

// What only permissions forbid, the dry run finds without trying: as an
// unprivileged user, each refusal is the real run's, and nothing changes.
TEST_P(DryRun, FindsWhatPermissionsForbidWithoutTrying) {
  std::string why = WhyNotAsNobody();
  if (!why.empty())
    GTEST_SKIP() << why;
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec;
  struct Case {
    const char *what;
    std::function<void(const Installation &)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mail root cannot be written, no domain directory",
       [&](const Installation &i) { fs::permissions(i.MailDir(), readOnly, fs::perm_options::replace); },
       "ERROR: Cannot create the domain directory "},
      {"domain directory cannot be written, no profile",
       [&](const Installation &i) {
         fs::create_directory(i.DomainDir(Domain));
         GiveToNobody(i.DomainDir(Domain));
         fs::permissions(i.DomainDir(Domain), readOnly, fs::perm_options::replace);
       },
       "ERROR: Cannot use the domain profile "},
      {"domain directory cannot be written, empty profile",
       [&](const Installation &i) {
         WriteFile(i.DomainProfile(Domain), "");
         GiveToNobody(i.DomainDir(Domain));
         fs::permissions(i.DomainDir(Domain), readOnly, fs::perm_options::replace);
       },
       "ERROR: Cannot write in the domain directory "},
      {"domain profile cannot be written",
       [&](const Installation &i) {
         WriteFile(i.DomainProfile(Domain), "");
         GiveToNobody(i.DomainDir(Domain));
         fs::permissions(i.DomainProfile(Domain), fs::perms::owner_read, fs::perm_options::replace);
       },
       "ERROR: Cannot use the domain profile "},
      {"master cannot be written",
       [&](const Installation &i) { fs::permissions(i.MasterPath(), fs::perms::owner_read, fs::perm_options::replace); },
       "ERROR: Cannot write the INI file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    GiveToNobody(dir.path());
    c.spoil(inst);
    const auto before = TreeSnapshot(dir.path());
    RunResult dry = DryConvert(inst, Domain, BecomeNobody);
    EXPECT_EQ(dry.status, 1) << dry.out;
    ASSERT_EQ(Errors(dry).size(), 1u) << dry.out;
    EXPECT_EQ(Errors(dry)[0].rfind(c.error, 0), 0u) << Errors(dry)[0];
    EXPECT_EQ(TreeSnapshot(dir.path()), before);
    RunResult real = Convert(inst, Domain, BecomeNobody);
    EXPECT_EQ(real.status, 1) << real.out;
    EXPECT_EQ(Errors(real), Errors(dry));
    EXPECT_TRUE(MailUnmoved(inst));
  }
}

} // namespace
