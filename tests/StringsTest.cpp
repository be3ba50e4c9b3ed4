#include <gtest/gtest.h>

#include <array>

#include "Strings.h"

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
