/*
 * Checks the text, number, hex and line end helpers of MiscFuncs, mostly from tables of cases run
 * through one loop. The helpers work on character arrays of fixed size, so many cases set the
 * array's size as well as its text and try arrays that are full, too small or not terminated.
 * Untouched positions hold a mark: Str takes the whole array and shows where a helper stopped,
 * while Val takes only the text. Tests that write numbers into arrays or read 64-bit ones run on a
 * fixture that calls Initialise once before them.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "MiscFuncs.h"
#include "Strings.h"

using namespace MiscFuncs;

namespace {

constexpr char kFill = '#';

std::vector<char> Marked(std::size_t size) { return std::vector<char>(size, kFill); }

// A text in an array of exactly `size` characters: the text, a terminator if
// there is room, then marks.
std::vector<char> Text(const std::string &s, std::size_t size) {
  // Text longer than the array is cut and gets no terminator: "abcd" in 2 gives "ab".
  std::vector<char> v(size, kFill);
  std::copy_n(s.begin(), std::min(s.size(), size), v.begin());
  if (s.size() < size)
    v[s.size()] = '\0';
  return v;
}

// Takes NULs and marks along, so a write past the expected text shows up.
std::string Str(const std::vector<char> &buf) { return std::string(buf.begin(), buf.end()); }

// Up to the first NUL.
std::string Val(const std::vector<char> &buf) { return Strings::ToStd(buf); }

std::uint64_t U64(CARD64 n) { return (std::uint64_t{n.high} << 32) | n.low; }

class MiscFuncsNumbers : public testing::Test {
protected:
  static void SetUpTestSuite() { MiscFuncs::Initialise(); }
};

} // namespace

// ---- strings ----

TEST(Strip, CutsTheBlanksOfEachKind) {
  // Blanks at both ends go, inner ones stay. StripSpaces knows only the space: in the first case
  // the tab in front and the line end behind shield the text, so nothing is cut.
  struct Case {
    std::string in;
    std::size_t size;
    std::string whitespace, spaces; // whole array afterwards
  } cases[] = {
      {"\t ab c\r\n", 10, std::string("ab c\0", 5), std::string("\t ab c\r\n\0", 9)},
      {"  x  ", 6, std::string("x\0", 2), std::string("x\0", 2)},
      {" \t \n", 5, std::string("\0", 1), std::string("\t \n\0", 4)},
      {"", 3, std::string("\0", 1), std::string("\0", 1)},
      // Filling the array with nothing to cut at its end: no terminator.
      {"abcd", 4, "abcd", "abcd"},
      // Cut at the front only: what remains moves down and is terminated.
      {"  abcd", 6, std::string("abcd\0", 5), std::string("abcd\0", 5)},
      // A vertical tab is not whitespace.
      {"\va\v", 4, std::string("\va\v\0", 4), std::string("\va\v\0", 4)},
  };
  for (const auto &c : cases) {
    auto w = Text(c.in, c.size);
    StripWhitespace(w);
    // Compares as far as the expected string reaches; what follows a shortened text is left open.
    EXPECT_EQ(Str(w).substr(0, c.whitespace.size()), c.whitespace) << "[" << c.in << "]";
    auto s = Text(c.in, c.size);
    StripSpaces(s);
    EXPECT_EQ(Str(s).substr(0, c.spaces.size()), c.spaces) << "[" << c.in << "]";
  }
}

TEST(Compare, StringMatchAndHeadMatchFoldCase) {
  EXPECT_TRUE(StringMatch("Local", "LOCAL"));
  EXPECT_FALSE(StringMatch("abc", "abcd"));
  EXPECT_FALSE(StringMatch("a*", "abc"));
  // Arrays of different capacities: the texts decide.
  std::array<char, 3> full = {'a', 'B', 'c'};
  // The x after the NUL is no part of the text. The other array has no terminator and ends at its
  // third character.
  std::array<char, 10> roomy = {'A', 'b', 'C', '\0', 'x'};
  EXPECT_TRUE(StringMatch(full, roomy));
  // The inputs stay as they were.
  EXPECT_EQ(full[0], 'a');

  EXPECT_TRUE(HeadMatch("Hostname=x", "HOSTNAME"));
  EXPECT_FALSE(HeadMatch("Hostname=x", "HostnameX"));
  EXPECT_TRUE(HeadMatch("Hostname=x", ""));
  EXPECT_TRUE(HeadMatch("", ""));
  EXPECT_FALSE(HeadMatch("Host", "Hostname"));
  // The two brackets differ by 0x20, as an upper and a lower case letter do, so a fold that only
  // set that bit would match them.
  EXPECT_FALSE(HeadMatch("[ost", "{OST")); // only letters fold
  std::array<char, 4> tmpl = {'h', 'o', 's', 't'}; // ends at its array
  EXPECT_TRUE(HeadMatch("HOSTS", tmpl));
}

TEST(Case, ToLowerFoldsAsciiLettersOnly) {
  auto s = Text("MiXeD 42 [Z]", 16);
  ToLower(s);
  EXPECT_EQ(Val(s), "mixed 42 [z]");
  // Stops at the terminator.
  std::vector<char> t = {'A', '\0', 'B'};
  ToLower(t);
  EXPECT_EQ(Str(t), std::string("a\0B", 3));
}

TEST(Append, AppendStringStopsAtTheEnd) {
  struct Case {
    // `pos` is where the text goes and, afterwards, the position after the last character stored.
    // In the array of 4, start 3 leaves room for "c" alone, and start 4 stores nothing.
    CARD32 pos;
    std::string want;
    CARD32 endpos;
  } cases[] = {{2, "abcd", 4}, {3, "ab#c", 4}, {4, "ab##", 4}, {0, "cd##", 2}};
  for (const auto &c : cases) {
    std::vector<char> result = {'a', 'b', kFill, kFill};
    CARD32 pos = c.pos;
    AppendString("cd", result, pos);
    EXPECT_EQ(Str(result), c.want) << c.pos;
    EXPECT_EQ(pos, c.endpos) << c.pos;
  }
  // No terminator of its own.
  auto result = Marked(6);
  CARD32 pos = 0;
  AppendString("xy", result, pos);
  EXPECT_EQ(Str(result), "xy####");
}

TEST(Split, SplitArgTakesTheFirstWord) {
  // The word moves to `first`, and `arg` keeps the rest without the spaces around it. In 3
  // positions "ab" and its space just fit; "abcd" is cut to "abc" and the rest is dropped.
  struct Case {
    std::string arg;
    std::size_t firstsize;
    std::string first, rest;
  } cases[] = {
      {"  copy   a b  ", 16, "copy", "a b"},
      {"word", 16, "word", ""},
      {"", 16, "", ""},
      {"     ", 16, "", ""},
      {"a\tb c", 16, "a\tb", "c"}, // only spaces separate
      {"ab cd", 3, "ab", "cd"},    // just room for word and space
      {"abcd ef", 3, "abc", ""},   // too small: the cut word, and arg empty
  };
  for (const auto &c : cases) {
    auto arg = Text(c.arg, 20);
    auto first = Marked(c.firstsize);
    SplitArg(first, arg);
    EXPECT_EQ(Val(first), c.first) << "[" << c.arg << "]";
    EXPECT_EQ(Val(arg), c.rest) << "[" << c.arg << "]";
  }
}

TEST(FileName, SetINIorTNIname) {
  auto name = Marked(16);
  SetINIorTNIname("DOMAIN", false, name);
  EXPECT_EQ(Val(name), "DOMAIN.INI");
  SetINIorTNIname("DOMAIN", true, name);
  EXPECT_EQ(Val(name), "DOMAIN.TNI");
  // Eight positions hold the name, the dot and one letter of the extension; the result is cut
  // there with no terminator.
  auto small = Marked(8);
  SetINIorTNIname("DOMAIN", true, small);
  EXPECT_EQ(Str(small), "DOMAIN.T");
}

// ---- decimal reading ----

// GetNum and ConvertDecimal read the same way.
TEST(DecimalReading, GetNumAndConvertDecimal) {
  struct Case {
    std::string text;
    std::size_t size;
    CARD32 pos;
    CARD32 want, endpos;
  } cases[] = {
      {"192.168.1.2", 12, 0, 192, 3},
      {"192.168.1.2", 12, 4, 168, 7},
      {"192.168.1.2", 12, 10, 2, 11},
      {".5", 3, 0, 0, 0},
      {"25x", 4, 0, 25, 2},
      {"x", 2, 0, 0, 0},
      {" 7", 3, 0, 0, 0},
      {"-7", 3, 0, 0, 0},
      {"123", 3, 0, 123, 3}, // runs to the end of the array
      {"4294967295", 11, 0, 4294967295u, 10},
      // Beyond 32 bits: the largest value, `pos` after the last digit.
      {"4294967296", 11, 0, 4294967295u, 10},
      {"99999999999999999999.1", 23, 0, 4294967295u, 20},
      {"0000000000004294967295", 23, 0, 4294967295u, 22},
      {"12", 3, 5, 0, 5}, // past the array: nothing read
  };
  for (const auto &c : cases) {
    auto text = Text(c.text, c.size);
    CARD32 pos = c.pos;
    EXPECT_EQ(GetNum(text, pos), c.want) << c.text << " at " << c.pos;
    EXPECT_EQ(pos, c.endpos) << c.text << " at " << c.pos;
    // GetNum moved it, so the second function starts from the case's position again.
    pos = c.pos;
    EXPECT_EQ(ConvertDecimal(text, pos), c.want) << c.text << " at " << c.pos;
    EXPECT_EQ(pos, c.endpos) << c.text << " at " << c.pos;
  }
}

TEST_F(MiscFuncsNumbers, ConvertDecimal64Saturates) {
  // The largest value is 18446744073709551615. The first 19 digits make 1844674407370955161; times
  // ten that still fits, and a last digit of 6 to 9 passes the limit in the addition.
  struct Case {
    std::string text;
    std::uint64_t want;
    CARD32 endpos;
  } cases[] = {
      {"18446744073709551615", 0xFFFFFFFFFFFFFFFFull, 20},
      {"18446744073709551614", 0xFFFFFFFFFFFFFFFEull, 20},
      {"18446744073709551616", 0xFFFFFFFFFFFFFFFFull, 20},
      {"18446744073709551619", 0xFFFFFFFFFFFFFFFFull, 20},
      {"18446744073709551620", 0xFFFFFFFFFFFFFFFFull, 20}, // past by the multiplication
      {"99999999999999999999999", 0xFFFFFFFFFFFFFFFFull, 23},
      {"1844674407370955161", 1844674407370955161ull, 19},
      {"4294967296", 4294967296ull, 10},
      {"0", 0, 1},
      {"x1", 0, 0},
  };
  for (const auto &c : cases) {
    // The blank and the 9 stand after the number to show that reading ends there; the extra 3
    // positions hold them and the terminator.
    auto text = Text(c.text + " 9", c.text.size() + 3);
    CARD32 pos = 0;
    EXPECT_EQ(U64(ConvertDecimal64(text, pos)), c.want) << c.text;
    EXPECT_EQ(pos, c.endpos) << c.text;
  }
}

// ---- number text ----

TEST_F(MiscFuncsNumbers, ConvertCardPlain) {
  // When room is short the leading digits are kept: from position 2 of 5, 4294967295 leaves "429".
  // At the end of the array nothing is written and `pos` stays.
  struct Case {
    CARD32 number;
    std::size_t size;
    CARD32 pos;
    std::string want;
    CARD32 endpos;
  } cases[] = {
      {0, 3, 0, "0##", 1},
      {4294967295u, 12, 1, "#4294967295#", 11},
      {4294967295u, 5, 2, "##429", 5}, // three positions left
      {7, 2, 2, "##", 2},
  };
  for (const auto &c : cases) {
    auto result = Marked(c.size);
    CARD32 pos = c.pos;
    ConvertCard(c.number, result, pos);
    EXPECT_EQ(Str(result), c.want) << c.number;
    EXPECT_EQ(pos, c.endpos) << c.number;
  }
  auto big = Marked(22);
  CARD32 pos = 1;
  ConvertCard64(CARD64{0xFFFFFFFFu, 0xFFFFFFFFu}, big, pos);
  EXPECT_EQ(Str(big), "#18446744073709551615#");
  EXPECT_EQ(pos, 21u);
  pos = 0;
  ConvertCard64(CARD64{0, 0}, big, pos);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(big[0], '0');
}

TEST_F(MiscFuncsNumbers, AppendCardTerminatesIfThereIsRoom) {
  // The number starts on the old terminator and a new one follows if a position is left: "port 7"
  // takes 6 of 10 and the NUL the seventh.
  auto message = Text("port ", 10);
  AppendCard(7, message);
  EXPECT_EQ(Str(message), std::string("port 7\0###", 10));
  auto exact = Text("port ", 7);
  AppendCard(42, exact);
  EXPECT_EQ(Str(exact), "port 42");
  auto cut = Text("port ", 6);
  AppendCard(42, cut);
  EXPECT_EQ(Str(cut), "port 4");
}

TEST_F(MiscFuncsNumbers, FixedWidthFields) {
  // A number too wide for its field shows a star and its last digits: 123456 in 4 gives "*456".
  // Width 0 stores nothing, and 32 is the widest field tried before the 33 below stops the
  // program.
  struct Case {
    const char *form;
    std::uint64_t number;
    CARD32 fieldwidth;
    std::string want; // the field
  } cases[] = {
      {"RJ", 42, 5, "   42"},       {"Z", 42, 5, "00042"},
      {"Z", 123456, 4, "*456"},     {"RJ", 123456, 4, "*456"},
      {"Z", 0, 1, "0"},             {"RJ", 0, 0, ""},
      {"Z", 7, 32, std::string(31, '0') + "7"},
      {"64", 0xFFFFFFFFFFFFFFFFull, 22, "  18446744073709551615"},
      {"64", 0xFFFFFFFFFFFFFFFFull, 3, "*15"},
  };
  for (const auto &c : cases) {
    // One position on either side of the field must keep its mark.
    auto result = Marked(c.fieldwidth + 2);
    CARD32 pos = 1;
    const std::string form = c.form;
    if (form == "RJ")
      ConvertCardRJ(static_cast<CARD32>(c.number), result, c.fieldwidth, pos);
    else if (form == "Z")
      ConvertCardZ(static_cast<CARD32>(c.number), result, c.fieldwidth, pos);
    else
      ConvertCard64RJ(CARD64{static_cast<CARD32>(c.number >> 32), static_cast<CARD32>(c.number)}, result,
                      c.fieldwidth, pos);
    EXPECT_EQ(Str(result), "#" + c.want + "#") << form << " " << c.number;
    EXPECT_EQ(pos, 1 + c.fieldwidth) << form << " " << c.number;
  }
  // The field is cut where the text's array ends.
  auto cut = Marked(4);
  CARD32 pos = 1;
  ConvertCardZ(42, cut, 5, pos);
  EXPECT_EQ(Str(cut), "#000");
  EXPECT_EQ(pos, 4u);
  // Wider than the field can be: stopped, not written past it.
  auto wide = Marked(40);
  pos = 0;
  // EXPECT_EXIT runs the call in a child process, so the exit with code 2 does not end the tests;
  // the text is matched against standard error.
  EXPECT_EXIT(ConvertCardRJ(1, wide, 33, pos), testing::ExitedWithCode(2), "index out of range");
}

TEST(WriteCard, DigitsOnStandardOutput) {
  testing::internal::CaptureStdout();
  WriteCard(0);
  WriteCard(4294967295u);
  WriteCard(1005);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "042949672951005");
}

// ---- hex ----

TEST(Hex, EncodeArrayNeverCutsAByte) {
  const std::array<CARD8, 3> input = {0, 171, 255};
  // A byte takes two characters: 5 positions hold two bytes and the terminator, 6 hold three bytes
  // and no terminator. An N of 10 stops at the 3 bytes of the input.
  struct Case {
    CARD32 N;
    std::size_t size;
    std::string want;
  } cases[] = {
      {3, 7, std::string("00ABFF\0", 7)},
      {3, 6, "00ABFF"},
      {3, 5, std::string("00AB\0", 5)},
      {10, 8, std::string("00ABFF\0#", 8)},
      {2, 8, std::string("00AB\0###", 8)},
      {0, 2, std::string("\0#", 2)},
      {3, 1, std::string("\0", 1)},
  };
  for (const auto &c : cases) {
    auto result = Marked(c.size);
    HexEncodeArray(input, c.N, result);
    EXPECT_EQ(Str(result), c.want) << c.N << " into " << c.size;
  }
}

TEST(Hex, DecodeHexNumber) {
  // "1aF" is 1 * 256 + 10 * 16 + 15 = 431. Reading stops at the first character that is no hex
  // digit, so a leading blank gives 0. Leading zeros do not count toward the 32 bits.
  struct Case {
    std::string text;
    std::size_t size;
    CARD32 want;
  } cases[] = {
      {"1aF", 4, 431},
      {" 1", 3, 0},
      {"ffffffff", 9, 0xFFFFFFFFu},
      {"12g4", 5, 0x12},
      {"abcd", 2, 0xAB}, // ends with its array
      {"123456789", 10, 0xFFFFFFFFu}, // past 32 bits: the largest value
      {"FFFFFFFF0", 10, 0xFFFFFFFFu},
      {"000000000001", 13, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(DecodeHex(Text(c.text, c.size)), c.want) << c.text;
}

TEST(Hex, DecodeHexStringStopsSilently) {
  // Digits go in pairs; a lone last digit becomes a byte of its own, so "ABC" gives 171 and 12.
  struct Case {
    std::string text;
    std::size_t resultsize;
    std::vector<CARD8> want; // what was stored
  } cases[] = {
      {"0aff", 4, {10, 255}},
      {"ABC", 4, {171, 12}},
      {"AB-CD", 4, {171}},
      {"", 4, {}},
      {"g1", 4, {}},
      {"01020304", 2, {1, 2}}, // result full
  };
  for (const auto &c : cases) {
    std::vector<CARD8> result(c.resultsize, 0xEE);
    // A value no case expects, so a count left unset is noticed even when nothing is decoded.
    CARD32 count = 99;
    DecodeHexString(Text(c.text, c.text.size() + 1), result, count);
    ASSERT_EQ(count, c.want.size()) << c.text;
    for (std::size_t j = 0; j < c.resultsize; ++j)
      EXPECT_EQ(result[j], j < count ? c.want[j] : 0xEE) << c.text << " byte " << j;

    std::vector<CARD8> plain(c.resultsize, 0xEE);
    DecodeHexString(Text(c.text, c.text.size() + 1), plain);
    EXPECT_EQ(plain, result) << c.text;
  }
}

TEST(Hex, EncodeThenDecodeGivesTheBytesBack) {
  std::array<CARD8, 256> bytes;
  for (std::size_t j = 0; j < bytes.size(); ++j)
    bytes[j] = static_cast<CARD8>(j);
  // Two characters for each of the 256 bytes and one for the terminator.
  std::vector<char> text(513);
  HexEncodeArray(bytes, 256, text);
  EXPECT_EQ(text[512], '\0');
  std::array<CARD8, 256> back{};
  CARD32 count = 0;
  DecodeHexString(text, back, count);
  EXPECT_EQ(count, 256u);
  EXPECT_EQ(back, bytes);
}

// ---- line end ----

TEST(LineEnd, AddEOL) {
  // The line end has precedence over the text: if fewer than two positions are free, the last
  // characters give way, so in 10 positions at most 8 characters of text remain. A terminator
  // follows only if there is room.
  struct Case {
    std::string text;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"abc", 10, std::string("abc\r\n\0####", 10)},
      {"123456789", 10, "12345678\r\n"},  // replaces the ninth character
      {"12345678", 10, "12345678\r\n"},   // just fits, no terminator
      {"1234567", 10, std::string("1234567\r\n\0", 10)},
      {"1234567890", 10, "12345678\r\n"}, // fills the array
      {"", 2, "\r\n"},
      {"", 3, std::string("\r\n\0", 3)},
  };
  for (const auto &c : cases) {
    auto buf = Text(c.text, c.size);
    AddEOL(buf);
    EXPECT_EQ(Str(buf), c.want) << "[" << c.text << "] in " << c.size;
  }
  auto one = Marked(1);
  EXPECT_EXIT(AddEOL(one), testing::ExitedWithCode(2), "index out of range");
}

TEST(Eval, ThrowsTheResultAway) {
  int calls = 0;
  auto f = [&] { return ++calls; };
  // The count shows that the argument is evaluated, and only once.
  EVAL(f());
  EXPECT_EQ(calls, 1);
}
