// Directory search, file sizes by name, the program's location and free
// space; the search cases run on both the 64-bit and the 32-bit path.
#include "FileOpsFixture.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "DosCalls.h"

using namespace FileOpsTesting;
using FileOps::DirectoryEntry;
using FileOps::FileAttribute;
using FileOps::InSet;

namespace {

// Collects names in the order the search gives them, without sorting, so a caller that compares
// the result directly also checks that order. DirSearchDone runs even when FirstDirEntry found
// nothing.
std::vector<std::string> Names(const std::string &mask, bool Either, bool Subdirectory, bool AllowHidden) {
  std::vector<std::string> names;
  DirectoryEntry D;
  for (bool found = FileOps::FirstDirEntry(mask, Either, Subdirectory, AllowHidden, D); found;
       found = FileOps::NextDirEntry(D))
    names.emplace_back(D.name.data());
  FileOps::DirSearchDone(D);
  return names;
}

// The entry of one name, found with every kind of entry allowed.
DirectoryEntry EntryOf(const std::string &name) {
  DirectoryEntry D;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failed lookup the caller goes on with whatever D holds.
  EXPECT_TRUE(FileOps::FirstDirEntry(name, true, false, true, D)) << name;
  FileOps::DirSearchDone(D);
  return D;
}

// The attributes are stored as hexadecimal text in an extended attribute, under the host's name
// for the file. A failed ASSERT leaves only this helper, so the calling test still runs on.
void SetStoredAttributes(const std::string &name, const std::string &bits) {
  ASSERT_EQ(::setxattr(name.c_str(), "user.DOSATTRIB", bits.data(), bits.size(), 0), 0) << name;
}

using Set = std::vector<std::string>;

} // namespace

// The bool parameter picks the 64-bit or the 32-bit path, and Long() lets a test expect different
// results from the two.
class Search : public FileOpsBothPaths {
protected:
  // A directory with every kind of entry that the selection tells apart.
  void MakeTree() {
    fs::create_directories("C:/outside");
    fs::create_directories("C:/top/sub");
    fs::create_directories("C:/top/.hs");
    TestSupport::WriteFile("C:/top/a.txt", "aaaa");
    TestSupport::WriteFile("C:/top/.h", "h");
    TestSupport::WriteFile("C:/top/ro", "r");
    // Without any write permission the file should report the read-only bit, 0x01, though it has
    // no stored attributes.
    fs::permissions("C:/top/ro", fs::perms::owner_read | fs::perms::group_read);
    TestSupport::WriteFile("C:/top/sys", "s");
    SetStoredAttributes("C:/top/sys", "0x24"); // system, archived
    TestSupport::WriteFile("C:/top/hid", "x");
    // Hidden by its stored attribute alone, while ".h" and ".hs" are hidden by their leading dot,
    // so both sources of the hidden bit are covered.
    SetStoredAttributes("C:/top/hid", "0x02");
    // The target is resolved from C:/top, where the link lies, so it leads to C:/outside.
    fs::create_directory_symlink("../outside", "C:/top/lnk");
  }
};
INSTANTIATE_TEST_SUITE_P(Paths, Search, ::testing::Bool(), PathName);

// Files only never gives a directory, a directory search gives "." and "..",
// hidden entries come only when allowed, and a link to a directory is a file.
TEST_P(Search, SelectionByKindAndHiddenness) {
  MakeTree();
  struct Case {
    bool Either, Subdirectory, AllowHidden;
    // Listed in byte order to match the sorted result. "sys" is expected even where AllowHidden is
    // false: the system bit alone does not hide an entry.
    Set expected;
  } cases[] = {
      {false, false, false, {"a.txt", "lnk", "ro", "sys"}},
      {false, false, true, {".h", "a.txt", "hid", "lnk", "ro", "sys"}},
      {false, true, false, {".", "..", "sub"}},
      {false, true, true, {".", "..", ".hs", "sub"}},
      {true, false, false, {".", "..", "a.txt", "lnk", "ro", "sub", "sys"}},
      {true, true, true, {".", "..", ".h", ".hs", "a.txt", "hid", "lnk", "ro", "sub", "sys"}},
  };
  for (const Case &c : cases) {
    Set got = Names("C:\\top\\*", c.Either, c.Subdirectory, c.AllowHidden);
    std::sort(got.begin(), got.end());
    // On failure the three flags print as digits, for example 010 for a directory search without
    // hidden entries.
    EXPECT_EQ(got, c.expected) << c.Either << c.Subdirectory << c.AllowHidden;
  }
}

