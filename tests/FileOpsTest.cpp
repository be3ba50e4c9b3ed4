// Channels, opening and positions, on real files; every case runs once
// through the 64-bit interfaces and once through the 32-bit ones.
#include "FileOpsFixture.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <vector>

#include "DosCalls.h"

using namespace FileOpsTesting;
using FileOps::ChannelId;
using FileOps::InvalidChannel;

namespace {

// fs::file_size throws when the name does not exist, so a case that expects no file asks
// fs::exists instead.
std::uint64_t SizeOf(const std::string &name) { return fs::file_size(name); }

// A channel is the system's own descriptor, so this reads the offset without going through the
// code under test. A seek of 0 from SEEK_CUR moves nothing; a refused one gives -1.
std::int64_t OffsetOf(ChannelId cid) { return ::lseek(static_cast<int>(cid), 0, SEEK_CUR); }

// On a descriptor that is not open, fcntl gives -1, and the mask then leaves a value equal to none
// of O_RDONLY, O_WRONLY and O_RDWR.
int AccessOf(ChannelId cid) { return ::fcntl(static_cast<int>(cid), F_GETFL) & O_ACCMODE; }

// Ask this only of an open channel: a failed fcntl gives -1, which has the FD_CLOEXEC bit set and
// would read as true.
bool CloseOnExec(ChannelId cid) { return (::fcntl(static_cast<int>(cid), F_GETFD) & FD_CLOEXEC) != 0; }

// The first value that needs the high half. A small amount added to it shows which half was used:
// FourGiB + 5 becomes 5 when the high half is dropped.
constexpr std::uint64_t FourGiB = 0x100000000ull;

} // namespace

// The probe takes the 64-bit interfaces only when all three steps work; a
// failure at any step leaves the module on the 32-bit ones.
TEST(FileOpsProbe, AnyFailingStepLeavesTheShortInterfaces) {
  FileOps::Initialise();
  for (CARD32 step = 1; step <= 4; ++step) {
    FileOps::TestProbeFailsAt(step);
    EXPECT_FALSE(FileOps::HasLongSupport()) << "step " << step;
  }
  // Step 0 makes no step fail. It also has to come last, because the choice of interfaces is kept
  // in the module and would otherwise stay on the 32-bit ones after this test.
  FileOps::TestProbeFailsAt(0);
  EXPECT_TRUE(FileOps::HasLongSupport());
}

// Long() tells a running case which interfaces it is on, so one body can hold both expectations
// where the two paths differ.
class Channels : public FileOpsBothPaths {};
INSTANTIATE_TEST_SUITE_P(Paths, Channels, ::testing::Bool(), PathName);

TEST_P(Channels, OpenNewFileNeverTouchesAnExistingFile) {
  TestSupport::WriteFile("old", "keep");
  EXPECT_EQ(FileOps::OpenNewFile("old", false), InvalidChannel);
  // InvalidChannel alone would not show that the file was left as it was; reading it back rules
  // out that it was emptied before the refusal.
  EXPECT_EQ(TestSupport::ReadFile("old"), "keep");

  ChannelId cid = FileOps::OpenNewFile("new", true);
  ASSERT_NE(cid, InvalidChannel);
  EXPECT_EQ(AccessOf(cid), O_RDWR);
  FileOps::CloseFile(cid);
  EXPECT_EQ(SizeOf("new"), 0u);
}

TEST_P(Channels, DuplicateTellsAnExistingFileFromOtherFailures) {
  TestSupport::WriteFile("old", "x");
  bool duplicate = false;
  EXPECT_EQ(FileOps::OpenNewFile1("old", duplicate), InvalidChannel);
  EXPECT_TRUE(duplicate);
  // duplicate is still true from the call before, so this also checks that a failure of another
  // kind clears the flag and does not just leave it alone.
  EXPECT_EQ(FileOps::OpenNewFile1("missing\\dir\\f", duplicate), InvalidChannel);
  EXPECT_FALSE(duplicate);

  ChannelId cid = FileOps::OpenNewFile1("C:\\plain", duplicate);
  ASSERT_NE(cid, InvalidChannel);
  EXPECT_FALSE(duplicate);
  FileOps::CloseFile(cid);

  cid = FileOps::OpenNewHiddenFile("C:\\secret", duplicate);
  ASSERT_NE(cid, InvalidChannel);
  FileOps::CloseFile(cid);
  FileOps::DirectoryEntry D;
  ASSERT_TRUE(FileOps::FirstDirEntry("C:\\*", false, false, false, D));
  EXPECT_STREQ(D.name.data(), "plain"); // the hidden one is left out
  EXPECT_FALSE(FileOps::NextDirEntry(D));
  FileOps::DirSearchDone(D);
  // The same search as above but for the name and the last flag; with that flag true the hidden
  // file is given, and its attribute can be checked.
  ASSERT_TRUE(FileOps::FirstDirEntry("C:\\secret", false, false, true, D));
  EXPECT_TRUE(FileOps::InSet(D.attr, FileOps::FileAttribute::hidden));
  FileOps::DirSearchDone(D);
}

