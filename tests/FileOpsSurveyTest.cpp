// MoveSurvey against the slow path: a survey asked about every user of a
// mail root must give CheckMove's and Exists's answers, reports and all,
// while answering from its listings only where they settle the question.
// MoveCheckedDirectory against MoveDirectory: the same result, reason and
// trees, also where the checked step is refused.
#include "FileOpsFixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <vector>

#include "Runtime.h"

using namespace FileOpsTesting;

namespace {

void Write(const std::string &name, const std::string &contents = "mail") { TestSupport::WriteFile(name, contents); }

std::string Dos(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string Lines(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &line : lines)
    all += "[" + line + "]";
  return all;
}

std::function<void(std::span<const char>)> Collect(std::vector<std::string> &lines) {
  return [&lines](std::span<const char> line) { lines.emplace_back(line.data(), ::strnlen(line.data(), line.size())); };
}

// What one survey says of each user of C:/mail, against CheckMove and
// Exists asked one by one: the mismatches (one line each), the users whose
// move the listings answered and those with an obstacle.
struct Comparison {
  std::string mismatches;
  std::set<std::string> listed, blocked;
};

Comparison Compare(const std::vector<std::string> &users, const std::function<std::string(const std::string &)> &dstOf) {
  Comparison c;
  FileOps::MoveSurvey survey;
  std::ostringstream out;
  for (const std::string &user : users) {
    const std::string src = Dos("C:/mail/" + user), dst = Dos(dstOf(user));
    bool exists = survey.Exists(src);
    CARD32 before = survey.TestListedAnswers();
    std::vector<std::string> lines, slowLines;
    bool verdict = survey.CheckMove(src, dst, Collect(lines));
    if (survey.TestListedAnswers() != before)
      c.listed.insert(user);
    bool slowExists = FileOps::Exists(src);
    bool slowVerdict = FileOps::CheckMove(src, dst, Collect(slowLines));
    if (!slowVerdict)
      c.blocked.insert(user);
    if (exists != slowExists || verdict != slowVerdict || lines != slowLines)
      out << user << ": survey " << exists << verdict << Lines(lines) << ", one by one " << slowExists << slowVerdict
          << Lines(slowLines) << "\n";
  }
  c.mismatches = out.str();
  return c;
}

// A user's place in the domain directory, or (while it is still to be
// made) the domain directory's own name, as the census asks.
std::string InDomain(const std::string &user) { return "C:/mail/example.com/" + user; }
std::string DomainToBeMade(const std::string &) { return "C:/mail/example.com"; }

// The mail root of every case: real mail directories, a link named like a
// user, a file where a directory should be, a FIFO, a dangling link, users
// without mail (one in the other letter case of a user who has some, one
// beyond ASCII) and the domain's own name.
const std::vector<std::string> Users = {"alice", "bob",  "carol",       "dave",  "erin",    "frank",
                                        "gina",  "hugo", "example.com", "Alice", "j\xC3\xB6rg"};

void MailRoot() {
  Write("C:/mail/alice/1.eml");
  Write("C:/mail/bob/1.eml");
  Write("C:/elsewhere/1.eml");
  fs::create_directory_symlink("../elsewhere", "C:/mail/carol");
  Write("C:/mail/dave");
  Write("C:/mail/frank/1.eml");
  ASSERT_EQ(::mkfifo("C:/mail/gina", 0600), 0);
  fs::create_symlink("gone", "C:/mail/hugo");
}

// The domain directory in the mail root, holding bob's mail with other
// bytes and a file where frank's directory goes.
void DomainInMailRoot() {
  Write("C:/mail/example.com/bob/1.eml", "other");
  Write("C:/mail/example.com/frank");
}

class Survey : public FileOpsDir {
protected:
  void SetUp() override {
    FileOpsDir::SetUp();
    MailRoot();
  }
  void TearDown() override {
    Runtime::TestListWithoutTypes(false);
    FileOpsDir::TearDown();
  }
};

using Names = std::set<std::string>;

} // namespace

