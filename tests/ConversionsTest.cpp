/*
 * Turns cardinals of 32 and 64 bits into decimal, thousands-separated and hexadecimal text and
 * compares the result with known strings. The usual path is to fill a buffer with marks, convert
 * into it and compare the buffer as a whole, so digits, padding, terminator and stray writes are
 * checked together. Expected texts come from printf in the sweeps over many numbers and sizes, and
 * from hand-written tables where a field or buffer is too small. The last test covers calls that
 * reach outside the buffer or digit range, which must end the process with exit code 2.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Conversions.h"

using namespace Conversions;

namespace {

constexpr char kFill = '#';

// A buffer of `size` characters, all of them a mark that no conversion
// writes, so a stray store or a terminator out of place shows.
std::vector<char> Marked(std::size_t size) { return std::vector<char>(size, kFill); }

// Copies by range rather than as a C string, so a NUL and whatever follows it stay in the
// comparison.
std::string Str(const std::vector<char> &buf) { return std::string(buf.begin(), buf.end()); }

// What the right-justified field must hold: printf's field when the number
// fits, else "*" and its lowest-order digits.
std::string ExpectedField(std::uint64_t n, CARD32 f) {
  // Large enough for the 20 digits of the largest 64-bit number and for the widest field the
  // sweeps ask for, 22, each with its NUL.
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, n);
  std::string digits = text;
  // Must come before the last return, where f - 1 would wrap around for a field of 0.
  if (f == 0)
    return "";
  if (digits.size() <= f) {
    std::snprintf(text, sizeof text, "%*" PRIu64, static_cast<int>(f), n);
    return text;
  }
  // The mark takes one position and leaves f - 1 for digits: 12345 in 3 takes the text from index
  // 5 - 2 = 3, giving "*45". With f = 1 the substring starts at the end and is empty, so only "*"
  // remains.
  return "*" + digits.substr(digits.size() - (f - 1));
}

// Boundary numbers of every digit count up to 20, plus random ones.
std::vector<std::uint64_t> TestNumbers() {
  std::vector<std::uint64_t> v = {0, 1, 9, 4294967295u, 4294967296u, 0xFFFFFFFFFFFFFFFFull,
                                  0xFFFFFFFFFFFFFFFEull, 10000000000000000000ull};
  std::uint64_t p = 10;
  // The last pass has p = 10^19, which still fits in 64 bits. The multiplication after it wraps
  // around, but the loop ends before that value is used.
  for (int k = 1; k < 20; ++k, p *= 10) {
    v.push_back(p - 1);
    v.push_back(p);
    v.push_back(p + 1);
  }
  // The fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261222);
  for (int j = 0; j < 200; ++j) {
    // A shift of 0 to 63 spreads the draws over all bit lengths; unshifted draws would nearly all
    // have 19 or 20 digits.
    int shift = static_cast<int>(rng() % 64);
    v.push_back(rng() >> shift);
  }
  return v;
}

// The high half comes first, and the second cast keeps just the low 32 bits: 4294967296 becomes
// {1, 0}.
CARD64 C64(std::uint64_t n) { return CARD64{static_cast<CARD32>(n >> 32), static_cast<CARD32>(n)}; }

} // namespace

TEST(RightJustified, MatchesPrintfForEveryFieldSize) {
  for (std::uint64_t n : TestNumbers()) {
    for (CARD32 f = 0; f <= 22; ++f) {
      std::string want = ExpectedField(n, f);
      // One character more than the field: it must stay untouched.
      if (n <= 0xFFFFFFFFu) {
        // Guarded by the range test above, since the cast would otherwise drop the high bits and
        // the text would no longer match.
        auto buf = Marked(f + 1);
        LongCardToString(static_cast<CARD32>(n), buf, f);
        ASSERT_EQ(Str(buf), want + kFill) << "LongCardToString " << n << " in " << f;
      }
      auto buf64 = Marked(f + 1);
      Card64ToString(C64(n), buf64, f);
      ASSERT_EQ(Str(buf64), want + kFill) << "Card64ToString " << n << " in " << f;
    }
  }
}

TEST(RightJustified, FieldCases) {
  struct Case {
    CARD32 number, fieldsize;
    const char *want;
  } cases[] = {
      {7, 3, "  7"}, {100, 3, "100"}, {1000, 3, "*00"}, {12345, 3, "*45"}, {0, 1, "0"}, {10, 1, "*"},
  };
  for (const auto &c : cases) {
    auto buf = Marked(c.fieldsize + 1);
    LongCardToString(c.number, buf, c.fieldsize);
    EXPECT_EQ(Str(buf), std::string(c.want) + kFill) << c.number << " in " << c.fieldsize;
  }
  auto empty = Marked(2);
  LongCardToString(5, empty, 0);
  EXPECT_EQ(Str(empty), "##");
}

// The same number and field go into two buffers: with 5 characters the field fills everything and
// no NUL is written, with 7 the NUL follows the field and the last mark survives.
TEST(RightJustified, TerminatorOnlyWhereThereIsRoom) {
  auto exact = Marked(5);
  CardinalToString(42, exact, 5);
  EXPECT_EQ(Str(exact), "   42");
  auto wider = Marked(7);
  CardinalToString(42, wider, 5);
  // The length is passed because the literal holds a NUL, at which the plain constructor would
  // stop.
  EXPECT_EQ(Str(wider), std::string("   42\0#", 7));
  // The byte form never terminates.
  auto shortbuf = Marked(5);
  ShortCardToString(255, shortbuf, 4);
  EXPECT_EQ(Str(shortbuf), " 255#");
}

TEST(RightJustified, CardinalToStringMatchesPrintfWithTerminator) {
  for (std::uint64_t n : TestNumbers()) {
    if (n > 0xFFFFFFFFu)
      continue;
    for (CARD32 f = 0; f <= 22; ++f) {
      // One position for the terminator and one guard after it. A field of 0 still gets its
      // terminator, at index 0.
      auto buf = Marked(f + 2);
      CardinalToString(static_cast<CARD32>(n), buf, f);
      ASSERT_EQ(Str(buf), ExpectedField(n, f) + '\0' + kFill) << n << " in " << f;
    }
  }
}

TEST(LeftJustified, MatchesPrintfForEveryBufferSize) {
  for (std::uint64_t n : TestNumbers()) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    std::string digits = text;
    for (std::size_t size = 0; size <= 22; ++size) {
      // The leading digits that fit; a terminator right after them if there
      // is room; nothing beyond.
      std::string want = digits.substr(0, size);
      // For 1234, size 3 wants "123", size 4 wants "1234" without a NUL, and size 6 wants "1234",
      // a NUL and one mark.
      if (want.size() < size)
        want += '\0';
      want.resize(size, kFill);
      if (n <= 0xFFFFFFFFu) {
        auto buf = Marked(size);
        CardinalToStringLJ(static_cast<CARD32>(n), buf);
        ASSERT_EQ(Str(buf), want) << "CardinalToStringLJ " << n << " into " << size;
      }
      auto buf64 = Marked(size);
      Card64ToStringLJ(C64(n), buf64);
      ASSERT_EQ(Str(buf64), want) << "Card64ToStringLJ " << n << " into " << size;
    }
  }
}

TEST(LeftJustified, AssembleReportsTheBufferRunningOut) {
  struct Case {
    CARD32 number;
    std::size_t size;
    CARD32 place;
    const char *want; // the whole buffer afterwards
    CARD32 endplace;
    bool error;
  } cases[] = {
      {1234, 6, 1, "#1234#", 5, false},
      {1234, 5, 1, "#1234", 5, false}, // fills the buffer exactly
      {1234, 4, 1, "#123", 4, true},   // leading digits kept, no more
      {0, 3, 3, "###", 3, true},       // starting past the end
  };
  for (const auto &c : cases) {
    auto buf = Marked(c.size);
    CARD32 place = c.place;
    // Starts as the opposite of the expected result, so a call that never sets the flag fails the
    // test.
    bool error = !c.error;
    AssembleLongCardinal(c.number, buf, place, error);
    EXPECT_EQ(Str(buf), c.want) << c.number;
    EXPECT_EQ(place, c.endplace) << c.number;
    EXPECT_EQ(error, c.error) << c.number;

    // The same row goes through the 64-bit form, which must agree in text, end position and error
    // flag.
    auto buf64 = Marked(c.size);
    CARD32 place64 = c.place;
    bool error64 = !c.error;
    AssembleCard64(C64(c.number), buf64, place64, error64);
    EXPECT_EQ(Str(buf64), c.want) << c.number;
    EXPECT_EQ(place64, c.endplace) << c.number;
    EXPECT_EQ(error64, c.error) << c.number;
  }
}

TEST(LeftJustified, AssembleCard64WritesAllTwentyDigits) {
  auto buf = Marked(21);
  CARD32 place = 0;
  bool error = true;
  AssembleCard64(C64(0xFFFFFFFFFFFFFFFFull), buf, place, error);
  EXPECT_EQ(Str(buf), "18446744073709551615#");
  EXPECT_EQ(place, 20u);
  EXPECT_FALSE(error);
}

// All 20 digits fit exactly in the first buffer; one position less leaves "*" and the lowest 18
// digits.
TEST(RightJustified, Card64AtItsLargest) {
  auto buf = Marked(21);
  Card64ToString(C64(0xFFFFFFFFFFFFFFFFull), buf, 20);
  EXPECT_EQ(Str(buf), "18446744073709551615#");
  auto narrow = Marked(20);
  Card64ToString(C64(0xFFFFFFFFFFFFFFFFull), narrow, 19);
  EXPECT_EQ(Str(narrow), "*446744073709551615#");
}

// The expected texts give the leading group three positions even if it has fewer digits. So 1005
// is shown whole in 7, as two blanks and "1,005", but is marked with "*" in 6, while 999 fits
// exactly in 3.
TEST(ThousandsSeparated, FieldCases) {
  struct Case {
    std::uint64_t number;
    CARD32 fieldsize;
    const char *want;
  } cases[] = {
      {1234567, 12, "   1,234,567"},
      {1000005, 11, "  1,000,005"},
      {1000005, 9, "*,000,005"},
      {1005, 7, "  1,005"},
      {0, 5, "    0"},
      {1234567, 4, "*567"},
      {1234567, 7, "*34,567"},
      {999, 3, "999"},
      {1000, 7, "  1,000"},
      {1000, 5, "*,000"},
      {1000, 4, "*000"},
      {1000, 3, "*00"},
      {10, 3, " 10"},
      {100200300, 11, "100,200,300"},
      {0xFFFFFFFFFFFFFFFFull, 27, " 18,446,744,073,709,551,615"},
      {0xFFFFFFFFFFFFFFFFull, 26, "*8,446,744,073,709,551,615"},
      // A field that runs out with one or two positions left: "*", then the
      // units digit of what did not fit, never the caller's old contents.
      {1005, 6, "*1,005"},
      {1005, 5, "*,005"},
      {5, 2, "*5"},
      {5, 1, "*"},
  };
  for (const auto &c : cases) {
    // The two marks ahead of the field reveal a write that runs too far to the left.
    const CARD32 startpos = 2;
    const std::string field = c.want;
    // Catches a table row whose text and field size disagree before the buffer is sized from it.
    ASSERT_EQ(field.size(), c.fieldsize);
    // Room for the terminator, then one more marked position after it.
    auto buf = Marked(startpos + c.fieldsize + 2);
    Card64ToStringTS(C64(c.number), buf, startpos, c.fieldsize, ',');
    EXPECT_EQ(Str(buf), "##" + field + '\0' + kFill) << c.number << " in " << c.fieldsize;
  }
}

TEST(ThousandsSeparated, TerminatorAndEmptyField) {
  // The field reaches the buffer's end: no terminator.
  auto exact = Marked(9);
  Card64ToStringTS(C64(1234), exact, 2, 7, '.');
  EXPECT_EQ(Str(exact), "##  1.234");
  // A field of nothing writes nothing but its terminator, also at the end of
  // the buffer.
  auto empty = Marked(4);
  Card64ToStringTS(C64(7), empty, 2, 0, ',');
  EXPECT_EQ(Str(empty), std::string("##\0#", 4));
  auto none = Marked(2);
  // The start position equals the buffer size here, so there is no room even for the terminator.
  Card64ToStringTS(C64(7), none, 2, 0, ',');
  EXPECT_EQ(Str(none), "##");
}

TEST(Hexadecimal, FixedWidths) {
  auto eight = Marked(9);
  Card32ToHexString(0, eight);
  EXPECT_EQ(Str(eight), std::string("00000000\0", 9));
  auto exact = Marked(8);
  Card32ToHexString(2882400018u, exact);
  EXPECT_EQ(Str(exact), "ABCDEF12");

  EightChar e;
  LongHexToString(0x0123ABCDu, e);
  EXPECT_EQ(std::string(e.begin(), e.end()), "0123ABCD");

  auto two = Marked(5);
  // The last argument is the position of the first of two digits. Together the calls fill indexes
  // 1 to 4, and no terminator is added.
  HexByteToString(10, two, 1);
  HexByteToString(255, two, 3);
  EXPECT_EQ(Str(two), "#0AFF");

  for (CARD8 d = 0; d < 16; ++d)
    EXPECT_EQ(HexToChar(d), "0123456789ABCDEF"[d]);
}

// The high half is written first, so a buffer of 12 keeps its eight digits and the first four of
// the low half. A terminator appears from size 17 on.
TEST(Hexadecimal, Card64CutAtTheBuffer) {
  struct Case {
    std::size_t size;
    const char *want;
  } cases[] = {
      {18, "0000000100000002\0#"},
      {17, "0000000100000002\0"},
      {16, "0000000100000002"},
      {12, "000000010000"},
      {8, "00000001"},
  };
  for (const auto &c : cases) {
    auto buf = Marked(c.size);
    Card64ToHexString(CARD64{1, 2}, buf);
    EXPECT_EQ(Str(buf), std::string(c.want, c.size)) << c.size;
  }
}

// The position goes in as the place of the first digit and comes back just past the last one, not
// counting the terminator: 255 written at 1 returns 3.
TEST(Hexadecimal, LeftJustified) {
  struct Case {
    CARD32 value;
    std::size_t size;
    CARD32 pos;
    const char *want;
    CARD32 endpos;
  } cases[] = {
      {0, 3, 0, "0\0#", 1},
      {255, 4, 0, "FF\0#", 2},
      {255, 3, 1, "#FF", 3}, // digits reach the end: no terminator
      {0xFFFFFFFFu, 10, 0, "FFFFFFFF\0#", 8},
      {0x10u, 4, 1, "#10\0", 3},
  };
  for (const auto &c : cases) {
    auto buf = Marked(c.size);
    CARD32 pos = c.pos;
    HexToStringLJ(c.value, buf, pos);
    EXPECT_EQ(Str(buf), std::string(c.want, c.size)) << c.value;
    EXPECT_EQ(pos, c.endpos) << c.value;
  }
}

// A field or width outside the buffer is stopped before anything is written
// past it.
TEST(BrokenBufferGuarantee, IsAnIndexCheckFailure) {
  // Each EXPECT_EXIT runs its statement in a child process, so the buffer and pos are unchanged
  // here and can serve several checks.
  std::vector<char> four(4, kFill);
  EXPECT_EXIT(LongCardToString(1, four, 5), testing::ExitedWithCode(2), "index out of range");
  EXPECT_EXIT(Card64ToString(C64(1), four, 5), testing::ExitedWithCode(2), "index out of range");
  // The field would cover indexes 2 to 4, one past the last valid index, 3.
  EXPECT_EXIT(Card64ToStringTS(C64(1), four, 2, 3, ','), testing::ExitedWithCode(2), "index out of range");
  EXPECT_EXIT(Card32ToHexString(1, four), testing::ExitedWithCode(2), "index out of range");
  EXPECT_EXIT(HexByteToString(1, four, 3), testing::ExitedWithCode(2), "index out of range");
  CARD32 pos = 2;
  // Three digits starting at 2 also need index 4.
  EXPECT_EXIT(HexToStringLJ(0x100, four, pos), testing::ExitedWithCode(2), "index out of range");
  // 16 is the first value without a single hexadecimal digit; it is reported as a range error, not
  // an index error.
  EXPECT_EXIT(HexToChar(16), testing::ExitedWithCode(2), "range error");
}