TEST_P(Channels, OpenOldFileNeverCreatesAndHonoursWillWrite) {
  EXPECT_EQ(FileOps::OpenOldFile("missing", true, false), InvalidChannel);
  EXPECT_FALSE(fs::exists("missing"));

  TestSupport::WriteFile("f", "0123456789");
  ChannelId r = FileOps::OpenOldFile("f", false, false);
  ChannelId w = FileOps::OpenOldFile("f", true, true);
  ASSERT_NE(r, InvalidChannel);
  ASSERT_NE(w, InvalidChannel);
  EXPECT_EQ(AccessOf(r), O_RDONLY);
  EXPECT_EQ(AccessOf(w), O_RDWR);
  EXPECT_TRUE(CloseOnExec(r));
  EXPECT_TRUE(CloseOnExec(w));
  FileOps::CloseFile(r);
  FileOps::CloseFile(w);
  // r keeps its old number after CloseFile. Ask before anything else is opened: the system hands
  // out the lowest free number again, and the check would then meet another file.
  EXPECT_EQ(::fcntl(static_cast<int>(r), F_GETFD), -1); // closed
  EXPECT_EQ(TestSupport::ReadFile("f"), "0123456789");
}

// The first five fields go to OpenGeneral in this order. access counts only where opens is true;
// the 0 in the refused rows is a filler, although O_RDONLY has that value too.
struct GeneralCase {
  bool read, write, append, create, trunc;
  bool existsBefore;
  bool opens;
  int access;
  std::int64_t sizeAfter; // -1: no file
};

TEST_P(Channels, OpenGeneralChoosesCreationReplacementAndAccess) {
  // Without read, create or trunc alone is enough to make a missing file, and with neither it
  // stays missing. On an existing file of 10 bytes trunc leaves 0, while create without trunc
  // keeps all 10.
  const GeneralCase cases[] = {
      // read TRUE never creates, whatever create says
      {true, false, false, true, false, false, false, 0, -1},
      {true, true, false, true, true, false, false, 0, -1},
      {false, true, false, true, false, false, true, O_WRONLY, 0},
      {false, true, false, false, true, false, true, O_WRONLY, 0},
      {false, true, false, false, false, false, false, 0, -1},
      {true, false, false, false, false, true, true, O_RDONLY, 10},
      {true, true, false, false, false, true, true, O_RDWR, 10},
      {true, true, false, false, true, true, true, O_RDWR, 0},
      {false, true, true, true, false, true, true, O_WRONLY, 10},
  };
  int n = 0;
  for (const GeneralCase &c : cases) {
    // A new name for each row, so that a file made by one row cannot be the existing file of the
    // next.
    std::string name = "g" + std::to_string(n++);
    if (c.existsBefore)
      TestSupport::WriteFile(name, "0123456789");
    ChannelId cid = FileOps::OpenGeneral(name, c.read, c.write, c.append, c.create, c.trunc);
    SCOPED_TRACE(name);
    ASSERT_EQ(cid != InvalidChannel, c.opens);
    if (c.opens) {
      EXPECT_EQ(AccessOf(cid), c.access);
      EXPECT_TRUE(CloseOnExec(cid));
      EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 0u); // append never moves it
      FileOps::CloseFile(cid);
    }
    if (c.sizeAfter < 0)
      EXPECT_FALSE(fs::exists(name));
    else
      EXPECT_EQ(SizeOf(name), static_cast<std::uint64_t>(c.sizeAfter));
  }
}

TEST_P(Channels, OpenAtEndCreatesOrPositionsAtTheEnd) {
  ChannelId cid = FileOps::OpenAtEnd("log");
  ASSERT_NE(cid, InvalidChannel);
  EXPECT_TRUE(fs::exists("log"));
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 0u);
  FileOps::CloseFile(cid);

  TestSupport::WriteFile("log", "0123456789");
  cid = FileOps::OpenAtEnd("log");
  ASSERT_NE(cid, InvalidChannel);
  // The position equals the length of the 10 bytes just written, where the new file above gave 0.
  // The contents are read back below because a truncating open would also have succeeded.
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 10u);
  EXPECT_EQ(AccessOf(cid), O_RDWR);
  FileOps::CloseFile(cid);
  EXPECT_EQ(TestSupport::ReadFile("log"), "0123456789");
}

