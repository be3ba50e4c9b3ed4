// CheckMove against MoveDirectory: for each pair of trees the check runs
// first and must change nothing; then the move runs on the same pair, and
// the check's verdict must be the move's result and its first obstacle the
// move's own reason.
#include "FileOpsFixture.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

using namespace FileOpsTesting;

namespace {

std::string Problem() {
  std::array<char, 640> text{};
  return FileOps::MoveProblem(text) ? std::string(text.data()) : std::string();
}

// Everything below root, with what it is, holds and when it last changed
// (ctime too, so that a changed attribute or a name made and removed again
// shows), not when it was last read.
std::string Listing(const fs::path &root) {
  std::ostringstream out;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path &p : paths) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out << p.lexically_relative(root).string() << " " << std::oct << st.st_mode << std::dec << " " << st.st_nlink
        << " m" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " c" << st.st_ctim.tv_sec << "."
        << st.st_ctim.tv_nsec;
    if (S_ISLNK(st.st_mode))
      out << " -> " << fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      out << " [" << TestSupport::ReadFile(p) << "]";
    out << "\n";
  }
  return out.str();
}

// A host path in the program's notation.
std::string Dos(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

struct Case {
  const char *what;
  std::function<void()> build; // makes both trees below C: and D:
  std::string src, dst;        // host notation; passed with "\"
  std::string first;           // the move's reason, "" when it moves everything
};

// What the check and then the move did with one pair.
struct Outcome {
  bool verdict = false, moved = false, unchanged = false;
  std::vector<std::string> obstacles;
  std::string problem;
};

Outcome RunCase(const Case &c) {
  c.build();
  Outcome o;
  std::string before = Listing(".");
  o.verdict = FileOps::CheckMove(Dos(c.src), Dos(c.dst), [&](std::span<const char> line) {
    o.obstacles.emplace_back(line.data(), ::strnlen(line.data(), line.size()));
  });
  o.unchanged = Listing(".") == before;
  o.moved = FileOps::MoveDirectory(Dos(c.src), Dos(c.dst));
  o.problem = Problem();
  return o;
}

// The same in a child with a private mount namespace in which `mounts` are
// made first (a tmpfs on each path, or a bind mount "from=to"); the outcome
// comes back as lines.
Outcome RunWithMounts(const Case &c, const std::vector<std::string> &mounts) {
  TestSupport::TempDir scratch;
  fs::path report = scratch.path() / "outcome";
  int code = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 90;
    for (const std::string &m : mounts) {
      std::size_t eq = m.find('=');
      std::string at = eq == std::string::npos ? m : m.substr(eq + 1);
      fs::create_directories(at);
      if (eq != std::string::npos)
        fs::create_directories(m.substr(0, eq));
      if (eq == std::string::npos ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") != 0
                                  : ::mount(m.substr(0, eq).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return 91;
    }
    Outcome o = RunCase(c);
    std::ostringstream out;
    out << o.verdict << o.moved << o.unchanged << "\n" << o.problem << "\n";
    for (const std::string &line : o.obstacles)
      out << line << "\n";
    TestSupport::WriteFile(report, out.str());
    return 0;
  });
  EXPECT_EQ(code, 0) << "the mounts could not be made";
  Outcome o;
  std::istringstream in(TestSupport::ReadFile(report));
  std::string flags, line;
  std::getline(in, flags);
  std::getline(in, o.problem);
  while (std::getline(in, line))
    o.obstacles.push_back(line);
  o.verdict = flags.size() == 3 && flags[0] == '1';
  o.moved = flags.size() == 3 && flags[1] == '1';
  o.unchanged = flags.size() == 3 && flags[2] == '1';
  return o;
}

void Expect(const Case &c, const Outcome &o) {
  EXPECT_TRUE(o.unchanged) << "the check changed something";
  EXPECT_EQ(o.verdict, o.moved) << (o.obstacles.empty() ? "" : o.obstacles[0]) << " / " << o.problem;
  EXPECT_EQ(o.verdict, o.obstacles.empty());
  EXPECT_EQ(o.moved, c.first.empty()) << o.problem;
  if (!o.moved) {
    ASSERT_FALSE(o.obstacles.empty());
    EXPECT_EQ(o.obstacles[0], o.problem);
    EXPECT_EQ(o.problem, c.first);
  }
}

void Write(const std::string &name, const std::string &contents = "mail") { TestSupport::WriteFile(name, contents); }

class CheckMoves : public FileOpsDir {
protected:
  // Each case in a fresh directory with its own drives.
  void InFreshDrives(const std::function<void()> &fn) {
    fs::path dir = tmp_.path() / ("case" + std::to_string(++cases_));
    fs::create_directories(dir / "C:");
    fs::create_directories(dir / "D:");
    fs::current_path(dir);
    fn();
    fs::current_path(tmp_.path());
  }
  int cases_ = 0;
};

} // namespace

