// Directory moves that must finish what a cut-short run began and survive a
// kill or a power loss: mail already at its destination, partial copies,
// the reason a move stopped, names taken exactly, and the directory syncs.
#include "FileOpsFixture.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <vector>

#include "DosCalls.h"

using namespace FileOpsTesting;

namespace {

std::string Problem() {
  std::array<char, 640> text{};
  return FileOps::MoveProblem(text) ? std::string(text.data()) : std::string("(none)");
}

// Every file and link below root with its contents, by relative path.
std::map<std::string, std::string> Files(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (const auto &[name, contents] : TestSupport::TreeFiles(root))
    out[name] = contents;
  return out;
}

std::vector<std::string> syncs;
void RecordSync(std::span<const char> name) {
  std::string path(name.data(), ::strnlen(name.data(), name.size()));
  std::replace(path.begin(), path.end(), '\\', '/');
  syncs.push_back(path);
}

} // namespace

class Moves : public FileOpsDir {};

// A file already at the destination counts as moved exactly when it holds
// the same bytes (or is a link to the same target); one drive renames,
// across drives the file is copied, and both take the same rule.
TEST_F(Moves, MailAlreadyAtItsDestination) {
  const std::string big(300 * 1024, 'm'); // more than one piece of the comparison
  std::string bigOther = big;
  bigOther.back() = 'x';
  struct Case {
    const char *what;
    std::string source, there;
    bool link, counts;
  } cases[] = {
      {"same bytes", "mail", "mail", false, true},
      {"both empty", "", "", false, true},
      {"large, same bytes", big, big, false, true},
      {"other bytes", "mail", "MAIL", false, false},
      {"shorter", "mail", "mai", false, false},
      {"large, last byte differs", big, bigOther, false, false},
      {"links to one target", "t", "t", true, true},
      {"links to two targets", "t", "u", true, false},
  };
  for (const char *dst : {"C:/dst", "D:/dst"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " -> " + dst);
      fs::remove_all("C:/src");
      fs::remove_all(dst);
      fs::create_directories("C:/src");
      fs::create_directories(dst);
      if (c.link) {
        fs::create_symlink(c.source, "C:/src/f");
        fs::create_symlink(c.there, std::string(dst) + "/f");
      } else {
        TestSupport::WriteFile("C:/src/f", c.source);
        TestSupport::WriteFile(std::string(dst) + "/f", c.there);
      }
      TestSupport::WriteFile("C:/src/g", "after");
      std::string dstName = dst;
      std::replace(dstName.begin(), dstName.end(), '/', '\\');
      EXPECT_EQ(FileOps::MoveDirectory("C:\\src", dstName), c.counts);
      auto kept = c.link ? fs::read_symlink(std::string(dst) + "/f").string()
                         : TestSupport::ReadFile(std::string(dst) + "/f");
      EXPECT_EQ(kept, c.there); // never replaced
      if (c.counts) {
        EXPECT_FALSE(fs::exists("C:/src"));
        EXPECT_EQ(TestSupport::ReadFile(std::string(dst) + "/g"), "after");
      } else {
        EXPECT_TRUE(fs::is_symlink("C:/src/f") || fs::exists("C:/src/f"));
        EXPECT_EQ(TestSupport::ReadFile("C:/src/g"), "after");
        EXPECT_EQ(Problem(), std::string(dst) + "/f: a different file is already there");
      }
    }
  }
}