TEST_P(Channels, EndPositionMeasuresWithoutMoving) {
  TestSupport::WriteFile("f", std::string(100, 'x'));
  ChannelId cid = FileOps::OpenOldFile("f", false, false);
  ASSERT_NE(cid, InvalidChannel);
  // 37 is neither the start nor the end, so measuring that left the pointer at 100, or put it back
  // to 0, would show in both checks below.
  FileOps::SetPosition(cid, Api(37));
  EXPECT_EQ(Value(FileOps::EndPosition(cid)), 100u);
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 37u);
  EXPECT_EQ(OffsetOf(cid), 37);
  FileOps::CloseFile(cid);
}

// A query that the system cannot answer gives 0, never a stale or made-up
// position; StartPosition never asks.
TEST_P(Channels, FailedQueriesGiveZero) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  TestSupport::WriteFile("f", "abc");
  // The pipe is made before this file is opened and closed, so its ends cannot take over the freed
  // number. Nothing may be opened between here and the end of the loop, or closed would name a
  // live file.
  ChannelId closed = FileOps::OpenOldFile("f", false, false);
  FileOps::CloseFile(closed);
  // Three ways to be refused: no channel at all, a descriptor that is open but cannot seek, and a
  // number that is no longer open.
  for (ChannelId cid : {InvalidChannel, static_cast<ChannelId>(pipeEnds[0]), closed}) {
    EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 0u) << cid;
    EXPECT_EQ(Value(FileOps::EndPosition(cid)), 0u) << cid;
    EXPECT_EQ(Value(FileOps::StartPosition(cid)), 0u) << cid;
    // The stepping of a far 32-bit move ends when the system refuses a move.
    FileOps::SetPosition(cid, Api(0x8000000Aull));
    FileOps::SetFileSize(cid, Lib(5));
    FileOps::Flush(cid);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  // The setters above report nothing, so this is their check: had the size of 5 reached the file,
  // it would no longer hold just these 3 bytes.
  EXPECT_EQ(TestSupport::ReadFile("f"), "abc");
}

// start is set behind the module's back, target is what SetPosition is asked for, and the two
// results are the offsets expected on the 64-bit and the 32-bit path.
struct MoveCase {
  std::uint64_t start, target;
  std::uint64_t longResult, shortResult;
};

