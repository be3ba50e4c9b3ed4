// Names read from the disk that the "\" path notation would read as
// something else. A mail directory that a user can write to must never make
// a directory move touch anything outside the user's tree and its
// destination, neither in a walk on one file system nor in the copy to
// another.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "FileOpsFixture.h"

using namespace FileOpsTesting;

namespace {

// Everything below root (path -> contents or "dir"), skipping the subtrees
// that a move may change.
std::map<std::string, std::string> Outside(const fs::path &root, const std::vector<fs::path> &skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() && !it->is_symlink() ? "dir" : TestSupport::ReadFile(it->path());
  }
  return out;
}

// Runs fn in a child, with a tmpfs in a private mount namespace on `where`
// when `mount` is set; the child's exit code is fn's result.
int InNamespace(bool mount, const fs::path &where, const std::function<int()> &fn) {
  return InChild([&] {
    if (mount && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=16m") != 0))
      return 90;
    return fn();
  });
}

// The sandbox: a bait directory "etc" at the top, a user's mail three levels
// down, and its destination beside it. From the user's directory, four ".."
// climb to the top; from the destination, to the level below it.
struct Sandbox {
  fs::path top, user, dom, dst;
  explicit Sandbox(const fs::path &root)
      : top(root / "box"), user(top / "m" / "a" / "b" / "user"), dom(top / "m" / "a" / "b" / "dom"),
        dst(dom / "user") {
    TestSupport::WriteFile(top / "etc" / "passwd", "bait");
    TestSupport::WriteFile(top / "m" / "etc" / "keep", "bait too");
    TestSupport::WriteFile(user / "inbox" / "1.msg", "mail 1");
    TestSupport::WriteFile(user / "2.msg", "mail 2");
    fs::create_directories(dom);
  }
};

} // namespace

// Where the hostile name sits and what it is; each case is moved within one
// file system and across to a tmpfs.
TEST(HostileNames, NamesFromDiskNeverLeaveTheTree) {
  FileOps::Initialise();
  const std::string ours = OurPartialPrefix(); // the children keep it
  struct Case {
    const char *what;
    std::string name;  // as it is on the disk
    bool directory;    // a directory of that name, else a file
    bool inDestination; // in the existing destination, else in the source
    bool moves;        // the rest of the mail still moves
  } cases[] = {
      {"file climbing to the top", "..\\..\\..\\..\\etc", false, false, false},
      {"directory climbing to the top", "..\\..\\..\\..\\etc", true, false, false},
      {"file naming a file outside", "..\\..\\..\\..\\etc\\passwd", false, false, false},
      {"file with an inner separator", "x\\y", false, false, false},
      // Below a directory named with our mark in the destination, six ".."
      // climb back to the top: a partial copy to be swept, by its mark.
      {"partial copy in the destination", ours + "\\..\\..\\..\\..\\..\\..\\etc\\passwd", false, true, true},
  };
  for (bool acrossFileSystems : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (acrossFileSystems ? ", across file systems" : ", one file system"));
      if (acrossFileSystems && !IsRoot()) {
        std::cout << "[  SKIPPED ] the copy across file systems needs root (a tmpfs in a mount namespace)\n";
        break;
      }
      TestSupport::TempDir tmp;
      Sandbox box(tmp.path());
      fs::path hostileHome = c.inDestination ? box.dst : box.user;
      std::string hostileContents = c.directory ? "" : "hostile";
      if (c.directory)
        TestSupport::WriteFile(hostileHome / c.name / "x", "inside");
      else if (!c.inDestination)
        TestSupport::WriteFile(hostileHome / c.name, hostileContents);
      auto outsideBefore = Outside(box.top, {box.user, box.dom});

      int code = InNamespace(acrossFileSystems, box.dom, [&] {
        fs::create_directories(box.dst); // an existing destination: the walk runs
        if (c.inDestination) {
          fs::create_directory(box.dst / ours);
          TestSupport::WriteFile(box.dst / c.name, "hostile");
        }
        bool moved = FileOps::MoveDirectory(box.user.string(), box.dst.string());
        std::array<char, 640> problem{};
        bool told = FileOps::MoveProblem(problem);
        std::string line = problem.data();
        // Exit codes say what went wrong, so the parent can report it.
        if (moved != c.moves)
          return 10;
        if (!c.moves) {
          if (!told || line != (box.user / c.name).string() + ": name cannot be carried")
            return 11;
          if (!fs::exists(box.user / c.name) || (!c.directory && TestSupport::ReadFile(box.user / c.name) != "hostile"))
            return 12; // the entry stays where it is, under its exact name
          if (fs::exists(box.dst / c.name))
            return 13;
        } else {
          if (TestSupport::ReadFile(box.dst / "2.msg") != "mail 2" ||
              TestSupport::ReadFile(box.dst / "inbox" / "1.msg") != "mail 1" || fs::exists(box.user))
            return 14;
          if (TestSupport::ReadFile(box.dst / c.name) != "hostile")
            return 15; // not ours to remove: it is no partial copy of this tree
        }
        return 0;
      });
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Outside(box.top, {box.user, box.dom}), outsideBefore);
      EXPECT_EQ(TestSupport::ReadFile(box.top / "etc" / "passwd"), "bait");
    }
  }
}
