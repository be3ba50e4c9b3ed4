/*
 * Runs the built command-line tool as a child process in a temporary directory, then checks its
 * exit status, standard output, standard error and the files it leaves. The parameterized tests
 * run twice, with a profile named p.INI (binary) and p.TNI (text), and share one fixture whose
 * helpers tell a run that must succeed from one that must fail. Within a test the commands build
 * on the file that earlier ones wrote, so their order matters. One table of situations feeds two
 * tests: the first runs each row against a freshly prepared directory, the second holds the
 * expected messages against the README. Status 1 means that a name is not in a usable profile,
 * status 2 covers the other refusals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "ProfStore.h"
#include "Strings.h"
#include "TestSupport.h"
#include "faults/Faults.h"

using TestSupport::ReadFile;
using TestSupport::ReadmeTables;
using TestSupport::ReadReadmeTables;
using TestSupport::RunResult;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using Strs = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// The parameter is the extension with its dot, and the tool picks the form of the profile by it.
// Google Test makes a new fixture object for each test, so no test sees another's profile.
class Tool : public testing::TestWithParam<std::string> {
protected:
  // A relative name, p.INI or p.TNI, which the tool resolves in the directory given to Run. Path()
  // is the same file as the test process reaches it.
  std::string F() const { return "p" + GetParam(); }
  std::string Path() const { return (dir.path() / F()).string(); }
  RunResult Run(const Strs &args, const std::string &input = "") const {
    return TestSupport::Run(PROFSTORE_BIN, args, dir.str(), input);
  }
  /// Runs a command that must succeed and gives its output.
  std::string Ok(const Strs &args, const std::string &input = "") const {
    // The checks are EXPECT, not ASSERT, because a fatal assertion cannot be used in a function
    // that returns a value. A failed command therefore still hands its output to the caller's own
    // comparison.
    RunResult r = Run(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  /// A failure: its exit code, nothing on standard output, one line on
  /// standard error.
  void Fails(const Strs &args, int code, const std::string &input = "") const {
    RunResult r = Run(args, input);
    // BadArguments passes an empty list too, for which args[0] would be out of range.
    std::string what = args.empty() ? "(no arguments)" : args[0];
    EXPECT_EQ(r.status, code) << what;
    EXPECT_EQ(r.out, "") << what;
    // Exactly one newline: an argument that is echoed with a raw line break in it would make two
    // and fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    // The prefix is 11 characters long. A shorter message is compared as it is, since substr from
    // position 0 cannot throw.
    EXPECT_EQ(r.err.substr(0, 11), "profstore: ") << what;
  }
  TempDir dir;
};

// The empty prefix and the name function give test names such as Tool.Commands/Binary. The
// parameters cannot serve as names themselves, because a dot is not allowed in one.
INSTANTIATE_TEST_SUITE_P(, Tool, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

TEST_P(Tool, Commands) {
  // The tool receives the four characters \x00 and turns them into a NUL byte itself; a real NUL
  // could not pass through an argument list.
  Ok({"set", F(), "$SYS", "MailRoot", "\"/var/mail/\\x00\""});
  Ok({"set", F(), "alice", "Password", "\"secret\\x00\""});
  // Blanks around the quotes are accepted and are not part of the value, so the get below prints
  // just the two quotes.
  Ok({"set", F(), "alice", "Quota", "  \"\"  "});
  Ok({"set", F(), "bob", "Password", "\"b\""});
  EXPECT_EQ(Ok({"list", F()}), "$SYS\nalice\nbob\n");
  EXPECT_EQ(Ok({"list", F(), "alice"}), "Password\nQuota\n");
  EXPECT_EQ(Ok({"get", F(), "alice", "Password"}), "\"secret\\x00\"\n");
  EXPECT_EQ(Ok({"get", F(), "alice", "Quota"}), "\"\"\n");
  Ok({"set", F(), "alice", "Password", "\"new\""});
  EXPECT_EQ(Ok({"list", F(), "alice"}), "Password\nQuota\n"); // replaced in its place
  // With a key, del takes out that key alone; without one, as for bob, the application goes with
  // all its keys.
  Ok({"del", F(), "alice", "Quota"});
  Ok({"del", F(), "bob"});
  // A blank line stands between applications but not after the last, and the NUL comes out again
  // as \x00.
  EXPECT_EQ(Ok({"dump", F()}), "[$SYS]\nMailRoot=\"/var/mail/\\x00\"\n\n[alice]\nPassword=\"new\"\n");
  // Names go in and come out in the name notation.
  Ok({"set", F(), "\\x20odd\\x3Dname", "k\\\\", "\"\\x01\""});
  // The leading blank and the equals sign are written as escapes with upper-case digits. On input
  // the lower-case \x3d and a bare = name the same application, as the next two calls show.
  EXPECT_EQ(Ok({"list", F()}), "$SYS\nalice\n\\x20odd\\x3Dname\n");
  EXPECT_EQ(Ok({"list", F(), "\\x20odd\\x3dname"}), "k\\\\\n");
  EXPECT_EQ(Ok({"get", F(), "\\x20odd=name", "k\\\\"}), "\"\\x01\"\n");
}

TEST_P(Tool, MissingNames) {
  Ok({"set", F(), "alice", "Password", "\"pw\""});
  // The bytes of the file are compared, not a dump, so that even a rewrite with equal contents in
  // another layout would be noticed.
  std::string before = ReadFile(Path());
  const Strs cases[] = {
      {"get", F(), "alice", "Nope"}, {"get", F(), "nobody", "Password"}, {"list", F(), "nobody"},
      {"del", F(), "alice", "Nope"}, {"del", F(), "nobody"},
  };
  // The file itself is usable, so the answer is status 1; the del cases show that a deletion
  // without a target is a failure and not a silent success.
  for (const auto &args : cases)
    Fails(args, 1);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_P(Tool, BadArguments) {
  // The profile exists and holds a and k, so the refusals below come from the arguments and not
  // from a file that is absent.
  Ok({"set", F(), "a", "k", "\"v\""});
  std::string before = ReadFile(Path());
  const Strs cases[] = {
      {},
      {"frobnicate", F()},
      {"list"},
      {"list", F(), "a", "k"},
      {"get", F(), "a"},
      {"set", F(), "a", "k"},
      {"set", F(), "a", "k", "\"v\"", "extra"},
      {"del", F()},
      {"dump"},
      {"dump", F(), "x"},
      {"load"},
      {"set", F(), "a", "k", "v"},             // no quotes
      {"set", F(), "a", "k", "\"v"},           // unterminated
      {"set", F(), "a", "k", "\"\\q\""},       // bad escape
      {"set", F(), "a", "k", "\"v\" \"w\""},   // two strings
      {"set", F(), "a\\q", "k", "\"v\""},      // bad escape in a name
      {"set", F(), "", "k", "\"v\""},          // empty name
      {"get", F(), "a", "k\\x00"},             // NUL in a name
  };
  // Status 2 even for the get with a NUL in its key: the notation of a name is checked before the
  // lookup, which would have ended in 1.
  for (const auto &args : cases)
    Fails(args, 2);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_P(Tool, MissingAndUnusableFiles) {
  // An absent file is status 2, while an absent name in a usable file is 1. set is left out of
  // this list because it creates the file, as other tests rely on.
  for (const Strs &args : {Strs{"get", F(), "a", "k"}, Strs{"list", F()}, Strs{"del", F(), "a"}, Strs{"dump", F()}})
    Fails(args, 2);
  EXPECT_FALSE(fs::exists(Path()));
  // Each form gets contents that its own reader refuses: a value without quotes for the text form,
  // and plain text where an SQLite header belongs for the binary one.
  std::string junk = GetParam() == ".TNI" ? "[a]\nk=unquoted\n" : "not a database, only some text\n";
  WriteFile(Path(), junk);
  const Strs cases[] = {
      {"get", F(), "a", "k"}, {"list", F()},           {"list", F(), "a"}, {"set", F(), "a", "k", "\"v\""},
      {"del", F(), "a"},      {"del", F(), "a", "k"}, {"dump", F()},
  };
  for (const auto &args : cases)
    Fails(args, 2);
  // load would replace the whole contents, yet it too refuses to write over a file that it cannot
  // recognize as a profile.
  Fails({"load", F()}, 2, "[a]\nk=\"v\"\n");
  EXPECT_EQ(ReadFile(Path()), junk);
  // One entry in the directory means the profile alone: no temporary file or journal stays behind
  // after the refusals.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(Tool, LoadReplacesTheContents) {
  // The text is already in the exact notation that dump writes, which is why it can be compared
  // byte for byte. It covers NULs inside and at the end of a value, blanks at both ends of a name,
  // brackets and a semicolon in a name, an equals sign at the start of a key, and the byte 0xE9,
  // which passes unescaped while 0x7F does not.
  const std::string text = "[$SYS]\nMailRoot=\"/var/mail/\\x00\"\nLocal=\"a.example\\x00b\\x00\\x00\"\n\n"
                           "[\\x20spaced\\x20]\nPassword=\"\\\"quoted\\\" \\\\ \\x7F\xe9\"\n\n"
                           "[\\x5Bbracket\\x5D\\x3B]\n\\x3Dkey=\"\"\n";
  // Into a missing file, then over what is there.
  Ok({"load", F()}, text);
  EXPECT_EQ(Ok({"dump", F()}), text);
  Ok({"set", F(), "extra", "k", "\"v\""});
  // Input is more lenient than output: CRLF line ends, blanks around the equals sign and a comment
  // are accepted, and the dump shows none of them. The application extra is gone, and b stays
  // before a, as in the text, with no sorting.
  Ok({"load", F()}, "; another\r\n[b]\r\nk = \"2\"\r\n[a]\nk=\"1\"\n");
  EXPECT_EQ(Ok({"dump", F()}), "[b]\nk=\"2\"\n\n[a]\nk=\"1\"\n");
  // A text that is not usable changes nothing.
  std::string before = ReadFile(Path());
  // The same key twice in one application makes the whole text unusable, even though its first
  // lines are well formed.
  Fails({"load", F()}, 2, "[a]\nk=\"1\"\nk=\"2\"\n");
  EXPECT_EQ(ReadFile(Path()), before);
  // Nothing at all: an empty profile.
  Ok({"load", F()}, "");
  // The dump succeeds with no output, so the file is still there as a valid profile without
  // applications; an absent file would have given status 2.
  EXPECT_EQ(Ok({"dump", F()}), "");
  EXPECT_EQ(Ok({"list", F()}), "");
}

TEST_P(Tool, UsageErrorsNameTheBadArgument) {
  Ok({"set", F(), "a", "k", "\"v\""});
  std::string before = ReadFile(Path());
  // Pairs a command line with a fragment of the expected message. The fragment is only searched
  // for, so the rest of the wording may change without touching this test.
  struct Case {
    Strs args;
    std::string named; // what the message must show
  };
  const Case cases[] = {
      {{"frobnicate", F()}, "'frobnicate'"},
      {{"get", F(), "a"}, "KEY is missing"},
      {{"set", F(), "a", "k"}, "VALUE is missing"},
      {{"list"}, "FILE is missing"},
      {{"dump", F(), "extra"}, "'extra'"},
      {{"del", F(), "a", "k", "more"}, "'more'"},
      {{"--frob", "dump", F()}, "'--frob'"},
      {{"set", F(), "-x", "k", "\"v\""}, "'-x'"},
      {{"--form", "xml", "dump", F()}, "'xml'"},
      {{"--form=", "dump", F()}, "''"},
      {{"dump", F(), "--form"}, "--form needs"},
      {{"list", "--raw", F()}, "--raw"},
      {{"fr\nob", F()}, "'fr\\x0Aob'"}, // shown on one line
      {{}, "no command"},
  };
  for (const Case &c : cases) {
    // Each command runs twice, here for the message and in Fails for status and shape. That works
    // because a refused command leaves the profile as it was for the second run.
    RunResult r = Run(c.args);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.named << ": " << r.err;
    Fails(c.args, 2);
  }
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(Tool, OptionsStandAnywhereAndADoubleDashEndsThem) {
  // After the double dash, -x is taken as an application's name; without it the same argument is
  // refused as an unknown option.
  Ok({"set", "--", F(), "-x", "k", "\"v\""});
  EXPECT_EQ(Ok({"list", F()}), "-x\n");
  // \x2D is the hyphen, so the escape reaches the application -x without a double dash. --raw is
  // recognized after the operands as well, and its output has neither quotes nor a newline.
  EXPECT_EQ(Ok({"get", F(), "\\x2Dx", "k", "--raw"}), "v");
  // A lone "-" is a name, not an option.
  Ok({"set", F(), "-", "k", "\"dash\""});
  EXPECT_EQ(Ok({"get", "--raw", F(), "-", "k"}), "dash");
}

TEST_P(Tool, RawGetGivesTheValuesBytesAsTheyAre) {
  // every holds the 256 byte values themselves, quoted the same bytes as escapes: a quote, \x00 to
  // \xFF and a quote, 1026 characters in all.
  std::string every, quoted = "\"";
  for (int b = 0; b < 256; ++b) {
    every += static_cast<char>(b);
    // Four characters such as \x0A and the terminating NUL.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    quoted += hex;
  }
  quoted += "\"";
  Ok({"set", F(), "a", "all", quoted});
  Ok({"set", F(), "a", "empty", "\"\""});
  EXPECT_EQ(Ok({"get", "--raw", F(), "a", "all"}), every);
  EXPECT_EQ(Ok({"get", "--raw", F(), "a", "empty"}), "");
  // The tool's quoted output cannot be compared with the argument, since printable bytes come out
  // unescaped. The library's own quoting of the same bytes is the yardstick.
  EXPECT_EQ(Ok({"get", F(), "a", "all"}), ProfStore::QuoteValue(every) + "\n");
  // With --raw an empty value and an absent key both print nothing on standard output; the exit
  // status, 0 or 1, tells them apart.
  Fails({"get", "--raw", F(), "a", "none"}, 1);
}

TEST_P(Tool, FormOptionOverridesTheName) {
  // A name whose extension says the other form.
  const bool text = GetParam() == ".TNI";
  // For the text run the file is q.INI, for the binary run q.TNI, so the name and the option
  // contradict each other in both.
  const std::string form = text ? "text" : "binary", other = text ? "q.INI" : "q.TNI";
  const fs::path path = dir.path() / other;
  // The first set has to create the file in the requested form, the second has to read it back in
  // that form. Between them they cover the option before and after the operands and both of its
  // spellings.
  Ok({"--form", form, "set", other, "a", "k", "\"v\""});
  Ok({"set", other, "a", "k2", "\"w\"", "--form=" + form});
  std::string written = ReadFile(path);
  if (text)
    EXPECT_NE(written.find("[a]\nk=\"v\"\nk2=\"w\"\n"), std::string::npos) << written;
  else
    EXPECT_EQ(written.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(Ok({"get", other, "a", "k", "--form", form}), "\"v\"\n");
  EXPECT_EQ(Ok({"--form", form, "dump", other}), "[a]\nk=\"v\"\nk2=\"w\"\n");
  // Without the option the name's form is used, which refuses the file and
  // leaves it alone.
  for (const Strs &args : {Strs{"dump", other}, Strs{"set", other, "a", "k", "\"x\""}, Strs{"del", other, "a"}})
    Fails(args, 2);
  EXPECT_EQ(ReadFile(path), written);
}

// Only the text form has lines to report, so this test fixes the name p.TNI and does not use the
// fixture.
TEST(ToolText, ARefusedTextFileGivesTheStoresReason) {
  // The line and the reason, as the store names them.
  const std::pair<std::string, std::string> files[] = {
      {"[a]\nk=\"v\"\nj=\"unterminated\n", "p.TNI:3: unterminated quoted value"},
      {"k=\"before any application\"\n", "p.TNI:1: key before the first application"},
      {"; comment\n[a]\nk=\"1\"\nk=\"2\"\n", "p.TNI:4: same key twice in one application"},
      {"[a]\nk=\"\\q\"\n", "p.TNI:2: bad escape in a value"},
      {"[a]\nnot a line of the notation\n", "p.TNI:2: not a section, key or comment line"},
  };
  for (const auto &[contents, expected] : files) {
    TempDir dir;
    WriteFile(dir.path() / "p.TNI", contents);
    // dump only reads and set would write, but both have to parse the existing file first and must
    // give the same reason.
    for (const Strs &args : {Strs{"dump", "p.TNI"}, Strs{"set", "p.TNI", "a", "x", "\"1\""}}) {
      RunResult r = TestSupport::Run(PROFSTORE_BIN, args, dir.str());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "profstore: " + expected + "\n") << contents;
    }
    EXPECT_EQ(ReadFile(dir.path() / "p.TNI"), contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// ---- Every refusal as the operator meets it ----

/// What a situation prepares beside the profile, and as whom the command
/// runs.
enum class Setup {
  Plain,
  Os2Layout,        ///< the profile in OS/2's own layout
  HardLink,         ///< a second name for the profile
  Junk,             ///< the profile's file holds a line of plain text
  Directory,        ///< a directory dir@X beside the profile
  Unreadable,       ///< run as nobody in nobody's directory; the file is root's, mode 0600
  NotItsOwner,      ///< run as nobody in nobody's directory; the file is root's
  ReadOnlyDir,      ///< run as nobody; the file is nobody's, the directory mode 0555
  ReadOnlyMount,    ///< the directory bound read-only over itself
  DiskFull,         ///< every call that needs room fails with ENOSPC
};

// One row of the table. An empty message means that standard error must be empty, and an empty
// binary means that both forms give the same message. The last two fields have initializers, so
// most rows can stop after message.
struct Situation {
  Setup setup;
  Strs args;           ///< @F stands for the profile's name, @X for its extension
  std::string input;   ///< on standard input
  int status;
  std::string message; ///< the whole line after "profstore: ", @F and @X as in args
  std::string binary = {}; ///< the message for a binary profile where it differs
  std::string out = {};    ///< standard output (only a command that works prints)
};

// Follows the offending escape in a message, as in "\q is not an escape". It must be defined
// before the table, which concatenates it while it is itself being initialized; objects in one
// source file are initialized in the order of their definitions.
const std::string BadEscape = " is not an escape (use \\\\, \\\" or \\xHH)";

// Each row starts from a profile in which alice has the Password "pw". Rows that write p.INI or
// sub/x.tni literally expect the same answer in both runs, whether or not that file exists, so the
// clash between --form and the name has to be found before the file is opened.
const Situation Situations[] = {
    // A missing name: which one, where.
    {Setup::Plain, {"get", "@F", "nosuch", "Password"}, "", 1, "no application nosuch in @F"},
    {Setup::Plain, {"get", "@F", "alice", "Nope"}, "", 1, "no key Nope in application alice of @F"},
    {Setup::Plain, {"get", "--raw", "@F", "\\x20alice", "Password"}, "", 1, "no application \\x20alice in @F"},
    {Setup::Plain, {"list", "@F", "nosuch"}, "", 1, "no application nosuch in @F"},
    {Setup::Plain, {"del", "@F", "nosuch"}, "", 1, "no application nosuch in @F"},
    {Setup::Plain, {"del", "@F", "nosuch", "Password"}, "", 1, "no application nosuch in @F"},
    {Setup::Plain, {"del", "@F", "alice", "Nope"}, "", 1, "no key Nope in application alice of @F"},
    // Names and values not in their notation: what is wrong with them.
    {Setup::Plain, {"set", "@F", "", "k", "\"v\""}, "", 2, "bad name '': a name cannot be empty"},
    {Setup::Plain, {"set", "@F", "a\\q", "k", "\"v\""}, "", 2, "bad name 'a\\q': \\q" + BadEscape},
    {Setup::Plain, {"list", "@F", "a\\x4"}, "", 2, "bad name 'a\\x4': \\x4" + BadEscape},
    {Setup::Plain, {"del", "@F", "a", "k\\"}, "", 2, "bad name 'k\\': \\" + BadEscape},
    {Setup::Plain, {"get", "@F", "a", "k\\x00"}, "", 2, "bad name 'k\\x00': \\x00 is a NUL, which a name cannot hold"},
    {Setup::Plain, {"get", "@F", "a\nb", ""}, "", 2, "bad name '': a name cannot be empty"},
    {Setup::Plain, {"set", "@F", "a", "k", "v"}, "", 2, "bad value 'v': a value is one string in double quotes"},
    {Setup::Plain, {"set", "@F", "a", "k", "\"v"}, "", 2, "bad value '\"v': the closing quote is missing"},
    {Setup::Plain, {"set", "@F", "a", "k", "\"\\q\""}, "", 2, "bad value '\"\\q\"': \\q" + BadEscape},
    {Setup::Plain, {"set", "@F", "a", "k", "\"\\x4g\""}, "", 2, "bad value '\"\\x4g\"': \\x4g" + BadEscape},
    {Setup::Plain, {"set", "@F", "a", "k", "\"v\" \"w\""}, "", 2, "bad value '\"v\" \"w\"': there is more after the closing quote"},
    {Setup::Plain, {"set", "@F", "a", "k", "\"\x01"}, "", 2, "bad value '\"\\x01': the closing quote is missing"},
    // A text to load: its line and what is wrong there.
    {Setup::Plain, {"load", "@F"}, "[a]\nk=\"v\"\nj=\"x\n", 2, "standard input:3: unterminated quoted value; @F is unchanged"},
    {Setup::Plain, {"load", "@F"}, "k=\"1\"\n", 2, "standard input:1: key before the first application; @F is unchanged"},
    {Setup::Plain, {"load", "@F"}, "; two\r\n[a]\r\nk=\"1\"\r\nk=\"2\"\r\n", 2,
     "standard input:4: same key twice in one application; @F is unchanged"},
    {Setup::Plain, {"load", "@F"}, "[a]\nk=\"\\q\"\n", 2, "standard input:2: bad escape in a value; @F is unchanged"},
    {Setup::Plain, {"load", "new.@X"}, "[a]\n\nnot a line\n", 2,
     "standard input:3: not a section, key or comment line; new.@X is unchanged"},
    // An import whose form does not fit the name.
    {Setup::Plain, {"import", "p.INI", "--form", "text"}, "", 2,
     "p.INI: --form text does not fit the name, which stands for a binary profile: rename the file to p.TNI first, "
     "or leave --form out"},
    {Setup::Plain, {"--form=binary", "import", "sub/x.tni"}, "", 2,
     "sub/x.tni: --form binary does not fit the name, which stands for a text profile: rename the file to "
     "sub/x.INI first, or leave --form out"},
    {Setup::Os2Layout, {"--form", "text", "import", "Tolvar"}, "", 2,
     "Tolvar: --form text does not fit the name, which stands for a binary profile: rename the file to Tolvar.TNI "
     "first, or leave --form out"},
    {Setup::Plain, {"import", "@F"}, "", 2, "@F is not an OS/2 binary profile (already imported?)"},
    // Files that cannot be read or changed, and why.
    {Setup::Plain, {"get", "none.@X", "alice", "Password"}, "", 2, "none.@X: no such file"},
    {Setup::Plain, {"del", "none.@X", "alice"}, "", 2, "none.@X: no such file"},
    {Setup::Junk, {"list", "@F"}, "", 2, "@F:1: not a section, key or comment line", "@F: not an SQLite database"},
    {Setup::Junk, {"set", "@F", "a", "k", "\"v\""}, "", 2, "@F:1: not a section, key or comment line",
     "@F: not an SQLite database"},
    {Setup::Directory, {"dump", "dir@X"}, "", 2, "dir@X: not a regular file"},
    {Setup::Directory, {"set", "dir@X", "a", "k", "\"v\""}, "", 2, "dir@X: not a regular file"},
    {Setup::Unreadable, {"get", "@F", "alice", "Password"}, "", 2, "@F: cannot open: Permission denied"},
    {Setup::Unreadable, {"del", "@F", "alice"}, "", 2, "@F: cannot open: Permission denied"},
    {Setup::Os2Layout, {"set", "@F", "a", "k", "\"v\""}, "", 2,
     "@F is an OS/2 binary profile: run `profstore import @F` first"},
    {Setup::HardLink, {"set", "@F", "a", "k", "\"v\""}, "", 2, "@F: has 2 hard links; a change would reach only one name"},
    {Setup::HardLink, {"load", "@F"}, "[a]\nk=\"v\"\n", 2, "@F: has 2 hard links; a change would reach only one name"},
    {Setup::HardLink, {"get", "@F", "alice", "Password"}, "", 0, "", "", "\"pw\"\n"},
    {Setup::NotItsOwner, {"set", "@F", "a", "k", "\"v\""}, "", 2, "@F: cannot be changed: Permission denied"},
    {Setup::NotItsOwner, {"del", "@F", "alice"}, "", 2, "@F: cannot be changed: Permission denied"},
    {Setup::NotItsOwner, {"del", "@F", "alice", "Password"}, "", 2, "@F: cannot be changed: Permission denied"},
    {Setup::NotItsOwner, {"load", "@F"}, "[a]\nk=\"v\"\n", 2, "@F: cannot be changed: Permission denied"},
    {Setup::NotItsOwner, {"dump", "@F"}, "", 0, "", "", "[alice]\nPassword=\"pw\"\n"},
    {Setup::ReadOnlyDir, {"set", "@F", "a", "k", "\"v\""}, "", 2,
     "@F: cannot be changed: no new file can be made in its directory: Permission denied"},
    {Setup::ReadOnlyDir, {"del", "@F", "alice"}, "", 2,
     "@F: cannot be changed: no new file can be made in its directory: Permission denied"},
    {Setup::ReadOnlyDir, {"set", "new.@X", "a", "k", "\"v\""}, "", 2, "new.@X: cannot be created: Permission denied"},
    {Setup::ReadOnlyDir, {"load", "new.@X"}, "", 2, "new.@X: cannot be created: Permission denied"},
    {Setup::ReadOnlyMount, {"set", "@F", "a", "k", "\"v\""}, "", 2, "@F: cannot be changed: Read-only file system"},
    {Setup::ReadOnlyMount, {"load", "@F"}, "", 2, "@F: cannot be changed: Read-only file system"},
    {Setup::DiskFull, {"set", "@F", "a", "k", "\"v\""}, "", 2,
     "@F: the changes could not be written: No space left on device",
     "@F: the value could not be stored: the journal beside it could not be created"},
    // Bad arguments: the argument, and the usage where it helps.
    {Setup::Plain, {}, "", 2, "no command given (profstore --help lists the commands)"},
    {Setup::Plain, {"frob", "@F"}, "", 2, "unknown command 'frob' (profstore --help lists the commands)"},
    {Setup::Plain, {"dump", "--frob", "@F"}, "", 2, "unknown option '--frob' (profstore --help lists the commands)"},
    {Setup::Plain, {"get", "@F", "a"}, "", 2, "get: KEY is missing (usage: profstore get [--raw] FILE APP KEY)"},
    {Setup::Plain, {"import"}, "", 2, "import: FILE is missing (usage: profstore import FILE [--form F])"},
    {Setup::Plain, {"dump", "@F", "x\ty"}, "", 2, "dump: unexpected argument 'x\\x09y' (usage: profstore dump FILE)"},
    {Setup::Plain, {"--form", "xml", "dump", "@F"}, "", 2, "--form takes text or binary, not 'xml'"},
    {Setup::Plain, {"dump", "@F", "--form"}, "", 2, "--form needs text or binary"},
    {Setup::Plain, {"list", "--raw", "@F"}, "", 2, "--raw applies to get only, not to list"},
};

// Turns "dir@X" into "dir.TNI" and "@F is unchanged" into "p.TNI is unchanged". The search starts
// over at the beginning after each replacement, so file must not contain @F, nor ext @X, or the
// loop would not end.
std::string Replaced(std::string s, const std::string &file, const std::string &ext) {
  for (auto [from, to] : {std::pair{std::string("@F"), file}, {std::string("@X"), ext}})
    for (std::size_t at; (at = s.find(from)) != std::string::npos;)
      s.replace(at, from.size(), to);
  return s;
}

/// Every name below a directory with its permission bits and contents.
std::vector<std::string> Contents(const fs::path &dir) {
  // An entry reads like "p.TNI 384 ..." for mode 0600, the mode being in decimal. symlink_status
  // reports on a link itself and not on its target. The directory's own mode is not recorded, only
  // what lies below it.
  std::vector<std::string> all;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    all.push_back(e.path().filename().string() + " " +
                  std::to_string(static_cast<int>(fs::symlink_status(e.path()).permissions())) + " " +
                  (e.is_regular_file() ? ReadFile(e.path()) : std::string()));
  // Directory iteration has no defined order; sorted lists from before and after can be compared
  // directly.
  std::sort(all.begin(), all.end());
  return all;
}

/// The command, as the user that the situation asks for.
RunResult RunIn(const Situation &c, const fs::path &dir, const Strs &args) {
  // Stays empty for the situations that need no special process. The others change user, mounts or
  // environment, which has to happen in the child so that the test process keeps its own.
  std::function<void()> inChild;
  switch (c.setup) {
  case Setup::Unreadable:
  case Setup::NotItsOwner:
  case Setup::ReadOnlyDir:
    inChild = Faults::BecomeNobody;
    break;
  case Setup::ReadOnlyMount:
    inChild = [dir] {
      const char *here = dir.c_str();
      // The order matters. A mount namespace of its own comes first, then private propagation, so
      // that nothing reaches the rest of the system. The bind makes the directory a mount point,
      // and a second call is needed because a plain bind ignores the read-only flag. The chdir
      // comes last, since a working directory taken earlier would still lead to the writable mount
      // underneath.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(here, here, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, here, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 || ::chdir(here) != 0)
        throw std::runtime_error("no read-only mount");
    };
    break;
  case Setup::DiskFull:
    // The dynamic loader reads LD_PRELOAD when a program starts, so setting it in the child
    // affects the tool and leaves the running test process alone.
    inChild = [] {
      ::setenv("LD_PRELOAD", FAILCALLS_LIB, 1);
      ::setenv("FAILCALLS_AT", "1", 1);
      ::setenv("FAILCALLS_MODE", "enospc", 1);
#ifdef __SANITIZE_ADDRESS__
      // The sanitizer wants its run-time first; the library passes each call
      // on to the sanitizer's own interceptor.
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
    };
    break;
  default:
    break;
  }
  return TestSupport::Run(PROFSTORE_BIN, args, dir.string(), c.input, inChild);
}

// Each row goes through the same steps: make a profile, move it to a directory of its own, prepare
// the situation, record the directory, run the command, and compare the status, both outputs and
// the directory. Rows that are expected to work are reading commands, so they too must change
// nothing.
TEST_P(Tool, EveryRefusalNamesItsObjectAndReasonOnOneLineAndChangesNothing) {
  const bool privileged = ::geteuid() == 0;
  // The tool can be run as another user only where that user reaches it.
  const bool asOthers = privileged && Faults::WhyNotAsNobody().empty();
  std::vector<std::string> skipped;
  for (const Situation &c : Situations) {
    // Hides the fixture's directory inside the loop. Ok still works in the fixture's, so the
    // profile is made there and then moved here, which leaves Path() free for the next row.
    TempDir dir;
    const fs::path file = dir.path() / F();
    Ok({"set", F(), "alice", "Password", "\"pw\""});
    ASSERT_TRUE(fs::exists(Path()));
    fs::rename(Path(), file);
    const bool asNobody =
        c.setup == Setup::Unreadable || c.setup == Setup::NotItsOwner || c.setup == Setup::ReadOnlyDir;
    // Becoming another user and mounting both need root. Such rows are collected and reported at
    // the end, so the remaining ones still run.
    if ((asNobody && !asOthers) || (c.setup == Setup::ReadOnlyMount && !privileged)) {
      skipped.push_back(c.message);
      continue;
    }
    switch (c.setup) {
    case Setup::Os2Layout:
      // The tool produces the OS/2 layout itself by an export, which then takes the profile's
      // place. The copy without an extension serves the row about a name that has none.
      ASSERT_EQ(TestSupport::Run(PROFSTORE_BIN, {"export", F(), "os2"}, dir.str()).status, 0);
      fs::rename(dir.path() / "os2", file);
      fs::copy_file(file, dir.path() / "Tolvar");
      break;
    case Setup::Junk:
      WriteFile(file, "not a profile\n");
      break;
    case Setup::Directory:
      fs::create_directory(dir.path() / ("dir" + GetParam()));
      break;
    case Setup::HardLink:
      fs::create_hard_link(file, dir.path() / ("other" + GetParam()));
      break;
    case Setup::Unreadable:
      // The chown follows the handover of the directory, so the file ends up as root's whatever
      // that call changed. Mode 0600 then shuts nobody out of reading as well.
      Faults::GiveToNobody(dir.path());
      ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
      fs::permissions(file, fs::perms(0600));
      break;
    case Setup::NotItsOwner:
      // Unlike the case above, the file keeps the mode it was created with, because the dump row
      // expects that nobody can still read it.
      Faults::GiveToNobody(dir.path());
      ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
      break;
    case Setup::ReadOnlyDir:
      Faults::GiveToNobody(dir.path());
      // Without write permission on the directory no file can be created in it, even by its owner.
      // Root is not held back by the mode, which is why the command runs as nobody.
      fs::permissions(dir.path(), fs::perms(0555));
      break;
    default:
      break;
    }
    Strs args;
    for (const std::string &a : c.args)
      args.push_back(Replaced(a, F(), GetParam()));
    const std::string what = testing::PrintToString(args);
    // Taken after the preparation, so that links, modes and replaced contents made above count as
    // the starting state.
    const std::vector<std::string> before = Contents(dir.path());
    RunResult r = RunIn(c, dir.path(), args);
    // Status 125 is treated as a situation that could not be set up, not as an answer of the tool,
    // so the row counts as skipped.
    if (r.status == 125) {
      skipped.push_back(c.message);
      continue;
    }
    // The Junk rows show the need: a text profile is refused with a line number, p.TNI:1, while
    // the binary one is only said not to be an SQLite database.
    const std::string &message = GetParam() == ".INI" && !c.binary.empty() ? c.binary : c.message;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, message.empty() ? "" : "profstore: " + Replaced(message, F(), GetParam()) + "\n") << what;
    EXPECT_EQ(Contents(dir.path()), before) << what;
    // Takes back the mode 0555 of ReadOnlyDir before the directory object goes out of scope.
    fs::permissions(dir.path(), fs::perms(0700));
  }
  // Comes after the loop, so the rows that could run have been checked. A failure recorded there
  // still counts as a failure, since Google Test does not let a skip cover it.
  if (!skipped.empty())
    GTEST_SKIP() << skipped.size() << " situations need root (and a build another user can reach): " << testing::PrintToString(skipped);
}

TEST(ToolMessages, EveryMessageOfTheSituationsIsInTheReadmesTable) {
  // The README's table, its placeholders standing for any text (a line or
  // a count for a number).
  const ReadmeTables tables = ReadReadmeTables(fs::path(SOURCE_DIR) / "README.md", {"The profile tool"});
  // Stops at once when hardly any messages were read from the README; otherwise each row below
  // would fail for the same cause.
  ASSERT_GE(tables.messages.size(), 20u);
  std::vector<std::regex> patterns;
  // The first pattern finds characters with a meaning in a regular expression, the second whole
  // upper-case words that stand for variable text. The word boundaries keep N from matching inside
  // NAME.
  const std::regex special(R"([.^$|()\[\]{}*+?\\])"), placeholder(
      R"(\b(FILE|APP|KEY|NAME|VALUE|REASON|LINE|N|USER|OWNER|GROUP|OTHER|MODE|COMMAND|OPTION|OPERAND|ARGUMENT|OUT|FORM|FITTING)\b)");
  for (const std::string &m : tables.messages) {
    // $& stands for the matched character, so a full stop becomes \. and is taken literally. This
    // must come before the wildcards are put in, or they would be escaped too.
    std::string escaped = std::regex_replace(m, special, R"(\$&)");
    // Three dots in the README stand for any text; by now each of them carries a backslash, which
    // is what the pattern looks for.
    escaped = std::regex_replace(escaped, std::regex(R"(\\\.\\\.\\\.)"), ".*");
    // Has to precede the general replacement, which also knows LINE and N and would let them match
    // any text. A message such as "FILE:LINE: REASON" ends as ".*:[0-9]+: .*" and fits "p.TNI:3:
    // unterminated quoted value".
    escaped = std::regex_replace(escaped, std::regex(R"(\b(LINE|N)\b)"), "[0-9]+");
    patterns.emplace_back(std::regex_replace(escaped, placeholder, ".*"));
  }
  for (const Situation &c : Situations) {
    for (const std::string &message : {c.message, c.binary}) {
      if (message.empty())
        continue;
      // One name is enough for both forms, because a placeholder in the table matches whatever
      // file name is filled in.
      const std::string shown = Replaced(message, "p.TNI", ".TNI");
      // regex_match has to cover the whole message, so a README entry that holds only its
      // beginning does not pass.
      EXPECT_TRUE(std::any_of(patterns.begin(), patterns.end(), [&](const std::regex &p) {
        return std::regex_match(shown, p);
      })) << "not in the README's table: " << shown;
    }
  }
}

TEST(ToolHelp, TheUsageTextListsEveryCommandAndTheFormRule) {
  TempDir dir;
  // The last case shows that --help wins over a command whose operands are absent. Help is a
  // success, so it goes to standard output with status 0.
  for (const Strs &args : {Strs{"--help"}, Strs{"-h"}, Strs{"get", "--help"}}) {
    RunResult r = TestSupport::Run(PROFSTORE_BIN, args, dir.str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *part : {"list FILE", "get [--raw] FILE APP KEY", "set FILE APP KEY VALUE", "del FILE APP",
                             "dump FILE", "load FILE", "import FILE", "export FILE OUT", ".TNI",
                             "--form text", "Exit status"})
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each command takes the operands its usage line shows, no fewer and no
// more: one left out is named in the refusal, one too many is shown.
TEST(ToolHelp, EachCommandTakesTheOperandsItsUsageShows) {
  TempDir dir;
  // The expectations are taken from the usage lines, so a command added there is tested without a
  // change here. An empty list would make the loop pass without checking anything, hence the
  // assertion.
  const Strs usages = TestSupport::ProfstoreUsages();
  ASSERT_FALSE(usages.empty());
  for (const std::string &usage : usages) {
    // The words after the command: operands, in brackets those that may be
    // left out, and options ("[--raw]", "[--form F]"), which are no operands.
    Strs words;
    for (std::size_t at = 0, end; at < usage.size(); at = end + 1) {
      // The last word has no blank after it; min turns npos into the length, and the next start
      // lies past the end. For "dump FILE" the words end at 4 and 9, and the loop stops at 10.
      end = std::min(usage.find(' ', at), usage.size());
      words.push_back(usage.substr(at, end - at));
    }
    const std::string command = words[0];
    Strs needed, all;
    bool option = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string &w = words[i];
      // An option may span words: "[--form" sets the flag, "F]" is passed over, and its closing
      // bracket clears the flag. "[--raw]" sets and clears it within one word.
      option = option || w.rfind("[-", 0) == 0;
      if (!option) {
        const bool optional = w.front() == '[';
        // Drops both brackets, so that [KEY] is listed as KEY, the way messages name it.
        all.push_back(optional ? w.substr(1, w.size() - 2) : w);
        if (!optional)
          needed.push_back(w);
      }
      if (w.back() == ']')
        option = false;
    }
    ASSERT_FALSE(needed.empty()) << usage;
    const std::string shownUsage = " (usage: profstore " + usage + ")\n";
    Strs args = {command};
    // Each round runs with one operand fewer than would satisfy the one being looked at, then adds
    // it. For get that is "get", "get xFILE" and "get xFILE xAPP", which miss FILE, APP and KEY in
    // turn.
    for (const std::string &operand : needed) {
      RunResult r = TestSupport::Run(PROFSTORE_BIN, args, dir.str());
      EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "profstore: " + command + ": " + operand + " is missing" + shownUsage);
      args.push_back("x" + operand);
    }
    // As many as are needed, and as many as there are, pass the count (what
    // the command then makes of them is another matter: load makes a file).
    TempDir scratch;
    for (std::size_t count : {needed.size(), all.size()}) {
      Strs given = {command};
      for (std::size_t i = 0; i < count; ++i)
        given.push_back("x" + all[i]);
      RunResult r = TestSupport::Run(PROFSTORE_BIN, given, scratch.str());
      // Success is not required, as xFILE usually does not exist. Only a complaint about the
      // operands carries the usage, so its absence shows that the count was accepted.
      EXPECT_EQ(r.err.find("(usage:"), std::string::npos) << testing::PrintToString(given) << ": " << r.err;
    }
    // Back to the command alone. Then all operands are filled in, optional ones included, so that
    // the added word is surplus for certain.
    args.resize(1);
    for (const std::string &operand : all)
      args.push_back("x" + operand);
    args.push_back("extra");
    RunResult r = TestSupport::Run(PROFSTORE_BIN, args, dir.str());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "profstore: " + command + ": unexpected argument 'extra'" + shownUsage);
  }
  // Only refused commands ran here, so a wrong number of operands is found before a file is
  // created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