// The layouts of a domain directory; in each, what the listings settle and
// what they leave to the slow path, which then answers.
TEST_F(Survey, AnswersAsCheckMoveInEveryLayout) {
  struct Layout {
    const char *what;
    std::function<void()> build;
    std::function<std::string(const std::string &)> dstOf;
    bool withoutTypes;
    Names listed, blocked;
  };
  const std::string longMissing(246, 'x'); // its search mask would not fit
  const Layout layouts[] = {
      {"the domain directory in the mail root", DomainInMailRoot, InDomain, false, {"alice", "erin", "Alice"},
       {"bob", "frank", "example.com"}},
      {"the domain directory still to be made", [] {}, DomainToBeMade, false,
       {"alice", "bob", "erin", "frank", "example.com", "Alice"}, {longMissing}},
      {"the domain directory a link to another tree",
       [] {
         Write("D:/dom/bob/1.eml", "other");
         Write("D:/dom/frank");
         fs::create_directory_symlink(fs::absolute("D:/dom"), "C:/mail/example.com");
       },
       InDomain, false, {"alice", "erin", "Alice"}, {"bob", "frank"}},
      {"the domain directory a link into a user's tree",
       [] {
         fs::create_directory("C:/mail/alice/sub");
         fs::create_directory_symlink("alice/sub", "C:/mail/example.com");
       },
       InDomain, false, {"bob", "erin", "frank", "Alice"}, {"alice"}},
      {"a listing without entry types", DomainInMailRoot, InDomain, true, {"erin", "Alice"},
       {"bob", "frank", "example.com"}},
  };
  int n = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.what);
    fs::path dir = tmp_.path() / ("layout" + std::to_string(++n));
    fs::create_directories(dir / "C:");
    fs::create_directories(dir / "D:");
    fs::current_path(dir);
    MailRoot();
    l.build();
    std::vector<std::string> users = Users;
    if (l.dstOf("") == DomainToBeMade(""))
      users.push_back(longMissing);
    Runtime::TestListWithoutTypes(l.withoutTypes);
    Comparison c = Compare(users, l.dstOf);
    Runtime::TestListWithoutTypes(false);
    EXPECT_EQ(c.mismatches, "");
    EXPECT_EQ(c.listed, l.listed);
    EXPECT_EQ(c.blocked, l.blocked);
    fs::current_path(tmp_.path());
  }
}

