// The OS/2 binary profile layout: hand-built files laid out unusually, a
// table of broken files, round trips through export and import, and an
// import killed at every step. An independent reader (os2profile.py) checks
// that what we write and what we refuse is read the same way by someone
// who shares none of our code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ProfStore.h"
#include "ProfStoreOs2.h"
#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;
using u32 = std::uint32_t;
using namespace std::string_literals;

namespace {

// Found beside this source file through __FILE__, so the source tree has to be present when the
// tests run.
const std::string Reader = (fs::path(__FILE__).parent_path() / "os2profile.py").string();

// Stores the low byte first, over bytes that already exist: 0x0105 becomes 05 01. Both `at` and
// `at + 1` must lie inside the string.
void Set16(std::string &b, u32 at, u32 v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// The low half goes first, which makes the whole number little-endian.
void Set32(std::string &b, u32 at, u32 v) {
  Set16(b, at, v & 0xFFFF);
  Set16(b, at + 2, v >> 16);
}

/// Lays out a file by hand, from the layout notes: records and strings go
/// wherever the test puts them, and the chains are linked afterwards.
class Builder {
public:
  // The header takes 20 bytes: the signature at 0, the first application's offset at 4 and the
  // total size at 8. Zero as an offset ends a chain, so a builder left as it is describes a file
  // without applications.
  Builder() : b_(20, '\0') { Set32(b_, 0, 0xFFFFFFFF); }

  // Appends the bytes as they are, with no NUL added, and returns the offset where they start.
  // Nothing is ever inserted, so offsets handed out earlier stay valid.
  u32 Bytes(std::string_view s) {
    u32 at = static_cast<u32>(b_.size());
    b_.append(s);
    return at;
  }
  // An application record has 20 bytes: next record at 0, first key at 4, a reserved field at 8,
  // the name's length twice at 12 and 14, and the name's offset at 16. The length counts the
  // closing NUL, so "mail" has length 5.
  u32 AppRecAt(u32 nameLength, u32 nameAt) {
    u32 at = Bytes(std::string(20, '\0'));
    Set16(b_, at + 12, nameLength);
    Set16(b_, at + 14, nameLength);
    Set32(b_, at + 16, nameAt);
    return at;
  }
  // A key record has 24 bytes: next key at 0, a reserved field at 4, the name's length twice at 8
  // and 10 and its offset at 12, then the value's length twice at 16 and 18 and its offset at 20.
  // A value's length counts just its own bytes.
  u32 KeyRecAt(u32 nameLength, u32 nameAt, u32 valueLength, u32 valueAt) {
    u32 at = Bytes(std::string(24, '\0'));
    Set16(b_, at + 8, nameLength);
    Set16(b_, at + 10, nameLength);
    Set32(b_, at + 12, nameAt);
    Set16(b_, at + 16, valueLength);
    Set16(b_, at + 18, valueLength);
    Set32(b_, at + 20, valueAt);
    return at;
  }
  /// A record followed by its strings.
  u32 App(std::string_view name) {
    // The record is written with a name offset of 0 and patched afterwards, because the name's
    // place is known only once the record stands before it.
    u32 at = AppRecAt(static_cast<u32>(name.size() + 1), 0);
    Set32(b_, at + 16, Bytes(std::string(name) + '\0'));
    return at;
  }
  u32 Key(std::string_view name, std::string_view value) {
    // The name's length includes its NUL but the value's does not: a value that ends in NUL, such
    // as a password, has to bring that byte along.
    u32 at = KeyRecAt(static_cast<u32>(name.size() + 1), 0, static_cast<u32>(value.size()), 0);
    Set32(b_, at + 12, Bytes(std::string(name) + '\0'));
    Set32(b_, at + 20, Bytes(value));
    return at;
  }
  void First(u32 app) { Set32(b_, 4, app); }
  /// Record `at` points to `next` in its chain (the next application or key).
  void Next(u32 at, u32 next) { Set32(b_, at, next); }
  void Keys(u32 app, u32 firstKey) { Set32(b_, app + 4, firstKey); }
  /// The image with its total size filled in.
  std::string Image() const {
    // Works on a copy, so the builder can go on growing after an image has been taken.
    std::string b = b_;
    Set32(b, 8, static_cast<u32>(b.size()));
    return b;
  }

private:
  std::string b_;
};

// Returns whatever entries the parser left, even when it failed, so that a test can check that a
// refused image yields none.
Entries Parse(const std::string &image, bool &ok, std::string &problem) {
  std::vector<ProfStore::Os2Entry> entries;
  ok = ProfStore::ParseOs2Image(image, entries, problem);
  Entries out;
  for (const auto &e : entries)
    out.push_back({std::string(e.app), std::string(e.key), std::string(e.value)});
  return out;
}

// Turns pairs of hex digits into bytes, "6B31" into "k1". An empty field gives an empty string,
// which is how an empty value arrives.
std::string Unhex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

/// What the independent reader makes of a file; status 1 when it refuses.
Entries ReadIndependently(const fs::path &file, int &status) {
  // The system's interpreter where there is one: it starts faster than a
  // version manager's shim.
  std::vector<std::string> args = {"python3", Reader, file.string()};
  if (fs::exists("/usr/bin/python3"))
    args.erase(args.begin());
  // With the first argument erased two remain, and the system's interpreter is started directly;
  // with all three, env looks python3 up in the path.
  RunResult r = Run(args.size() == 2 ? "/usr/bin/python3" : "/usr/bin/env", args, file.parent_path().string());
  status = r.status;
  Entries out;
  for (const std::string &line : Lines(r.out)) {
    // Each line holds application, key and value in hex, separated by single spaces. For an empty
    // value the line ends with the second space, and the last substr starts at the end of the line
    // and yields an empty string.
    std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
    out.push_back({Unhex(line.substr(0, s1)), Unhex(line.substr(s1 + 1, s2 - s1 - 1)), Unhex(line.substr(s2 + 1))});
  }
  return out;
}

// Gives an empty string when the profile reports no problem.
std::string Problem(ProfStore::ProfileHandle h) {
  std::array<char, 1024> text{};
  return ProfStore::ProfileProblem(h, text) ? std::string(text.data()) : "";
}

bool Import(const fs::path &file, std::string &problem) {
  return ProfStore::ImportOs2Profile(file.string(), problem);
}

// ---- Files laid out unusually ----

struct Layout {
  const char *label;
  std::string image;
  Entries want;
};

std::vector<Layout> Layouts() {
  std::vector<Layout> out;
  {
    // Every string before the records that point to it, records at the end.
    Builder b;
    u32 appName = b.Bytes("mail\0"s), k1 = b.Bytes("Root\0"s), v1 = b.Bytes("/var/mail/\0"s);
    u32 k2 = b.Bytes("Quota\0"s), v2 = b.Bytes("\x10\x00\x00\x00"s);
    // The strings fill offsets 20 to 50, so Quota's record lies at 51, Root's at 75 and the
    // application's at 99. The chain runs Root, then Quota, against the order of the records.
    u32 r2 = b.KeyRecAt(6, k2, 4, v2), r1 = b.KeyRecAt(5, k1, 11, v1);
    u32 app = b.AppRecAt(5, appName);
    b.First(app);
    b.Keys(app, r1);
    b.Next(r1, r2);
    out.push_back({"RecordsAfterTheirStrings", b.Image(), {{"mail", "Root", "/var/mail/\0"s}, {"mail", "Quota", "\x10\0\0\0"s}}});
  }
  {
    // The chain visits the applications in an order other than the file's.
    Builder b;
    u32 a = b.App("first-in-file"), ka = b.Key("k", "a");
    u32 c = b.App("last-in-file"), kc = b.Key("k", "c");
    u32 m = b.App("middle"), km = b.Key("k", "m");
    // The chain runs c, a, m while the file holds a, c, m. The entries are expected in chain
    // order.
    b.First(c);
    b.Next(c, a);
    b.Next(a, m);
    b.Keys(a, ka);
    b.Keys(c, kc);
    b.Keys(m, km);
    out.push_back({"ApplicationsChainedOutOfFileOrder", b.Image(),
                   {{"last-in-file", "k", "c"}, {"first-in-file", "k", "a"}, {"middle", "k", "m"}}});
  }
  {
    Builder b;
    out.push_back({"NoApplication", b.Image(), {}});
  }
  {
    // An application without keys lists nothing; one met twice is one
    // application; two keys may share a value; an empty value may sit at
    // the very end of the file.
    Builder b;
    u32 empty = b.App("nothing");
    u32 x1 = b.App("x"), one = b.Key("one", "shared");
    // The value's length is already that of "shared", but its offset stays 0 until the image is
    // patched below.
    u32 y = b.App("y"), y1 = b.KeyRecAt(2, b.Bytes("s\0"s), 6, 0);
    u32 x2 = b.App("x"), two = b.Key("two", "");
    u32 three = b.KeyRecAt(6, b.Bytes("three\0"s), 0, 0);
    std::string img = b.Image();
    // The shared value and the value at the end are patched into the image.
    u32 sharedAt = static_cast<u32>(img.find("shared"));
    // Key "s" of y now points at the same six bytes as key "one" of x.
    Set32(img, y1 + 20, sharedAt);
    // An offset equal to the file's size is allowed here because the value has length 0 and no
    // byte is read from it.
    Set32(img, three + 20, static_cast<u32>(img.size()));
    Set32(img, 4, empty);
    // The chain is nothing, x, y, x again. The keys of the second x join those of the first, so
    // all of x is expected before y.
    Set32(img, empty, x1);
    Set32(img, x1, y);
    Set32(img, y, x2);
    Set32(img, x1 + 4, one);
    Set32(img, y + 4, y1);
    Set32(img, x2 + 4, two);
    Set32(img, two, three);
    out.push_back({"KeylessAndRepeatedApplicationsSharedValues", img,
                   {{"x", "one", "shared"}, {"x", "two", ""}, {"x", "three", ""}, {"y", "s", "shared"}}});
  }
  return out;
}

TEST(Os2Layout, UnusualLayoutsReadAsTheyAreChainedAndImport) {
  // Each layout is read in three ways, by the parser, by the independent reader and through the
  // profile store, and then once more after the import has rewritten it.
  for (const Layout &c : Layouts()) {
    SCOPED_TRACE(c.label);
    bool ok = false;
    std::string problem;
    EXPECT_EQ(Parse(c.image, ok, problem), c.want);
    EXPECT_TRUE(ok) << problem;

    TempDir dir;
    fs::path file = dir.path() / "Tolvar.INI";
    WriteFile(file, c.image);
    int status = -1;
    EXPECT_EQ(ReadIndependently(file, status), c.want);
    EXPECT_EQ(status, 0);

    bool usable = false;
    EXPECT_EQ(ReadProfile(file, &usable), c.want);
    EXPECT_TRUE(usable);
    ASSERT_TRUE(Import(file, problem)) << problem;
    EXPECT_EQ(ReadProfile(file, &usable), c.want);
    EXPECT_TRUE(usable);
    // The kept file must be the odd layout itself, byte for byte, and not one written out anew.
    EXPECT_EQ(ReadFile(dir.path() / "Tolvar.INI.os2"), c.image);
  }
}

// ---- Broken files ----

/// Where the records of the base image lie.
struct Offsets {
  // Filled in by BaseImage, so that a case can aim at a field as record offset plus field offset.
  u32 a1, k1, k2, a2, k3;
};

// Builds alpha with keys one and two, and beta with key x, in 156 bytes. The records lie at a1 =
// 20, k1 = 46, k2 = 75, a2 = 103 and k3 = 128.
std::string BaseImage(Offsets &o) {
  Builder b;
  o.a1 = b.App("alpha");
  o.k1 = b.Key("one", "1");
  o.k2 = b.Key("two", "");
  o.a2 = b.App("beta");
  o.k3 = b.Key("x", "\0\xFF"s); // its value ends the file
  b.First(o.a1);
  b.Next(o.a1, o.a2);
  b.Keys(o.a1, o.k1);
  b.Next(o.k1, o.k2);
  b.Keys(o.a2, o.k3);
  return b.Image();
}

// `spoil` changes a fresh copy of the base image, and `says` ties the refusal to the rule that was
// broken, so a file refused for some other reason fails the test.
struct BrokenCase {
  const char *label;
  std::function<void(std::string &, const Offsets &)> spoil;
  const char *says; ///< part of the parser's reason
};

// Reads only the low 16 bits of a 32-bit offset, which is enough while the base image stays below
// 65536 bytes.
u32 NameAt(const std::string &img, u32 rec, u32 field) {
  return static_cast<unsigned char>(img[rec + field]) | static_cast<unsigned char>(img[rec + field + 1]) << 8;
}

const std::vector<BrokenCase> &BrokenCases() {
  // Each case should break one rule and keep the others, so a case that alters a length sets both
  // copies unless their disagreement is the point. The boundaries are exact: an application record
  // moved to size - 19 = 137 has 19 of its 20 bytes inside the file.
  static const std::vector<BrokenCase> cases = {
      {"WrongSignature", [](std::string &b, const Offsets &) { b[3] = '\xFE'; }, "signature"},
      {"ShorterThanTheHeader", [](std::string &b, const Offsets &) { b.resize(8); }, "shorter"},
      {"StatedSizeTooLarge", [](std::string &b, const Offsets &) { Set32(b, 8, static_cast<u32>(b.size() + 1)); }, "size"},
      {"FileCutShort", [](std::string &b, const Offsets &) { b.pop_back(); }, "size"},
      {"BytesBeyondTheStatedSize", [](std::string &b, const Offsets &) { b.push_back('\0'); }, "size"},
      {"HeaderReservedField", [](std::string &b, const Offsets &) { Set32(b, 16, 1); }, "reserved"},
      {"ApplicationReservedField", [](std::string &b, const Offsets &o) { Set32(b, o.a2 + 8, 1); }, "reserved"},
      {"KeyReservedField", [](std::string &b, const Offsets &o) { Set32(b, o.k2 + 4, 1); }, "reserved"},
      {"ApplicationRecordPastTheEnd",
       [](std::string &b, const Offsets &o) { Set32(b, o.a1, static_cast<u32>(b.size() - 19)); }, "past the end"},
      {"KeyRecordPastTheEnd", [](std::string &b, const Offsets &o) { Set32(b, o.k2, static_cast<u32>(b.size())); },
       "past the end"},
      {"NameOffsetPastTheEnd", [](std::string &b, const Offsets &o) { Set32(b, o.k1 + 12, static_cast<u32>(b.size())); },
       "past the end"},
      {"ValueOneBytePastTheEnd",
       [](std::string &b, const Offsets &o) {
         // The value has two bytes, at 154 and 155, and the file ends at 156. A length of 3
         // therefore reaches one byte too far.
         Set16(b, o.k3 + 16, 3);
         Set16(b, o.k3 + 18, 3);
       },
       "past the end"},
      {"UnequalApplicationNameLengths", [](std::string &b, const Offsets &o) { Set16(b, o.a1 + 14, 5); }, "copies"},
      {"UnequalKeyNameLengths", [](std::string &b, const Offsets &o) { Set16(b, o.k1 + 10, 3); }, "copies"},
      {"UnequalValueLengths", [](std::string &b, const Offsets &o) { Set16(b, o.k1 + 18, 0); }, "copies"},
      {"NameWithoutItsNul",
       [](std::string &b, const Offsets &o) {
         // The name "one" takes 4 bytes with its NUL. Cut to 3, its last byte is 'e'.
         Set16(b, o.k1 + 8, 3);
         Set16(b, o.k1 + 10, 3);
       },
       "NUL"},
      {"ZeroLengthName",
       [](std::string &b, const Offsets &o) {
         // A length of 0 leaves no room even for the NUL, unlike the empty name below, which has
         // one.
         Set16(b, o.a2 + 12, 0);
         Set16(b, o.a2 + 14, 0);
       },
       "NUL"},
      {"NulInsideAName", [](std::string &b, const Offsets &o) { b[NameAt(b, o.a1, 16) + 2] = '\0'; }, "NUL"},
      {"EmptyName",
       [](std::string &b, const Offsets &o) {
         // Moves the offset three bytes on, from the start of "two" to its NUL, with length 1. The
         // name is properly ended but has no characters.
         Set16(b, o.k2 + 8, 1);
         Set16(b, o.k2 + 10, 1);
         Set32(b, o.k2 + 12, NameAt(b, o.k2, 12) + 3);
       },
       "empty"},
      {"KeyChainLoops", [](std::string &b, const Offsets &o) { Set32(b, o.k2, o.k1); }, "loop"},
      {"KeyPointsAtItself", [](std::string &b, const Offsets &o) { Set32(b, o.k3, o.k3); }, "loop"},
      {"ApplicationChainLoops", [](std::string &b, const Offsets &o) { Set32(b, o.a2, o.a1); }, "loop"},
      {"DuplicateKey",
       [](std::string &b, const Offsets &o) {
         // Key two takes over the name bytes of key one in the same application. The length stays
         // 4, the same for both names, so only the repetition is wrong.
         Set32(b, o.k2 + 12, NameAt(b, o.k1, 12));
         Set16(b, o.k2 + 8, 4);
         Set16(b, o.k2 + 10, 4);
       },
       "twice"},
  };
  return cases;
}

// If the base itself were refused, the broken cases would prove nothing about the change each one
// makes.
TEST(Os2Layout, TheBaseOfTheBrokenFilesIsSound) {
  Offsets o{};
  bool ok = false;
  std::string problem;
  Entries want = {{"alpha", "one", "1"}, {"alpha", "two", ""}, {"beta", "x", "\0\xFF"s}};
  EXPECT_EQ(Parse(BaseImage(o), ok, problem), want);
  EXPECT_TRUE(ok) << problem;
}

TEST(Os2Layout, BrokenFilesAreRefusedWithNothingReadOrWritten) {
  for (const BrokenCase &c : BrokenCases()) {
    SCOPED_TRACE(c.label);
    Offsets o{};
    std::string img = BaseImage(o);
    c.spoil(img, o);
    bool ok = true;
    std::string problem;
    EXPECT_EQ(Parse(img, ok, problem), Entries{});
    EXPECT_FALSE(ok);
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;

    TempDir dir;
    fs::path file = dir.path() / "Tolvar.INI";
    WriteFile(file, img);
    int status = 0;
    ReadIndependently(file, status);
    EXPECT_EQ(status, 1) << "the independent reader accepts it";

    // Drops what earlier cases may have cached, so the open judges the file just written.
    ProfStore::TestForgetCaches();
    ProfStore::ProfileHandle h = ProfStore::OpenProfile(file.string());
    EXPECT_FALSE(ProfStore::ProfileUsable(h));
    // An image without the signature is not recognised as an OS/2 profile at all, so this case is
    // not held to the message about a damaged one.
    if (c.says != std::string("signature")) {
      EXPECT_EQ(Problem(h), file.string() + " is a damaged OS/2 binary profile: " + problem);
    }
    ProfStore::CloseProfile(h);

    // A refused import must leave no kept copy and no temporary file behind.
    auto before = TreeFiles(dir.path());
    EXPECT_FALSE(Import(file, problem));
    EXPECT_EQ(TreeFiles(dir.path()), before) << problem;
  }
}

// ---- The read-only profile ----

TEST(Os2Layout, OpensReadOnlyWhateverItsNameAndEveryWriteFails) {
  Offsets o{};
  std::string img = BaseImage(o);
  TempDir dir;
  for (const char *name : {"Tolvar.INI", "DOMAIN.TNI", "plain"}) {
    SCOPED_TRACE(name);
    std::string file = (dir.path() / name).string();
    WriteFile(file, img);
    // Form 0 lets the name decide, 1 asks for text and 2 for binary. The layout found in the file
    // has to win over all three.
    for (int form = 0; form < 3; ++form) {
      ProfStore::ProfileHandle h =
          form == 0 ? ProfStore::OpenProfile(file) : ProfStore::OpenProfileInForm(file, form == 1);
      ASSERT_TRUE(ProfStore::ProfileUsable(h));
      std::array<char, 1024> why{};
      ASSERT_TRUE(ProfStore::ProfileReadOnly(h, why));
      EXPECT_EQ(std::string(why.data()),
                file + " is an OS/2 binary profile: run `profstore import " + file + "` first");
      std::array<char, 16> value{};
      EXPECT_TRUE(ProfStore::ReadTextValue(h, "alpha", "one", value));
      EXPECT_EQ(std::string(value.data()), "1");
      // The handle is usable and reads succeed, yet each kind of change is refused on the same
      // handle.
      EXPECT_FALSE(ProfStore::WriteValueBytes(h, "alpha", "new", {}));
      EXPECT_FALSE(ProfStore::RemoveKey(h, "alpha", "one"));
      EXPECT_FALSE(ProfStore::RemoveApplication(h, "beta"));
      std::string text;
      EXPECT_TRUE(ProfStore::ProfileText(h, text));
      // In the text form the NUL byte is written as an escape, while the byte 0xFF stands as it
      // is.
      EXPECT_EQ(text, "[alpha]\none=\"1\"\ntwo=\"\"\n\n[beta]\nx=\"\\x00\xFF\"\n");
      EXPECT_TRUE(ProfStore::CloseProfile(h));
    }
    ProfStore::ProfileHandle h = ProfStore::OpenProfile(file);
    // Replacing the whole text takes another path than changing single entries, and must be
    // refused as well.
    EXPECT_FALSE(ProfStore::LoadProfileText(h, "[a]\nb=\"c\"\n"));
    ProfStore::CloseProfile(h);
    EXPECT_EQ(ReadFile(file), img);
  }
}

TEST(Os2Layout, RecognisedRightAfterAProfileOfOurFormsWasOpenedUnderItsName) {
  Offsets o{};
  std::string img = BaseImage(o);
  TempDir dir;
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "overwritten in place" : "replaced by a rename");
    fs::path file = dir.path() / "Tolvar.TNI";
    fs::remove(file);
    ASSERT_TRUE(WriteProfile(file, {{"a", "k", "v"}}));
    // Opens the file once in our own form, so that anything remembered about this name is now out
    // of date.
    ASSERT_EQ(ReadProfile(file).size(), 1u);
    // The two ways differ in what the system shows: a rename brings in another file under the
    // name, while writing in place changes the contents of the same one.
    if (inPlace) {
      WriteFile(file, img);
    } else {
      WriteFile(dir.path() / "new", img);
      fs::rename(dir.path() / "new", file);
    }
    // The test does not call TestForgetCaches before this open, so the open itself has to notice
    // the change.
    ProfStore::ProfileHandle h = ProfStore::OpenProfile(file.string());
    std::array<char, 1024> why{};
    EXPECT_TRUE(ProfStore::ProfileReadOnly(h, why));
    ProfStore::CloseProfile(h);
  }
}