// A destination that is the source itself, through a link: every file is
// "already there with the same bytes", and counting that as moved would
// remove the only copy. One inside the source would be walked into without
// end; one behind a link would carry files out of the tree.
TEST_F(Moves, DestinationThatIsTheSourceOrInsideItLosesNothing) {
  TestSupport::WriteFile("C:/u/f", "only copy");
  TestSupport::WriteFile("C:/u/sub/g", "only copy too");
  fs::create_directory_symlink("u", "C:/alias");
  fs::create_directory("C:/v");
  fs::create_directory_symlink("../u/sub", "C:/v/sub");
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\u", "C:\\alias"));
  EXPECT_EQ(Problem(), "C:/alias: is the source directory itself");
  // One level down: a link in the destination is never walked into.
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\u", "C:\\v"));
  EXPECT_EQ(TestSupport::ReadFile("C:/u/sub/g"), "only copy too");
  EXPECT_EQ(TestSupport::ReadFile("C:/v/f"), "only copy");
  EXPECT_EQ(Problem(), "C:/v/sub: a file or link is in the way of the directory");
  // Nor when it points outside the tree.
  TestSupport::WriteFile("C:/u/etc/planted", "p");
  fs::create_directory("C:/outside");
  fs::create_directory_symlink("../outside", "C:/v/etc");
  fs::remove("C:/v/sub");
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\u", "C:\\v"));
  EXPECT_TRUE(fs::is_empty("C:/outside"));
  EXPECT_EQ(TestSupport::ReadFile("C:/u/etc/planted"), "p");
  // A destination inside the source, by name or through a link.
  auto before = TestSupport::TreeFiles("C:/u");
  fs::create_directory_symlink("u/etc", "C:/inner");
  for (const char *dst : {"C:\\u\\dom\\u", "C:\\u\\etc", "C:\\inner\\x"}) {
    SCOPED_TRACE(dst);
    EXPECT_FALSE(FileOps::MoveDirectory("C:\\u", std::string(dst)));
    std::string host = dst;
    std::replace(host.begin(), host.end(), '\\', '/');
    EXPECT_EQ(Problem(), host + ": lies inside the source directory");
    EXPECT_EQ(TestSupport::TreeFiles("C:/u"), before);
  }
}

// Whenever a move is FALSE, one line names the path and why; the next move
// starts without it.
TEST_F(Moves, EveryFailedMoveSaysWhereAndWhy) {
  TestSupport::WriteFile("C:/a/" + OurPartialPrefix() + "x", "looks like ours");
  fs::create_directory("D:/a");
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\a", "D:\\a"));
  EXPECT_EQ(Problem(), "C:/a/" + OurPartialPrefix() + "x: name is kept for partial copies");

  EXPECT_FALSE(FileOps::MoveDirectory("C:\\nobody", "D:\\no\\parent"));
  EXPECT_EQ(Problem(), "D:/no/parent: cannot be created");

  std::string longDir(240, 'd');
  TestSupport::WriteFile("C:/s/" + std::string(20, 'f'), "mail");
  fs::create_directories("D:/" + longDir);
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\s", "D:\\" + longDir));
  EXPECT_EQ(Problem(), "C:/s/" + std::string(20, 'f') + ": name too long");

  EXPECT_TRUE(FileOps::MoveDirectory("C:\\nobody", "D:\\nobody"));
  EXPECT_EQ(Problem(), "(none)");

  // Without the right to write, for root too: a read-only source directory
  // keeps its files on one drive (the rename is refused) and across drives
  // (the copy is made, the source cannot be removed).
  TestSupport::WriteFile("C:/ro/f", "f");
  fs::create_directory("C:/ro2");
  fs::create_directory("D:/ro");
  fs::permissions("C:/ro", fs::perms::owner_read | fs::perms::owner_exec);
  int code = InChild([] {
    if (DropCapabilities() != 0)
      return 10;
    if (FileOps::MoveDirectory("C:\\ro", "C:\\ro2") || Problem() != "C:/ro/f: access denied")
      return 11;
    if (FileOps::MoveDirectory("C:\\ro", "D:\\ro") || Problem() != "C:/ro/f: cannot be removed after its copy")
      return 12;
    return 0;
  });
  fs::permissions("C:/ro", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TestSupport::ReadFile("C:/ro/f"), "f");
}

// Names that look odd but carry exactly are moved under those names, by the
// walk on one drive and by the copy across drives.
TEST_F(Moves, OddNamesMoveExactly) {
  const std::vector<std::string> names = {"a*b", "q?", " blank ", "C:x", "trailing.", "\xc3\xbc", "-", "~"};
  for (const char *dst : {"C:/d", "D:/d"}) {
    SCOPED_TRACE(dst);
    for (const std::string &n : names) {
      TestSupport::WriteFile("C:/u/" + n, "file " + n);
      TestSupport::WriteFile("C:/u/sub " + n + "/in", "in " + n);
    }
    auto before = Files("C:/u");
    fs::create_directory(dst);
    std::string dstName = dst;
    std::replace(dstName.begin(), dstName.end(), '/', '\\');
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", dstName)) << Problem();
    EXPECT_EQ(Files(dst), before);
    EXPECT_FALSE(fs::exists("C:/u"));
    fs::remove_all(dst);
  }
}