// Every outcome the top of the move can have, and what the walk meets below
// it, on one file system. "C:" and "D:" are directories of the same one, so a
// file to the other drive is copied and a directory renamed.
TEST_F(CheckMoves, VerdictAndFirstReasonAreTheMoves) {
  const std::string ours = OurPartialPrefix(), other = OtherMarkPrefix();
  const std::string deep = "D:/" + std::string(200, 'd'); // leaves 52 characters below it
  const std::string longName(60, 'n');
  const std::string deepSource = "C:/" + std::string(240, 's');
  const Case cases[] = {
      // No source: only the destination counts.
      {"no source, no destination", [] {}, "C:/nobody", "D:/nobody", ""},
      {"no source, no parent for the destination", [] {}, "C:/nobody", "D:/no/parent",
       "D:/no/parent: cannot be created"},
      {"no source, a file where the destination goes", [] { Write("D:/dst"); }, "C:/nobody", "D:/dst",
       "D:/dst: a file or link is in the way of the directory"},
      {"no source, a name too long to be searched", [] {}, "C:/" + std::string(252, 'x'), "D:/dst",
       "C:/" + std::string(252, 'x') + ": name too long"},
      {"a wildcard name that is not there, beside one it matches", [] { Write("C:/mail/abc"); }, "C:/mail/a*", "D:/a*",
       ""},
      // A source that is no directory moves as one entry.
      {"a file, nothing in the way", [] { Write("C:/f"); }, "C:/f", "D:/f", ""},
      {"a link to a directory, something in the way",
       [] {
         fs::create_directory("C:/real");
         fs::create_directory_symlink("real", "C:/u");
         fs::create_directory("D:/u");
       },
       "C:/u", "D:/u", "D:/u: something is already there"},
      {"a file whose destination has no directory", [] { Write("C:/f"); }, "C:/f", "D:/no/f",
       "D:/no/f: cannot be created"},
      {"a file to a name ending in a separator", [] { Write("C:/f"); }, "C:/f", "C:/g/", "C:/g/: cannot be created"},
      // A directory whose destination is missing goes in one rename, with
      // whatever it holds; only where it cannot does the walk run.
      {"one rename carries any name",
       [] {
         Write("C:/u/.kestrin-partial-x");
         Write("C:/u/" + std::string(250, 'n'));
       },
       "C:/u", "D:/u", ""},
      {"the destination is the source through a link",
       [] {
         Write("C:/u/f");
         fs::create_directory_symlink("u", "C:/alias");
       },
       "C:/u", "C:/alias", "C:/alias: is the source directory itself"},
      {"the destination inside the source", [] { Write("C:/u/f"); }, "C:/u", "C:/u/dom/u",
       "C:/u/dom/u: lies inside the source directory"},
      {"the destination a link into the source",
       [] {
         Write("C:/u/f");
         Write("C:/u/sub/g");
         fs::create_directory_symlink("u/sub", "C:/v");
       },
       "C:/u", "C:/v", "C:/v: lies inside the source directory"},
      {"a file where the user's directory goes",
       [] {
         Write("C:/mail/alice/1.eml");
         Write("D:/dom/alice", "not a directory");
       },
       "C:/mail/alice", "D:/dom/alice", "D:/dom/alice: a file or link is in the way of the directory"},
      {"a dangling link where the user's directory goes",
       [] {
         fs::create_directories("C:/mail/alice/INBOX");
         fs::create_directory("D:/dom");
         fs::create_symlink("gone", "D:/dom/alice");
       },
       "C:/mail/alice", "D:/dom/alice", "D:/dom/alice: a file or link is in the way of the directory"},
      {"the destination a link to a directory elsewhere",
       [] {
         Write("C:/u/f");
         fs::create_directory("D:/elsewhere");
         fs::create_directory_symlink("elsewhere", "D:/u");
       },
       "C:/u", "D:/u", ""},
      // The destination is there: the walk meets every entry.
      {".seen0 already there with other bytes",
       [] {
         Write("C:/u/.seen0", "12");
         Write("D:/u/.seen0", "13");
       },
       "C:/u", "D:/u", "D:/u/.seen0: a different file is already there"},
      {"the same files already there, and partial copies to sweep",
       [&] {
         Write("C:/u/f", "same");
         Write("C:/u/sub/g", "same too");
         fs::create_symlink("t", "C:/u/l");
         Write("D:/u/f", "same");
         Write("D:/u/sub/g", "same too");
         fs::create_symlink("t", "D:/u/l");
         Write("D:/u/" + ours + "f", "sa");
       },
       "C:/u", "D:/u", ""},
      {"a file already there under a name of its own (a rename cut short)",
       [] {
         Write("C:/u/INBOX/1.eml");
         fs::create_directories("C:/dom/u/INBOX");
         fs::create_hard_link("C:/u/INBOX/1.eml", "C:/dom/u/INBOX/1.eml");
       },
       "C:/u", "C:/dom/u", ""},
      {"a directory where a file goes",
       [] {
         Write("C:/u/f");
         fs::create_directories("D:/u/f");
       },
       "C:/u", "D:/u", "D:/u/f: a different file is already there"},
      {"a file where a directory goes",
       [] {
         Write("C:/u/sub/f");
         Write("D:/u/sub");
       },
       "C:/u", "D:/u", "D:/u/sub: a file or link is in the way of the directory"},
      {"a link to a directory where a directory goes",
       [] {
         Write("C:/u/sub/f");
         fs::create_directories("D:/u");
         fs::create_directory("D:/out");
         fs::create_directory_symlink("../out", "D:/u/sub");
       },
       "C:/u", "D:/u", "D:/u/sub: a file or link is in the way of the directory"},
      {"a name holding a backslash",
       [] {
         Write("C:/u/a\\b");
         fs::create_directory("D:/u");
       },
       "C:/u", "D:/u", "C:/u/a\\b: name cannot be carried"},
      {"a name kept for partial copies",
       [&] {
         Write("C:/u/" + ours + "x");
         fs::create_directory("D:/u");
       },
       "C:/u", "D:/u", "C:/u/" + ours + "x: name is kept for partial copies"},
      // Only the current mark makes a partial copy: these are mail, and the
      // walk neither refuses nor sweeps them.
      {"names that only look like partial copies, to a destination holding more",
       [&] {
         for (const std::string &n : {std::string(".kestrin-partial-x"), std::string(".kestrin-partial-f"),
                                      std::string(".kestrin-partial-"), other + "f"}) {
           Write("C:/u/" + n, "mail " + n);
           Write("C:/u/sub/" + n, "sub mail " + n);
         }
         Write("C:/u/f");
         Write("D:/u/.kestrin-partial-y", "the user's");
         Write("D:/u/sub/" + other + "g", "another mark's");
       },
       "C:/u", "D:/u", ""},
      {"an old-style name already there with other bytes",
       [] {
         Write("C:/u/.kestrin-partial-f", "new");
         Write("D:/u/.kestrin-partial-f", "old");
       },
       "C:/u", "D:/u", "D:/u/.kestrin-partial-f: a different file is already there"},
      {"a destination name too long, in a folder already there",
       [&] {
         Write("C:/u/short");
         Write("C:/u/INBOX/" + longName);
         fs::create_directories(deep + "/INBOX");
       },
       "C:/u", deep, "C:/u/INBOX/" + longName + ": name too long"},
      {"the same names fit where the folder is renamed",
       [&] {
         Write("C:/u/INBOX/" + longName);
         fs::create_directories(deep);
       },
       "C:/u", deep, ""},
      {"a source name too long",
       [&] {
         Write(deepSource + "/" + std::string(12, 'f'));
         fs::create_directory("D:/u");
       },
       deepSource, "D:/u", deepSource + "/" + std::string(12, 'f') + ": name too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InFreshDrives([&] { Expect(c, RunCase(c)); });
  }
}

// The check goes on past the first obstacle, in the order the move would
// meet them (files before subdirectories, by name, depth first), and stops
// listing at its bound.
TEST_F(CheckMoves, ListsEveryObstacleInTheMovesOrder) {
  InFreshDrives([] {
    const std::string ours = OurPartialPrefix();
    Write("C:/u/b", "new");
    Write("C:/u/a\\x");
    Write("C:/u/ok");
    Write("C:/u/one/" + OurPartialPrefix() + "y");
    Write("C:/u/one/two/c", "new");
    Write("C:/u/zed/in");
    Write("D:/u/b", "old");
    Write("D:/u/one/two/c", "old");
    Write("D:/u/zed");
    std::vector<std::string> lines;
    EXPECT_FALSE(FileOps::CheckMove("C:\\u", "D:\\u", [&](std::span<const char> l) { lines.emplace_back(l.data()); }));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "C:/u/a\\x: name cannot be carried",
                         "D:/u/b: a different file is already there",
                         "C:/u/one/" + ours + "y: name is kept for partial copies",
                         "D:/u/one/two/c: a different file is already there",
                         "D:/u/zed: a file or link is in the way of the directory",
                     }));
    EXPECT_FALSE(FileOps::MoveDirectory("C:\\u", "D:\\u"));
    EXPECT_EQ(Problem(), lines[0]);
  });
  InFreshDrives([] {
    const CARD32 more = FileOps::MoveObstacleLimit + 5;
    for (CARD32 i = 0; i < more; ++i) {
      Write("C:/u/m" + std::to_string(1000 + i), "new");
      Write("D:/u/m" + std::to_string(1000 + i), "old");
    }
    std::vector<std::string> lines;
    EXPECT_FALSE(FileOps::CheckMove("C:\\u", "D:\\u", [&](std::span<const char> l) { lines.emplace_back(l.data()); }));
    ASSERT_EQ(lines.size(), FileOps::MoveObstacleLimit + 1);
    EXPECT_EQ(lines[FileOps::MoveObstacleLimit - 1], "D:/u/m1099: a different file is already there");
    EXPECT_EQ(lines.back(),
              "C:/u: more than " + std::to_string(FileOps::MoveObstacleLimit) + " obstacles; the check stopped");
    // No one to tell: the verdict alone.
    EXPECT_FALSE(FileOps::CheckMove("C:\\u", "D:\\u", nullptr));
  });
}

