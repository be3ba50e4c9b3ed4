// The converter's checks before it changes anything, given a domain profile
// or domain directory that is not what it seems, and a domain profile that
// already holds its own new-users setting.
#include <gtest/gtest.h>

#include "Faults.h"
#include "ProfStore.h"

using namespace Faults;

namespace {

class Preflight : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  std::string MasterName() const { return text() ? "Tolvar.TNI" : "Tolvar.INI"; }
  std::string ProfileName() const { return text() ? "DOMAIN.TNI" : "DOMAIN.INI"; }
  /// The domain profile's name as the converter builds and prints it.
  std::string ShownProfile(const Installation &inst) const { return inst.mailRoot + Domain + "/" + ProfileName(); }
  static const Entry *Find(const Entries &entries, const std::string &app, const std::string &key) {
    for (const Entry &e : entries)
      if (e.app == app && e.key == key)
        return &e;
    return nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(BothForms, Preflight, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

// Writing each user to a domain profile that is the master, then removing
// it from the master, would lose every user: by whatever name the master is
// reached, the run is refused and nothing changes.
TEST_P(Preflight, DomainProfileThatIsTheMasterIsRefused) {
  struct Case {
    const char *what;
    std::function<void(const Installation &, const fs::path &)> make;
  };
  const std::vector<Case> cases = {
      {"absolute symbolic link", [](const Installation &i, const fs::path &p) { fs::create_symlink(i.MasterPath(), p); }},
      {"relative symbolic link",
       [this](const Installation &, const fs::path &p) { fs::create_symlink("../../" + MasterName(), p); }},
      {"link to a link",
       [](const Installation &i, const fs::path &p) {
         fs::create_symlink(i.MasterPath(), i.dir / "alias");
         fs::create_symlink(i.dir / "alias", p);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    fs::create_directory(inst.DomainDir(Domain));
    c.make(inst, inst.DomainProfile(Domain));
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Cannot use the domain profile " + ShownProfile(inst)});
    EXPECT_TRUE(Says(r, "ERROR: Cannot use the domain profile " + ShownProfile(inst) + "\nIt is the master profile " +
                            MasterName() + " itself\n"))
        << r.out;
    EXPECT_FALSE(Says(r, Finished));
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_TRUE(MailUnmoved(inst));
    EXPECT_EQ(UsersLeft(inst), 3);
  }
  // A hard link gives the master a second name, which is refused before the
  // domain profile is looked at: a change would reach only one of them.
  {
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    fs::create_directory(inst.DomainDir(Domain));
    fs::create_hard_link(inst.MasterPath(), inst.DomainProfile(Domain));
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Cannot read the INI file"});
    EXPECT_TRUE(Says(r, "ERROR: Cannot read the INI file\n" + MasterName() +
                            ": has 2 hard links; a change would reach only one name\n"))
        << r.out;
    EXPECT_FALSE(Says(r, Finished));
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_TRUE(MailUnmoved(inst));
    EXPECT_EQ(UsersLeft(inst), 3);
  }
}

// A domain profile that is not a usable profile is refused and left as it
// is; the reason the store gives for it follows on a second line.
TEST_P(Preflight, UnusableDomainProfileSaysWhy) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 2);
  const std::string junk = text() ? "[$SYS]\nLocal=\"unterminated\n" : "not a database at all, but long enough to look";
  WriteFile(inst.DomainProfile(Domain), junk);
  std::array<char, 512> why{};
  ProfStore::ProfileHandle hini = ProfStore::OpenProfile(inst.DomainProfile(Domain).string());
  ASSERT_FALSE(ProfStore::ProfileUsable(hini));
  const bool explained = ProfStore::ProfileProblem(hini, why);
  ProfStore::CloseProfile(hini);
  const std::string master = ReadFile(inst.MasterPath());

  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 1);
  const std::string error = "ERROR: Cannot use the domain profile " + ShownProfile(inst) + "\n";
  EXPECT_EQ(Errors(r), std::vector<std::string>{error.substr(0, error.size() - 1)});
  const std::string after = r.err.substr(r.err.find(error) + error.size());
  // The store names the file in its reason; only the file's own name is
  // compared, as the store may be given the path in another notation.
  ASSERT_TRUE(explained);
  std::string reason(why.data());
  const std::string line = after.substr(0, after.find('\n'));
  EXPECT_NE(line.find(reason.substr(reason.find("DOMAIN."))), std::string::npos) << after;
  EXPECT_EQ(ReadFile(inst.DomainProfile(Domain)), junk);
  EXPECT_EQ(ReadFile(inst.MasterPath()), master);
  EXPECT_TRUE(MailUnmoved(inst));
}

// A new-users setting already in the domain profile stays exactly as it is,
// whatever its size; the master's one-byte setting then leaves the master.
TEST_P(Preflight, DomainsOwnNewUsersSettingOfAnySizeIsKept) {
  const std::string oneByte(1, '\1');
  for (const std::string &own : {std::string("\x04\x03\x02\x01", 4), std::string(), std::string(1000, 'x')})
    for (bool masterHasOne : {true, false}) {
      SCOPED_TRACE(std::to_string(own.size()) + "-byte value in the domain, master " +
                   (masterHasOne ? "with" : "without") + " one");
      TempDir dir;
      Entries extra = {{"alice", "k", "v"}};
      if (masterHasOne)
        extra.push_back({"$SYS", "IMAPForNewUsers", oneByte});
      Installation inst = MakeInstallation(dir.path(), text(), extra, {{"alice/1", "a"}});
      fs::create_directory(inst.DomainDir(Domain));
      ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), {{"$SYS", "IMAPForNewUsers", own}, {"$SYS", "Other", "o"}}));
      RunResult r = Convert(inst);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Errors(r), std::vector<std::string>{});
      Entries domain = ReadProfile(inst.DomainProfile(Domain));
      ASSERT_NE(Find(domain, "$SYS", "IMAPForNewUsers"), nullptr);
      EXPECT_EQ(Find(domain, "$SYS", "IMAPForNewUsers")->value, own);
      EXPECT_EQ(Find(domain, "$SYS", "Other")->value, "o");
      EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), "$SYS", "IMAPForNewUsers"), nullptr);
      EXPECT_EQ(Find(domain, "alice", "k")->value, "v");
      EXPECT_EQ(ReadFile(inst.DomainDir(Domain) / "alice/1"), "a");
    }
}

