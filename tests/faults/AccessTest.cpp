// The converter, run as an unprivileged user, against files and directories
// it may not read or write: an "ERROR: " line, a non-zero exit, nothing lost.
#include <gtest/gtest.h>

#include "Faults.h"

using namespace Faults;

namespace {

class Access : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    std::string why = WhyNotAsNobody();
    if (!why.empty())
      GTEST_SKIP() << why;
  }
  bool text() const { return GetParam(); }

  /// A small installation owned by uid 65534.
  Installation Make(const fs::path &dir) {
    Installation inst = MakeInstallation(dir, text(), 3);
    GiveToNobody(dir);
    return inst;
  }
  static void Mode(const fs::path &p, fs::perms perms) { fs::permissions(p, perms, fs::perm_options::replace); }
  static RunResult AsNobody(const Installation &inst) { return Convert(inst, Domain, BecomeNobody); }
};

INSTANTIATE_TEST_SUITE_P(BothForms, Access, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

using fs::perms;

// A directory moves in one rename, which needs write permission on the
// directory itself (its ".." changes) but no read permission on anything in
// it. So a tree that cannot be listed, or a file that cannot be read, moves
// intact; a directory that cannot be written stays where it is.
TEST_P(Access, MailThatCannotBeReadOrWritten) {
  struct Case {
    const char *what;
    std::string path; ///< below the mail root
    perms mode;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"user directory without any permission", "alice", perms::none, false},
      {"user directory that can only be entered", "alice", perms::owner_exec, false},
      {"user directory that can be read but not written", "alice", perms::owner_read | perms::owner_exec, false},
      {"user directory that can be written but not listed", "alice", perms::owner_write | perms::owner_exec, true},
      {"subdirectory without any permission", "alice/INBOX/Archive", perms::none, true},
      {"file without any permission", "alice/INBOX/msg1.eml", perms::none, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = Make(dir.path());
    Mode(inst.MailDir() / c.path, c.mode);
    RunResult r = AsNobody(inst);
    if (c.moves) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Errors(r), std::vector<std::string>{});
      EXPECT_EQ(CheckConverted(inst, Domain), "");
      EXPECT_EQ((fs::status(inst.DomainDir(Domain) / c.path).permissions() & perms::all), c.mode);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Failed to move the mail files."});
      EXPECT_EQ(CheckNoLoss(inst, Domain), "");
      // The mail stays in the old tree; the other users moved.
      EXPECT_EQ(ReadFile(inst.MailDir() / "alice/.hidden"), "hidden");
      EXPECT_EQ(ReadFile(inst.DomainDir(Domain) / "bob/.hidden"), "hidden");
    }
  }
}

// The domain directory exists but may not be written: the run is refused
// before anything changes, whether or not an empty domain profile that can be
// written is there already. Once the directory can be written, a second run
// converts.
TEST_P(Access, DomainDirectoryThatCannotBeWritten) {
  for (bool withProfile : {false, true}) {
    SCOPED_TRACE(withProfile ? "with an empty domain profile" : "without a domain profile");
    TempDir dir;
    Installation inst = Make(dir.path());
    fs::create_directory(inst.DomainDir(Domain));
    if (withProfile)
      WriteFile(inst.DomainProfile(Domain), "");
    GiveToNobody(inst.DomainDir(Domain));
    Mode(inst.DomainDir(Domain), perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec);
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = AsNobody(inst);
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    const std::string expected = withProfile ? "ERROR: Cannot write in the domain directory "
                                             : "ERROR: Cannot use the domain profile ";
    EXPECT_EQ(errors[0].rfind(expected, 0), 0u) << errors[0];
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_TRUE(MailUnmoved(inst));
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");

    Mode(inst.DomainDir(Domain), perms::owner_all);
    RunResult again = AsNobody(inst);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(CheckConverted(inst, Domain), "");
  }
}

// A master profile that may not be changed, by its own mode or by its
// directory's: the run stops before anything moves.
TEST_P(Access, MasterProfileThatCannotBeWritten) {
  for (bool readOnlyDir : {false, true}) {
    SCOPED_TRACE(readOnlyDir ? "read-only directory" : "read-only file");
    TempDir dir;
    Installation inst = Make(dir.path());
    const perms readable = perms::owner_read | perms::group_read | perms::others_read;
    if (readOnlyDir)
      Mode(inst.dir, readable | perms::owner_exec | perms::group_exec | perms::others_exec);
    else
      Mode(inst.MasterPath(), readable);
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = AsNobody(inst);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Cannot write the INI file"});
    EXPECT_FALSE(Says(r, Finished));
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_TRUE(MailUnmoved(inst));
    EXPECT_FALSE(fs::exists(inst.dir / (inst.MasterPath().filename().string() + "-journal")));
  }
}

} // namespace
