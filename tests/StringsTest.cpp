#include <gtest/gtest.h>

#include <array>

#include "DosCalls.h"
#include "MiscFuncs.h"
#include "SplitScreen.h"
#include "Strings.h"
#include "VioKbd.h"

TEST(Strings, AssignCutsAtCapacityAndTerminatesOnlyWhereThereIsRoom) {
  std::array<char, 4> exact{'x', 'x', 'x', 'x'};
  Strings::Assign(exact, "abcd");
  EXPECT_EQ(std::string(exact.data(), 4), "abcd"); // full, no terminator
  EXPECT_EQ(Strings::Length(exact), 4u);

  std::array<char, 6> roomy{'x', 'x', 'x', 'x', 'x', 'x'};
  Strings::Assign(roomy, "abc");
  EXPECT_EQ(roomy[3], '\0');
  EXPECT_EQ(roomy[4], 'x'); // nothing written past the terminator

  std::array<char, 3> tight{};
  Strings::Assign(tight, "abcdef");
  EXPECT_EQ(Strings::View(tight), "abc");
}

TEST(Strings, AppendInsertDeleteKeepTheCapacity) {
  std::array<char, 8> s{};
  Strings::Assign(s, "abc");
  Strings::Append(s, "defghij");
  EXPECT_EQ(Strings::View(s), "abcdefgh");
  Strings::Delete(s, 2, 3);
  EXPECT_EQ(Strings::View(s), "abfgh");
  Strings::Delete(s, 4, 100);
  EXPECT_EQ(Strings::View(s), "abfg");
  std::array<char, 3> xy{'X', 'Y', '\0'};
  Strings::Insert(s, xy, 1);
  EXPECT_EQ(Strings::View(s), "aXYbfg");
  Strings::Insert(s, xy, 99);
  EXPECT_EQ(Strings::View(s), "aXYbfgXY");
}

TEST(Strings, CompareEqualPosCaps) {
  std::array<char, 10> a{};
  std::array<char, 4> b{};
  Strings::Assign(a, "abc");
  Strings::Assign(b, "abc");
  EXPECT_TRUE(Strings::Equal(a, b)); // capacities differ, texts equal
  EXPECT_EQ(Strings::Compare(a, b), 0);
  Strings::Assign(b, "abd");
  EXPECT_EQ(Strings::Compare(a, b), -1);
  Strings::Assign(b, "ab");
  EXPECT_EQ(Strings::Compare(a, b), 1);
  const char hi[] = {'\xe9', 0};
  const char lo[] = {'a', 0};
  EXPECT_EQ(Strings::Compare(hi, lo), 1); // unsigned codes

  Strings::Assign(a, "a.b.c");
  EXPECT_EQ(Strings::Pos(".", a), 1u);
  EXPECT_EQ(Strings::Pos(".", a, 2), 3u);
  EXPECT_EQ(Strings::Pos("x", a), Strings::NotFound);
  Strings::Assign(a, "mIxed-1z");
  Strings::Caps(a);
  EXPECT_EQ(Strings::View(a), "MIXED-1Z");
}

// An empty span has no storage behind it (its pointer is null); each helper
// must take it as an empty text. The sanitizer build catches a null pointer
// that reaches the C library even when nothing would be copied.
TEST(Strings, EmptySpansAreEmptyTexts) {
  const std::span<const char> none;
  const std::span<char> nowhere;
  EXPECT_EQ(Strings::Length(none), 0u);
  EXPECT_TRUE(Strings::View(none).empty());
  EXPECT_TRUE(Strings::ToStd(none).empty());
  EXPECT_TRUE(Strings::Equal(none, ""));
  EXPECT_EQ(Strings::Compare(none, "a"), -1);
  EXPECT_EQ(Strings::Compare("a", none), 1);
  EXPECT_EQ(Strings::Pos(none, none), 0u);
  EXPECT_EQ(Strings::Pos("a", none), Strings::NotFound);

  // Into an empty destination: nothing to write, nothing written.
  Strings::Assign(nowhere, "abc");
  Strings::Append(nowhere, "abc");
  Strings::Insert(nowhere, "abc", 0);
  Strings::Delete(nowhere, 0, 1);
  Strings::Caps(nowhere);

  std::array<char, 5> s{'a', 'b', 'c', '\0', 'x'};
  Strings::Append(s, none);
  Strings::Insert(s, none, 1);
  EXPECT_EQ(Strings::View(s), "abc");
  Strings::Assign(s, none);
  EXPECT_EQ(Strings::Length(s), 0u);
  EXPECT_EQ(s[1], 'b'); // only the terminator was written

  // Into a full text, where not even a terminator fits.
  std::array<char, 3> full{'a', 'b', 'c'};
  Strings::Append(full, "d");
  EXPECT_EQ(Strings::View(full), "abc");
}

// The callers that once handed an empty span on to the C library.
TEST(Strings, CallersTakeEmptyArrays) {
  const std::span<const char> none;
  MiscFuncs::Initialise();
  EXPECT_TRUE(MiscFuncs::StringMatch(none, none));
  EXPECT_TRUE(MiscFuncs::StringMatch(none, ""));
  EXPECT_FALSE(MiscFuncs::StringMatch(none, "a"));

  SplitScreen::Initialise();
  SplitScreen::SetCursor(0, 0);
  const std::string before = VioKbd::ScreenRow(0);
  SplitScreen::WriteString(none);
  EXPECT_EQ(VioKbd::ScreenRow(0), before);

  DosCalls::HMTX mutex = 0;
  ASSERT_EQ(DosCalls::DosCreateMutexSem(none, mutex, 0, false), DosCalls::NO_ERROR);
  EXPECT_EQ(DosCalls::DosCloseMutexSem(mutex), DosCalls::NO_ERROR);
  DosCalls::HEV event = 0;
  ASSERT_EQ(DosCalls::DosCreateEventSem(none, event, 0, false), DosCalls::NO_ERROR);
  EXPECT_EQ(DosCalls::DosCloseEventSem(event), DosCalls::NO_ERROR);
}