TEST_P(Search, AttributesOfEachKind) {
  MakeTree();
  struct Case {
    const char *name;
    // Bits add up: ".hs" is 0x10 for a directory plus 0x02 for its leading dot, giving 0x12. The
    // link to a directory carries no directory bit.
    CARD8 attr;
  } cases[] = {
      {"C:\\top\\a.txt", 0x00}, {"C:\\top\\.h", 0x02},  {"C:\\top\\ro", 0x01},
      {"C:\\top\\sys", 0x24},   {"C:\\top\\hid", 0x02}, {"C:\\top\\lnk", 0x00},
      {"C:\\top\\sub", 0x10},   {"C:\\top\\.hs", 0x12},
  };
  for (const Case &c : cases)
    EXPECT_EQ(EntryOf(c.name).attr, c.attr) << c.name;
  EXPECT_TRUE(InSet(EntryOf("C:\\top\\sub").attr, FileAttribute::directory));
  EXPECT_TRUE(InSet(EntryOf("C:\\top\\sys").attr, FileAttribute::archive));
}

TEST_P(Search, EmptyOrMissingDirectoryFindsNothing) {
  fs::create_directory("C:/empty");
  // "C:\empty\" and "" have no last component to match. In the empty directory "*" finds nothing
  // either, since a files-only search leaves out "." and "..".
  for (const char *mask : {"C:\\empty\\*", "C:\\missing\\*", "C:\\empty\\", ""}) {
    DirectoryEntry D;
    EXPECT_FALSE(FileOps::FirstDirEntry(std::string(mask), false, false, true, D)) << mask;
    FileOps::DirSearchDone(D);
    FileOps::DirSearchDone(D); // harmless twice
  }
}