// ---- Round trips ----

/// The fault suite's hostile names and values, at the layout's limits.
Entries HostileEntries() {
  Entries e;
  std::string allNameBytes, allValueBytes;
  // Names take the bytes 1 to 255, because a NUL would end them. Values take all 256.
  for (int c = 1; c < 256; ++c)
    allNameBytes.push_back(static_cast<char>(c));
  for (int c = 0; c < 256; ++c)
    allValueBytes.push_back(static_cast<char>(c));
  e.push_back({allNameBytes, allNameBytes, allValueBytes});
  // Each byte serves alone as an application name and, in the key, between brackets, equals sign,
  // semicolon and outer spaces, which mean something in the text form. The values c - 1 run from 0
  // to 254, so the first is a lone NUL.
  for (int c = 1; c < 256; ++c)
    e.push_back({std::string(1, static_cast<char>(c)), " [" + std::string(1, static_cast<char>(c)) + "]=; ",
                 std::string(1, static_cast<char>(c - 1))});
  e.push_back({"limits", "empty", ""});
  // 65535 is the most that a 16-bit length can state.
  std::string big(65535, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 % 256);
  e.push_back({"limits", "largest value", big});
  // A name's length also counts its NUL, so 65534 characters fill the field to 65535.
  e.push_back({"limits", std::string(65534, 'n'), "longest name"});
  e.push_back({std::string(65534, 'A'), "in the longest application", "\\\"\x7F"});
  // A long chain of keys, in which a lost or reordered entry shows because every key has its own
  // number and value.
  for (int i = 0; i < 10000; ++i)
    e.push_back({"many", "key" + std::to_string(i), std::to_string(i * i)});
  return e;
}

