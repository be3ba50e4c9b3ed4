// File and directory management by name, and the existence tests, on real
// files. Drives are the directories "C:" and "D:" in the current directory.
#include "FileOpsFixture.h"

#include <algorithm>
#include <map>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <csignal>

#include "DosCalls.h"

using namespace FileOpsTesting;

namespace {

// Uses lstat, so a link is identified by its own inode and not by its target's; a missing name
// gives 0. A rename keeps the inode while a copy makes a new one, which is how the move tests tell
// the two apart.
ino_t InodeOf(const std::string &name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The value is the attribute's raw text, such as "0x22", stored without a terminator, hence the
// length taken from the call. An absent attribute, an empty one and a failed read all give "", so
// callers cannot tell these apart.
std::string StoredAttributes(const std::string &name) {
  char buf[32];
  ssize_t n = ::lgetxattr(name.c_str(), "user.DOSATTRIB", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Takes the DOS form of a name and gets the attributes through a directory search, so it sees what
// FileOps reports and not just the stored text. The two can differ: a file stored as "0x02"
// without write permission reads as 0x03. The search is ended before the value is returned.
CARD8 AttrOf(const std::string &name) {
  FileOps::DirectoryEntry D;
  EXPECT_TRUE(FileOps::FirstDirEntry(name, true, false, true, D)) << name;
  FileOps::DirSearchDone(D);
  return D.attr;
}

// Everything below a directory: relative path -> what it is and holds.
std::map<std::string, std::string> Listing(const fs::path &root) {
  // Two trees are equal when their maps are. In the tree of MakeTree, "ro" maps to "3 ro",
  // "one/hid" to "5 attr=0x02" and "one/two/empty" to "dir", so a lost permission, attribute or
  // empty directory shows up as well as lost contents.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path &p = it->path();
    std::string rel = fs::relative(p, root).string();
    // Links are tested first because is_directory follows them: a link to a directory would
    // otherwise be recorded as "dir". The iterator does not descend into such links by default, so
    // nothing outside the root gets into the map.
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(p).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = TestSupport::ReadFile(p) + ((fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none
                                                 ? " ro"
                                                 : "") +
                 (StoredAttributes(p.string()).empty() ? "" : " attr=" + StoredAttributes(p.string()));
  }
  return out;
}

} // namespace

// ---- Existence tests, directory creation and removal ----

class Names : public FileOpsDir {};

// One separator of either kind is dropped, even after a plain file: "f\" is looked up as "f" and
// found. Of "f\\" one separator remains after that, so the name does not match. An empty name does
// not exist.
TEST_F(Names, ExistsIgnoresOneTrailingSeparator) {
  fs::create_directory("dir");
  TestSupport::WriteFile("f", "");
  struct Case {
    const char *name;
    bool exists;
  } cases[] = {{"dir", true}, {"dir\\", true}, {"dir/", true}, {"f", true},       {"f\\", true},
               {"f/", true},  {"f\\\\", false}, {"f//", false}, {"missing", false}, {"", false}};
  for (const Case &c : cases)
    EXPECT_EQ(FileOps::Exists(std::string(c.name)), c.exists) << c.name;
  std::array<char, 3> exact{'f', '\\', '\\'}; // no terminator: the text ends with the array
  EXPECT_FALSE(FileOps::Exists(exact));
  EXPECT_EQ(exact[1], '\\'); // the caller's text is untouched
}

// CreateDir is called here without a result to check, so each outcome is read from the disk. A
// name already taken by a file or by a filled directory must keep its contents.
TEST_F(Names, CreateDirChangesNothingThatExists) {
  TestSupport::WriteFile("taken", "file");
  fs::create_directory("dir");
  TestSupport::WriteFile("dir/inside", "x");
  FileOps::CreateDir("taken");
  FileOps::CreateDir("dir\\");
  EXPECT_EQ(TestSupport::ReadFile("taken"), "file");
  EXPECT_TRUE(fs::exists("dir/inside"));

  FileOps::CreateDir("C:\\new\\");
  EXPECT_TRUE(fs::is_directory("C:/new"));
  // Only the last level is ever created: with "no" and "such" missing, the call must not leave
  // even the first of them behind.
  FileOps::CreateDir("C:\\no\\such\\parent");
  EXPECT_FALSE(fs::exists("C:/no"));
}

// The directory "full" holds nothing but a subdirectory that is itself empty, and that is enough
// to keep it. Deleting a missing file must simply return.
TEST_F(Names, DeleteDirOnlyWhenEmptyAndDeleteFile) {
  fs::create_directories("full/sub");
  fs::create_directory("empty");
  TestSupport::WriteFile("f", "");
  FileOps::DeleteDir("full");
  FileOps::DeleteDir("empty");
  FileOps::DeleteFile("f");
  FileOps::DeleteFile("missing");
  EXPECT_TRUE(fs::exists("full/sub"));
  EXPECT_FALSE(fs::exists("empty"));
  EXPECT_FALSE(fs::exists("f"));
}

// ---- File management ----

class Manage : public FileOpsBothPaths {};
// Every Manage case runs twice, once for each value of the flag, and each run must meet the same
// expectations.
INSTANTIATE_TEST_SUITE_P(Paths, Manage, ::testing::Bool(), PathName);

TEST_P(Manage, FileExistsCountsEveryKindAndTellsDirectories) {
  fs::create_directory("C:/dir");
  TestSupport::WriteFile("C:/.hidden", "");
  TestSupport::WriteFile("C:/file", "");
  fs::create_directory_symlink("dir", "C:/link");
  struct Case {
    const char *mask;
    bool found, isDirectory;
  } cases[] = {{"C:\\dir", true, true},  {"C:\\.hidden", true, false}, {"C:\\file", true, false},
               {"C:\\link", true, false}, {"C:\\d*", true, true},       {"C:\\f*", true, false},
               {"C:\\none", false, false}, {"Q:\\x", false, false}};
  for (const Case &c : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves the flag alone fails
    // the check. For "C:\none" it starts true and must come back false, which means the flag is
    // written even when nothing is found.
    bool isDirectory = !c.isDirectory;
    EXPECT_EQ(FileOps::FileExists(std::string(c.mask), isDirectory), c.found) << c.mask;
    EXPECT_EQ(isDirectory, c.isDirectory) << c.mask;
  }
}

// Creating over a file of 100 characters must cut it to nothing, and creating a new name must give
// a file of the same zero length.
TEST_P(Manage, CreateFileLeavesAnEmptyFile) {
  TestSupport::WriteFile("C:/f", std::string(100, 'x'));
  FileOps::CreateFile("C:\\f");
  FileOps::CreateFile("C:\\g");
  EXPECT_EQ(fs::file_size("C:/f"), 0u);
  EXPECT_EQ(fs::file_size("C:/g"), 0u);
}

// The bits are hidden 0x02, system 0x04 and archive 0x20. Clearing takes away hidden and archive
// together, so 0x22 becomes 0x00; setting adds hidden alone, so 0x24 becomes 0x26 with system and
// archive kept.
TEST_P(Manage, HideFileSetsAndClearsOnlyItsBits) {
  TestSupport::WriteFile("C:/ha", "");
  ASSERT_EQ(::setxattr("C:/ha", "user.DOSATTRIB", "0x22", 4, 0), 0);
  TestSupport::WriteFile("C:/sys", "");
  ASSERT_EQ(::setxattr("C:/sys", "user.DOSATTRIB", "0x24", 4, 0), 0);
  TestSupport::WriteFile("C:/plain", "");
  // The first entry is the access time, the second the modification time that is checked below.
  // The odd nanoseconds would vanish if the times passed through DOS stamps, which count in steps
  // of two seconds.
  struct timespec old[2] = {{1000000000, 123}, {1000000000, 456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "C:/sys", old, 0), 0);

  FileOps::HideFile("C:\\ha", false);
  FileOps::HideFile("C:\\sys", true);
  FileOps::HideFile("C:\\plain", true);
  EXPECT_EQ(AttrOf("C:\\ha"), 0x00); // neither hidden nor archived
  EXPECT_EQ(AttrOf("C:\\sys"), 0x26);
  EXPECT_EQ(AttrOf("C:\\plain"), 0x02);
  EXPECT_EQ(fs::file_size("C:/plain"), 0u);
  struct stat st;
  ASSERT_EQ(::stat("C:/sys", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000); // times written back unchanged, to the nanosecond
  EXPECT_EQ(st.st_mtim.tv_nsec, 456789);

  FileOps::HideFile("C:\\plain", false);
  EXPECT_EQ(AttrOf("C:\\plain"), 0x00);
  EXPECT_EQ(StoredAttributes("C:/plain"), ""); // nothing left behind
  FileOps::HideFile("C:\\missing", true);
  EXPECT_FALSE(fs::exists("C:/missing"));
}

// A record that could not be read is not written back: written, its zeroes
// would drop the system bit and the file's times.
TEST_P(Manage, HideFileLeavesAFileWhoseRecordCannotBeRead) {
  TestSupport::WriteFile("C:/sys", "");
  ASSERT_EQ(::setxattr("C:/sys", "user.DOSATTRIB", "0x04", 4, 0), 0);
  // Queries fail for the HideFile call alone; the switch must be off again before AttrOf looks at
  // the result. The expected 0x04 rules out both 0x06, the bit set after all, and 0x02, a zeroed
  // record written back with only the hidden bit.
  DosCalls::TestFailFileInfoQueries(true);
  FileOps::HideFile("C:\\sys", true);
  DosCalls::TestFailFileInfoQueries(false);
  EXPECT_EQ(AttrOf("C:\\sys"), 0x04);
}

TEST_P(Manage, MoveFileRenamesOnOneDriveAndCopiesAcrossDrives) {
  // The host's names are case-sensitive, so "c:" is a directory of its own beside "C:". The move
  // between them must still be a rename, because drive letters count as equal whatever their case.
  fs::create_directory("c:");
  struct Case {
    const char *from, *to;
    bool renamed; // the same inode afterwards
  } cases[] = {
      {"C:\\a", "C:\\b", true},
      {"C:\\b", "c:\\b", true},
      {"C:\\d", "D:\\d", false},
      {"plain", "D:\\plain", true},
      {"D:\\plain", "other", true},
  };
  for (const Case &c : cases) {
    std::string from = c.from, to = c.to;
    std::replace(from.begin(), from.end(), '\\', '/');
    std::replace(to.begin(), to.end(), '\\', '/');
    // The cases form chains, so a source is written only if no earlier move supplied it: C:\a
    // becomes C:\b and then c:\b, and "plain" goes to D: and back out as "other". Reordering the
    // table changes which files are fresh.
    if (!fs::exists(from))
      TestSupport::WriteFile(from, std::string("data of ") + c.from);
    std::string contents = TestSupport::ReadFile(from);
    // Must be taken before the move, while the source name still exists. Only the step from C: to
    // D: is expected to end with another inode; a name without a drive is renamed even when the
    // other side has one.
    ino_t before = InodeOf(from);
    EXPECT_TRUE(FileOps::MoveFile(std::string(c.from), std::string(c.to))) << c.from;
    EXPECT_FALSE(fs::exists(from)) << c.from;
    ASSERT_TRUE(fs::exists(to)) << c.to;
    EXPECT_EQ(TestSupport::ReadFile(to), contents);
    EXPECT_EQ(InodeOf(to) == before, c.renamed) << c.from << " -> " << c.to;
  }
}

TEST_P(Manage, MoveFileNeverReplaces) {
  // The first target takes the rename, the second the copy across drives. Both must refuse, and
  // both must leave source and target with their own contents.
  for (const char *to : {"C:/t", "D:/t"}) {
    TestSupport::WriteFile("C:/s", "source");
    TestSupport::WriteFile(to, "target");
    std::string name = to;
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_FALSE(FileOps::MoveFile("C:\\s", name)) << to;
    EXPECT_EQ(TestSupport::ReadFile("C:/s"), "source");
    EXPECT_EQ(TestSupport::ReadFile(to), "target");
  }
  EXPECT_FALSE(FileOps::MoveFile("C:\\missing", "D:\\missing"));
  EXPECT_FALSE(fs::exists("D:/missing"));
}

// A copy that runs into the file-size limit part-way removes its partial
// target and keeps the source.
TEST_P(Manage, FailedCopyLeavesNoPartialTarget) {
  TestSupport::WriteFile("C:/big", std::string(64 * 1024, 'm'));
  // The limit and the signal setting belong to a whole process, so they are changed in a child and
  // the other tests keep theirs. The result 10 means the setup failed, 11 that the move claimed
  // success, and 0 that it was refused as expected.
  int code = InChild([] {
    // By default this signal ends the process at the first write past the limit. Ignored, it lets
    // that write fail with an error, so the copy's own cleanup runs: of 64 KiB only 16 KiB fit.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
      return 10;
    return FileOps::MoveFile("C:\\big", "D:\\big") ? 11 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists("D:/big"));
  EXPECT_EQ(fs::file_size("C:/big"), 64u * 1024);
}

// Across drives, a source that cannot be removed leaves both copies and FALSE.
TEST_P(Manage, CrossDriveMoveWhoseSourceStays) {
  TestSupport::WriteFile("C:/keep/f", "mail");
  // Without write permission on the directory its file can still be read and copied, but its name
  // cannot be removed.
  fs::permissions("C:/keep", fs::perms::owner_read | fs::perms::owner_exec);
  int code = InChild([] {
    // Root passes over permission bits, so the child gives up its capabilities first; otherwise
    // the removal would succeed and the case would prove nothing.
    if (DropCapabilities() != 0)
      return 10;
    return FileOps::MoveFile("C:\\keep\\f", "D:\\f") ? 11 : 0;
  });
  fs::permissions("C:/keep", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TestSupport::ReadFile("C:/keep/f"), "mail");
  // A finished copy is kept when only the removal fails, unlike the partial one of a failed copy,
  // which is deleted.
  EXPECT_EQ(TestSupport::ReadFile("D:/f"), "mail");
}

TEST_P(Manage, CopyFileKeepsWhatTheFileIs) {
  TestSupport::WriteFile("C:/src", "contents");
  ASSERT_EQ(::setxattr("C:/src", "user.DOSATTRIB", "0x02", 4, 0), 0);
  ASSERT_EQ(::setxattr("C:/src", "user.note", "n", 1, 0), 0);
  // Comes after the setxattr calls, because user attributes cannot be set on a file without write
  // permission. Setting the times afterwards needs only ownership.
  fs::permissions("C:/src", fs::perms::owner_read);
  struct timespec when[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "C:/src", when, 0), 0);
  // The link's target is never created, so the copy below can succeed only by reading the link
  // itself and not by opening what it names.
  fs::create_symlink("../elsewhere", "C:/link");

  EXPECT_TRUE(FileOps::CopyFile("C:\\src", "D:\\dst"));
  EXPECT_EQ(TestSupport::ReadFile("D:/dst"), "contents");
  EXPECT_EQ(fs::status("D:/dst").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(fs::last_write_time("D:/dst"), fs::last_write_time("C:/src"));
  // The read-only bit is not part of the stored text: it comes from the missing write permission.
  // The text therefore stays "0x02", while the reported attributes are 0x02 plus 0x01, or 0x03.
  EXPECT_EQ(StoredAttributes("D:/dst"), "0x02");
  EXPECT_EQ(AttrOf("D:\\dst"), 0x03); // hidden and read-only

  EXPECT_TRUE(FileOps::CopyFile("C:\\link", "D:\\link"));
  EXPECT_EQ(fs::read_symlink("D:/link"), "../elsewhere");

  EXPECT_FALSE(FileOps::CopyFile("C:\\src", "D:\\dst")); // exists
  EXPECT_FALSE(FileOps::CopyFile("C:\\missing", "D:\\m"));
  EXPECT_FALSE(FileOps::CopyFile("C:", "D:\\dir")); // one regular file at a time
  ASSERT_EQ(::mkfifo("C:/fifo", 0600), 0);
  EXPECT_FALSE(FileOps::CopyFile("C:\\fifo", "D:\\fifo")); // and never waits for a writer
  for (const char *none : {"D:/m", "D:/dir", "D:/fifo"})
    EXPECT_FALSE(fs::exists(none)) << none;
}

// The source comes first and the target second. A missing target is created, whereas a missing
// source is a failure that leaves the target as it was.
TEST_P(Manage, AppendFile) {
  TestSupport::WriteFile("C:/a", "ab");
  TestSupport::WriteFile("C:/b", "cd");
  EXPECT_TRUE(FileOps::AppendFile("C:\\b", "C:\\a"));
  EXPECT_EQ(TestSupport::ReadFile("C:/a"), "abcd");
  EXPECT_TRUE(FileOps::AppendFile("C:\\b", "D:\\new"));
  EXPECT_EQ(TestSupport::ReadFile("D:/new"), "cd");
  EXPECT_FALSE(FileOps::AppendFile("C:\\a", "C:\\a")); // to itself would never end
  EXPECT_EQ(TestSupport::ReadFile("C:/a"), "abcd");
  EXPECT_FALSE(FileOps::AppendFile("C:\\missing", "C:\\a"));
  EXPECT_EQ(TestSupport::ReadFile("C:/a"), "abcd");
}

// ---- Directory trees ----

class Trees : public FileOpsBothPaths {
protected:
  // Three levels with hidden and read-only files and a hidden directory.
  void MakeTree(const std::string &root) {
    TestSupport::WriteFile(root + "/top", "1");
    TestSupport::WriteFile(root + "/.hidden", "2");
    TestSupport::WriteFile(root + "/ro", "3");
    fs::permissions(root + "/ro", fs::perms::owner_read);
    TestSupport::WriteFile(root + "/one/mid", "4");
    TestSupport::WriteFile(root + "/one/hid", "5");
    // An ASSERT returns from the function it stands in, so this helper has to return void.
    ASSERT_EQ(::setxattr((root + "/one/hid").c_str(), "user.DOSATTRIB", "0x02", 4, 0), 0);
    TestSupport::WriteFile(root + "/one/two/deep", "6");
    TestSupport::WriteFile(root + "/.hd/x", "7");
    // Makes one level only, so it follows the write of "deep", which needs the same parent. A move
    // that handled nothing but files would lose this directory.
    fs::create_directory(root + "/one/two/empty");
  }
};
INSTANTIATE_TEST_SUITE_P(Paths, Trees, ::testing::Bool(), PathName);

// The walk (destination present) and the one-rename shortcut (destination
// absent) end in the same state.
TEST_P(Trees, MoveDirectoryMovesAThreeLevelTree) {
  for (bool dstExists : {true, false}) {
    SCOPED_TRACE(dstExists ? "walk" : "shortcut");
    MakeTree("C:/mail/user");
    auto before = Listing("C:/mail/user");
    if (dstExists)
      fs::create_directories("C:/dom/user");
    else
      fs::create_directories("C:/dom");
    // The walk fills the directory already at the destination, which keeps its own inode, while
    // the shortcut carries the source directory over with its inode. The comparison below thus
    // shows which way was taken.
    ino_t srcInode = InodeOf("C:/mail/user");
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\mail\\user", "C:\\dom\\user"));
    EXPECT_FALSE(fs::exists("C:/mail/user"));
    EXPECT_EQ(Listing("C:/dom/user"), before);
    EXPECT_EQ(InodeOf("C:/dom/user") == srcInode, !dstExists);
    fs::permissions("C:/dom/user/ro", fs::perms::owner_all);
    // The second round needs the destination to be absent, so the whole parent goes and is made
    // anew.
    fs::remove_all("C:/dom");
  }
}

TEST_P(Trees, MoveDirectoryAcrossDrives) {
  for (bool dstExists : {true, false}) {
    SCOPED_TRACE(dstExists ? "walk" : "shortcut");
    MakeTree("C:/user");
    auto before = Listing("C:/user");
    if (dstExists)
      fs::create_directory("D:/user");
    // Files have to be copied here, so the equal listings show that contents, read-only state,
    // stored attributes and the empty directory all survive without a rename.
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\user", "D:\\user"));
    EXPECT_FALSE(fs::exists("C:/user"));
    EXPECT_EQ(Listing("D:/user"), before);
    fs::permissions("D:/user/ro", fs::perms::owner_all);
    fs::remove_all("D:/user");
  }
}

// One file already at the destination: the files after it stay, no
// subdirectory moves, and the source remains.
TEST_P(Trees, MoveDirectoryStopsAtAnExistingFile) {
  for (const char *f : {"a", "b", "c"})
    TestSupport::WriteFile(std::string("C:/src/") + f, std::string("new ") + f);
  TestSupport::WriteFile("C:/src/sub/s", "s");
  // The contents must differ from the source's "new b": a file with the same bytes at the
  // destination counts as already moved and would not stop the move.
  TestSupport::WriteFile("D:/dst/b", "old b");
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\src", "D:\\dst"));
  EXPECT_EQ(TestSupport::ReadFile("D:/dst/a"), "new a");
  EXPECT_EQ(TestSupport::ReadFile("D:/dst/b"), "old b");
  EXPECT_EQ(TestSupport::ReadFile("C:/src/b"), "new b");
  EXPECT_EQ(TestSupport::ReadFile("C:/src/c"), "new c");
  EXPECT_FALSE(fs::exists("D:/dst/c"));
  // Subdirectories have their turn only after the files of their own level have all moved, so the
  // clash at "b" keeps "sub" entirely in the source.
  EXPECT_TRUE(fs::exists("C:/src/sub/s"));
  EXPECT_FALSE(fs::exists("D:/dst/sub"));
  EXPECT_FALSE(fs::exists("C:/src/a"));
}

TEST_P(Trees, MoveDirectoryOfAMissingSource) {
  // A missing source counts as moved, yet the destination is still created, empty.
  EXPECT_TRUE(FileOps::MoveDirectory("C:\\nobody", "D:\\nobody"));
  EXPECT_TRUE(fs::is_directory("D:/nobody"));
  EXPECT_TRUE(fs::is_empty("D:/nobody"));
  // No destination could be made: that is no success, whether or not there
  // was a source.
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\nobody", "D:\\no\\parent"));
  EXPECT_FALSE(fs::exists("D:/no"));
  TestSupport::WriteFile("C:/some/mail", "m");
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\some", "D:\\no\\parent"));
  EXPECT_EQ(TestSupport::ReadFile("C:/some/mail"), "m");
}

// Links are moved as links, whether inside the tree or the source itself;
// what they point to is never touched.
TEST_P(Trees, MoveDirectoryNeverFollowsALink) {
  TestSupport::WriteFile("C:/outside/keep", "k");
  fs::create_directories("C:/outside/inner");
  // Taken before any move and compared after each one, so a link that was followed would show as a
  // file gone from, or added to, the tree it points to.
  auto outside = Listing("C:/outside");
  struct Case {
    const char *dst;
    bool sameDrive;
  } cases[] = {{"C:/u2", true}, {"D:/u2", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dst);
    TestSupport::WriteFile("C:/u/f", "f");
    fs::create_directory_symlink("../outside", "C:/u/lnk");
    fs::create_directory_symlink("outside", "C:/whole");
    std::string dst = c.dst, dstWhole = std::string(c.dst) + "w";
    std::replace(dst.begin(), dst.end(), '/', '\\');
    std::replace(dstWhole.begin(), dstWhole.end(), '/', '\\');
    fs::create_directory(c.dst); // the walk, so that the link is met as an entry
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\u", dst));
    EXPECT_TRUE(FileOps::MoveDirectory("C:\\whole", dstWhole));
    // The relative targets are kept as text. From D: they lead to D:/outside, which does not
    // exist, so these checks look at the links themselves; fs::exists would follow them and say
    // false.
    EXPECT_TRUE(fs::is_symlink(std::string(c.dst) + "/lnk"));
    EXPECT_EQ(fs::read_symlink(std::string(c.dst) + "/lnk"), "../outside");
    EXPECT_TRUE(fs::is_symlink(std::string(c.dst) + "w"));
    EXPECT_FALSE(fs::exists("C:/u"));
    EXPECT_FALSE(fs::exists("C:/whole"));
    EXPECT_EQ(Listing("C:/outside"), outside);
    fs::remove_all(c.dst);
    fs::remove(std::string(c.dst) + "w");
  }
}

// A name that does not fit 255 characters is never cut: the entry stays and
// the move is FALSE.
TEST_P(Trees, MoveDirectoryNeverCutsAName) {
  // Each part fits a host file name, but the destination path would be 3 + 200 + 1 + 60 = 264
  // characters. With "short" it is 209, which fits, yet that file stays as well once the long one
  // has failed.
  std::string longDir(200, 'd');
  std::string file(60, 'f');
  TestSupport::WriteFile("C:/s/" + file, "mail");
  TestSupport::WriteFile("C:/s/short", "ok");
  fs::create_directories("D:/" + longDir);
  EXPECT_FALSE(FileOps::MoveDirectory("C:\\s", "D:\\" + longDir));
  EXPECT_EQ(TestSupport::ReadFile("C:/s/" + file), "mail");
  EXPECT_EQ(TestSupport::ReadFile("C:/s/short"), "ok"); // enumerated after the failure
  EXPECT_TRUE(fs::is_empty("D:/" + longDir));           // no cut name anywhere

  // A source whose search pattern would not fit is not walked at all.
  std::string deep = "C:/" + std::string(200, 'a') + "/" + std::string(52, 'b');
  TestSupport::WriteFile(deep + "/m", "m");
  fs::create_directory("C:/t");
  std::string name = deep;
  std::replace(name.begin(), name.end(), '/', '\\');
  // The source name alone has 3 + 200 + 1 + 52 = 256 characters. The move must refuse it without
  // touching the file inside or putting anything into the destination.
  EXPECT_FALSE(FileOps::MoveDirectory(name, "C:\\t"));
  EXPECT_TRUE(fs::exists(deep + "/m"));
  EXPECT_TRUE(fs::is_empty("C:/t"));
}

// A directory that cannot be listed is not reported as moved.
TEST_P(Trees, MoveDirectoryOfAnUnreadableSource) {
  TestSupport::WriteFile("C:/locked/f", "f");
  fs::create_directory("D:/locked");
  // Without read permission the directory cannot be listed, though a file in it could still be
  // opened by name. Such a source must be told apart from a missing one, for which the move
  // reports success.
  fs::permissions("C:/locked", fs::perms::owner_write | fs::perms::owner_exec);
  int code = InChild([] {
    if (DropCapabilities() != 0)
      return 10;
    return FileOps::MoveDirectory("C:\\locked", "D:\\locked") ? 11 : 0;
  });
  fs::permissions("C:/locked", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists("C:/locked/f"));
}

// Another file system under the same drive: the rename is refused with 17,
// so the tree is copied and the sources removed; links stay links.
TEST_P(Trees, MoveDirectoryAcrossFileSystems) {
  if (!IsRoot())
    GTEST_SKIP() << "needs a tmpfs mount (root)";
  TmpfsMount mnt(tmp_.path() / "C:" / "mnt");
  ASSERT_TRUE(mnt.ok());
  MakeTree("C:/user");
  fs::create_symlink("one/mid", "C:/user/ln");
  auto before = Listing("C:/user");
  // Shows first that a plain move is refused although both names begin with C:, so drive letters
  // alone cannot decide between rename and copy. The refusal leaves the source whole for the real
  // move that follows.
  EXPECT_EQ(DosCalls::DosMove("C:\\user", "C:\\mnt\\user"), DosCalls::ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(FileOps::MoveDirectory("C:\\user", "C:\\mnt\\user"));
  EXPECT_FALSE(fs::exists("C:/user"));
  EXPECT_EQ(Listing("C:/mnt/user"), before);
  fs::permissions("C:/mnt/user/ro", fs::perms::owner_all);
}

// The stand-in's move never replaces, not even an empty directory, which a
// plain rename would.
TEST(FileOpsDosMove, NeverReplaces) {
  TestSupport::TempDir dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b", f = dir.path() / "f", g = dir.path() / "g";
  fs::create_directory(a);
  fs::create_directory(b);
  TestSupport::WriteFile(f, "f");
  TestSupport::WriteFile(g, "g");
  EXPECT_EQ(DosCalls::DosMove(a.string(), b.string()), DosCalls::ERROR_FILE_EXISTS);
  EXPECT_EQ(DosCalls::DosMove(f.string(), g.string()), DosCalls::ERROR_FILE_EXISTS);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(TestSupport::ReadFile(g), "g");
  // A free name inside an existing directory is accepted, so the refusals above are due to the
  // taken target names.
  EXPECT_EQ(DosCalls::DosMove(f.string(), (a / "f").string()), DosCalls::NO_ERROR);
  EXPECT_EQ(TestSupport::ReadFile(a / "f"), "f");
}