// Partial copies that a killed copy left in a destination are removed and
// the files copied again, also where a partial copy's longer name makes a
// path of more than 255 characters; a stale one does not stop a plain copy
// either.
TEST_F(Moves, PartialCopiesAreSweptAndCopiedAgain) {
  const std::string ours = OurPartialPrefix();
  TestSupport::WriteFile("C:/u/f", "whole mail");
  TestSupport::WriteFile("C:/u/sub/g", "whole g");
  TestSupport::WriteFile("D:/u/" + ours + "f", "whole");
  TestSupport::WriteFile("D:/u/sub/" + ours + "g", "wh");
  TestSupport::WriteFile("D:/u/sub/" + ours + "gone", "its source went");
  TestSupport::WriteFile("D:/u/kept", "already there");
  EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", "D:\\u")) << Problem();
  EXPECT_EQ(Files("D:/u"), (std::map<std::string, std::string>{
                               {"f", "whole mail"}, {"kept", "already there"}, {"sub/g", "whole g"}}));

  const std::string deep = "D:/" + std::string(200, 'd'), name(40, 'm');
  ASSERT_LE(deep.size() + 1 + name.size(), 255u);
  ASSERT_GT(deep.size() + 1 + ours.size() + name.size(), 255u);
  TestSupport::WriteFile("C:/long/" + name, "whole");
  TestSupport::WriteFile(deep + "/" + ours + name, "who");
  EXPECT_TRUE(FileOps::MoveDirectory("C:\\long", deep)) << Problem();
  EXPECT_EQ(Files(deep), (std::map<std::string, std::string>{{name, "whole"}}));

  TestSupport::WriteFile("C:/c", "copy");
  TestSupport::WriteFile("D:/" + ours + "c", "co");
  EXPECT_TRUE(FileOps::CopyFile("C:\\c", "D:\\c"));
  EXPECT_EQ(TestSupport::ReadFile("D:/c"), "copy");
  EXPECT_FALSE(fs::exists("D:/" + ours + "c"));
}