// The parameter chooses the form of the source, and the import then goes into the other form, so
// the two runs cross both ways.
class Os2RoundTrip : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(, Os2RoundTrip, testing::Bool(),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Os2RoundTrip, ExportThenImportKeepsEveryByteAndTheOrder) {
  const bool text = GetParam();
  const std::string ext = text ? ".TNI" : ".INI";
  TempDir dir;
  fs::path source = dir.path() / ("source" + ext), out = dir.path() / "exported.os2img";
  Entries want = HostileEntries();
  ASSERT_TRUE(WriteProfile(source, want));
  std::string problem;
  ASSERT_TRUE(ProfStore::ExportOs2Profile(source.string(), out.string(), problem)) << problem;
  std::string image = ReadFile(out);

  bool ok = false;
  // Compared inside EXPECT_TRUE, so that a failure does not print thousands of entries and values
  // of 64 KB.
  EXPECT_TRUE(Parse(image, ok, problem) == want);
  EXPECT_TRUE(ok) << problem;
  int status = -1;
  EXPECT_TRUE(ReadIndependently(out, status) == want);
  EXPECT_EQ(status, 0);

  // Imported under a name of the other form, so both forms take it in.
  fs::path imported = dir.path() / (text ? "Tolvar.INI" : "Tolvar.TNI");
  fs::copy_file(out, imported);
  ASSERT_TRUE(Import(imported, problem)) << problem;
  bool usable = false;
  EXPECT_TRUE(ReadProfile(imported, &usable) == want);
  EXPECT_TRUE(usable);
  EXPECT_EQ(ReadFile(imported.string() + ".os2"), image);
  fs::path again = dir.path() / "again.os2img";
  ASSERT_TRUE(ProfStore::ExportOs2Profile(imported.string(), again.string(), problem)) << problem;
  // The second export starts from the other form and must still give the same bytes, so the image
  // depends on the entries and their order alone.
  EXPECT_EQ(ReadFile(again), image);
}