// Positions past 2^31 go through signed 32-bit steps on the short path; the
// high half is ignored there.
TEST_P(Channels, SetPositionReachesFarPositions) {
  // The distance decides the steps. From 0 to 0xFFFFFFFF takes at least three, as two of
  // 0x7FFFFFFF reach only 0xFFFFFFFE. Backwards from 0xFFFFFFFF to 0x80000001 is -0x7FFFFFFE,
  // which fits in one. For FourGiB + 5 the short path sees only the low half, 5.
  const MoveCase cases[] = {
      {0, 0x8000000Aull, 0x8000000Aull, 0x8000000Aull},  // +(2^31 - 1), then +11
      {0, 0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFull},
      {0xFFFFFFFFull, 0x80000001ull, 0x80000001ull, 0x80000001ull},
      {0xFFFFFFF0ull, 0x7FFFFFFFull, 0x7FFFFFFFull, 0x7FFFFFFFull},
      {0x90000000ull, 0x80000000ull, 0x80000000ull, 0x80000000ull},
      {12, FourGiB + 5, FourGiB + 5, 5},
      {FourGiB + 5, 3, 3, 3},
  };
  TestSupport::WriteFile("f", "");
  ChannelId cid = FileOps::OpenOldFile("f", true, false);
  ASSERT_NE(cid, InvalidChannel);
  for (const MoveCase &c : cases) {
    // A start past 32 bits is a place the short path is not expected to work from, so the last row
    // runs on the long path only.
    if (c.start > 0xFFFFFFFFull && !Long())
      continue;
    // A plain lseek sets the start, so a row does not depend on the SetPosition call of the row
    // before.
    ASSERT_EQ(::lseek(static_cast<int>(cid), static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    FileOps::SetPosition(cid, Api(c.target));
    EXPECT_EQ(static_cast<std::uint64_t>(OffsetOf(cid)), Long() ? c.longResult : c.shortResult)
        << c.start << " -> " << c.target;
  }
  FileOps::CloseFile(cid);
  EXPECT_EQ(SizeOf("f"), 0u); // moving never writes
}

TEST_P(Channels, SetFileSizeUsesTheHighHalfOnlyWhenLong) {
  TestSupport::WriteFile("f", "0123456789");
  ChannelId cid = FileOps::OpenOldFile("f", true, false);
  ASSERT_NE(cid, InvalidChannel);
  // The low half of this size is 7. The long path grows the file, while the short one cuts it to 7
  // bytes; both still hold the first four, so the second call and the final contents are the same
  // for both.
  FileOps::SetFileSize(cid, Lib(FourGiB + 7));
  EXPECT_EQ(SizeOf("f"), Long() ? FourGiB + 7 : 7u);
  FileOps::SetFileSize(cid, Lib(4));
  EXPECT_EQ(SizeOf("f"), 4u);
  FileOps::CloseFile(cid);
  EXPECT_EQ(TestSupport::ReadFile("f"), "0123");
}

// A sparse file past 4 GiB: exact on the long path; the short path cannot
// describe it, so it does not open it and the search saturates its size.
TEST_P(Channels, FilesPastFourGiB) {
  // The low half is 4097, so a size that was merely cut to 32 bits would read 4097 and not the
  // 0xFFFFFFFF expected of the short path.
  const std::uint64_t size = FourGiB + 4097;
  TestSupport::WriteFile("big", "head");
  // Growing the file this way writes no data, so on a file system with sparse files it takes next
  // to no space.
  fs::resize_file("big", size);
  EXPECT_EQ(Value(FileOps::GetFileSize("big")), Long() ? size : 0xFFFFFFFFull);
  EXPECT_EQ(FileOps::GetFileSize("big").high, Long() ? 1u : 0u);

  ChannelId cid = FileOps::OpenOldFile("big", false, false);
  ChannelId atEnd = FileOps::OpenAtEnd("big");
  if (!Long()) {
    EXPECT_EQ(cid, InvalidChannel);
    EXPECT_EQ(atEnd, InvalidChannel); // and it never falls back to creating
    // OpenAtEnd makes a file that is missing, so its refusal here must not be taken for that case;
    // the unchanged size shows that nothing was replaced. There is no channel to close before
    // returning.
    EXPECT_EQ(SizeOf("big"), size);
    return;
  }
  ASSERT_NE(cid, InvalidChannel);
  ASSERT_NE(atEnd, InvalidChannel);
  EXPECT_EQ(Value(FileOps::CurrentPosition(atEnd)), size);
  FileOps::SetPosition(cid, Api(size - 1));
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), size - 1);
  FileOps::SetPosition(cid, Api(FourGiB + 2));
  EXPECT_EQ(Value(FileOps::EndPosition(cid)), size);
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), FourGiB + 2);
  FileOps::CloseFile(cid);
  FileOps::CloseFile(atEnd);
}

// In a child with few handles: an open that runs out raises the limit by 32
// (never past the hard limit) and succeeds; where the limit cannot rise, it
// gives InvalidChannel and stops.
TEST_P(Channels, RunningOutOfHandles) {
  TestSupport::WriteFile("f", "x");
  // 64 + 32 gives 96 where the hard limit is 1024, but stops at 80 where that is the hard limit.
  // With both at 64 there is no room to rise and the open fails.
  struct Case {
    rlim_t soft, hard;
    bool opens;
    rlim_t softAfter;
  } cases[] = {{64, 1024, true, 96}, {64, 80, true, 80}, {64, 64, false, 64}};
  for (const Case &c : cases) {
    // The lowered limit and the used-up descriptors end with the child. Its exit code tells which
    // check failed, and 0 means that all of them held.
    int code = InChild([&] {
      struct rlimit rl{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 10;
      std::vector<int> fds;
      for (;;) {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0)
          break;
        fds.push_back(fd);
      }
      // EMFILE is this process's own limit. Another error would mean that the loop ended for a
      // reason that raising the limit does not cure.
      if (errno != EMFILE)
        return 11;
      ChannelId cid = FileOps::OpenOldFile("f", false, false);
      ::getrlimit(RLIMIT_NOFILE, &rl);
      if (rl.rlim_cur != c.softAfter)
        return 12;
      if ((cid != InvalidChannel) != c.opens)
        return 13;
      bool duplicate = true;
      // The children share one directory, so the hard limit goes into the name (g1024, g80); a
      // second child creating the same name would be refused as a duplicate.
      std::string other = "g" + std::to_string(c.hard);
      if (c.opens && FileOps::OpenNewFile1(other, duplicate) == InvalidChannel)
        return 14; // the raised limit leaves room
      return 0;
    });
    EXPECT_EQ(code, 0) << "soft " << c.soft << " hard " << c.hard;
  }
}

