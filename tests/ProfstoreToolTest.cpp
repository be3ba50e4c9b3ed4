/*
 * Runs the profstore program on a file in a directory of the test's own and checks its exit
 * status, both output streams and the file's bytes. The Tool cases run once for .INI and once for
 * .TNI, so one list of commands is held to the same results in both storage forms. Ok demands
 * status 0 and a silent standard error, while Fails demands a given code and a one-line message.
 * Tests of refused commands also compare the file before and after, since a refusal must change
 * nothing. The last two tests stand outside the fixture and cover the reasons given for broken
 * text files and the usage text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProfStore.h"
#include "Strings.h"
#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::RunResult;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using Strs = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// A new fixture object is made for each test and parameter, so each run starts in its own
// directory with no database there.
class Tool : public testing::TestWithParam<std::string> {
protected:
  // Gives "p.INI" or "p.TNI". The name is relative and meets Path() because the commands are run
  // with dir as their directory.
  std::string F() const { return "p" + GetParam(); }
  std::string Path() const { return (dir.path() / F()).string(); }
  RunResult Run(const Strs &args, const std::string &input = "") const {
    return TestSupport::Run(PROFSTORE_BIN, args, dir.str(), input);
  }
  /// Runs a command that must succeed and gives its output.
  std::string Ok(const Strs &args, const std::string &input = "") const {
    RunResult r = Run(args, input);
    // The message reads args[0], so Ok needs at least one argument; Fails allows for an empty
    // list.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  /// A failure: its exit code, nothing on standard output, one line on
  /// standard error.
  void Fails(const Strs &args, int code, const std::string &input = "") const {
    RunResult r = Run(args, input);
    std::string what = args.empty() ? "(no arguments)" : args[0];
    EXPECT_EQ(r.status, code) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    // "profstore: " is 11 characters long. On a shorter message substr gives what there is, so the
    // check fails without throwing.
    EXPECT_EQ(r.err.substr(0, 11), "profstore: ") << what;
  }
  TempDir dir;
};

// The generator is needed because a test name may not contain the dot that starts both parameters.
INSTANTIATE_TEST_SUITE_P(, Tool, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

TEST_P(Tool, Commands) {
  // The program receives the four characters \x00, not a NUL byte, which a command argument could
  // not carry.
  Ok({"set", F(), "$SYS", "MailRoot", "\"/var/mail/\\x00\""});
  Ok({"set", F(), "alice", "Password", "\"secret\\x00\""});
  // Blanks around the quotes are accepted and dropped: get later gives "" alone, so an empty value
  // is still a key that exists.
  Ok({"set", F(), "alice", "Quota", "  \"\"  "});
  Ok({"set", F(), "bob", "Password", "\"b\""});
  EXPECT_EQ(Ok({"list", F()}), "$SYS\nalice\nbob\n");
  EXPECT_EQ(Ok({"list", F(), "alice"}), "Password\nQuota\n");
  EXPECT_EQ(Ok({"get", F(), "alice", "Password"}), "\"secret\\x00\"\n");
  EXPECT_EQ(Ok({"get", F(), "alice", "Quota"}), "\"\"\n");
  Ok({"set", F(), "alice", "Password", "\"new\""});
  EXPECT_EQ(Ok({"list", F(), "alice"}), "Password\nQuota\n"); // replaced in its place
  Ok({"del", F(), "alice", "Quota"});
  Ok({"del", F(), "bob"});
  EXPECT_EQ(Ok({"dump", F()}), "[$SYS]\nMailRoot=\"/var/mail/\\x00\"\n\n[alice]\nPassword=\"new\"\n");
  // Names go in and come out in the name notation.
  Ok({"set", F(), "\\x20odd\\x3Dname", "k\\\\", "\"\\x01\""});
  // A space sorts before '$', yet this application comes last: the list follows the order of
  // creation, not of the bytes.
  EXPECT_EQ(Ok({"list", F()}), "$SYS\nalice\n\\x20odd\\x3Dname\n");
  // Hex digits are read in either case and, in the next call, a bare '=' names the same
  // application as \x3D.
  EXPECT_EQ(Ok({"list", F(), "\\x20odd\\x3dname"}), "k\\\\\n");
  EXPECT_EQ(Ok({"get", F(), "\\x20odd=name", "k\\\\"}), "\"\\x01\"\n");
}

TEST_P(Tool, MissingNames) {
  Ok({"set", F(), "alice", "Password", "\"pw\""});
  std::string before = ReadFile(Path());
  // A missing key and a missing application both give 1, which a script can tell from the 2 of bad
  // usage or an unusable file.
  const Strs cases[] = {
      {"get", F(), "alice", "Nope"}, {"get", F(), "nobody", "Password"}, {"list", F(), "nobody"},
      {"del", F(), "alice", "Nope"}, {"del", F(), "nobody"},
  };
  for (const auto &args : cases)
    Fails(args, 1);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_P(Tool, BadArguments) {
  Ok({"set", F(), "a", "k", "\"v\""});
  std::string before = ReadFile(Path());
  // Application a and key k exist, so the refusals come from the form of the arguments. The last
  // case gives 2 and not 1: a malformed name is not treated as one that was looked up and not
  // found.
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
  for (const auto &args : cases)
    Fails(args, 2);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_P(Tool, MissingAndUnusableFiles) {
  // These commands need an existing file; del in particular must not create one just to find
  // nothing in it.
  for (const Strs &args : {Strs{"get", F(), "a", "k"}, Strs{"list", F()}, Strs{"del", F(), "a"}, Strs{"dump", F()}})
    Fails(args, 2);
  EXPECT_FALSE(fs::exists(Path()));
  // Each form gets contents it cannot read: a section with an unquoted value for text, a plain
  // sentence for binary.
  std::string junk = GetParam() == ".TNI" ? "[a]\nk=unquoted\n" : "not a database, only some text\n";
  WriteFile(Path(), junk);
  const Strs cases[] = {
      {"get", F(), "a", "k"}, {"list", F()},           {"list", F(), "a"}, {"set", F(), "a", "k", "\"v\""},
      {"del", F(), "a"},      {"del", F(), "a", "k"}, {"dump", F()},
  };
  for (const auto &args : cases)
    Fails(args, 2);
  // The input is valid here, so it is the file already in place that makes load refuse: it does
  // not overwrite what it cannot read as a database.
  Fails({"load", F()}, 2, "[a]\nk=\"v\"\n");
  EXPECT_EQ(ReadFile(Path()), junk);
  // One entry, the file itself, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(Tool, LoadReplacesTheContents) {
  // Written exactly as dump writes it, so load and dump must give it back byte for byte. Names
  // escape outer blanks, brackets, ';' and '='; values escape quotes, backslashes and \x7F, while
  // the byte 0xE9 passes through raw.
  const std::string text = "[$SYS]\nMailRoot=\"/var/mail/\\x00\"\nLocal=\"a.example\\x00b\\x00\\x00\"\n\n"
                           "[\\x20spaced\\x20]\nPassword=\"\\\"quoted\\\" \\\\ \\x7F\xe9\"\n\n"
                           "[\\x5Bbracket\\x5D\\x3B]\n\\x3Dkey=\"\"\n";
  // Into a missing file, then over what is there.
  Ok({"load", F()}, text);
  EXPECT_EQ(Ok({"dump", F()}), text);
  Ok({"set", F(), "extra", "k", "\"v\""});
  // Comments, CRLF ends and blanks around '=' are accepted but not kept. The dump has neither
  // "extra" nor the first text's sections, and b stays before a as in the input.
  Ok({"load", F()}, "; another\r\n[b]\r\nk = \"2\"\r\n[a]\nk=\"1\"\n");
  EXPECT_EQ(Ok({"dump", F()}), "[b]\nk=\"2\"\n\n[a]\nk=\"1\"\n");
  // A text that is not usable changes nothing.
  std::string before = ReadFile(Path());
  // The second k is the fault. The good line before it must not be stored either, so the input
  // counts as a whole or not at all.
  Fails({"load", F()}, 2, "[a]\nk=\"1\"\nk=\"2\"\n");
  EXPECT_EQ(ReadFile(Path()), before);
  // Nothing at all: an empty profile.
  Ok({"load", F()}, "");
  EXPECT_EQ(Ok({"dump", F()}), "");
  EXPECT_EQ(Ok({"list", F()}), "");
}

TEST_P(Tool, UsageErrorsNameTheBadArgument) {
  Ok({"set", F(), "a", "k", "\"v\""});
  std::string before = ReadFile(Path());
  struct Case {
    Strs args;
    std::string named; // what the message must show
  };
  // Quotes are part of the searched text, so the argument must be shown as given. An empty --form=
  // is a bad value shown as '', while a trailing --form is told that it needs one.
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
    // The command runs here for its message and again in Fails for its code and line count; that
    // works because a refusal leaves nothing behind.
    RunResult r = Run(c.args);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.named << ": " << r.err;
    Fails(c.args, 2);
  }
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(Tool, OptionsStandAnywhereAndADoubleDashEndsThem) {
  Ok({"set", "--", F(), "-x", "k", "\"v\""});
  EXPECT_EQ(Ok({"list", F()}), "-x\n");
  // The escape keeps the name from starting with a dash, so it needs no "--", and --raw can still
  // follow as an option. Raw output has no quotes and no line end.
  EXPECT_EQ(Ok({"get", F(), "\\x2Dx", "k", "--raw"}), "v");
  // A lone "-" is a name, not an option.
  Ok({"set", F(), "-", "k", "\"dash\""});
  EXPECT_EQ(Ok({"get", "--raw", F(), "-", "k"}), "dash");
}

TEST_P(Tool, RawGetGivesTheValuesBytesAsTheyAre) {
  std::string every, quoted = "\"";
  for (int b = 0; b < 256; ++b) {
    every += static_cast<char>(b);
    // Room for backslash, x, two digits and the terminator: 10 becomes \x0A.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    quoted += hex;
  }
  quoted += "\"";
  Ok({"set", F(), "a", "all", quoted});
  Ok({"set", F(), "a", "empty", "\"\""});
  EXPECT_EQ(Ok({"get", "--raw", F(), "a", "all"}), every);
  EXPECT_EQ(Ok({"get", "--raw", F(), "a", "empty"}), "");
  EXPECT_EQ(Ok({"get", F(), "a", "all"}), ProfStore::QuoteValue(every) + "\n");
  // The status separates a missing key from the empty value above, as both print nothing.
  Fails({"get", "--raw", F(), "a", "none"}, 1);
}

TEST_P(Tool, FormOptionOverridesTheName) {
  // A name whose extension says the other form.
  const bool text = GetParam() == ".TNI";
  // For .TNI this is text written to q.INI, for .INI binary written to q.TNI.
  const std::string form = text ? "text" : "binary", other = text ? "q.INI" : "q.TNI";
  const fs::path path = dir.path() / other;
  Ok({"--form", form, "set", other, "a", "k", "\"v\""});
  Ok({"set", other, "a", "k2", "\"w\"", "--form=" + form});
  std::string written = ReadFile(path);
  // A binary file starts with SQLite's 16-byte header, whose last byte is NUL, hence the explicit
  // length.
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
    // Reading and writing must give the same reason, so set has to parse the old file before it
    // stores anything.
    for (const Strs &args : {Strs{"dump", "p.TNI"}, Strs{"set", "p.TNI", "a", "x", "\"1\""}}) {
      RunResult r = TestSupport::Run(PROFSTORE_BIN, args, dir.str());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "profstore: " + expected + "\n") << contents;
    }
    EXPECT_EQ(ReadFile(dir.path() / "p.TNI"), contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(ToolHelp, TheUsageTextListsEveryCommandAndTheFormRule) {
  TempDir dir;
  // Help wins even after a command whose arguments are missing, and it goes to standard output
  // with status 0.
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

} // namespace