// A mail root that can be read but not searched: its listing names users
// that cannot be looked at, so nothing is answered from it, whether the
// destinations lie in it or in a directory that can be searched.
TEST_F(Survey, ReadableButNotSearchableMailRootIsAskedByName) {
  fs::create_directory("C:/dom");
  int code = InChild([] {
    if (::chmod("C:/mail", 0644) != 0 || DropCapabilities() != 0)
      return 90;
    bool same = true;
    for (auto dstOf : {InDomain, DomainToBeMade, +[](const std::string &user) { return "C:/dom/" + user; }}) {
      Comparison c = Compare(Users, dstOf);
      std::cerr << c.mismatches;
      same = same && c.mismatches.empty() && c.listed.empty();
    }
    return same ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// A user's mail directory that is a mount point lists as a directory; the
// mount table tells it apart.
TEST_F(Survey, MountPointAmongTheUsersIsAskedByName) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  DomainInMailRoot();
  int code = InChild([] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "C:/mail/alice", "tmpfs", 0, "size=1m") != 0)
      return 90;
    Comparison c = Compare(Users, InDomain);
    std::cerr << c.mismatches;
    return c.mismatches.empty() && c.listed == Names{"erin", "Alice"} && c.blocked.count("alice") ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

namespace {

// Everything below the current directory: names, kinds and contents.
std::string Tree() {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator("."); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().string();
    if (it->is_symlink())
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      line += "/";
    else if (it->is_regular_file())
      line += " [" + TestSupport::ReadFile(it->path()) + "]";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &line : lines)
    all += line + "\n";
  return all;
}

std::string Problem() {
  std::array<char, 640> text{};
  return FileOps::MoveProblem(text) ? std::string(text.data()) : std::string();
}

struct MoveCase {
  const char *what;
  std::function<void()> build; // the trees as the move finds them
  std::string src, dst;
  bool srcFound; // what the check found
};

// One case built twice, with C:/dom made first: MoveDirectory in one copy,
// MoveCheckedDirectory in the other; "" when both gave the same result,
// reason and trees.
std::string Differences(const fs::path &base, const MoveCase &m) {
  std::ostringstream out;
  std::string tree[2], problem[2];
  bool result[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    fs::path dir = base / (i == 0 ? "whole" : "checked");
    fs::create_directories(dir / "C:");
    fs::create_directories(dir / "C:/dom");
    fs::current_path(dir);
    m.build();
    result[i] = i == 0 ? FileOps::MoveDirectory(Dos(m.src), Dos(m.dst))
                       : FileOps::MoveCheckedDirectory(Dos(m.src), Dos(m.dst), m.srcFound);
    problem[i] = Problem();
    tree[i] = Tree();
    fs::current_path(base);
  }
  if (result[0] != result[1] || problem[0] != problem[1] || tree[0] != tree[1])
    out << "MoveDirectory " << result[0] << " '" << problem[0] << "'\n"
        << tree[0] << "MoveCheckedDirectory " << result[1] << " '" << problem[1] << "'\n"
        << tree[1];
  return out.str();
}

} // namespace

// The checked step as foreseen, and every way it can be refused since.
TEST_F(Survey, CheckedMoveEndsAsMoveDirectory) {
  const std::string longSource = "C:/" + std::string(252, 's');
  const MoveCase cases[] = {
      {"a rename as checked", [] { Write("C:/u/1.eml"); }, "C:/u", "C:/dom/u", true},
      {"a destination appeared, other bytes",
       [] {
         Write("C:/u/1.eml");
         Write("C:/dom/u/1.eml", "other");
       },
       "C:/u", "C:/dom/u", true},
      {"a destination appeared, the same bytes",
       [] {
         Write("C:/u/1.eml");
         Write("C:/dom/u/1.eml");
       },
       "C:/u", "C:/dom/u", true},
      {"a file appeared at the destination",
       [] {
         Write("C:/u/1.eml");
         Write("C:/dom/u");
       },
       "C:/u", "C:/dom/u", true},
      {"the destination's directory went", [] { Write("C:/u/1.eml"); }, "C:/u", "C:/gone/u", true},
      {"the source went", [] {}, "C:/u", "C:/dom/u", true},
      {"the source became a link", [] { fs::create_directory_symlink("elsewhere", "C:/u"); }, "C:/u", "C:/dom/u", true},
      {"no source, as checked", [] {}, "C:/u", "C:/dom/u", false},
      {"no source, mail appeared", [] { Write("C:/u/1.eml"); }, "C:/u", "C:/dom/u", false},
      {"no source, a file at the destination", [] { Write("C:/dom/u"); }, "C:/u", "C:/dom/u", false},
      {"no source, an empty destination there", [] { fs::create_directory("C:/dom/u"); }, "C:/u", "C:/dom/u", false},
      {"no source, a name too long to be searched", [] {}, longSource, "C:/dom/u", false},
      {"a source ending in a separator", [] { Write("C:/u/1.eml"); }, "C:/u/", "C:/dom/u", true},
  };
  int n = 0;
  for (const MoveCase &m : cases) {
    SCOPED_TRACE(m.what);
    fs::path base = tmp_.path() / ("move" + std::to_string(++n));
    EXPECT_EQ(Differences(base, m), "");
  }
}

// Where the rename meets a mount: the source a mount point, or the
// destination on another file system (copied by the walk).
TEST_F(Survey, CheckedMoveAcrossMountsEndsAsMoveDirectory) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  struct MountCase {
    MoveCase m;
    const char *mountAt; // in each copy
  };
  const MountCase cases[] = {
      {{"the source is a mount point", [] { Write("C:/u/1.eml"); }, "C:/u", "C:/dom/u", true}, "C:/u"},
      {{"the destination on another file system", [] { Write("C:/u/sub/1.eml"); }, "C:/u", "C:/dom/u", true},
       "C:/dom"},
      {{"no source, the destination on another file system", [] {}, "C:/u", "C:/dom/u", false}, "C:/dom"},
  };
  OurPartialPrefix(); // the mark, drawn once for the children
  int n = 0;
  for (const MountCase &c : cases) {
    SCOPED_TRACE(c.m.what);
    fs::path base = tmp_.path() / ("mount" + std::to_string(++n));
    int code = InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 90;
      for (const char *copy : {"whole", "checked"}) {
        fs::path at = base / copy / c.mountAt;
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") != 0)
          return 91;
      }
      std::string differences = Differences(base, c.m);
      std::cerr << differences;
      return differences.empty() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}