TEST(Os2Export, RefusesWhatTheLayoutCannotHoldAndNeverWritesOverTheProfile) {
  TempDir dir;
  struct Case {
    const char *label;
    Entries entries;
  } cases[] = {
      {"ValueOfMoreThan65535Bytes", {{"a", "k", std::string(65536, 'v')}}},
      {"KeyNameOfMoreThan65534Bytes", {{"a", std::string(65535, 'k'), ""}}},
      {"ApplicationNameOfMoreThan65534Bytes", {{std::string(65535, 'a'), "k", ""}}},
  };
  // Each case is one byte over its limit. Our own forms can hold such entries, so WriteProfile
  // succeeds and only the export refuses.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    fs::path source = dir.path() / (std::string(c.label) + ".INI");
    ASSERT_TRUE(WriteProfile(source, c.entries));
    auto before = TreeFiles(dir.path());
    std::string problem;
    EXPECT_FALSE(ProfStore::ExportOs2Profile(source.string(), (dir.path() / "out").string(), problem));
    // The cut-off text matches both limits, 65,535 for values and 65,534 for names.
    EXPECT_NE(problem.find("at most 65,53"), std::string::npos) << problem;
    EXPECT_EQ(TreeFiles(dir.path()), before);
  }

  fs::path profile = dir.path() / "p.TNI";
  ASSERT_TRUE(WriteProfile(profile, {{"a", "k", "v"}}));
  fs::create_symlink(profile, dir.path() / "link");
  fs::create_hard_link(profile, dir.path() / "hard");
  auto before = TreeFiles(dir.path());
  // The output is the profile itself under its own name, a symbolic link and a hard link.
  // Comparing paths would miss the last two, and writing there would destroy the source.
  for (const char *out : {"p.TNI", "link", "hard"}) {
    std::string problem;
    EXPECT_FALSE(ProfStore::ExportOs2Profile(profile.string(), (dir.path() / out).string(), problem)) << out;
    EXPECT_EQ(TreeFiles(dir.path()), before) << out;
  }
}

