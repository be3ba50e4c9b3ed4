// Runtime::HeldDirectory and the calls inside held directories: what the
// name led to when it was held stays the directory they work in, a rename
// never replaces, and a failure says why in the system's words.
#include "FileOpsFixture.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include "Runtime.h"

using namespace FileOpsTesting;

namespace {

class Held : public FileOpsDir {};

/// A name as the calls take it.
std::span<const char> N(const char *name) { return {name, std::strlen(name)}; }

bool Hold(Runtime::HeldDirectory &d, const char *name, bool follow = true) { return d.Hold(N(name), follow); }

std::string Reason() { return Runtime::LastSystemReason(); }

/// In a child: from here on renameat2 fails with EINVAL, as on a file
/// system that knows no flags for it. FALSE when the filter cannot be set.
bool RefuseRenameat2() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// What the name leads to when it is held: a link to a directory stands for
// it only when links are followed; a file, a missing name or a dangling link
// is nothing to hold, with the system's reason.
TEST_F(Held, HoldTakesWhatTheNameLeadsTo) {
  fs::create_directories("C:/real");
  fs::create_directory_symlink("real", "C:/link");
  fs::create_symlink("gone", "C:/dangling");
  TestSupport::WriteFile("C:/file", "f");
  Runtime::FileIdentity real{};
  ASSERT_TRUE(Runtime::Identify("C:\\real", false, real));
  struct Case {
    const char *name;
    bool follow;
    const char *reason; ///< nullptr: held, as the directory C:/real
  } cases[] = {
      {"C:\\real", false, nullptr},
      {"C:\\real\\", false, nullptr},
      {"C:\\link", true, nullptr},
      {"C:\\link\\", true, nullptr},
      {"C:\\link", false, "Not a directory"},
      {"C:\\link\\", false, "Not a directory"}, // its separator does not make it followed
      {"C:\\file", true, "Not a directory"},
      {"C:\\missing", true, "No such file or directory"},
      {"C:\\dangling", true, "No such file or directory"},
      {"", true, "No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " (followed)" : ""));
    Runtime::HeldDirectory d;
    ASSERT_TRUE(Hold(d, "C:")); // what was held before goes either way
    EXPECT_EQ(Hold(d, c.name, c.follow), c.reason == nullptr);
    EXPECT_EQ(d.Held(), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(Reason(), c.reason);
      EXPECT_EQ(d.Identity().inode, 0u);
      continue;
    }
    EXPECT_EQ(d.Identity().kind, Runtime::FileIdentity::Kind::directory);
    EXPECT_EQ(d.Identity().device, real.device);
    EXPECT_EQ(d.Identity().inode, real.inode);
    EXPECT_EQ(d.Identity().mount, real.mount);
    EXPECT_TRUE(d.StillAt("C:\\real"));
    EXPECT_TRUE(d.StillAt("C:\\link"));
    EXPECT_FALSE(d.StillAt("C:"));
    EXPECT_FALSE(d.StillAt("C:\\missing"));
  }
}

// Once the names of both held directories lead to other directories, a
// rename and a created directory still land in the held ones, and StillAt
// tells that the names have moved on. A moved-from held object holds
// nothing and works nowhere.
TEST_F(Held, WorkGoesToTheHeldDirectoriesAfterTheirNamesWereSwapped) {
  fs::create_directories("C:/mail/alice/INBOX");
  TestSupport::WriteFile("C:/mail/alice/INBOX/1.eml", "one");
  fs::create_directories("C:/domain");
  Runtime::HeldDirectory from, to;
  ASSERT_TRUE(Hold(from, "C:\\mail\\"));
  ASSERT_TRUE(Hold(to, "C:\\domain\\"));
  // Both names now lead elsewhere; the one for the mail root even holds an
  // entry of the same name.
  fs::rename("C:/mail", "C:/mail.held");
  fs::create_directories("C:/mail/alice");
  fs::rename("C:/domain", "C:/domain.held");
  fs::create_directory_symlink("../D:", "C:/domain");
  EXPECT_FALSE(from.StillAt("C:\\mail\\"));
  EXPECT_FALSE(to.StillAt("C:\\domain\\"));
  Runtime::FileIdentity seen{};
  EXPECT_TRUE(to.StillAt("C:\\domain.held", &seen));
  EXPECT_EQ(seen.inode, to.Identity().inode);

  EXPECT_TRUE(Runtime::RenameHeld(from, "alice", to, "alice"));
  EXPECT_TRUE(Runtime::CreateDirectoryIn(to, "bob"));
  EXPECT_EQ(TestSupport::ReadFile("C:/domain.held/alice/INBOX/1.eml"), "one");
  EXPECT_TRUE(fs::is_directory("C:/domain.held/bob"));
  EXPECT_FALSE(fs::exists("C:/mail.held/alice"));
  EXPECT_TRUE(fs::is_directory("C:/mail/alice")); // the other tree's entry stayed
  EXPECT_TRUE(fs::is_empty("D:"));
  EXPECT_TRUE(to.HasEntry("bob"));
  EXPECT_FALSE(from.HasEntry("alice"));

  Runtime::HeldDirectory moved(std::move(to));
  EXPECT_FALSE(to.Held()); // NOLINT(bugprone-use-after-move): what a moved-from object does is the point
  EXPECT_TRUE(moved.HasEntry("alice"));
  EXPECT_FALSE(Runtime::CreateDirectoryIn(to, "carol"));
  EXPECT_EQ(Reason(), "Bad file descriptor");
  EXPECT_FALSE(Runtime::RenameHeld(from, "x", to, "x"));
  EXPECT_EQ(Reason(), "Bad file descriptor");
  EXPECT_FALSE(fs::exists("C:/domain.held/carol"));
}

// A taken destination is never replaced, whatever holds the name, and the
// rename says "File exists"; with renameat2 refused by the file system, the
// fallbacks keep that and still move files, links and whole directories.
TEST_F(Held, RenameNeverReplacesAnEntry) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "renameat2 refused" : "renameat2");
    fs::remove_all("C:/src");
    fs::remove_all("C:/dst");
    fs::create_directories("C:/src/dir/sub");
    TestSupport::WriteFile("C:/src/dir/sub/m", "mail");
    TestSupport::WriteFile("C:/src/file", "file");
    fs::create_symlink("file", "C:/src/link");
    fs::create_directories("C:/dst/empty");
    TestSupport::WriteFile("C:/dst/taken", "taken");
    fs::create_symlink("nowhere", "C:/dst/dangling");
    int code = InChild([&] {
      if (refused && !RefuseRenameat2())
        return 90;
      Runtime::HeldDirectory src, dst;
      if (!Hold(src, "C:\\src") || !Hold(dst, "C:\\dst"))
        return 91;
      int failures = 0;
      // Every source against every taken name: refused, nothing changed.
      for (const char *from : {"dir", "file", "link"})
        for (const char *to : {"empty", "taken", "dangling"}) {
          errno = 0;
          if (Runtime::RenameHeld(src, N(from), dst, N(to)) || Reason() != "File exists")
            ++failures;
        }
      if (!fs::is_directory("C:/src/dir/sub") || !fs::exists("C:/src/file") || !fs::is_symlink("C:/src/link") ||
          !fs::is_empty("C:/dst/empty") || TestSupport::ReadFile("C:/dst/taken") != "taken" ||
          !fs::is_symlink("C:/dst/dangling"))
        return 10 + failures;
      if (failures != 0)
        return 20 + failures;
      // And to free names they move, each as the one entry it is.
      for (const char *name : {"dir", "file", "link"})
        if (!Runtime::RenameHeld(src, N(name), dst, N(name)))
          return 30;
      if (TestSupport::ReadFile("C:/dst/dir/sub/m") != "mail" || TestSupport::ReadFile("C:/dst/file") != "file" ||
          fs::read_symlink("C:/dst/link") != "file" || !fs::is_empty("C:/src"))
        return 31;
      // A missing source has its reason too.
      if (Runtime::RenameHeld(src, "dir", dst, "again") || Reason() != "No such file or directory")
        return 32;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

// Entries are one name inside the held directory: nothing that would lead
// out of it or name it again is tried; and an entry that is there already,
// or a directory that may not be written, stops the creation with the
// system's reason.
TEST_F(Held, EntriesAreOneNameInsideAndFailuresSayWhy) {
  fs::create_directories("C:/d/x");
  fs::create_directories("C:/d/sub");
  fs::create_symlink("gone", "C:/d/dangling");
  Runtime::HeldDirectory d, sub;
  ASSERT_TRUE(Hold(d, "C:\\d"));
  ASSERT_TRUE(Hold(sub, "C:\\d\\sub"));
  for (const char *bad : {"", ".", "..", "x/y", "..\\x", "sub\\new", "sub/new"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Runtime::CreateDirectoryIn(sub, N(bad)));
    EXPECT_EQ(Reason(), "Invalid argument");
    EXPECT_FALSE(Runtime::RenameHeld(d, N(bad), sub, "moved"));
    EXPECT_EQ(Reason(), "Invalid argument");
    EXPECT_FALSE(Runtime::RenameHeld(d, "x", sub, N(bad)));
    EXPECT_EQ(Reason(), "Invalid argument");
    EXPECT_FALSE(d.HasEntry(N(bad)));
  }
  EXPECT_TRUE(fs::is_directory("C:/d/x"));
  EXPECT_TRUE(fs::is_empty("C:/d/sub"));
  EXPECT_FALSE(fs::exists("C:/d/sub/new"));
  EXPECT_FALSE(fs::exists("C:/x/y"));

  EXPECT_TRUE(d.HasEntry("dangling"));
  EXPECT_FALSE(d.HasEntry("missing"));
  EXPECT_FALSE(Runtime::CreateDirectoryIn(d, "x"));
  EXPECT_EQ(Reason(), "File exists");
  EXPECT_FALSE(Runtime::CreateDirectoryIn(d, "dangling"));
  EXPECT_EQ(Reason(), "File exists");

  // Made with the mode CreateDirectory gives, before the umask.
  const mode_t mask = ::umask(022);
  EXPECT_TRUE(Runtime::CreateDirectoryIn(d, "made"));
  EXPECT_TRUE(Runtime::CreateDirectory("C:\\d\\named"));
  ::umask(mask);
  struct stat made {}, named {};
  ASSERT_EQ(::stat("C:/d/made", &made), 0);
  ASSERT_EQ(::stat("C:/d/named", &named), 0);
  EXPECT_EQ(made.st_mode, named.st_mode);

  fs::permissions("C:/d/sub", fs::perms::owner_read | fs::perms::owner_exec);
  int code = InChild([&] {
    if (DropCapabilities() != 0)
      return 90;
    if (Runtime::CreateDirectoryIn(sub, "new") || Reason() != "Permission denied")
      return 10;
    if (Runtime::RenameHeld(d, "x", sub, "x") || Reason() != "Permission denied")
      return 11;
    return 0;
  });
  fs::permissions("C:/d/sub", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_directory("C:/d/x"));
}