// A domain directory that is a symbolic link to a directory is that
// directory: the conversion moves the mail there and the link stays a link.
// A link to anything else, or to the mail root itself, is refused.
TEST_P(Preflight, LinkedDomainDirectory) {
  struct Case {
    const char *what;
    std::function<fs::path(const Installation &)> target; ///< what the link names
    std::string error;                                    ///< "" when it converts
  };
  const std::vector<Case> cases = {
      {"outside the mail root", [](const Installation &i) { fs::create_directory(i.dir / "real"); return i.dir / "real"; },
       ""},
      {"relative, beside the domain",
       [](const Installation &i) {
         fs::create_directory(i.dir / "real");
         return fs::path("../real");
       },
       ""},
      {"to a file", [](const Installation &i) { WriteFile(i.dir / "plain", "x"); return i.dir / "plain"; },
       "ERROR: Cannot create the domain directory "},
      {"dangling", [](const Installation &i) { return i.dir / "nowhere"; }, "ERROR: Cannot create the domain directory "},
      {"to the mail root", [](const Installation &) { return fs::path("."); }, "ERROR: Cannot create the domain directory "},
      // Trees that overlap the ones the run moves: around the mail root, or
      // inside a user's own mail directory.
      {"to the mail root's parent", [](const Installation &) { return fs::path(".."); },
       "ERROR: Cannot create the domain directory "},
      {"into a user's mail directory", [](const Installation &) { return fs::path("alice"); },
       "ERROR: Cannot create the domain directory "},
      {"into a folder of a user's mail", [](const Installation &) { return fs::path("bob/INBOX"); },
       "ERROR: Cannot create the domain directory "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    const fs::path target = c.target(inst);
    fs::create_directory_symlink(target, inst.DomainDir(Domain));
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    EXPECT_TRUE(fs::is_symlink(inst.DomainDir(Domain)));
    EXPECT_EQ(fs::read_symlink(inst.DomainDir(Domain)), target);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Errors(r), std::vector<std::string>{});
      EXPECT_EQ(UsersLeft(inst), 0);
      EXPECT_EQ(ReadProfile(dir.path() / "real" / ProfileName()).size(), inst.master.size() - 1); // less MailRoot
      for (const auto &[rel, contents] : inst.mail) {
        EXPECT_EQ(ReadFile(dir.path() / "real" / rel), contents) << rel;
        EXPECT_FALSE(fs::exists(inst.MailDir() / rel)) << rel;
      }
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(Errors(r), std::vector<std::string>{c.error + inst.mailRoot + Domain + "/"});
      EXPECT_EQ(ReadFile(inst.MasterPath()), master);
      EXPECT_TRUE(MailUnmoved(inst));
      EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    }
  }
}

} // namespace
