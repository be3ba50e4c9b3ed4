// Runtime::Identify: what a name is and where it lies, which the file
// layer's checks build on (the same file under two names, a mount point,
// a rename that another mount would refuse).
#include "FileOpsFixture.h"

#include <algorithm>
#include <map>
#include <sched.h>
#include <vector>
#include <sys/mount.h>

#include "Runtime.h"

using namespace FileOpsTesting;
using Kind = Runtime::FileIdentity::Kind;

namespace {

class Identify : public FileOpsDir {};

bool Look(const std::string &name, bool follow, Runtime::FileIdentity &id) {
  return Runtime::Identify(name, follow, id);
}

} // namespace

// Every kind, with and without following links, and the names that lead
// nowhere.
TEST_F(Identify, KindsWithAndWithoutLinks) {
  TestSupport::WriteFile("C:/d/f", "f");
  fs::create_symlink("f", "C:/d/to-file");
  fs::create_directory_symlink(".", "C:/d/to-dir");
  fs::create_symlink("gone", "C:/d/dangling");
  ASSERT_EQ(::mkfifo("C:/d/fifo", 0600), 0);
  struct Case {
    const char *name;
    bool follow;
    bool found;
    Kind kind;
  } cases[] = {
      {"C:\\d\\f", false, true, Kind::file},          {"C:/d", false, true, Kind::directory},
      {"C:\\d\\to-file", false, true, Kind::link},    {"C:\\d\\to-file", true, true, Kind::file},
      {"C:\\d\\to-dir", false, true, Kind::link},     {"C:\\d\\to-dir", true, true, Kind::directory},
      {"C:\\d\\dangling", false, true, Kind::link},   {"C:\\d\\dangling", true, false, Kind::other},
      {"C:\\d\\fifo", false, true, Kind::other},      {"C:\\d\\missing", false, false, Kind::other},
      {"C:\\d\\f\\below-a-file", false, false, Kind::other}, {"", false, false, Kind::other},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " (followed)" : ""));
    Runtime::FileIdentity id{};
    EXPECT_EQ(Look(c.name, c.follow, id), c.found);
    if (c.found) {
      EXPECT_EQ(id.kind, c.kind);
    }
  }
}

// Device and inode are the system's: one file under two names is one, a
// followed link is its target, two files with the same bytes are two.
TEST_F(Identify, OneFileUnderTwoNamesIsOne) {
  TestSupport::WriteFile("C:/f", "same");
  TestSupport::WriteFile("C:/g", "same");
  fs::create_hard_link("C:/f", "D:/h");
  fs::create_symlink("../C:/f", "D:/l");
  Runtime::FileIdentity f{}, g{}, h{}, l{}, lnk{};
  ASSERT_TRUE(Look("C:\\f", false, f) && Look("C:\\g", false, g) && Look("D:\\h", false, h) &&
              Look("D:\\l", true, l) && Look("D:\\l", false, lnk));
  struct stat st {};
  ASSERT_EQ(::stat("C:/f", &st), 0);
  EXPECT_EQ(f.device, st.st_dev);
  EXPECT_EQ(f.inode, st.st_ino);
  EXPECT_EQ(h.inode, f.inode);
  EXPECT_EQ(l.inode, f.inode);
  EXPECT_NE(g.inode, f.inode);
  EXPECT_NE(lnk.inode, f.inode);
  EXPECT_EQ(f.mount, g.mount);
  EXPECT_EQ(f.mount, h.mount);
}

// A tmpfs is another device and another mount; a bind mount of this file
// system keeps the device but is another mount all the same, and a rename
// into it is refused like one to another file system.
TEST_F(Identify, MountsTellWhereARenameIsRefused) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount in a private mount namespace";
  fs::create_directories("C:/tmpfs");
  fs::create_directories("C:/bound");
  fs::create_directories("D:/origin/sub");
  TestSupport::WriteFile("C:/f", "f");
  int code = InChild([] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "C:/tmpfs", "tmpfs", 0, "size=1m") != 0 ||
        ::mount("D:/origin", "C:/bound", nullptr, MS_BIND, nullptr) != 0)
      return 90;
    Runtime::FileIdentity top{}, tmpfs{}, bound{}, boundSub{}, origin{};
    if (!Look("C:", false, top) || !Look("C:\\tmpfs", false, tmpfs) || !Look("C:\\bound", false, bound) ||
        !Look("C:\\bound\\sub", false, boundSub) || !Look("D:\\origin", false, origin))
      return 10;
    if (tmpfs.device == top.device || tmpfs.mount == top.mount)
      return 11;
    if (bound.device != top.device || bound.mount == top.mount || bound.inode != origin.inode)
      return 12;
    if (boundSub.mount != bound.mount)
      return 13; // below the mount point, the same mount
    if (::rename("C:/f", "C:/bound/f") == 0 || errno != EXDEV)
      return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// One listing gives every entry's name, kind and inode, without "." and