TEST_P(Search, WildcardsMatchTheLastComponentCaseSensitively) {
  for (const char *name : {"a.txt", "b.txt", "ab.txt", "a.log", "A.TXT"})
    TestSupport::WriteFile(std::string("D:/") + name, "");
  struct Case {
    const char *mask;
    // The lists stand in byte order, capitals before small letters, because the results are
    // compared unsorted. "?" takes exactly one character, which keeps "ab.txt" out of the second
    // case, and that mask also shows that "/" works as a separator.
    Set expected;
  } cases[] = {
      {"D:\\*.txt", {"a.txt", "ab.txt", "b.txt"}},
      {"D:/?.txt", {"a.txt", "b.txt"}},
      {"D:\\a*", {"a.log", "a.txt", "ab.txt"}},
      {"D:\\a*t", {"a.txt", "ab.txt"}},
      {"D:\\A.TXT", {"A.TXT"}},
      {"D:\\a.TXT", {}},
      {"D:\\*.*", {"A.TXT", "a.log", "a.txt", "ab.txt", "b.txt"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Names(c.mask, false, false, true), c.expected) << c.mask;
}

// Dates and times packed in local time, the size, and half the extended
// attributes' size (our own attribute record not counted).
TEST_P(Search, EntryDetails) {
  TestSupport::WriteFile("C:/f", std::string(1234, 'x'));
  struct tm when {};
  when.tm_year = 2021 - 1900;
  // Months count from zero, so 2 is March. The -1 in tm_isdst below leaves it to mktime to find
  // out whether daylight saving time applies.
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  // Access time first, then modification time. They lie a day apart so that a mix-up of the two
  // would show in the dates below.
  struct timespec times[2] = {{std::mktime(&when) - 86400, 0}, {std::mktime(&when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "C:/f", times, 0), 0);
  ASSERT_EQ(::setxattr("C:/f", "user.foo", "12345678", 8, 0), 0);
  SetStoredAttributes("C:/f", "0x20");

  DirectoryEntry D = EntryOf("C:\\f");
  // Years count from 1980: 2021 gives 41, and with month 3 and day 4 the packed value is 20992 +
  // 96 + 4 = 21092.
  EXPECT_EQ(D.datePkd, (41 << 9) | (3 << 5) | 4);
  // Seconds are kept in units of two, so 9 becomes 4 and the odd second is lost.
  EXPECT_EQ(D.timePkd, (5 << 11) | (6 << 5) | 4);
  EXPECT_EQ(D.dateAcc, (41 << 9) | (3 << 5) | 3);
  EXPECT_EQ(Value(D.size), 1234u);
  // "foo" without its "user." prefix is 3 bytes and its value 8; half of 11 rounds down to 5.
  EXPECT_EQ(D.easize, (3u + 8u) / 2);
  EXPECT_EQ(D.attr, 0x20);
  EXPECT_STREQ(D.name.data(), "f");
}

// The short first search has room for names up to 252 characters; later
// entries and the long path take any name.
TEST_P(Search, LongNames) {
  std::string n252(252, 'a'), n253(253, 'b'), n255(255, 'c');
  for (const std::string &n : {n252, n253, n255})
    TestSupport::WriteFile("D:/" + n, "");
  DirectoryEntry D;
  EXPECT_TRUE(FileOps::FirstDirEntry("D:\\" + n252, false, false, true, D));
  FileOps::DirSearchDone(D);
  // One character past the short limit: found only where Long() is true.
  EXPECT_EQ(FileOps::FirstDirEntry("D:\\" + n253, false, false, true, D), Long());
  FileOps::DirSearchDone(D);
  // Works on the short path too, because the 252-character name sorts first and the longer ones
  // arrive through NextDirEntry.
  EXPECT_EQ(Names("D:\\*", false, false, true), (Set{n252, n253, n255}));
}

TEST_P(Search, SeveralSearchesAtOnce) {
  TestSupport::WriteFile("C:/1", "");
  TestSupport::WriteFile("C:/2", "");
  TestSupport::WriteFile("D:/x", "");
  DirectoryEntry outer, inner;
  ASSERT_TRUE(FileOps::FirstDirEntry("C:\\*", false, false, true, outer));
  ASSERT_TRUE(FileOps::FirstDirEntry("D:\\*", false, false, true, inner));
  EXPECT_NE(outer.dirHandle, inner.dirHandle);
  // "x" is the only file on D:, so this search is used up. Ending and closing it must not disturb
  // the outer one, which goes on to "2" below.
  EXPECT_FALSE(FileOps::NextDirEntry(inner));
  FileOps::DirSearchDone(inner);
  ASSERT_TRUE(FileOps::NextDirEntry(outer));
  EXPECT_STREQ(outer.name.data(), "2");
  FileOps::DirSearchDone(outer);
  EXPECT_FALSE(FileOps::NextDirEntry(outer)); // closed
}

TEST_P(Search, GetFileSizeOfFilesOnly) {
  // "b" is written before "a" so that the "?" search below, which expects the 3 bytes of "a",
  // cannot pass by order of creation.
  TestSupport::WriteFile("C:/b", std::string(7, 'x'));
  TestSupport::WriteFile("C:/a", std::string(3, 'x'));
  TestSupport::WriteFile("C:/.hidden", std::string(11, 'x'));
  fs::create_directory("C:/dir");
  EXPECT_EQ(Value(FileOps::GetFileSize("C:\\b")), 7u);
  EXPECT_EQ(Value(FileOps::GetFileSize("C:\\.hidden")), 11u);
  EXPECT_EQ(Value(FileOps::GetFileSize("C:\\?")), 3u); // the first match
  EXPECT_EQ(Value(FileOps::GetFileSize("C:\\dir")), 0u);
  EXPECT_EQ(Value(FileOps::GetFileSize("C:\\missing")), 0u);
}

// The stand-in's search handles: a closed or unknown handle is refused.
TEST(FileOpsDosFind, HandlesAndLevels) {
  TestSupport::TempDir dir;
  TestSupport::WriteFile(dir.path() / "f", "");
  std::string mask = (dir.path() / "*").string();
  DosCalls::FILEFINDBUF4L buf{};
  // HDIR_CREATE asks for a new handle, which DosFindFirst puts into h. The later calls need that
  // value, and after the close it must be refused.
  DosCalls::HDIR h = DosCalls::HDIR_CREATE;
  // Goes in as the number of entries wanted and comes back as the number found.
  CARD32 count = 1;
  // 0x37 admits read-only, hidden, system, directory and archived entries, so only the level 1 can
  // be the reason for the refusal.
  EXPECT_EQ(DosCalls::DosFindFirst(mask, h, 0x37, &buf, sizeof buf, count, 1), DosCalls::ERROR_INVALID_LEVEL);
  ASSERT_EQ(DosCalls::DosFindFirst(mask, h, 0x37, &buf, sizeof buf, count, DosCalls::FIL_QUERYEASIZEL),
            DosCalls::NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DosCalls::DosFindNext(h, &buf, sizeof buf, count), DosCalls::NO_ERROR); // ".." or "f"
  EXPECT_EQ(DosCalls::DosFindClose(h), DosCalls::NO_ERROR);
  EXPECT_EQ(DosCalls::DosFindNext(h, &buf, sizeof buf, count), DosCalls::ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCalls::DosFindClose(h), DosCalls::ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCalls::DosFindClose(DosCalls::HDIR_CREATE), DosCalls::ERROR_INVALID_HANDLE);
}

class Location : public FileOpsDir {};

// The current directory comes without a drive and the working directory with "C:" in front, both
// with "\" separators. At the root a single "\" must remain.
TEST_F(Location, CurrentAndWorkingDirectory) {
  std::string expected = tmp_.str();
  std::replace(expected.begin(), expected.end(), '/', '\\');
  std::array<char, 256> current{}, working{};
  FileOps::GetCurrentDirectory(current);
  FileOps::GetWorkingDirectory(working);
  EXPECT_EQ(std::string(current.data()), expected);
  EXPECT_EQ(std::string(working.data()), "C:" + expected);

  // Too little room: nothing rather than a cut path.
  std::array<char, 8> small{'x'};
  // The buffer starts with 'x', so a call that left it untouched would fail the check just as a
  // cut path would.
  FileOps::GetCurrentDirectory(small);
  EXPECT_STREQ(small.data(), "");

  fs::current_path("/");
  FileOps::GetCurrentDirectory(current);
  FileOps::GetWorkingDirectory(working);
  EXPECT_STREQ(current.data(), "\\");
  EXPECT_STREQ(working.data(), "C:\\");
}

TEST_F(Location, DirectoryPastTheBufferGivesNothing) {
  fs::path deep = tmp_.path();
  for (int i = 0; i < 3; ++i)
    deep /= std::string(100, 'd');
  fs::create_directories(deep);
  fs::current_path(deep);
  // Three components of 100 characters with their separators take 303, more than 256 but, with a
  // temporary path of ordinary length, less than the 512 offered here. The empty result thus comes
  // from a limit inside the calls, not from the caller's array.
  std::array<char, 512> current{'x'}, working{'x'};
  FileOps::GetCurrentDirectory(current);
  FileOps::GetWorkingDirectory(working);
  EXPECT_STREQ(current.data(), "");
  EXPECT_STREQ(working.data(), "");
}

TEST_F(Location, ProgramNameAndDirectory) {
  std::array<char, 256> name{};
  FileOps::GetProgName(name);
  // Tied to the name of the test executable; renaming that target means changing this string.
  EXPECT_STREQ(name.data(), "test_FileOpsSearch");

  // Room for less than the path: the system cannot name it, so nothing.
  std::array<char, 4> tiny{'x'};
  FileOps::GetEXEDirectory(tiny);
  EXPECT_STREQ(tiny.data(), "");

  std::array<char, 260> module{};
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  // The expected directory is derived from the module name the system reports for this process,
  // cut before its last "\", so the test does not depend on where it was built.
  ASSERT_EQ(DosCalls::DosQueryModuleName(pib->hmte, module), DosCalls::NO_ERROR);
  std::string path(module.data());
  ASSERT_NE(path.find('\\'), std::string::npos) << "names come back with \"\\\" separators: " << path;
  std::array<char, 260> dir{};
  FileOps::GetEXEDirectory(dir);
  EXPECT_EQ(std::string(dir.data()), path.substr(0, path.rfind('\\')));
}

TEST_F(Location, FreeSpace) {
  EXPECT_EQ(FileOps::FreeSpace('1'), 0u);
  EXPECT_EQ(FileOps::FreeSpace(' '), 0u);
  EXPECT_EQ(FileOps::FreeSpace('q'), 0u); // no drive Q: here
  // Drive letters work in either case. Sizes are in KiB, so the tolerance of 1024 * 1024 below
  // amounts to 1 GiB.
  CARD32 lower = FileOps::FreeSpace('c'), upper = FileOps::FreeSpace('C');
  EXPECT_GT(upper, 0u);
  // Other builds on this machine change the free space between the calls.
  EXPECT_NEAR(static_cast<double>(lower), static_cast<double>(upper), 1024.0 * 1024.0);
  // The skip comes this late so that the checks above still run for ordinary users.
  if (!IsRoot())
    GTEST_SKIP() << "exact sizes need a tmpfs mount (root)";
  {
    // The inner block ends this mount's object before the second one is mounted on the same
    // directory.
    TmpfsMount d(tmp_.path() / "D:", "size=8m");
    ASSERT_TRUE(d.ok());
    // 8 MiB is 8 * 1024 = 8192 KiB, all of it free on a new mount.
    EXPECT_EQ(FileOps::FreeSpace('d'), 8192u);
    EXPECT_EQ(FileOps::FreeSpace('D'), 8192u);
  }
  TmpfsMount big(tmp_.path() / "D:", "size=5t");
  ASSERT_TRUE(big.ok());
  // 5 TiB is 5368709120 KiB, more than the 4294967295 that 32 bits hold; a wrapped result would be
  // 1073741824, a plausible but far too small figure.
  EXPECT_EQ(FileOps::FreeSpace('d'), 0xFFFFFFFFu); // 5 TiB saturates
}