// ---- Import ----

TEST(Os2Import, RefusesWhenTheKeptNameIsTakenOrTheFileIsNotInTheLayout) {
  Offsets o{};
  std::string img = BaseImage(o);
  TempDir dir;
  fs::path file = dir.path() / "Tolvar.INI";
  WriteFile(file, img);
  // The kept name is taken by something other than the original, so the import has to stop before
  // it overwrites this file.
  WriteFile(dir.path() / "Tolvar.INI.os2", "the operator's own file");
  fs::create_symlink("Tolvar.INI", dir.path() / "link.INI");
  ASSERT_TRUE(WriteProfile(dir.path() / "ours.INI", {{"a", "k", "v"}}));
  auto before = TreeFiles(dir.path());
  struct Case {
    const char *name, *says;
  } cases[] = {{"Tolvar.INI", "Tolvar.INI.os2 already exists"},
               {"link.INI", "symbolic link"},
               {"ours.INI", "not an OS/2 binary profile"},
               {"missing.INI", "no such file"}};
  // All cases share one directory and one snapshot, which works because each refusal must leave
  // everything as it was.
  for (const Case &c : cases) {
    std::string problem;
    EXPECT_FALSE(Import(dir.path() / c.name, problem)) << c.name;
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    EXPECT_EQ(TreeFiles(dir.path()), before) << c.name;
  }
}