// The stand-in's open words: create-if-new fails on an existing file with
// 110, replace truncates, and the action says what happened.
TEST(FileOpsDosOpen, FlagWordsAndActions) {
  TestSupport::TempDir dir;
  std::string existing = (dir.path() / "e").string(), missing = (dir.path() / "m").string();
  TestSupport::WriteFile(existing, "data");
  // The rows build on each other. The two that expect 4 bytes come before 0x12, which empties the
  // file, and the two that expect no file come before 0x11, which creates it. action is compared
  // only when the call succeeds.
  struct Case {
    const std::string *name;
    CARD32 flags;
    DosCalls::APIRET rc;
    CARD32 action;
    std::int64_t sizeAfter;
  } cases[] = {
      {&existing, 0x10, DosCalls::ERROR_OPEN_FAILED, 0, 4},
      {&existing, 0x01, DosCalls::NO_ERROR, DosCalls::FILE_EXISTED, 4},
      {&existing, 0x12, DosCalls::NO_ERROR, DosCalls::FILE_TRUNCATED, 0},
      {&missing, 0x01, DosCalls::ERROR_FILE_NOT_FOUND, 0, -1},
      {&missing, 0x02, DosCalls::ERROR_FILE_NOT_FOUND, 0, -1},
      {&missing, 0x11, DosCalls::NO_ERROR, DosCalls::FILE_CREATED, 0},
  };
  for (const Case &c : cases) {
    DosCalls::HFILE hf = 0;
    // 99 is none of the expected actions, so a successful call that left the variable unwritten
    // would fail the comparison.
    CARD32 action = 99;
    DosCalls::APIRET rc = DosCalls::DosOpen(*c.name, hf, action, 0, 0, c.flags, 0x20A2, nullptr);
    EXPECT_EQ(rc, c.rc) << *c.name << " " << c.flags;
    if (rc == DosCalls::NO_ERROR) {
      EXPECT_EQ(action, c.action);
      DosCalls::DosClose(hf);
    }
    if (c.sizeAfter < 0)
      EXPECT_FALSE(fs::exists(*c.name));
    else
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(*c.name)), c.sizeAfter);
  }
  DosCalls::HFILE hf = 0;
  CARD32 action = 0;
  // A directory is refused even with the word that opens an existing file, and with an error of
  // its own.
  EXPECT_EQ(DosCalls::DosOpen(dir.str(), hf, action, 0, 0, 0x01, 0x20C0, nullptr), DosCalls::ERROR_ACCESS_DENIED);
}

TEST(FileOpsDosOpen, ShortPointerRefusesResultsOutsideThirtyTwoBits) {
  TestSupport::TempDir dir;
  std::string name = (dir.path() / "f").string();
  TestSupport::WriteFile(name, "0123456789");
  DosCalls::HFILE hf = 0;
  CARD32 action = 0;
  ASSERT_EQ(DosCalls::DosOpen(name, hf, action, 0, 0, 0x01, 0x20A2, nullptr), DosCalls::NO_ERROR);
  CARD32 pos = 0;
  ASSERT_EQ(DosCalls::DosSetFilePtr(hf, 4, DosCalls::FILE_BEGIN, pos), DosCalls::NO_ERROR);
  // From 4, a step of -5 would end at -1, before the start of the file.
  EXPECT_EQ(DosCalls::DosSetFilePtr(hf, -5, DosCalls::FILE_CURRENT, pos), DosCalls::ERROR_NEGATIVE_SEEK);
  ASSERT_EQ(DosCalls::DosSetFilePtr(hf, 0x7FFFFFFF, DosCalls::FILE_BEGIN, pos), DosCalls::NO_ERROR);
  // Seeking past the 10 bytes is allowed and does not grow the file. Two steps are needed because
  // the distance is signed: 0x7FFFFFFF twice gives 0xFFFFFFFE.
  ASSERT_EQ(DosCalls::DosSetFilePtr(hf, 0x7FFFFFFF, DosCalls::FILE_CURRENT, pos), DosCalls::NO_ERROR);
  EXPECT_EQ(pos, 0xFFFFFFFEu);
  // 0xFFFFFFFE + 2 is 0x100000000, the first position that pos cannot hold; a step of 1 would
  // still fit. The refusal must come without a move, which the plain lseek below confirms.
  EXPECT_EQ(DosCalls::DosSetFilePtr(hf, 2, DosCalls::FILE_CURRENT, pos), DosCalls::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(::lseek(static_cast<int>(hf), 0, SEEK_CUR), 0xFFFFFFFE); // left where it was
  DosCalls::DosClose(hf);
}