// Mounts: a mount point is neither renamed nor walked; a destination on
// another file system is copied, so the whole tree is checked as for an
// existing destination; a bind mount can make a destination the source.
TEST_F(CheckMoves, AcrossMountsAndMountPoints) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  struct MountCase {
    Case c;
    std::vector<std::string> mounts; // made before the case builds its trees
  };
  const std::string longName(60, 'n');
  const std::string ours = OurPartialPrefix(); // drawn before the children, which keep it
  const MountCase cases[] = {
      {{"the user's mail directory is a mount point",
        [] {
          Write("C:/mail/alice/1.eml");
          fs::create_directory("D:/dom");
        },
        "C:/mail/alice", "D:/dom/alice", "C:/mail/alice: is a mount point"},
       {"C:/mail/alice"}},
      {{"a mount point below it, the destination there",
        [] {
          Write("C:/u/INBOX/1.eml");
          fs::create_directory("D:/u");
        },
        "C:/u", "D:/u", "C:/u/INBOX: is a mount point"},
       {"C:/u/INBOX"}},
      {{"a mount point below it goes along with one rename", [] { Write("C:/u/INBOX/1.eml"); }, "C:/u", "D:/u", ""},
       {"C:/u/INBOX"}},
      {{"to another file system: copied whole",
        [] {
          Write("C:/u/f");
          Write("C:/u/sub/g");
        },
        "C:/u", "C:/dom/u", ""},
       {"C:/dom"}},
      {{"to another file system: every name is checked",
        [&] {
          Write("C:/u/f");
          Write("C:/u/sub/" + ours + "x");
        },
        "C:/u", "C:/dom/u", "C:/u/sub/" + ours + "x: name is kept for partial copies"},
       {"C:/dom"}},
      {{"to another file system: names that only look like partial copies are copied",
        [] {
          Write("C:/u/.kestrin-partial-x");
          Write("C:/u/sub/.kestrin-partial-f");
          Write("C:/u/sub/f");
        },
        "C:/u", "C:/dom/u", ""},
       {"C:/dom"}},
      {{"to another file system: names too long in the new tree", [&] { Write("C:/u/" + longName); }, "C:/u",
        "C:/dom/" + std::string(200, 'd'), "C:/u/" + longName + ": name too long"},
       {"C:/dom"}},
      {{"to another file system: a FIFO and a socket cannot be copied",
        [] {
          Write("C:/u/f");
          fs::create_directory("C:/u/sub");
          ::mkfifo("C:/u/sub/fifo", 0600);
          int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strcpy(addr.sun_path, "C:/u/sub/sock");
          ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
          ::close(s);
        },
        "C:/u", "C:/dom/u", "C:/u/sub/fifo: access denied"},
       {"C:/dom"}},
      {{"a bind mount makes a destination folder the source's",
        [] {
          Write("C:/u/sub/f");
          fs::create_directories("C:/v/sub");
        },
        "C:/u", "C:/v", "C:/v/sub/f: is the source file itself"},
       {"C:/u/sub=C:/v/sub"}},
  };
  for (const MountCase &m : cases) {
    SCOPED_TRACE(m.c.what);
    InFreshDrives([&] { Expect(m.c, RunWithMounts(m.c, m.mounts)); });
  }
}