// A kept file that holds the original lets an interrupted import be run again. A symbolic link to
// the profile is refused although it reads the same: after the import it would lead to the new
// file, and the original would be gone.
TEST(Os2Import, AcceptsAKeptNameThatAlreadyHoldsTheOriginal) {
  Offsets o{};
  std::string img = BaseImage(o);
  struct Case {
    const char *label;
    std::function<void(const fs::path &file, const fs::path &kept)> make;
    bool accepted;
  } cases[] = {
      {"HardLink", [](const fs::path &f, const fs::path &k) { fs::create_hard_link(f, k); }, true},
      {"IdenticalCopy", [&](const fs::path &, const fs::path &k) { WriteFile(k, img); }, true},
      {"SymbolicLinkToTheProfile", [](const fs::path &, const fs::path &k) { fs::create_symlink("Tolvar.INI", k); },
       false},
      {"CopyWithOneByteChanged",
       [&](const fs::path &, const fs::path &k) { WriteFile(k, img.substr(0, img.size() - 1) + "!"); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::path file = dir.path() / "Tolvar.INI", kept = dir.path() / "Tolvar.INI.os2";
    WriteFile(file, img);
    c.make(file, kept);
    auto before = TreeFiles(dir.path());
    std::string problem;
    EXPECT_EQ(Import(file, problem), c.accepted) << problem;
    if (c.accepted) {
      EXPECT_EQ(ReadFile(kept), img);
      // Three entries, the same number as in the base image, show that the name now opens as a
      // complete profile.
      EXPECT_EQ(ReadProfile(file).size(), 3u);
    } else {
      EXPECT_EQ(TreeFiles(dir.path()), before);
    }
  }
}

class Os2ImportKill : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(, Os2ImportKill, testing::Bool(),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Os2ImportKill, AfterAKillAtAnyStepTheNameHoldsTheOriginalOrTheVerifiedCopy) {
  const bool text = GetParam();
  const std::string name = text ? "DOMAIN.TNI" : "DOMAIN.INI";
  Builder b;
  u32 a = b.App("alice"), k1 = b.Key("Password", "secret\0"s), k2 = b.Key("Quota", "\x10\0\0\0"s);
  b.First(a);
  b.Keys(a, k1);
  b.Next(k1, k2);
  const std::string img = b.Image();
  const Entries want = {{"alice", "Password", "secret\0"s}, {"alice", "Quota", "\x10\0\0\0"s}};

  // Each step starts in a new directory, so what one killed import leaves cannot help or hinder
  // the next.
  for (CARD32 step = 1; step <= 5; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    TempDir dir;
    fs::path file = dir.path() / name, kept = dir.path() / (name + ".os2");
    WriteFile(file, img);
    // The import runs in a child because the kill ends the whole process. The name is relative, so
    // the child has to work inside the temporary directory.
    RunResult r = RunInChild(
        [&] {
          ProfStore::TestKillImportAfter(step);
          std::string problem;
          ProfStore::ImportOs2Profile(name, problem);
          // Reached only if the kill did not happen; the status would then be 0 and the check
          // below would fail.
          return 0;
        },
        dir.str(), "");
    ASSERT_EQ(r.status, 128 + 9);

    bool usable = false;
    std::string now = ReadFile(file);
    // If the name no longer holds the original, it must hold the complete result. A half-written
    // profile is never acceptable here.
    if (now != img) {
      EXPECT_EQ(ReadProfile(file, &usable), want);
      EXPECT_TRUE(usable);
    }
    // How early the kept file appears is left open, but once it exists it must already be whole.
    if (fs::exists(kept)) {
      EXPECT_EQ(ReadFile(kept), img);
    }
    // Only after step 5 has the name changed over; until then a kill leaves the original in place.
    EXPECT_EQ(now == img, step < 5);

    // Running the import again finishes it, or finds it finished.
    std::string problem;
    bool again = Import(file, problem);
    // After a kill at steps 1 to 4 the second run completes the import. After step 5 it returns
    // false, because the file is no longer in the OS/2 layout, but the checks below still find the
    // finished state.
    EXPECT_EQ(again, step < 5) << problem;
    EXPECT_EQ(ReadProfile(file, &usable), want);
    EXPECT_TRUE(usable);
    EXPECT_EQ(ReadFile(kept), img);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // No temporary file of the killed run may remain beside the profile and its kept original.
    EXPECT_EQ(names, (std::vector<std::string>{name, name + ".os2"}));
  }
}

} // namespace