// "..", and nothing for a name that cannot be listed.
TEST_F(Identify, ListDirectoryGivesKindsAndInodes) {
  TestSupport::WriteFile("C:/d/f", "f");
  fs::create_directory("C:/d/sub");
  fs::create_symlink("gone", "C:/d/dangling");
  ASSERT_EQ(::mkfifo("C:/d/fifo", 0600), 0);
  std::vector<Runtime::ListedEntry> entries;
  ASSERT_TRUE(Runtime::ListDirectory("C:\\d", entries));
  std::map<std::string, Runtime::ListedEntry> byName;
  for (const Runtime::ListedEntry &e : entries)
    byName[e.name] = e;
  ASSERT_EQ(byName.size(), 4u);
  using LKind = Runtime::ListedEntry::Kind;
  const std::pair<const char *, LKind> kinds[] = {
      {"f", LKind::file}, {"sub", LKind::directory}, {"dangling", LKind::link}, {"fifo", LKind::other}};
  for (const auto &[name, kind] : kinds) {
    SCOPED_TRACE(name);
    ASSERT_EQ(byName.count(name), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(("C:/d/" + std::string(name)).c_str(), &st), 0);
    // Some file systems give no types: then every kind is unknown.
    if (byName[name].kind != LKind::unknown) {
      EXPECT_EQ(byName[name].kind, kind);
    }
    EXPECT_EQ(byName[name].inode, st.st_ino);
  }

  Runtime::TestListWithoutTypes(true);
  ASSERT_TRUE(Runtime::ListDirectory("C:/d", entries));
  Runtime::TestListWithoutTypes(false);
  EXPECT_EQ(entries.size(), 4u);
  for (const Runtime::ListedEntry &e : entries)
    EXPECT_EQ(e.kind, LKind::unknown) << e.name;

  entries.push_back({"stale", LKind::file, 1});
  EXPECT_FALSE(Runtime::ListDirectory("C:/missing", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(Runtime::ListDirectory("C:/d/f", entries));
  EXPECT_FALSE(Runtime::ListDirectory("", entries));
}

// The mount points among a directory's entries, named as the directory
// lists them (a blank in the name too), reached through a link as well;
// nothing for a directory with none or a name that leads nowhere.
TEST_F(Identify, MountPointsInNamesTheMountedEntries) {
  std::vector<std::string> names{"stale"};
  fs::create_directories("C:/root/plain");
  ASSERT_TRUE(Runtime::MountPointsIn("C:\\root", names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(Runtime::MountPointsIn("C:/missing", names));
  if (!IsRoot())
    GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  fs::create_directories("C:/root/m");
  fs::create_directories("C:/root/with blank");
  fs::create_directories("C:/root/plain/deeper");
  fs::create_directory_symlink("root", "C:/alias");
  int code = InChild([] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 90;
    for (const char *at : {"C:/root/m", "C:/root/with blank", "C:/root/plain/deeper"})
      if (::mount("tmpfs", at, "tmpfs", 0, "size=1m") != 0)
        return 91;
    std::vector<std::string> found;
    if (!Runtime::MountPointsIn("C:\\alias", found))
      return 92;
    std::sort(found.begin(), found.end());
    if (found != std::vector<std::string>{"m", "with blank"})
      return 93;
    if (!Runtime::MountPointsIn("C:/root/plain", found) || found != std::vector<std::string>{"deeper"})
      return 94;
    return 0;
  });
  EXPECT_EQ(code, 0);
}