// A user's file whose name only begins like a partial copy's is mail: moved
// under its name by a rename of the whole tree and by a walk (copying or
// renaming each file), and still there after a later walk of the
// destination, as a rerun after a kill makes it. Only the current mark makes
// a partial copy: not the bare prefix, nor an old-style name without a mark,
// nor another mark, nor ours in capitals or without its "-".
TEST_F(Moves, NamesThatOnlyLookLikePartialCopiesAreMail) {
  const std::string ours = OurPartialPrefix();
  std::string capitals = ours;
  for (char &c : capitals)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  capitals.replace(0, sizeof DosCalls::PartialCopyPrefix - 1, DosCalls::PartialCopyPrefix);
  const std::vector<std::string> names = {
      ".kestrin-partial-x", ".kestrin-partial-f", ".kestrin-partial-", OtherMarkPrefix() + "f",
      capitals + "f",       ours.substr(0, ours.size() - 1) + "f"};
  struct Case {
    const char *what;
    std::string dst;
    bool dstExists;
  } cases[] = {
      {"renamed whole", "C:/dom/u", false},
      {"copied by a walk", "D:/u", true},
      {"renamed file by file", "C:/v", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::WriteFile("C:/u/f", "mail f");
    for (const std::string &n : names) {
      TestSupport::WriteFile("C:/u/" + n, "mail " + n);
      TestSupport::WriteFile("C:/u/sub/" + n, "sub mail " + n);
    }
    auto before = Files("C:/u");
    if (c.dstExists)
      fs::create_directories(c.dst);
    else
      fs::create_directories(fs::path(c.dst).parent_path());
    std::string dstName = c.dst;
    std::replace(dstName.begin(), dstName.end(), '/', '\\');
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", dstName)) << Problem();
    EXPECT_EQ(Files(c.dst), before);
    EXPECT_FALSE(fs::exists("C:/u"));

    // The rerun: mail that came meanwhile makes the walk visit both levels.
    TestSupport::WriteFile("C:/u/sub/late", "late mail");
    before["sub/late"] = "late mail";
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", dstName)) << Problem();
    EXPECT_EQ(Files(c.dst), before);
    fs::remove_all(c.dst);
  }
}

// Marks are drawn at random and only well-formed ones are taken; the mark
// set is the one partial copies carry from then on, and copies of another
// mark are no longer ours.
TEST_F(Moves, APartialCopyMarkIsRandomAndOnlyAWellFormedOneIsTaken) {
  std::array<char, 33> a{}, b{};
  ASSERT_TRUE(FileOps::NewPartialCopyMark(a));
  ASSERT_TRUE(FileOps::NewPartialCopyMark(b));
  for (const auto *mark : {&a, &b}) {
    const std::string text = mark->data();
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  EXPECT_NE(std::string(a.data()), std::string(b.data()));
  std::array<char, 31> small{};
  EXPECT_FALSE(FileOps::NewPartialCopyMark(small));
  EXPECT_EQ(small[0], '\0');

  const std::string before = OurPartialPrefix();
  ASSERT_EQ(before.size(), DosCalls::PartialCopyMarkedLength);
  const std::string digits = "0123456789abcdef0123456789abcdef";
  const std::string capitals = "0123456789ABCDEF" + digits.substr(16);
  for (const std::string &bad : {std::string(), digits.substr(1), digits + "0", capitals, digits.substr(1) + "g",
                                 digits.substr(2) + "/x", digits.substr(1) + "-"}) {
    SCOPED_TRACE("\"" + bad + "\"");
    EXPECT_FALSE(FileOps::SetPartialCopyMark(bad));
    EXPECT_EQ(OurPartialPrefix(), before);
  }

  ASSERT_TRUE(FileOps::SetPartialCopyMark(a));
  const std::string ours = OurPartialPrefix();
  EXPECT_EQ(ours, std::string(DosCalls::PartialCopyPrefix) + a.data() + "-");
  TestSupport::WriteFile("C:/u/f", "whole mail");
  TestSupport::WriteFile("D:/u/" + ours + "f", "whole");
  TestSupport::WriteFile("D:/u/" + before + "f", "not ours any more");
  EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", "D:\\u")) << Problem();
  EXPECT_EQ(Files("D:/u"),
            (std::map<std::string, std::string>{{"f", "whole mail"}, {before + "f", "not ours any more"}}));
}

// What a power loss keeps is what was synced: each directory of both trees
// is synced, the destination before the source, a created directory's
// parent before anything leaves its source, and the number of syncs follows
// the directories, not the files.
TEST_F(Moves, SyncsFollowDirectoriesInTheSafeOrder) {
  // A missing subdirectory on one file system goes in one rename, so the walk
  // into every directory needs them all present there; only another file
  // system has the walk create directories.
  std::unique_ptr<TmpfsMount> mnt;
  if (IsRoot())
    mnt = std::make_unique<TmpfsMount>(tmp_.path() / "C:" / "mnt");
  struct Case {
    const char *what, *dst;
    std::vector<std::string> present; // in the destination beforehand
    bool created;                      // "/one" and "/one/two" are created
  } cases[] = {
      {"one file system, copied across drives", "D:/dst", {"/one/two", "/three"}, false},
      {"one file system, renamed", "C:/dst", {"/one/two", "/three"}, false},
      {"another file system", "C:/mnt/dst", {"/three"}, true},
  };
  for (const Case &c : cases) {
    if (c.created && !(mnt && mnt->ok())) {
      std::cout << "[  SKIPPED ] " << c.what << ": needs root to mount a tmpfs\n";
      continue;
    }
    for (int perDirectory : {1, 40}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(perDirectory) + " files each");
      const std::vector<std::string> dirs = {"", "/one", "/one/two", "/three"};
      for (const std::string &dir : dirs)
        for (int i = 0; i < perDirectory; ++i)
          TestSupport::WriteFile("C:/src" + dir + "/f" + std::to_string(i), "x");
      std::string d = c.dst;
      for (const std::string &dir : c.present)
        fs::create_directories(d + dir);
      syncs.clear();
      FileOps::TestObserveDirectorySyncs(RecordSync);
      std::string dstName = d;
      std::replace(dstName.begin(), dstName.end(), '/', '\\');
      bool moved = FileOps::MoveDirectory("C:\\src", dstName);
      FileOps::TestObserveDirectorySyncs(nullptr);
      ASSERT_TRUE(moved) << Problem();
      auto at = [&](const std::string &name) {
        auto it = std::find(syncs.begin(), syncs.end(), name);
        return it == syncs.end() ? -1 : static_cast<int>(it - syncs.begin());
      };
      auto last = [&](const std::string &name) {
        auto it = std::find(syncs.rbegin(), syncs.rend(), name);
        return it == syncs.rend() ? -1 : static_cast<int>(syncs.rend() - it - 1);
      };
      for (const std::string &dir : dirs) {
        SCOPED_TRACE(dir);
        EXPECT_GE(at(d + dir), 0);
        EXPECT_LT(last(d + dir), at("C:/src" + dir));
      }
      if (c.created) {
        // Synced in their parents before their sources are emptied.
        EXPECT_LT(at(d), at("C:/src/one"));
        EXPECT_LT(at(d + "/one"), at("C:/src/one/two"));
      }
      EXPECT_LE(syncs.size(), 3 * dirs.size()); // a few per directory, whatever the files
      fs::remove_all(d);
    }
  }
}

// A copy to another file system killed at any moment leaves no cut file
// under a real name; a second move completes with every byte.
TEST_F(Moves, KilledCopyAcrossFileSystemsLeavesNoCutFile) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  std::string pattern(48 << 20, 'b');
  for (std::size_t i = 0; i < pattern.size(); i += 4096)
    pattern[i] = static_cast<char>('a' + (i / 4096) % 26);
  const fs::path mnt = tmp_.path() / "C:" / "mnt";
  fs::create_directories(mnt);
  // Moments: as soon as the partial copy appears, half-way through it, and
  // after fixed delays that fall into the later files and the removals.
  struct Moment {
    const char *what;
    long partialBytes; // kill when the partial copy has this many, or -1
    int delayMs;       // else after this long
  } moments[] = {{"partial copy begun", 0, 0}, {"half copied", 24 << 20, 0}, {"5 ms", -1, 5},
                 {"40 ms", -1, 40},            {"120 ms", -1, 120}};
  int code = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256m") != 0)
      return 90;
    // Drawn here, the mark is the killed child's and the second move's.
    const std::string ours = OurPartialPrefix();
    int failures = 0;
    for (const Moment &m : moments) {
      fs::remove_all("C:/user");
      for (const auto &e : fs::directory_iterator(mnt))
        fs::remove_all(e.path());
      TestSupport::WriteFile("C:/user/a.msg", "small a");
      TestSupport::WriteFile("C:/user/big.msg", pattern);
      TestSupport::WriteFile("C:/user/sub/c.msg", pattern.substr(0, 1 << 20));
      TestSupport::WriteFile("C:/user/z.msg", "small z");
      auto before = Files("C:/user");
      fs::create_directory(mnt / "user"); // existing: the walk copies file by file
      pid_t pid = ::fork();
      if (pid == 0) {
        FileOps::MoveDirectory("C:\\user", "C:\\mnt\\user");
        ::_exit(0);
      }
      if (m.partialBytes >= 0) {
        fs::path partial = mnt / "user" / (ours + "big.msg");
        for (int i = 0; i < 20000; ++i) {
          std::error_code ec;
          auto size = fs::file_size(partial, ec);
          if (!ec && static_cast<long>(size) >= m.partialBytes)
            break;
          ::usleep(100);
        }
      } else {
        ::usleep(static_cast<useconds_t>(m.delayMs) * 1000);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Every real name holds the whole file; partial names may hold anything.
      for (const auto &[name, contents] : Files(mnt / "user"))
        if (fs::path(name).filename().string().rfind(ours, 0) != 0 &&
            (before.count(name) == 0 || before[name] != contents)) {
          std::fprintf(stderr, "%s: %s cut to %zu bytes\n", m.what, name.c_str(), contents.size());
          ++failures;
        }
      if (!FileOps::MoveDirectory("C:\\user", "C:\\mnt\\user") || fs::exists("C:/user") ||
          Files(mnt / "user") != before) {
        std::fprintf(stderr, "%s: the second move did not complete: %s\n", m.what, Problem().c_str());
        ++failures;
      }
    }
    return failures;
  });
  EXPECT_EQ(code, 0);
}
