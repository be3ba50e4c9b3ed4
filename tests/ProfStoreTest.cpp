/*
 * Exercises the profile store through its public calls on real files in a temporary directory,
 * running the binary (.INI) and text (.TNI) forms through the same tests where they must agree. A
 * typical test changes a profile through Session, which opens, applies a function and closes, and
 * then reads it back with Contents, which drops what the process has kept so that the answer comes
 * from the file. Because the store keeps contents between handles, StoreTest clears them and
 * disarms injected failures around a test, and the tests that fork clear them first. Later suites
 * take one form alone: layout, hand edits, failed writes and memory bounds for text, and schema,
 * recovery and double opening for binary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ProfStore.h"
#include "ProfStoreHelpers.h"
#include "Strings.h"
#include "TestSupport.h"

using namespace std::string_literals;
using namespace ProfStore;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The span points into s and copies nothing, so s must outlive the call it is passed to. The
// length comes from size(), which lets values hold NUL bytes.
std::span<const CARD8> Bytes(const std::string &s) {
  return {reinterpret_cast<const CARD8 *>(s.data()), s.size()};
}

// Passes the store's own verdict through. Some tests depend on the FALSE, which comes back for an
// empty application or key name and for an unusable handle.
bool Put(ProfileHandle h, const std::string &app, const std::string &key, const std::string &value) {
  return WriteValueBytes(h, app, key, Bytes(value));
}

// Asks for the size first and then reads into a buffer of exactly that size, so embedded and
// trailing NULs come back as part of the string.
std::optional<std::string> Get(ProfileHandle h, const std::string &app, const std::string &key) {
  CARD32 size = 0;
  if (!ValueSize(h, app, key, size))
    return std::nullopt;
  // An empty value gives an empty string and a zero-length span here, which is a successful read
  // and differs from the nullopt of a missing key.
  std::string v(size, '\0');
  if (!ReadValueBytes(h, app, key, {reinterpret_cast<CARD8 *>(v.data()), v.size()}))
    return "<unreadable>";
  // The marker returned just above, for a key that has a size but does not read, keeps such a
  // failure from passing as "no such key" in a comparison with nullopt.
  return v;
}

using TestSupport::Items;

using Strs = std::vector<std::string>;

// A profile that cannot be rendered fails the test here, but the call still returns, so the
// caller's own comparison reports as well.
std::string Text(ProfileHandle h) {
  std::string t;
  EXPECT_TRUE(ProfileText(h, t));
  return t;
}

/// What a profile file holds, as read by a fresh open (nothing kept).
std::string Contents(const std::string &path) {
  // Dropped before the open, so the text is parsed or queried from the file and cannot be an echo
  // of what the last session left in memory.
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  // An unusable profile gives a marker that no rendered profile can equal, which lets tests
  // compare with "<unusable>" directly.
  std::string t = ProfileUsable(h) ? Text(h) : "<unusable>";
  CloseProfile(h);
  // Dropped again so that this read leaves nothing kept. For a database this also brings its last
  // commit into the main file, so callers can go on to look at raw bytes and directory entries.
  TestForgetCaches();
  return t;
}

// Follows symbolic links, so it identifies the file behind a name. A rewrite that renames a new
// file into place shows up as a changed number, and 0 means the path could not be examined.
ino_t Inode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The time of the file behind a link, with its nanoseconds. Tests take it before and after a
// session to show that nothing was written.
struct timespec MTime(const std::string &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Nanoseconds count as well as seconds, since a rewrite made within the same second would
// otherwise look like an untouched file.
bool SameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lists bare names, not paths, and does not descend. Comparing the result with the expected names
// shows that no temporary or side file was left beside a profile.
Strs DirEntries(const std::string &dir) {
  Strs names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no particular order, so they are sorted to make the
  // comparison stable.
  std::sort(names.begin(), names.end());
  return names;
}

/// Opens, applies f, closes; the close's result.
template <typename F> bool Session(const std::string &path, F &&f) {
  ProfileHandle h = OpenProfile(path);
  // An expectation, not an assertion: f still runs on an unusable handle, and the failed close
  // then shows in the result too.
  EXPECT_TRUE(ProfileUsable(h)) << path;
  f(h);
  // The close decides whether the changes were stored, which is why callers assert on this result
  // and not merely on the calls made inside f.
  return CloseProfile(h);
}

// Base of the suites here. It starts and ends a test with nothing kept and no failure armed,
// because both are state of the process and would otherwise carry over into whichever test runs
// next.
class StoreTest : public testing::Test {
protected:
  void SetUp() override {
    ProfStore::Initialise();
    TestForgetCaches();
    // Step 0 means that no file step is made to fail.
    TestFailFileStep(0);
  }
  void TearDown() override {
    // Disarmed before the caches go, so that a failure a test left armed cannot strike the file
    // work done while dropping them.
    TestFailFileStep(0);
    TestForgetCaches();
  }
  // Builds a path inside the test's directory without creating anything there.
  std::string In(const std::string &name) const { return (dir.path() / name).string(); }
  TempDir dir;
};

// ---------------------------------------------------------------------------
// Both forms
// ---------------------------------------------------------------------------

class Forms : public StoreTest, public testing::WithParamInterface<std::string> {
protected:
  // The parameter is the extension, and the extension is what selects the form, so the same test
  // body runs once on a database and once on text. A different base gives a second file of the
  // same form.
  std::string P(const std::string &base = "p") const { return In(base + GetParam()); }
};

// The name function is needed because GoogleTest accepts only letters, digits and underscores in
// parameter names, and the parameters begin with a dot.
INSTANTIATE_TEST_SUITE_P(, Forms, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

// One session covers writing, replacing nothing, removing what exists and what does not, and
// refused names. The result is then checked twice with identical expectations, so the kept
// contents and the file must give the same answers.
TEST_P(Forms, ReadsWhatWasWritten) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    // The s suffix keeps the NUL in the string: ten characters and the NUL make the eleven bytes
    // that ValueSize is checked against below.
    EXPECT_TRUE(Put(h, "$SYS", "MailRoot", "/var/mail/\0"s));
    std::array<CARD8, 1> one{1};
    EXPECT_TRUE(WriteFixedValue(h, "$SYS", "MultiDomainEnabled", one));
    EXPECT_TRUE(Put(h, "alice", "Password", "secret\0"s));
    EXPECT_TRUE(Put(h, "alice", "Gone", "x"));
    EXPECT_TRUE(Put(h, "bob", "Password", "x"));
    EXPECT_TRUE(RemoveKey(h, "alice", "Gone"));
    // Removing a key or an application that is not there succeeds, because the state asked for
    // already holds.
    EXPECT_TRUE(RemoveKey(h, "alice", "NeverThere"));
    EXPECT_TRUE(RemoveKey(h, "nobody", "Password"));
    EXPECT_TRUE(RemoveApplication(h, "bob"));
    EXPECT_TRUE(RemoveApplication(h, "nobody"));
    // Empty names are refused one call at a time. The refusals do not spoil the session, whose
    // close must still succeed.
    EXPECT_FALSE(Put(h, "", "k", "v"));
    EXPECT_FALSE(Put(h, "a", "", "v"));
  }));
  // Read back from what was kept, then from the file alone.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "read from the file" : "read from the kept contents");
    if (fresh)
      TestForgetCaches();
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h));
    EXPECT_EQ(Items(h), (Strs{"$SYS", "alice"}));
    EXPECT_EQ(Items(h, "alice"), (Strs{"Password"}));

    // Starts with a value other than the stored 1, so a read that reported success without filling
    // the buffer would be noticed.
    std::array<CARD8, 1> flag{7};
    EXPECT_TRUE(ReadFixedValue(h, "$SYS", "MultiDomainEnabled", flag));
    EXPECT_EQ(flag[0], 1);
    std::array<CARD8, 2> wide{7, 7};
    EXPECT_FALSE(ReadFixedValue(h, "$SYS", "MultiDomainEnabled", wide)); // size differs
    EXPECT_FALSE(ReadFixedValue(h, "$SYS", "Missing", flag));
    // Failed fixed-size reads must leave the caller's buffer as it was: wide keeps its sevens, and
    // flag keeps the 1 from the earlier successful read. Callers can therefore preset a default.
    EXPECT_EQ(wide, (std::array<CARD8, 2>{7, 7}));
    EXPECT_EQ(flag[0], 1);

    std::array<char, 512> root{};
    EXPECT_TRUE(ReadTextValue(h, "$SYS", "MailRoot", root));
    EXPECT_EQ(Strings::ToStd(root), "/var/mail/"); // ends at the value's NUL
    // Prefilled with a visible character, so that the check below can tell copied bytes from
    // untouched ones.
    std::array<char, 4> small{'#', '#', '#', '#'};
    EXPECT_TRUE(ReadTextValue(h, "$SYS", "MailRoot", small));
    EXPECT_EQ(std::string(small.data(), 4), "/var"); // cut, no room for a terminator
    std::array<char, 8> untouched{'#', '\0'};
    EXPECT_FALSE(ReadTextValue(h, "$SYS", "Missing", untouched));
    EXPECT_EQ(untouched[0], '#');

    // The wrong starting value shows that the size is really written on success.
    CARD32 size = 99;
    EXPECT_TRUE(ValueSize(h, "$SYS", "MailRoot", size));
    EXPECT_EQ(size, 11u);
    EXPECT_FALSE(ValueSize(h, "alice", "Gone", size));
    // Ten bytes for a value of eleven: the byte read refuses a buffer that is too short, where
    // ReadTextValue above cuts the text to fit and still reports success.
    std::array<CARD8, 10> shortBuf{};
    EXPECT_FALSE(ReadValueBytes(h, "$SYS", "MailRoot", shortBuf));
    EXPECT_EQ(Get(h, "alice", "Password"), "secret\0"s);
    EXPECT_EQ(Get(h, "bob", "Password"), std::nullopt);
    EXPECT_TRUE(CloseProfile(h));
    // The close takes the handle by reference and sets it to null.
    EXPECT_EQ(h, nullptr);
  }
}

// The order is by creation and not by name. Numbering the first four writes 1 to 4 gives b/k1 1,
// a/k1 2, b/k2 3 and a/k0 4, and the expectations below follow from those numbers as keys go and
// come back.
TEST_P(Forms, ListsInCreationOrder) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    Put(h, "b", "k1", "1");
    Put(h, "a", "k1", "2");
    Put(h, "b", "k2", "3");
    Put(h, "a", "k0", "4");
    // b is listed first through its key 1 and a second through its key 2.
    EXPECT_EQ(Items(h), (Strs{"b", "a"}));
    EXPECT_EQ(Items(h, "a"), (Strs{"k1", "k0"}));
    // Replacing keeps the place, also with a value of another size.
    Put(h, "b", "k1", "a much longer value than before");
    EXPECT_EQ(Items(h), (Strs{"b", "a"}));
    EXPECT_EQ(Items(h, "b"), (Strs{"k1", "k2"}));
    // An application is listed by its earliest current key.
    RemoveKey(h, "b", "k1");
    // With b/k1 gone, b's earliest key is k2 with number 3, while a still has k1 with number 2, so
    // the two applications change places.
    EXPECT_EQ(Items(h), (Strs{"a", "b"}));
    // A key removed and written again is new.
    RemoveKey(h, "a", "k1");
    Put(h, "a", "k1", "5");
    EXPECT_EQ(Items(h, "a"), (Strs{"k0", "k1"}));
    // a/k1 now counts as number 5, which leaves a with k0 at 4 as its earliest key. b has k2 at 3
    // and comes first again.
    EXPECT_EQ(Items(h), (Strs{"b", "a"}));
  }));
  // The first pass uses what the closed session left in memory and the second reads the file, so
  // the order has to survive being stored.
  for (bool fresh : {false, true}) {
    if (fresh)
      TestForgetCaches();
    ProfileHandle h = OpenProfile(path);
    EXPECT_EQ(Items(h), (Strs{"b", "a"}));
    EXPECT_EQ(Items(h, "a"), (Strs{"k0", "k1"}));
    EXPECT_EQ(Items(h, "b"), (Strs{"k2"}));
    // An unknown application lists as empty and is not an error.
    EXPECT_EQ(Items(h, "nobody"), Strs{});
    CloseProfile(h);
  }
}

// A key with an empty value exists: it has a size, it is listed and it reads. That separates it
// from a missing key, for which the size call fails.
TEST_P(Forms, EmptyValues) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_TRUE(WriteValueBytes(h, "a", "Local", {})); }));
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  CARD32 size = 9;
  EXPECT_TRUE(ValueSize(h, "a", "Local", size));
  EXPECT_EQ(size, 0u);
  // A zero-length read into an empty span is a success.
  EXPECT_TRUE(ReadValueBytes(h, "a", "Local", {}));
  std::array<char, 4> text{'#', '#', '#', '#'};
  EXPECT_TRUE(ReadTextValue(h, "a", "Local", text));
  // The text read writes its terminator even when there is no text to copy, replacing the first
  // filler character.
  EXPECT_EQ(text[0], '\0');
  std::array<CARD8, 1> one{5};
  // The fixed-size read wants an exact match, and one byte asked for is not the zero bytes stored.
  EXPECT_FALSE(ReadFixedValue(h, "a", "Local", one));
  // Read as a string list the value has no items, although the key itself appears in its
  // application's listing on the next line.
  EXPECT_EQ(Items(h, "a", "Local"), Strs{});
  EXPECT_EQ(Items(h, "a"), (Strs{"Local"}));
  CloseProfile(h);
}

// Naming both an application and a key makes the listing walk the value as NUL-separated strings
// ended by an empty one. The table covers lists that end properly, early, without a final NUL, or
// at once.
TEST_P(Forms, StringLists) {
  struct Case {
    std::string value;
    Strs items;
  };
  const std::vector<Case> cases = {
      {"one\0two\0\0"s, {"one", "two"}},
      {"x\0\0y\0\0"s, {"x"}}, // the first empty string ends the list
      {"a\0b"s, {"a", "b"}},  // a last string without its NUL still counts
      {""s, {}},
      {"\0"s, {}},
  };
  ProfileHandle h = OpenProfile(P());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Put(h, "$SYS", "L" + std::to_string(i), cases[i].value);
    // Read through the handle that wrote the value, before any close, so the listing must see
    // changes that are not yet stored.
    EXPECT_EQ(Items(h, "$SYS", "L" + std::to_string(i)), cases[i].items) << i;
  }
  // A missing key lists like an empty one.
  EXPECT_EQ(Items(h, "$SYS", "Missing"), Strs{});

  // An item that does not fit with its terminator is reported, cut, and the
  // listing goes on.
  Put(h, "$SYS", "Local", "abcdef\0abcdef\0abcdefg\0xy\0\0"s);
  ItemListState state = nullptr;
  StartItemList(h, "$SYS", "Local", state);
  // Seven characters hold "abcdef" with its terminator exactly, while "abcdefg" fills the array
  // and leaves no room for one.
  std::array<char, 7> seven{};
  std::array<char, 4> four{};
  EXPECT_TRUE(NextItem(state, seven));
  EXPECT_EQ(Strings::ToStd(seven), "abcdef");
  // FALSE means that the item was cut, not that the list ended. The cut item is used up: the next
  // call goes on with "abcdefg" and does not offer the rest of this one.
  EXPECT_FALSE(NextItem(state, four));
  EXPECT_EQ(std::string(four.data(), 4), "abcd");
  EXPECT_FALSE(NextItem(state, seven));
  EXPECT_EQ(std::string(seven.data(), 7), "abcdefg");
  EXPECT_TRUE(NextItem(state, seven));
  EXPECT_EQ(Strings::ToStd(seven), "xy");
  // The end is reported as TRUE with an empty text, so a loop has to stop on the empty text and
  // not on the result.
  EXPECT_TRUE(NextItem(state, seven));
  EXPECT_EQ(seven[0], '\0');
  EXPECT_TRUE(NextItem(state, seven)); // stays at the end
  EXPECT_EQ(seven[0], '\0');
  EndItemList(state);

  // A listing is a snapshot of the moment it started.
  Put(h, "user", "k", "v");
  // The application is removed after the listing starts and is still returned below, so callers
  // may change a profile while walking it.
  StartItemList(h, "", "", state);
  RemoveApplication(h, "user");
  std::array<char, 256> name{};
  // The first item is $SYS, which the earlier writes created, and the second is user.
  NextItem(state, name);
  NextItem(state, name);
  EXPECT_EQ(Strings::ToStd(name), "user");
  EndItemList(state);
  // A null state behaves like a listing at its end, so nothing has to be tested before the first
  // call.
  EXPECT_TRUE(NextItem(nullptr, name));
  EXPECT_EQ(name[0], '\0');
  CloseProfile(h);
}

// A file of zero bytes is a valid profile for both forms, even for the binary one, where it holds
// no database header yet.
TEST_P(Forms, EmptyFileIsAnEmptyProfile) {
  std::string path = P();
  WriteFile(path, "");
  struct timespec before = MTime(path);
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_EQ(Items(h), Strs{}); }));
  // A session that merely reads must not turn the empty file into a database or touch its time.
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(SameTime(MTime(path), before));
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_TRUE(Put(h, "a", "k", "v")); }));
  EXPECT_EQ(Contents(path), "[a]\nk=\"v\"\n");
}

// Opening a missing file gives a usable, empty profile. The file appears with the first change
// that is stored, so looking at a profile does not create it.
TEST_P(Forms, MissingFileIsCreatedByTheFirstChange) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_EQ(Items(h), Strs{}); }));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_TRUE(Put(h, "a", "k", "v")); }));
  EXPECT_EQ(Contents(path), "[a]\nk=\"v\"\n");

  // Without its directory the change is never reported as stored.
  std::string lost = In("nodir/p" + GetParam());
  ProfileHandle h = OpenProfile(lost);
  // The missing directory is not noticed at the open, since a missing file is an acceptable start.
  ASSERT_TRUE(ProfileUsable(h));
  bool written = Put(h, "a", "k", "v");
  bool closed = CloseProfile(h);
  // The failure may show at the write or at the close. What matters is that the two do not both
  // report success.
  EXPECT_FALSE(written && closed);
  // The store does not create the directory to make the write possible.
  EXPECT_FALSE(fs::exists(In("nodir")));
}

TEST_P(Forms, BackslashesAndExtensionCase) {
  // "\" separates like "/", and the extension's letter case does not matter.
  fs::create_directory(In("d"));
  std::string lower = GetParam() == ".TNI" ? ".tni" : ".ini";
  // Both separators below the test directory are backslashes, and the session must still land in
  // the directory d made above.
  std::string name = dir.str() + "\\d\\p" + lower;
  ASSERT_TRUE(Session(name, [](ProfileHandle h) { Put(h, "a", "k", "v"); }));
  // Read by its ordinary name, the file shows both that the separators were understood and, by its
  // first bytes, which form was chosen.
  std::string file = ReadFile(In("d/p" + lower));
  if (GetParam() == ".TNI")
    EXPECT_EQ(file, "[a]\nk=\"v\"\n");
  else
    EXPECT_EQ(file.substr(0, 16), "SQLite format 3"s + '\0');
  // No extension at all: binary.
  ASSERT_TRUE(Session(In("plain"), [](ProfileHandle h) { Put(h, "a", "k", "v"); }));
  // The first fifteen bytes are enough to recognise a database. The comparison above includes the
  // sixteenth, which is a NUL.
  EXPECT_EQ(ReadFile(In("plain")).substr(0, 15), "SQLite format 3");
}

// Names and values made of awkward bytes must come back unchanged through the file, through a
// listing and through the text rendering. A name doubles as application and key here, so both
// positions are covered.
TEST_P(Forms, OddNamesRoundTrip) {
  std::string every;
  // Starts at 1 because a name cannot hold a NUL, which gives a name of 255 bytes.
  for (int c = 1; c < 256; ++c)
    every.push_back(static_cast<char>(c));
  // Values may hold a NUL, so this string covers the full range of byte values.
  std::string allBytes = every + '\0';
  const Strs names = {every, " lead", "trail ", " ", "[x]", "a=b", ";c", "\"q\"", "back\\slash", "tab\t",
                      "\x7f", "\xc3\xa9t\xc3\xa9", "#", "x\r"};
  std::string path = P();
  ASSERT_TRUE(Session(path, [&](ProfileHandle h) {
    for (const auto &n : names)
      ASSERT_TRUE(Put(h, n, n, allBytes + n));
  }));
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  ASSERT_TRUE(ProfileUsable(h));
  // Listing through the 256-character text: the longest name (255) fits.
  EXPECT_EQ(Items(h), names);
  // Each application has one key with its own name, so its listing is exactly that name.
  for (const auto &n : names) {
    EXPECT_EQ(Items(h, n), Strs{n});
    EXPECT_EQ(Get(h, n, n), allBytes + n);
  }
  // The text form of it reads back the same.
  std::string text = Text(h);
  CloseProfile(h);
  std::string copy = In("copy" + GetParam());
  // Loads the rendered text into a fresh profile of the same form. If an escape were written one
  // way and read another, the copy's text would differ from the original's below.
  ASSERT_TRUE(Session(copy, [&](ProfileHandle c) { EXPECT_TRUE(LoadProfileText(c, text)); }));
  EXPECT_EQ(Contents(copy), text);
}

// One file the store has to refuse.
struct Corrupt {
  // Names the case in failure messages.
  const char *what;
  // The complete file, written as it stands and compared again after the refused sessions.
  std::string bytes;
};

// The text list pairs a short label with a file holding one kind of defect, so that a case points
// at one rule of the parser. An extension other than .TNI gets the binary list.
std::vector<Corrupt> CorruptFiles(const std::string &form) {
  if (form == ".TNI")
    return {
        {"junk line", "[a]\nk=\"v\"\njunk\n"},
        {"key before the first application", "k=\"v\"\n[a]\n"},
        {"bad escape in a value", "[a]\nk=\"\\q\"\n"},
        {"short hex escape", "[a]\nk=\"\\x4\"\n"},
        {"bad escape in a name", "[a\\q]\nk=\"v\"\n"},
        {"unterminated quote", "[a]\nk=\"v\n"},
        {"value without quotes", "[a]\nk=v\n"},
        {"text after the value", "[a]\nk=\"v\" x\n"},
        {"duplicate key", "[a]\nk=\"1\"\nk=\"2\"\n"},
        {"duplicate key in a second section", "[a]\nk=\"1\"\n[b]\nj=\"\"\n[a]\nk=\"2\"\n"},
        {"empty application name", "[]\nk=\"v\"\n"},
        {"empty key name", "[a]\n=\"v\"\n"},
        {"NUL in a name", "[a\\x00]\nk=\"v\"\n"},
        {"missing bracket", "[a\nk=\"v\"\n"},
        {"text after the bracket", "[a] x\nk=\"v\"\n"},
        {"binary junk", "\x01\x02\x03\xff"s},
    };
  // The sixteen bytes a database begins with. Followed by a body that makes no sense, they show
  // that a correct header alone does not make a file acceptable.
  std::string noTable = "SQLite format 3"s + '\0';
  return {
      {"not a database", "This is not a database, just some text that is long enough.\n"},
      {"SQLite header, broken body", noTable + std::string(200, 'x')},
  };
}

// An unusable profile must refuse changes, leave output buffers alone, list nothing and fail its
// close, and its file must keep its bytes. The caller still gets a handle that has to be closed.
TEST_P(Forms, CorruptFileIsUnusableAndLeftAlone) {
  std::vector<Corrupt> files = CorruptFiles(GetParam());
  if (GetParam() == ".INI") {
    // Real databases that are not profiles.
    for (const char *sql : {"CREATE TABLE other (x)", "CREATE TABLE profile (x, y)"}) {
      // Builds a valid database with the wrong tables, keeps its bytes as one more case and
      // deletes it, so the directory holds nothing but the file under test later on.
      std::string db = In(std::string("db") + GetParam());
      sqlite3 *s = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(s, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(s);
      files.push_back({sql, ReadFile(db)});
      fs::remove(db);
    }
  }
  for (const auto &c : files) {
    SCOPED_TRACE(c.what);
    std::string path = P();
    WriteFile(path, c.bytes);
    // The second round opens the same file again, so nothing remembered from the first refusal may
    // make the profile look usable.
    for (int round = 0; round < 2; ++round) {
      ProfileHandle h = OpenProfile(path);
      ASSERT_NE(h, nullptr);
      EXPECT_FALSE(ProfileUsable(h));
      EXPECT_FALSE(Put(h, "a", "k", "v"));
      EXPECT_FALSE(RemoveKey(h, "a", "k"));
      EXPECT_FALSE(RemoveApplication(h, "a"));
      std::array<CARD8, 1> b{9};
      EXPECT_FALSE(ReadFixedValue(h, "a", "k", b));
      // The failed read left the caller's byte alone.
      EXPECT_EQ(b[0], 9);
      CARD32 size = 0;
      EXPECT_FALSE(ValueSize(h, "a", "k", size));
      EXPECT_EQ(Items(h), Strs{});
      std::string t;
      EXPECT_FALSE(ProfileText(h, t));
      // Valid text is refused as well, so loading new contents is no way to overwrite a file that
      // did not read.
      EXPECT_FALSE(LoadProfileText(h, "[a]\nk=\"v\"\n"));
      EXPECT_FALSE(CloseProfile(h));
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(ReadFile(path), c.bytes);
    }
    // Neither a temporary file nor a database side file was left by the two refused sessions.
    EXPECT_EQ(DirEntries(dir.str()), Strs{fs::path(path).filename().string()});
    fs::remove(path);
  }
  // A directory is no profile either.
  fs::create_directory(P());
  ProfileHandle h = OpenProfile(P());
  EXPECT_FALSE(ProfileUsable(h));
  EXPECT_FALSE(CloseProfile(h));
  // A null handle is unusable, and closing one below returns FALSE.
  EXPECT_FALSE(ProfileUsable(nullptr));
  ProfileHandle none = nullptr;
  EXPECT_FALSE(CloseProfile(none));
}

// Writing the same value again or removing what is not there is no change, so the file's bytes and
// time stay as they are. Both are compared, because a rewrite with equal contents would show in
// the time alone.
TEST_P(Forms, UnchangedProfileLeavesItsFileAlone) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    Put(h, "$SYS", "MailRoot", "/m/");
    Put(h, "alice", "Password", "pw");
  }));
  // Settles the database into its main file before the bytes and the time are taken as the
  // reference.
  TestForgetCaches();
  std::string bytes = ReadFile(path);
  struct timespec before = MTime(path);
  // Round 0 opens with nothing kept, round 1 uses what round 0 left, and round 2 starts afresh
  // again because the contents are dropped after round 1.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Session(path, [](ProfileHandle h) {
      EXPECT_EQ(Get(h, "alice", "Password"), "pw");
      Items(h);
      Items(h, "alice");
      EXPECT_TRUE(Put(h, "alice", "Password", "pw")); // the same value again
      EXPECT_TRUE(RemoveKey(h, "alice", "Missing"));
      EXPECT_TRUE(RemoveApplication(h, "nobody"));
      if (GetParam() == ".TNI") { // a database has no way to see that nothing is left
        // The text form must notice that the session as a whole changed nothing, although two of
        // its calls did something on the way.
        Put(h, "temp", "k", "added and removed again");
        RemoveApplication(h, "temp");
      }
    }));
    if (round == 1)
      TestForgetCaches();
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_TRUE(SameTime(MTime(path), before));
    EXPECT_EQ(DirEntries(dir.str()), Strs{fs::path(path).filename().string()});
  }
}

// Contents kept in memory may be used only while the file is still the one they came from. Another
// process, a rename over the name and an edit in place all have to be noticed at the next open.
TEST_P(Forms, FileChangedBehindItsBackIsReadAgain) {
  std::string path = P();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "a", "k", "1"); }));
  // Runs the store's command line program as a second process and returns its exit status. The
  // path goes in as the second argument, so {"set", "a", "n", ...} runs as set, path, a, n and the
  // value.
  auto tool = [&](const Strs &args) {
    Strs full = args;
    full.insert(full.begin() + 1, path);
    return TestSupport::Run(PROFSTORE_BIN, full, dir.str()).status;
  };
  // Opens a session of its own for a single lookup. In between, this process keeps the contents
  // that the next outside change has to make stale.
  auto value = [&](const std::string &key) {
    std::optional<std::string> v;
    EXPECT_TRUE(Session(path, [&](ProfileHandle h) { v = Get(h, "a", key); }));
    return v;
  };
  // Another process adds a key (the file grows in place), replaces a value
  // of the same size, and removes one.
  ASSERT_EQ(tool({"set", "a", "n", "\"new\""}), 0);
  // The key was written by the other process while this one still kept the profile without it.
  EXPECT_EQ(value("n"), "new");
  ASSERT_EQ(tool({"set", "a", "k", "\"2\""}), 0);
  EXPECT_EQ(value("k"), "2");
  ASSERT_EQ(tool({"del", "a", "n"}), 0);
  EXPECT_EQ(value("n"), std::nullopt);
  // A whole other file under the name, while the old one is still kept.
  std::string other = In("other" + GetParam());
  ASSERT_TRUE(Session(other, [](ProfileHandle h) { Put(h, "a", "k", "3"); }));
  TestForgetCaches(); // the database's last commit into its main file
  // Read once more so that the old file's contents are kept when the other file takes its name.
  EXPECT_EQ(value("k"), "2");
  // The name now leads to a different file, so what was kept under it no longer applies.
  fs::rename(other, path);
  EXPECT_EQ(value("k"), "3");
  // The same size, in place (text: a hand edit once the clock has moved on).
  if (GetParam() == ".TNI") {
    // Lets the clock move on, so that the edit below gets a time different from the last write's.
    // The size and the file itself stay the same, which leaves the time as the sign of the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string file = ReadFile(path);
    std::size_t at = file.find("k=\"3\"");
    ASSERT_NE(at, std::string::npos);
    // Opened without truncation, so the file keeps its identity and its length while one byte is
    // replaced.
    int fd = ::open(path.c_str(), O_WRONLY);
    // The value's digit stands three bytes after the key, past the k, the equals sign and the
    // quote.
    ASSERT_EQ(::pwrite(fd, "4", 1, static_cast<off_t>(at + 3)), 1);
    ::close(fd);
    EXPECT_EQ(value("k"), "4");
  } else {
    // The binary form gets its last outside change through the tool, as a proper database update.
    ASSERT_EQ(tool({"set", "a", "k", "\"5\""}), 0);
    EXPECT_EQ(value("k"), "5");
  }
}

/// What a profile should hold: keys with their creation order.
class Model {
public:
  // Replacing a value leaves the entry's number alone, so it keeps its place. A new key takes the
  // next number, and so does a key that was removed and comes back.
  void Put(const std::string &app, const std::string &key, const std::string &value) {
    for (auto &e : entries_)
      if (e.app == app && e.key == key)
        return void(e.value = value);
    entries_.push_back({app, key, value, next_++});
  }
  void RemoveKey(const std::string &app, const std::string &key) {
    std::erase_if(entries_, [&](const Entry &e) { return e.app == app && e.key == key; });
  }
  // An application has no entry of its own: it is gone once its last key is, which is also what
  // RemoveKey on the last one brings about.
  void RemoveApp(const std::string &app) {
    std::erase_if(entries_, [&](const Entry &e) { return e.app == app; });
  }
  // Orders applications by the lowest number among their keys. With b/k1 0, a/k1 1 and b/k2 2 the
  // answer is b, a. Once b/k1 is removed it is a, b.
  Strs Apps() const {
    std::vector<std::pair<std::uint64_t, std::string>> first;
    for (const auto &e : entries_) {
      auto it = std::find_if(first.begin(), first.end(), [&](const auto &f) { return f.second == e.app; });
      if (it == first.end())
        first.emplace_back(e.seq, e.app);
      else
        it->first = std::min(it->first, e.seq);
    }
    // Pairs compare by number first, and numbers are unique, so the names do not influence the
    // order.
    std::sort(first.begin(), first.end());
    Strs apps;
    for (const auto &f : first)
      apps.push_back(f.second);
    return apps;
  }
  Strs Keys(const std::string &app) const {
    std::vector<const Entry *> keys;
    for (const auto &e : entries_)
      if (e.app == app)
        keys.push_back(&e);
    // Replaced values stay in their old slots and numbers grow, so the sort states the order
    // explicitly instead of relying on the vector.
    std::sort(keys.begin(), keys.end(), [](auto *a, auto *b) { return a->seq < b->seq; });
    Strs names;
    for (auto *e : keys)
      names.push_back(e->key);
    return names;
  }
  std::string Value(const std::string &app, const std::string &key) const {
    for (const auto &e : entries_)
      if (e.app == app && e.key == key)
        return e.value;
    // An unknown key gives an empty string. The callers here ask only for keys that Keys has just
    // returned.
    return "";
  }
  /// The text form in listing order (plain names and values only).
  std::string Text() const {
    std::string t;
    for (const auto &app : Apps()) {
      // A blank line separates sections, so there is none before the first. Nothing is escaped,
      // which is why the random test sticks to plain names and values.
      t += (t.empty() ? "[" : "\n[") + app + "]\n";
      for (const auto &key : Keys(app))
        t += key + "=\"" + Value(app, key) + "\"\n";
    }
    return t;
  }
  /// A text file keeps no order but its own: after a write, the creation
  /// order is the listing order.
  void Renumber() {
    // Takes the listing order as the new creation order. From b/k1 0, a/k1 1, b/k2 2 it makes b/k1
    // 0, b/k2 1, a/k1 2, and if b/k1 is removed afterwards, b stays first, where the old numbers
    // would have put a first.
    std::vector<Entry> sorted;
    for (const auto &app : Apps())
      for (const auto &key : Keys(app))
        sorted.push_back({app, key, Value(app, key), sorted.size()});
    entries_ = sorted;
    // The next new key follows the renumbered ones, whose numbers run from 0 to one less than
    // this.
    next_ = sorted.size();
  }

private:
  struct Entry {
    std::string app, key, value;
    // Creation number, unique among the entries and kept when the value is replaced.
    std::uint64_t seq;
  };
  std::vector<Entry> entries_;
  std::uint64_t next_ = 0;
};

TEST_P(Forms, RandomSessionsMatchAModel) {
  // Mostly the changes at the end that the converter makes, mixed with
  // others; after every close, what was kept and what the file says (read
  // through a link, so apart from the kept contents) must both be the model.
  std::string path = P(), alias = P("alias");
  // A relative link in the same directory gives the file a second name.
  fs::create_symlink(fs::path(path).filename(), alias);
  bool text = GetParam() == ".TNI";
  Model model;
  // A fixed seed makes a failing session reproducible by its number.
  std::mt19937 rng(12345);
  // Needs n above zero, because it takes a remainder. The callers therefore make sure that there
  // is something to choose from.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Counts the changes and goes into new names and values, so a new key cannot collide with an old
  // one and a replaced value really differs.
  int names = 0;
  // Starts from eight applications with three keys each, so that the first sessions have a middle
  // and an end to work on.
  ASSERT_TRUE(Session(path, [&](ProfileHandle h) {
    for (int a = 0; a < 8; ++a)
      for (int k = 0; k < 3; ++k) {
        std::string app = "app" + std::to_string(a), key = "key" + std::to_string(k);
        Put(h, app, key, "v");
        model.Put(app, key, "v");
      }
  }));
  if (text)
    model.Renumber();
  // The profile and the model carry on from one session to the next, so an error that leaves the
  // file subtly wrong has many later sessions in which to show.
  for (int session = 0; session < 300; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h));
    for (std::size_t op = 0, ops = 1 + pick(3); op < ops; ++op) {
      // Asked again for each change, because the previous one may have removed the application
      // that was last.
      Strs apps = model.Apps();
      std::string value = "v" + std::to_string(++names);
      std::string last = apps.empty() ? "app" : apps.back();
      std::string any = apps.empty() ? "app" : apps[pick(apps.size())];
      Strs lastKeys = model.Keys(last), anyKeys = model.Keys(any);
      // With no application left the choice is fixed to adding a key, since the removing cases
      // need one that exists. Otherwise three numbers in ten append to the last application and
      // two remove it.
      switch (apps.empty() ? 1 : pick(10)) {
      case 0:
      case 1:
      case 2: // a key for the last application
        Put(h, last, "n" + std::to_string(names), value);
        model.Put(last, "n" + std::to_string(names), value);
        break;
      case 3: // a new application
        // The count of one to three keys is drawn once, in the loop's first clause, so it does not
        // change while the loop runs.
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
          Put(h, "new" + std::to_string(names), "k" + std::to_string(k), value);
          model.Put("new" + std::to_string(names), "k" + std::to_string(k), value);
        }
        break;
      case 4:
      case 5: // the last application goes
        RemoveApplication(h, last);
        model.RemoveApp(last);
        break;
      case 6: // its last key goes
        // back() is valid because the model lists an application only while it has a key.
        RemoveKey(h, last, lastKeys.back());
        model.RemoveKey(last, lastKeys.back());
        break;
      case 7: { // a value somewhere changes
        std::string key = anyKeys[pick(anyKeys.size())];
        Put(h, any, key, value);
        model.Put(any, key, value);
        break;
      }
      case 8: { // a key somewhere goes
        std::string key = anyKeys[pick(anyKeys.size())];
        RemoveKey(h, any, key);
        model.RemoveKey(any, key);
        break;
      }
      default: // a key for some application
        Put(h, any, "m" + std::to_string(names), value);
        model.Put(any, "m" + std::to_string(names), value);
      }
    }
    ASSERT_TRUE(CloseProfile(h));
    // The text file is assumed to have been written in listing order, so the model gives up its
    // older numbers at the same point.
    if (text)
      model.Renumber();
    std::string want = model.Text();
    // The first name may be answered from what the session kept and the second goes through the
    // link to the file. A difference between the two points at the kept contents.
    for (const std::string &name : {path, alias}) {
      ProfileHandle r = OpenProfile(name);
      ASSERT_EQ(Text(r), want) << name;
      ASSERT_EQ(Items(r), model.Apps()) << name;
      CloseProfile(r);
    }
    if (text) {
      std::string file = ReadFile(path);
      ASSERT_EQ(file, want); // a section that goes takes its separating blank line along
    }
  }
}

// A full disk needs a small file system of its own.
class FullDisk : public Forms {
protected:
  void SetUp() override {
    Forms::SetUp();
    // Only root can mount, so the tests are skipped for other users and do not fail.
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a small tmpfs needs root";
    mnt = In("mnt");
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    // Set once the mount has succeeded, so that TearDown, which also runs after a skip, does not
    // unmount something that was not mounted.
    mounted = true;
  }
  void TearDown() override {
    // Lets go of the files the store holds on the small file system before it is taken away.
    TestForgetCaches();
    if (mounted)
      ::umount2(mnt.c_str(), MNT_DETACH);
    Forms::TearDown();
  }
  // Uses up the free space with 4096-byte blocks until a write gives nothing more. Removing the
  // file makes the room available again.
  void Fill() {
    std::string filler = mnt + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::string mnt;
  bool mounted = false;
};

// A derived fixture is a suite of its own, so the instantiation for Forms does not reach it and
// the two parameters are given again.
INSTANTIATE_TEST_SUITE_P(, FullDisk, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

// A change that finds no room must be reported and must leave the old contents readable. The same
// change must succeed once there is room, so the failure leaves no lasting damage behind.
TEST_P(FullDisk, FailedCloseKeepsTheOldContents) {
  std::string path = mnt + "/p" + GetParam();
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    for (int i = 0; i < 20; ++i)
      Put(h, "user" + std::to_string(i), "Password", std::string(100, 'p'));
  }));
  TestForgetCaches();
  // Both references are taken while there is still room, before the disk is filled.
  std::string before = Contents(path);
  std::string bytes = ReadFile(path);
  Fill();
  // At 200 KiB the value cannot fit beside the filler, yet it fits well within the 1 MiB file
  // system once the filler is gone.
  std::string big(200 * 1024, 'b');
  // One change that would be appended and one that needs a rewrite.
  for (int change = 0; change < 2; ++change) {
    SCOPED_TRACE(change == 0 ? "new application" : "replaced value");
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h));
    bool written = change == 0 ? Put(h, "zz", "k", big) : Put(h, "user0", "Password", big);
    bool closed = CloseProfile(h);
    // One of the two calls has to report the full disk. Which one does may depend on the form and
    // on the change.
    EXPECT_FALSE(written && closed);
    EXPECT_EQ(Contents(path), before);
    // The text file must be byte for byte the old one. For a database the test asks for the same
    // contents, not the same bytes.
    if (GetParam() == ".TNI") {
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
  // With room again, the same change goes through.
  fs::remove(mnt + "/filler");
  ASSERT_TRUE(Session(path, [&](ProfileHandle h) { EXPECT_TRUE(Put(h, "zz", "k", big)); }));
  ProfileHandle h = OpenProfile(path);
  EXPECT_EQ(Get(h, "zz", "k"), big);
  CloseProfile(h);
}

// ---------------------------------------------------------------------------
// Choosing the form
// ---------------------------------------------------------------------------

class ChooseForm : public StoreTest {
protected:
  // The form is chosen here from a bare name, so the working directory moves into the test's own
  // directory for as long as the test runs.
  void SetUp() override {
    StoreTest::SetUp();
    old = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override {
    // Goes back first, so that the process does not stay in a directory that belonged to a
    // finished test.
    fs::current_path(old);
    StoreTest::TearDown();
  }
  // Makes an empty file with an exact modification time. The empty contents show that the choice
  // depends on the files' presence and times and not on what they hold.
  static void Touch(const std::string &name, time_t sec, long nsec) {
    WriteFile(name, "");
    // The two entries are the access time and the modification time.
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, name.c_str(), times, 0);
  }
  fs::path old;
};

// The newer file wins, the binary one wins a tie, and with neither present the result is FALSE and
// the caller's choice is left alone.
TEST_F(ChooseForm, FourCases) {
  struct Case {
    const char *what;
    int tni; // -1 absent, else nanoseconds past a fixed second
    int ini;
    bool result;
    bool text;
  };
  // The two numbers are nanoseconds added to one fixed second, so 2 against 1 makes the text file
  // newer by a single nanosecond. Rounding to whole seconds would call that a tie and pick the
  // binary file.
  const Case cases[] = {
      {"neither", -1, -1, false, true}, // text left as it was (TRUE going in)
      {"only text", 0, -1, true, true},
      {"only binary", -1, 0, true, false},
      {"text newer", 2, 1, true, true},
      {"binary newer", 1, 2, true, false},
      {"same time", 5, 5, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("Tolvar.TNI");
    fs::remove("Tolvar.INI");
    if (c.tni >= 0)
      Touch("Tolvar.TNI", 1700000000, c.tni);
    if (c.ini >= 0)
      Touch("Tolvar.INI", 1700000000, c.ini);
    // Starts as TRUE, so the binary rows show that it is set to FALSE and the row with neither
    // file shows that it is not touched.
    bool text = true;
    EXPECT_EQ(ChooseProfileForm("Tolvar", text), c.result);
    EXPECT_EQ(text, c.text);
  }
  // A directory of the name is no profile.
  fs::remove("Tolvar.TNI");
  // Tolvar.INI is still there from the last row of the table, so the directory in the text file's
  // place must be passed over in its favour.
  fs::create_directory("Tolvar.TNI");
  bool text = true;
  EXPECT_TRUE(ChooseProfileForm("Tolvar", text));
  EXPECT_FALSE(text);
  // The application name is taken up to its NUL, whatever the capacity.
  std::array<char, 8> sys{'T', 'o', 'l', 'v', 'a', 'r', '\0', 'x'};
  text = true;
  EXPECT_TRUE(ChooseProfileForm(sys, text));
  EXPECT_FALSE(text);
}

// ---------------------------------------------------------------------------
// The text form
// ---------------------------------------------------------------------------

class TextForm : public StoreTest {
protected:
  /// Writes bytes as the file and reads it as a profile.
  std::string Parse(const std::string &bytes) {
    // What comes back is the profile rendered by the writer, not the bytes given, so a case
    // compares hand-written input with its normal layout. Refused input comes back as
    // "<unusable>".
    std::string path = In("parse.TNI");
    WriteFile(path, bytes);
    return Contents(path);
  }
};

// Lists the liberties the parser allows a person and shows what the contents look like once
// rendered again.
TEST_F(TextForm, ParserAccepts) {
  struct Case {
    const char *what;
    std::string file;
    std::string profile; // as the writer puts it
  };
  // Rendering drops comments, blank lines and sections without keys, merges an application given
  // twice at its first place, and writes hex digits in upper case. A quote or an opening bracket
  // may stand raw inside a key but comes out escaped.
  const Case cases[] = {
      {"comments and blank lines", "; top\n\n[a]\n  ; indented comment\n\nk=\"v\"\n   \n\t\n", "[a]\nk=\"v\"\n"},
      {"CR before LF", "[a]\r\nk=\"v\"\r\n\r\n", "[a]\nk=\"v\"\n"},
      {"blanks around names and values", "  [ a b ]  \n\t k x \t=  \"v \"\t\n", "[a b]\nk x=\"v \"\n"},
      {"escapes in either case", "[\\x5b\\x5D]\n\\x3d=\"\\x0a\\x0D\\\\\\\"\\x00\"\n", "[\\x5B\\x5D]\n\\x3D=\"\\x0A\\x0D\\\\\\\"\\x00\"\n"},
      {"escaped blanks survive", "[\\x20a\\x20]\nk=\"\"\n", "[\\x20a\\x20]\nk=\"\"\n"},
      {"same application twice is one", "[a]\nk1=\"1\"\n[b]\nj=\"2\"\n[a]\nk2=\"3\"\n",
       "[a]\nk1=\"1\"\nk2=\"3\"\n\n[b]\nj=\"2\"\n"},
      {"section without keys", "[empty]\n[a]\nk=\"v\"\n[tail]\n", "[a]\nk=\"v\"\n"},
      {"last line without LF", "[a]\nk=\"v\"", "[a]\nk=\"v\"\n"},
      {"raw bytes stand for themselves", "[\xc3\xa9]\nk=\"\x01\xff=[;]\"\n", "[\xc3\xa9]\nk=\"\\x01\xff=[;]\"\n"},
      {"raw quote and brackets inside a key", "[a]\nk\"[x=\"v\"\n", "[a]\nk\\\"\\x5Bx=\"v\"\n"},
      {"nothing at all", "", ""},
      {"only comments", "; a\n;b\n", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Parse(c.file), c.profile) << c.what;
}

// Pins the written layout byte for byte, then tests the escaping functions by themselves,
// including the input they must refuse.
TEST_F(TextForm, WriterLayoutAndEscapes) {
  std::string path = In("w.TNI");
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    Put(h, "$SYS", "MailRoot", "/var/mail/\0"s);
    Put(h, "$SYS", "MultiDomainEnabled", "\x01");
    Put(h, "alice", "Password", "secret\0"s);
    // The name has blanks at both ends, brackets and both separators, and the value has some of
    // the same characters. The expected text shows that the two are escaped by different rules.
    Put(h, " [odd]=;\"\\\x7f\x1f ", "k", "\"\\\t\x7f\xe9 []=;");
  }));
  std::string body = "[$SYS]\n"
                     "MailRoot=\"/var/mail/\\x00\"\n"
                     "MultiDomainEnabled=\"\\x01\"\n"
                     "\n"
                     "[alice]\n"
                     "Password=\"secret\\x00\"\n"
                     "\n"
                     "[\\x20\\x5Bodd\\x5D\\x3D\\x3B\\\"\\\\\\x7F\\x1F\\x20]\n"
                     "k=\"\\\"\\\\\\x09\\x7F\xe9 []=;\"\n";
  // In a name the outer blanks, the brackets, = and ; are written as escapes, while in a value
  // they stand as they are. Quotes, backslashes and control bytes are escaped in both, and the
  // byte E9 stays raw.
  std::string file = ReadFile(path);
  EXPECT_EQ(file, body);
  // Only blanks at the ends of a name are escaped. The parser strips blanks there, so they would
  // be lost, while the one in the middle is kept anyway.
  EXPECT_EQ(EscapeName(" a b "), "\\x20a b\\x20");
  EXPECT_EQ(QuoteValue("a\"b"), "\"a\\\"b\"");
  std::string v;
  // Blanks around the quotes are allowed, and \x41 inside them decodes to A.
  EXPECT_TRUE(UnquoteValue("  \"a\\x41\"  ", v));
  EXPECT_EQ(v, "aA");
  // Anything but blanks after the closing quote is refused, and so is a value without quotes
  // below.
  EXPECT_FALSE(UnquoteValue("\"a\" b", v));
  EXPECT_FALSE(UnquoteValue("abc", v));
  std::string n;
  EXPECT_TRUE(UnescapeName("\\x20x", n));
  EXPECT_EQ(n, " x");
  // An escape cannot smuggle a NUL into a name. The empty name and the lone backslash at the end
  // are refused as well.
  EXPECT_FALSE(UnescapeName("a\\x00", n));
  EXPECT_FALSE(UnescapeName("", n));
  EXPECT_FALSE(UnescapeName("a\\", n));
}

// Replacing a value puts a new file in the old one's place, so the mode, the owner and the link
// through which the profile was opened have to be carried over deliberately.
TEST_F(TextForm, RewriteKeepsPermissionsOwnerAndLinks) {
  std::string target = In("real/p.TNI");
  fs::create_directory(In("real"));
  ASSERT_TRUE(Session(target, [](ProfileHandle h) { Put(h, "a", "k", "1"); }));
  ::chmod(target.c_str(), 0640);
  bool root = ::geteuid() == 0;
  // Only root may give a file to another owner, so the ownership part is checked for root alone.
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 2345), 0);
  }
  // Reached through a relative link in another directory.
  fs::create_directory(In("links"));
  std::string link = In("links/p.TNI");
  // The target is relative to the directory of the link, not to the working directory, and has to
  // be resolved that way.
  fs::create_symlink("../real/p.TNI", link);
  ino_t before = Inode(target);
  ASSERT_TRUE(Session(link, [](ProfileHandle h) { Put(h, "a", "k", "2"); })); // a rewrite
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../real/p.TNI");
  // A different inode proves that the file was replaced. The mode and owner checked below were
  // therefore set on the new file and are not left over from the old.
  EXPECT_NE(Inode(target), before);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }
  EXPECT_EQ(Contents(target), "[a]\nk=\"2\"\n");
  // The rewrite left no temporary file, neither beside the target nor beside the link.
  EXPECT_EQ(DirEntries(In("real")), Strs{"p.TNI"});
  EXPECT_EQ(DirEntries(In("links")), Strs{"p.TNI"});

  // A dangling link: the file is made where it points.
  std::string dangling = In("links/new.TNI");
  fs::create_symlink("../real/new.TNI", dangling);
  ASSERT_TRUE(Session(dangling, [](ProfileHandle h) { Put(h, "a", "k", "3"); }));
  // The link must survive and its target must come into being, so the first write may not replace
  // the link with a file.
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(Contents(In("real/new.TNI")), "[a]\nk=\"3\"\n");
}

// When the directory does not let a new file in, the close must fail and the old profile must
// stay, both on disk and in what the store keeps.
TEST_F(TextForm, RenameRefusedKeepsTheOldFile) {
  std::string sub = In("ro");
  fs::create_directory(sub);
  std::string path = sub + "/p.TNI";
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "a", "k", "1"); }));
  std::string bytes = ReadFile(path);
  // Read-only for an ordinary user; immutable for root, who ignores modes.
  bool immutable = ::geteuid() == 0;
  // The directory is opened while it can still be changed, and the same descriptor later serves to
  // take the flag off again.
  int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
  if (immutable) {
    // The flags are read first and the new one is added to them, so the directory keeps the others
    // it has.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
      ::close(fd);
      GTEST_SKIP() << "the file system cannot make the directory immutable";
    }
  } else {
    ::chmod(sub.c_str(), 0555);
  }
  ProfileHandle h = OpenProfile(path);
  Put(h, "a", "k", "2"); // replacing a value needs a new file
  EXPECT_FALSE(CloseProfile(h));
  // Undone before the checks, whose outcome does not matter to it. Left immutable or read-only,
  // the directory could not be cleaned up.
  if (immutable) {
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // Clears the one flag that was added and writes the rest back as read.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  } else {
    ::chmod(sub.c_str(), 0755);
  }
  ::close(fd);
  EXPECT_EQ(ReadFile(path), bytes);
  // No half-written temporary file stands beside the profile.
  EXPECT_EQ(DirEntries(sub), Strs{"p.TNI"});
  EXPECT_EQ(Contents(path), "[a]\nk=\"1\"\n"); // nothing of the failed session was kept
}

/// A master and a domain profile, users moved from the first to the second
/// the way the converter does it.
struct Move {
  // Paths of the two profiles. Sessions on them are opened in turn, so no two handles are open at
  // once.
  std::string master, domain;
  // Writes $SYS first, which makes it the first application listed and keeps it out of reach of
  // One, which takes users from the end.
  void Users(int count) {
    ASSERT_TRUE(Session(master, [&](ProfileHandle h) {
      Put(h, "$SYS", "MailRoot", "/var/mail/");
      for (int i = 0; i < count; ++i) {
        std::string u = "user" + std::to_string(i);
        Put(h, u, "Password", "pw" + std::to_string(i));
        // Lengths run from zero to six, so the users moved include some with an empty value.
        Put(h, u, "Quota", std::string(i % 7, 'q'));
      }
    }));
  }
  /// Moves the last user; FALSE when there was none.
  bool One() {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string user;
    Session(master, [&](ProfileHandle h) {
      Strs apps = Items(h);
      // A single application left means that only $SYS remains, so user stays empty and the caller
      // is told that there was nothing to move.
      if (apps.size() < 2)
        return;
      user = apps.back();
      // The keys are copied out in listing order, because the session on the master closes before
      // the one on the domain opens.
      for (const auto &k : Items(h, user))
        keys.emplace_back(k, *Get(h, user, k));
    });
    if (user.empty())
      return false;
    // The keys are written in reverse, so Password and Quota in the master become Quota and
    // Password in the domain.
    EXPECT_TRUE(Session(domain, [&](ProfileHandle h) {
      for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        Put(h, user, it->first, it->second);
    }));
    // The user leaves the master after the domain's session has closed, so it is present in at
    // least one of the files throughout.
    EXPECT_TRUE(Session(master, [&](ProfileHandle h) { RemoveApplication(h, user); }));
    return true;
  }
};

// Repeated appending to one file and cutting from the end of another must leave both exactly as a
// single write would, with no stray blank lines piling up.
TEST_F(TextForm, MovingUsersKeepsBothFilesTidy) {
  Move m{In("Tolvar.TNI"), In("DOMAIN.TNI")};
  m.Users(40);
  WriteFile(m.domain, ""); // as the converter makes it
  // Takes the users from the end, so user39 down to user10 move and ten stay behind.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(m.One());
  for (const char *key : {"IMAPForNewUsers", "Local"})
    ASSERT_TRUE(Session(m.domain, [&](ProfileHandle h) { Put(h, "$SYS", key, "x"); }));
  // Both files are exactly what one write of their contents gives: removed
  // sections took their separating blank lines along.
  for (const auto &path : {m.master, m.domain})
    EXPECT_EQ(ReadFile(path), Contents(path)) << path;
  EXPECT_EQ(DirEntries(dir.str()), (Strs{"DOMAIN.TNI", "Tolvar.TNI"}));
  TestForgetCaches();
  ProfileHandle h = OpenProfile(m.domain);
  // Thirty users and the $SYS made by the two sessions above.
  EXPECT_EQ(Items(h).size(), 31u);
  EXPECT_EQ(Items(h, "user39"), (Strs{"Quota", "Password"}));
  EXPECT_EQ(Get(h, "user39", "Password"), "pw39");
  CloseProfile(h);
}

// A rewrite touches the lines that changed and copies the others as they stand, with their
// comments, spacing and line ends. The expected files are therefore edits of the original text,
// not fresh renderings.
TEST_F(TextForm, ChangesKeepTheRestOfTheFile) {
  // A person's file: comments, blank lines, odd spacing, CRLF lines, a
  // section given twice, a last line without LF.
  const std::string hand = "; users of the test box\r\n"
                           "[$SYS]\r\n"
                           "MailRoot = \"/var/mail/\"   \r\n"
                           "\r\n"
                           "  [alice]\n"
                           "\tPassword=\"a\"\n"
                           "; bob left\n"
                           "[bob]\n"
                           "Password=\"b\"\n"
                           "Quota=\"1\"\n"
                           "\n"
                           "[alice]\n"
                           "Quota=\"2\"";
  struct Case {
    const char *what;
    std::function<void(ProfileHandle)> change;
    // The whole file expected after the session, not just the part that changed.
    std::string after;
  };
  // Replaces the first occurrence in a copy of the file. The text to replace must occur there,
  // since a failed find would make replace throw.
  auto replace = [&](std::string from, std::string to) {
    std::string s = hand;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A rewritten line takes the writer's own form, without blanks around = and with a plain LF,
  // even where the old line ended in CRLF. The original has no final LF, so cases that add
  // something at the end first complete its last line.
  const Case cases[] = {
      {"a changed value is the only line rewritten", [](ProfileHandle h) { Put(h, "bob", "Quota", "9"); },
       replace("Quota=\"1\"\n", "Quota=\"9\"\n")},
      {"a changed value on a CRLF line", [](ProfileHandle h) { Put(h, "$SYS", "MailRoot", "/m/"); },
       replace("MailRoot = \"/var/mail/\"   \r\n", "MailRoot=\"/m/\"\n")},
      {"a removed key's line goes", [](ProfileHandle h) { RemoveKey(h, "bob", "Password"); },
       replace("Password=\"b\"\n", "")},
      {"a removed application takes its header along, the comment above it stays",
       [](ProfileHandle h) { RemoveApplication(h, "bob"); }, replace("[bob]\nPassword=\"b\"\nQuota=\"1\"\n", "")},
      {"a new key goes after its application's last line",
       [](ProfileHandle h) { Put(h, "alice", "New", "n"); }, hand + "\nNew=\"n\"\n"},
      {"a new key of an application whose last line is in the middle",
       [](ProfileHandle h) { Put(h, "bob", "New", "n"); }, replace("Quota=\"1\"\n", "Quota=\"1\"\nNew=\"n\"\n")},
      {"a new application at the end", [](ProfileHandle h) { Put(h, "carol", "Password", "c"); },
       hand + "\n\n[carol]\nPassword=\"c\"\n"},
      {"an application removed and made again is new",
       [](ProfileHandle h) {
         // The removal forgets the old place, so the application comes back at the end of the file
         // and not where it stood.
         RemoveApplication(h, "bob");
         Put(h, "bob", "Password", "b2");
       },
       replace("[bob]\nPassword=\"b\"\nQuota=\"1\"\n", "") + "\n\n[bob]\nPassword=\"b2\"\n"},
      {"the first section goes", [](ProfileHandle h) { RemoveApplication(h, "$SYS"); },
       replace("[$SYS]\r\nMailRoot = \"/var/mail/\"   \r\n", "")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = In("p.TNI");
    WriteFile(path, hand);
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h));
    // Rendered after the change but before the close, this is what the session believed it was
    // storing. The file is compared with it further down.
    std::string want = [&] {
      c.change(h);
      return Text(h);
    }();
    ASSERT_TRUE(CloseProfile(h));
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(Contents(path), want); // and it reads as the session left it
  }
  // A profile that is empty afterwards is an empty file.
  std::string path = In("p.TNI");
  WriteFile(path, "[a]\nk=\"1\"\n");
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { RemoveApplication(h, "a"); }));
  // Taking the only section away leaves no header and no blank line.
  EXPECT_EQ(ReadFile(path), "");
}

// After an edit by hand the file has to be read as it now stands, and a later change elsewhere has
// to leave the edit untouched.
TEST_F(TextForm, HandEditsReadExactly) {
  // The exact text the session below produces. The edits rely on it when they search for a piece
  // or erase a fixed number of characters, such as the 21 of the MailRoot line with its LF.
  const std::string written = "[$SYS]\nMailRoot=\"mail/\\x00\"\n\n[alice]\nPassword=\"a\\x00\"\n";
  struct Case {
    const char *what;
    std::function<std::string(std::string)> edit;
    std::string profile;
  };
  const Case cases[] = {
      {"an appended section", [](std::string f) { return f + "\n[dave]\nPassword=\"d\\x00\"\n"; },
       written + "\n[dave]\nPassword=\"d\\x00\"\n"},
      {"a changed value",
       [](std::string f) { return f.replace(f.find("a\\x00"), 5, "new"); },
       "[$SYS]\nMailRoot=\"mail/\\x00\"\n\n[alice]\nPassword=\"new\"\n"},
      {"a deleted line", [](std::string f) { return f.erase(f.find("MailRoot"), 21); },
       "[alice]\nPassword=\"a\\x00\"\n"},
      {"CRLF lines",
       [](std::string f) {
         std::string out;
         for (char c : f)
           out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       },
       written},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = In("p.TNI");
    fs::remove(path);
    ASSERT_TRUE(Session(path, [](ProfileHandle h) {
      Put(h, "$SYS", "MailRoot", "mail/\0"s);
      Put(h, "alice", "Password", "a\0"s);
    }));
    // Confirms the starting text before it is edited, so that a change in the layout is reported
    // here and not as a puzzling failure of an edit.
    ASSERT_EQ(ReadFile(path), written);
    ProfileHandle kept = OpenProfile(path); // the contents kept in memory are not used for an edited file
    CloseProfile(kept);
    std::string edited = c.edit(written);
    WriteFile(path, edited);
    // With its only key deleted, $SYS disappears from the profile although its header is still in
    // the file.
    EXPECT_EQ(Contents(path), c.profile);
    // A change elsewhere keeps the edit as it stands.
    ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "zed", "k", "z"); }));
    // The new section comes with one blank line before it and plain LF ends, also after a file
    // whose lines end in CRLF.
    EXPECT_EQ(ReadFile(path), edited + (edited.back() == '\n' ? "" : "\n") + "\n[zed]\nk=\"z\"\n");
  }
}

// The problem text has to lead a person to the place: it is the path, a colon, the line number and
// the reason.
TEST_F(TextForm, RefusalsNameTheLine) {
  struct Case {
    std::string file;
    std::string problem;
  };
  const Case cases[] = {
      {"[a]\nk=\"v\"\nj=\"open\n", "3: unterminated quoted value"},
      {"k=\"v\"\n", "1: key before the first application"},
      {"; c\r\n[a]\r\nk=\"1\"\r\nk=\"2\"\r\n", "4: same key twice in one application"},
      {"[a]\nk=\"\\q\"\n", "2: bad escape in a value"},
      {"[a]\nk=v\n", "2: value not quoted"},
      {"[a]\nk=\"v\" x\n", "2: text after the quoted value"},
      {"[a]\n\njust words\n", "3: not a section, key or comment line"},
      {"[a\n", "1: bad section line"},
      {"[]\n", "1: empty name"},
      {"[a]\nk\\x00=\"v\"\n", "2: NUL in a name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = In("Tolvar.TNI");
    WriteFile(path, c.file);
    ProfileHandle h = OpenProfile(path);
    EXPECT_FALSE(ProfileUsable(h));
    std::array<char, 256> text{};
    EXPECT_TRUE(ProfileProblem(h, text));
    EXPECT_EQ(Strings::ToStd(text), path + ":" + c.problem);
    EXPECT_FALSE(Put(h, "a", "k", "x"));
    EXPECT_FALSE(CloseProfile(h));
    // The refused file is left as it was, so the person can correct the line that was named.
    EXPECT_EQ(ReadFile(path), c.file);
  }
}

// Makes the close fail at its first file step, then at the second, and so on until it gets
// through. After a failure the old file, a directory without leftovers and the old kept contents
// are required.
TEST_F(TextForm, EveryFailedStepLeavesTheOldFile) {
  struct Case {
    const char *what;
    std::function<void(ProfileHandle)> change;
  };
  const Case cases[] = {
      {"a replaced value", [](ProfileHandle h) { Put(h, "a", "k", "changed"); }},
      {"a new application", [](ProfileHandle h) { Put(h, "c", "m", "new"); }},
      {"a removed application", [](ProfileHandle h) { RemoveApplication(h, "b"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = In("p.TNI");
    fs::remove(path);
    ASSERT_TRUE(Session(path, [](ProfileHandle h) {
      Put(h, "a", "k", "1");
      Put(h, "b", "j", "2");
    }));
    std::string bytes = ReadFile(path), before = Contents(path);
    int failures = 0;
    // Has no end condition of its own. The loop ends when the step number lies beyond the last
    // step of the close, because nothing fails then and the close succeeds.
    for (CARD32 step = 1;; ++step) {
      ProfileHandle h = OpenProfile(path);
      c.change(h);
      // Armed after the open and the change, so the failure falls within the close.
      TestFailFileStep(step);
      std::string why;
      bool ok = CloseProfile(h, why);
      // Disarmed straight away, so that the checks and the next open run without an injected
      // failure.
      TestFailFileStep(0);
      if (ok) {
        EXPECT_EQ(why, "");
        break;
      }
      ++failures;
      // Stops the loop if the close should keep failing, which would otherwise go on for ever.
      ASSERT_LT(failures, 20);
      // The failed step's own reason, whatever the clean-up did after it.
      EXPECT_EQ(why, std::strerror(EIO)) << "step " << step;
      EXPECT_EQ(ReadFile(path), bytes) << "step " << step;
      // The temporary file of the broken rewrite must be gone as well.
      EXPECT_EQ(DirEntries(dir.str()), Strs{"p.TNI"});
      // What the failed session changed was not kept either.
      ProfileHandle again = OpenProfile(path);
      // Opened without dropping the caches, so changes of the failed session that were wrongly
      // kept would show here.
      EXPECT_EQ(Text(again), before);
      CloseProfile(again);
    }
    // Makes sure that the loop really exercised failures. A close that succeeded at the first try
    // would otherwise pass without testing anything.
    EXPECT_GE(failures, 3);
    // The last close was the successful one, so the change must now be in the file.
    EXPECT_NE(Contents(path), before);
  }
}

// Adds, removes and replaces thousands of keys within one application, so that lookups and order
// must hold after many changes in a single session.
TEST_F(TextForm, LargeApplications) {
  std::string path = In("big.TNI");
  const int n = 3000;
  ASSERT_TRUE(Session(path, [&](ProfileHandle h) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(Put(h, "big", "k" + std::to_string(i), std::to_string(i)));
    for (int i = 0; i < n; i += 3)
      RemoveKey(h, "big", "k" + std::to_string(i));
    for (int i = 1; i < n; i += 3)
      Put(h, "big", "k" + std::to_string(i), "replaced " + std::to_string(i));
  }));
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  Strs keys = Items(h, "big");
  // The keys with numbers divisible by three are gone: (3000 + 2) / 3 is 1000, which leaves 2000.
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(n - (n + 2) / 3));
  // k0 was removed, so k1 leads. k2999 leaves the remainder 2, was not touched, and is still last.
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "k2999");
  for (int i = 0; i < n; ++i) {
    std::optional<std::string> v = Get(h, "big", "k" + std::to_string(i));
    // Remainder 0 was removed, remainder 1 was replaced, and remainder 2 keeps its first value.
    if (i % 3 == 0)
      EXPECT_EQ(v, std::nullopt) << i;
    else
      EXPECT_EQ(v, (i % 3 == 1 ? "replaced " : "") + std::to_string(i)) << i;
  }
  CloseProfile(h);
  // A duplicate deep in a large application still makes the file unusable.
  std::string file = ReadFile(path) + "k2999=\"again\"\n";
  WriteFile(path, file.substr(70));
  EXPECT_EQ(Contents(path), "<unusable>");
}

TEST_F(TextForm, KeptContentsReadAsTheFileAfterEveryRewrite) {
  // The kinds of line whose keys and values the store points into rather
  // than copies: blanks before a key and around "=", an escaped key,
  // escaped and plain values, CRLF lines, a section given twice, a last line
  // without LF. After every rewrite the contents kept in memory (renumbered,
  // not read again) must read as the file does, looked up key by key too.
  std::string path = In("p.TNI");
  WriteFile(path, "; kept by hand\r\n"
                  "[a]\r\n"
                  "  plain = \"one\"  \r\n"
                  "k\\x3Dx=\"esc\\x00aped\"\r\n"
                  "\n"
                  "[b]\n"
                  "\tj=\"\\\\two\\\"\"\n"
                  "[a]\n"
                  "late=\"3\"");
  // Collects the profile twice over, by walking the listings and looking up each key, and as
  // rendered text. A key that is listed but cannot be found appears as "<missing>".
  auto listing = [](ProfileHandle h) {
    std::string all;
    for (const auto &app : Items(h))
      for (const auto &key : Items(h, app))
        all += app + "/" + key + "=" + Get(h, app, key).value_or("<missing>") + "\n";
    return all + Text(h);
  };
  // The sessions run one after the other on the same file, so each of them starts from what the
  // previous rewrite left behind.
  const std::function<void(ProfileHandle)> sessions[] = {
      [](ProfileHandle h) {
        Put(h, "b", "new", "n");   // the lines after it move
        Put(h, "a", "after", "x"); // after the last line, which has no LF
      },
      [](ProfileHandle h) { Put(h, "a", "plain", "ONE"); }, // a line rewritten before all others
      [](ProfileHandle h) {
        RemoveKey(h, "a", "late");
        Put(h, "c", "k\"=", "\x01\x7f");
      },
      [](ProfileHandle h) {
        for (int i = 0; i < 40; ++i) // an application with an index
          Put(h, "big", "key" + std::to_string(i), std::string(i, 'v'));
        // The same key that the file spells with an escape for its equals sign. It must be found
        // by its decoded name.
        Put(h, "a", "k=x", "changed");
      },
      [](ProfileHandle h) {
        RemoveApplication(h, "b");
        RemoveKey(h, "big", "key0");
        Put(h, "big", "key7", "seven");
      },
  };
  for (std::size_t i = 0; i < std::size(sessions); ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    ASSERT_TRUE(Session(path, sessions[i]));
    ProfileHandle h = OpenProfile(path);
    // Taken from a reopened handle while the contents of the session just closed may still be in
    // memory.
    std::string kept = listing(h);
    CloseProfile(h);
    TestForgetCaches();
    h = OpenProfile(path);
    // The second listing follows a drop of the caches and comes from the file, so any position
    // that was not moved along with its line shows as a difference.
    EXPECT_EQ(kept, listing(h));
    CloseProfile(h);
  }
}

/// A large profile as a person might keep it: a comment under every fifth
/// header, CRLF lines in every seventh section, values with escapes.
struct HandKept {
  // Sections 3, 10, 17 and so on end their lines in CRLF.
  static std::string Eol(std::size_t app) { return app % 7 == 3 ? "\r\n" : "\n"; }
  // Returns the text as it stands between the quotes, escapes included, and not the decoded bytes.
  // It can thus be put straight into the file and searched for there.
  static std::string Value(std::size_t app, int key) {
    std::string v = "user " + std::to_string(app) + " key " + std::to_string(key) + ": ";
    v += key == 2 ? "quoted \\\"text\\\" and a line\\x0D\\x0Aend" : "the quick brown fox jumps over the lazy dog";
    return v + "\\x00";
  }
  // Builds the full line with the section's own line end, so the test can also use it to find the
  // line it expects to have been rewritten.
  static std::string KeyLine(std::size_t app, int key) {
    return "Key" + std::to_string(key) + "=\"" + Value(app, key) + "\"" + Eol(app);
  }
  static std::string Comment(std::size_t app) { return "; account " + std::to_string(app) + Eol(app); }
  /// The section of app, with the blank line that separates it from the one before.
  static std::string Section(std::size_t app) {
    std::string s = (app ? Eol(app) : "") + "[user" + std::to_string(app) + "]" + Eol(app);
    // Sections 0, 5, 10 and so on have a comment directly under the header. It has to stay when
    // its section is removed.
    if (app % 5 == 0)
      s += Comment(app);
    for (int key = 0; key < 8; ++key)
      s += KeyLine(app, key);
    return s;
  }
};

/// Where two long texts first differ, with a little of each, for a failure
/// message that does not print megabytes.
std::string FirstDifference(const std::string &a, const std::string &b) {
  // Compares only the length the two texts share. If one is the beginning of the other, the
  // difference is reported at the end of the shorter one.
  std::size_t at = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  if (at == a.size() && a.size() == b.size())
    return "";
  // Starts up to 80 characters before the difference, so that the 160 shown have context on both
  // sides.
  std::size_t from = at < 80 ? 0 : at - 80;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
         std::to_string(at) + ":\n" + a.substr(from, 160) + "\n---- versus ----\n" + b.substr(from, 160);
}

// Reads a field of the process's own status, such as VmSize, in KiB. The conversion skips the
// blanks after the colon and stops at the unit, and -1 means that there is no such field.
long VmKiB(const char *field) {
  std::string status = ReadFile("/proc/self/status");
  std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + std::strlen(field) + 1));
}

TEST_F(TextForm, AHundredMiBProfileIsRewrittenInBoundedMemory) {
  // Read, one value changed, one application removed and one added, closed:
  // in a child whose address space may grow by twice the file's size and
  // 64 MiB more, with a person's hand-kept sections (comments, CRLF lines)
  // that the rewrite must keep as they stand. A store that held the file's
  // bytes with a record per key, or decoded copies of the values, or the
  // new text composed beside the old, would go past the bound; the store
  // keeps an index of sections only (AProfileLargerThanTheMemoryAllowed...
  // below bounds it far tighter).
  const std::size_t target = std::size_t{100} << 20;
  std::string path = In("big.TNI");
  std::size_t apps = 0, size = 0;
  {
    std::string chunk;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    while (size < target) {
      chunk += HandKept::Section(apps++);
      // Writes about 1 MiB at a time and also as soon as the target is reached, so nothing stays
      // in chunk when the loop ends and size is the file's true length.
      if (chunk.size() > (1 << 20) || size + chunk.size() >= target) {
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        size += chunk.size();
        chunk.clear();
      }
    }
    ::close(fd);
  }
  // Rounding down to a multiple of 7 and adding 3 finds a CRLF section, and rounding to a multiple
  // of 5 finds a commented one. With 3000 sections, for example, 3000 / 3 is 1000, then 994, then
  // 997, and 997 % 7 is 3.
  const std::size_t changed = apps / 3 / 7 * 7 + 3, removed = apps / 2 / 5 * 5; // a CRLF section; one with a comment
  ASSERT_EQ(HandKept::Eol(changed), "\r\n");
  // Nothing may be kept at the fork, so the child has to read the file itself under its memory
  // limit.
  TestForgetCaches();

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space and maps its own
  // memory on demand, and fails at once under either limit (RLIMIT_AS or
  // RLIMIT_DATA, checked): here the rewrite runs without a bound.
  const bool bounded = false;
#else
  const bool bounded = true;
#endif
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit code and leaves by _exit, so it does not run the parent's
    // test clean-up a second time.
    int code = [&] {
      if (bounded) {
        // The limit starts from the address space already in use, because the child inherits the
        // parent's mappings. Only growth beyond that counts against the allowance.
        rlim_t bound = static_cast<rlim_t>(VmKiB("VmSize")) * 1024 + 2 * size + (rlim_t{64} << 20);
        struct rlimit limit = {bound, bound};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
          return 10;
      }
      ProfileHandle h = OpenProfile(path);
      if (!ProfileUsable(h))
        return 11;
      bool ok = Put(h, "user" + std::to_string(changed), "Key4", "changed\0"s) &&
                RemoveApplication(h, "user" + std::to_string(removed)) && Put(h, "zz new", "a", "1") &&
                Put(h, "zz new", "b", "2");
      // The close is tested before the changes, so code 13 means that the profile was written
      // although one of the changes was refused.
      if (!CloseProfile(h))
        return 12;
      return ok ? 0 : 13;
    }();
    ::_exit(code);
  }
  int status = 0;
  // The child is waited for before the result is built, so the file is complete when the parent
  // reads it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 not read, 12 not written, 13 a change refused";

  std::string want;
  // The room for the whole text is reserved at once, so the string need not be moved while it
  // grows past 100 MiB.
  want.reserve(size + 4096);
  for (std::size_t app = 0; app < apps; ++app) {
    if (app == removed) {
      want += HandKept::Comment(app); // its header and separating blank line go; the comment stays
      continue;
    }
    std::string s = HandKept::Section(app);
    if (app == changed) {
      std::string line = HandKept::KeyLine(app, 4);
      // The rewritten line ends in a plain LF although its section uses CRLF. Its neighbours keep
      // theirs.
      s.replace(s.find(line), line.size(), "Key4=\"changed\\x00\"\n");
    }
    want += s;
  }
  // The new application stands at the end with the usual blank line before it.
  want += "\n[zz new]\na=\"1\"\nb=\"2\"\n";
  std::string got = ReadFile(path);
  EXPECT_EQ(FirstDifference(got, want), "");
  EXPECT_EQ(DirEntries(dir.str()), Strs{"big.TNI"});
}

// A text profile of about 100 MiB, of applications with large values: in a
// child whose address space may grow by 64 MiB only (less than the file),
// read, partly removed, changed and added to, closed. The parent then reads
// the result entry by entry and compares it with what it generated.
struct LargeValues {
  static constexpr int Keys = 4;
  // Four values of 16 KiB make about 64 KiB for an application, so some 1600 applications fill the
  // file.
  static constexpr std::size_t ValueSize = 16 << 10;
  static std::string App(std::size_t app) { return "user" + std::to_string(app); }
  static std::string Key(int key) { return "Key" + std::to_string(key); }
  /// Mostly letters, with a byte that needs an escape now and then.
  static std::string Value(std::size_t app, int key, std::size_t size = ValueSize) {
    // Computed from the application, the key and the position, so a value can be generated again
    // for comparison and one read from the wrong place does not match.
    std::string v(size, 'a');
    for (std::size_t i = 0; i < size; ++i)
      v[i] = static_cast<char>('a' + (app * 7 + static_cast<std::size_t>(key) * 3 + i) % 26);
    // Puts a quote, a backslash, an LF or a NUL at every thousandth byte, starting at app % 1000.
    // For application 2 these are an LF at 2, a NUL at 1002 and a quote at 2002.
    for (std::size_t i = app % 1000; i < size; i += 1000)
      v[i] = "\"\\\n\0"[(i / 1000 + app) % 4];
    return v;
  }
};

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro and Clang through __has_feature. The test for the
// latter is nested, because a compiler without it could not parse the call in one combined
// condition.
#define STORE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STORE_UNDER_ASAN 1
#endif
#endif

// The file is larger than the address space the child may add, so reading it whole cannot work.
// The child must look up values, remove, replace and add within that limit, and the parent then
// checks the result entry by entry.
TEST_F(TextForm, AProfileLargerThanTheMemoryAllowedIsReadAndRewritten) {
#ifdef STORE_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound allows";
#endif
  using Entries = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
  const std::size_t target = std::size_t{100} << 20;
  const std::string path = In("large.TNI");
  // The expected contents stay in the parent's memory. They do not use up the child's allowance,
  // which is counted from the address space in use after the fork.
  Entries want;
  std::size_t size = 0;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string text;
    for (std::size_t app = 0; size < target; ++app) {
      text.clear();
      if (app)
        text += "\n";
      text += "[" + LargeValues::App(app) + "]\n";
      want.emplace_back(LargeValues::App(app), std::vector<std::pair<std::string, std::string>>{});
      for (int key = 0; key < LargeValues::Keys; ++key) {
        std::string value = LargeValues::Value(app, key);
        text += LargeValues::Key(key) + "=" + QuoteValue(value) + "\n";
        want.back().second.emplace_back(LargeValues::Key(key), std::move(value));
      }
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      size += text.size();
    }
    ::close(fd);
  }
  const std::size_t apps = want.size();
  TestForgetCaches();

  // The replacement is 20 KiB where the old value had 16 KiB, so what follows it in the file has
  // to move.
  const std::string changed = LargeValues::Value(99, 9, 20 << 10), extra = LargeValues::Value(98, 8);
  // Removes applications 4, 13, 22 and so on, which spreads the gaps over the whole file and
  // leaves user1 at its place.
  auto removed = [](std::size_t app) { return app % 9 == 4; };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = [&] {
      // 64 MiB beyond what is already mapped, for a file of at least 100 MiB.
      rlim_t bound = static_cast<rlim_t>(VmKiB("VmSize")) * 1024 + (rlim_t{64} << 20);
      struct rlimit limit = {bound, bound};
      if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 10;
      ProfileHandle h = OpenProfile(path);
      if (!ProfileUsable(h))
        return 11;
      // Samples the beginning, the middle and the end, so positions are checked over the whole
      // file before anything changes.
      for (std::size_t app : {std::size_t{0}, apps / 2, apps - 1})
        if (Get(h, LargeValues::App(app), "Key3") != LargeValues::Value(app, 3))
          return 12;
      bool ok = true;
      // The removal is the first operand below, so it is carried out even after an earlier one has
      // failed.
      for (std::size_t app = 0; app < apps; ++app)
        if (removed(app))
          ok = RemoveApplication(h, LargeValues::App(app)) && ok;
      ok = Put(h, "user1", "Key2", changed) && Put(h, LargeValues::App(apps - 1), "Extra", extra) &&
           Put(h, "new", "a", extra) && Put(h, "new", "b", "") && ok;
      if (!ok)
        return 13;
      return CloseProfile(h) ? 0 : 14;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 not read, 12 a value read wrong, 13 a change refused, "
                                       "14 not written";

  Entries expect;
  for (std::size_t app = 0; app < apps; ++app)
    if (!removed(app))
      expect.push_back(std::move(want[app]));
  // Confirms the index used next: the removals begin at 4, so the first four applications keep
  // their positions.
  ASSERT_EQ(expect[1].first, "user1");
  // Index 2 is Key2, the value the child replaced.
  expect[1].second[2].second = changed;
  // A key added to an existing application comes after the keys it already had.
  expect.back().second.emplace_back("Extra", extra);
  expect.emplace_back("new", std::vector<std::pair<std::string, std::string>>{{"a", extra}, {"b", ""}});

  // Starts the check from the file the child wrote, with nothing kept in the parent.
  TestForgetCaches();
  ProfileHandle h = OpenProfile(path);
  ASSERT_TRUE(ProfileUsable(h));
  Strs names = Items(h);
  ASSERT_EQ(names.size(), expect.size());
  // Goes through the entries one at a time, so the order of applications, the order of keys and
  // the values are checked separately and a failure names the entry.
  for (std::size_t i = 0; i < expect.size(); ++i) {
    const auto &[app, keys] = expect[i];
    ASSERT_EQ(names[i], app) << "application " << i;
    Strs got = Items(h, app);
    ASSERT_EQ(got.size(), keys.size()) << app;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      ASSERT_EQ(got[k], keys[k].first) << app;
      // Compared as a plain condition, so a mismatch names the key and does not print two values
      // of 16 KiB.
      ASSERT_TRUE(Get(h, app, keys[k].first) == keys[k].second) << app << " " << keys[k].first;
    }
  }
  CloseProfile(h);
  EXPECT_EQ(DirEntries(dir.str()), Strs{"large.TNI"});
}

// ---------------------------------------------------------------------------
// The binary form
// ---------------------------------------------------------------------------

class BinaryForm : public StoreTest {
protected:
  /// The rows as SQLite sees them: seq, hex(app), hex(key), hex(value).
  static Strs Rows(const std::string &path, const char *sql = "SELECT seq, hex(app), hex(key), hex(value) "
                                                               "FROM profile ORDER BY seq") {
    // Reads with SQLite directly and without the store, so the tests see what another program
    // would find. The connection is read-only and changes nothing in the database.
    sqlite3 *db = nullptr;
    Strs rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return {"<cannot open>"};
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return {"<cannot prepare>"};
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto t = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
        // A NULL column is spelled out, so it cannot be mistaken for an empty value.
        row += (i ? " " : "") + std::string(t ? t : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
  }
};

// Fixes the parts of the format that other programs may depend on: the table's definition, names
// stored as text with their exact bytes, values as blobs, and a row that is kept when its value is
// replaced.
TEST_F(BinaryForm, SchemaAndRows) {
  std::string path = In("p.INI");
  ASSERT_TRUE(Session(path, [](ProfileHandle h) {
    Put(h, "$SYS", "MailRoot", "/m/\0"s);
    // The name holds a byte that is not valid UTF-8 by itself, and the key holds a control byte.
    // The hex output below shows both unchanged.
    Put(h, "Al\xe9", "K\x01y", "v1");
    // An empty value is stored as an empty blob and not as NULL, so its row in the hex listing
    // ends with the separating blank.
    Put(h, "$SYS", "Local", "");
  }));
  // A session of its own for the replacement, so the row is updated after it has been stored. It
  // must keep sequence number 1.
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "$SYS", "MailRoot", "/other/"); }));
  // Lets go of the store's own connection before the database is examined from outside.
  TestForgetCaches();
  // The database carries a fixed application id, which a tool can read without looking at the
  // tables.
  EXPECT_EQ(Rows(path, "PRAGMA application_id"), Strs{"1347571526"});
  EXPECT_EQ(Rows(path, "SELECT sql FROM sqlite_master WHERE name = 'profile'"),
            Strs{"CREATE TABLE profile (\n"
                 "  seq   INTEGER PRIMARY KEY,\n"
                 "  app   TEXT NOT NULL,\n"
                 "  key   TEXT NOT NULL,\n"
                 "  value BLOB NOT NULL,\n"
                 "  UNIQUE (app, key)\n"
                 ")"});
  // Names as their exact bytes, the replaced value in its old row.
  EXPECT_EQ(Rows(path), (Strs{"1 24535953 4D61696C526F6F74 2F6F746865722F", "2 416CE9 4B0179 7631",
                              "3 24535953 4C6F63616C "}));
  // A column's declared type does not force what is stored in it, so the types actually stored are
  // checked as well.
  EXPECT_EQ(Rows(path, "SELECT typeof(app), typeof(key), typeof(value) FROM profile WHERE seq = 1"),
            Strs{"text text blob"});
  // A normal end leaves the database in rollback mode, with no side files.
  EXPECT_EQ(Rows(path, "PRAGMA journal_mode"), Strs{"delete"});
  EXPECT_EQ(DirEntries(dir.str()), Strs{"p.INI"});
}

// A database without any table counts as an empty profile. The table is made by the first change
// and not by opening the file.
TEST_F(BinaryForm, EmptyDatabaseIsAnEmptyProfile) {
  std::string path = In("p.INI");
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Setting a version number makes SQLite write the database's header, so the file is a real
  // database with nothing in it.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string bytes = ReadFile(path);
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_EQ(Items(h), Strs{}); }));
  // The session that only listed did not add the table.
  EXPECT_EQ(ReadFile(path), bytes);
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { EXPECT_TRUE(Put(h, "a", "k", "v")); }));
  EXPECT_EQ(Contents(path), "[a]\nk=\"v\"\n");
}

// Commits of a process that ended without cleaning up live in the write-ahead log. The next open
// has to bring them in and leave no side files once it is done.
TEST_F(BinaryForm, KilledRunIsRecovered) {
  std::string path = In("p.INI");
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "a", "k", "1"); }));
  // A SQLite connection must not be carried across a fork, so the parent gives its own up first.
  TestForgetCaches();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A second commit runs in WAL mode; then the process dies without any
    // clean-up.
    ProfileHandle h = OpenProfile(path);
    // The same value as before, followed by a new key, so the stored result shows one change from
    // this session.
    Put(h, "a", "k", "1");
    Put(h, "a", "j", "2");
    bool ok = CloseProfile(h);
    h = OpenProfile(path);
    Put(h, "b", "k", "3");
    // Collects the result of both closes, because the parent must know that both were reported as
    // stored before it demands their contents.
    ok = CloseProfile(h) && ok;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The log is still there, which shows that the child really ended without the clean-up this test
  // is about.
  EXPECT_TRUE(fs::exists(path + "-wal"));
  // Holds the commit from before the fork and both of the child's.
  EXPECT_EQ(Contents(path), "[a]\nk=\"1\"\nj=\"2\"\n\n[b]\nk=\"3\"\n");
  // Contents has let go of the database by now, so its log and shared memory file are gone.
  EXPECT_EQ(DirEntries(dir.str()), Strs{"p.INI"});
}

// Two handles on one file within a process would each change it without knowing of the other, so
// the second is refused and the first goes on working.
TEST_F(BinaryForm, SecondHandleOnOneFileIsUnusable) {
  std::string path = In("p.INI");
  ASSERT_TRUE(Session(path, [](ProfileHandle h) { Put(h, "a", "k", "1"); }));
  ProfileHandle first = OpenProfile(path);
  auto start = std::chrono::steady_clock::now();
  ProfileHandle second = OpenProfile(path);
  // The refusal comes at once. Waiting would be pointless, because the first handle belongs to the
  // same process and cannot be closed during the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(ProfileUsable(second));
  // Closing the refused handle reports failure and must not release what the first one holds, as
  // the change and close below show.
  EXPECT_FALSE(CloseProfile(second));
  EXPECT_TRUE(Put(first, "a", "k", "2"));
  EXPECT_TRUE(CloseProfile(first));
  EXPECT_EQ(Contents(path), "[a]\nk=\"2\"\n");
}

} // namespace
