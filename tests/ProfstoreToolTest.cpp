#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::RunResult;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using Strs = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class Tool : public testing::TestWithParam<std::string> {
protected:
  std::string F() const { return "p" + GetParam(); }
  std::string Path() const { return (dir.path() / F()).string(); }
  RunResult Run(const Strs &args, const std::string &input = "") const {
    return TestSupport::Run(PROFSTORE_BIN, args, dir.str(), input);
  }
  /// Runs a command that must succeed and gives its output.
  std::string Ok(const Strs &args, const std::string &input = "") const {
    RunResult r = Run(args, input);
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
    EXPECT_EQ(r.err.substr(0, 11), "profstore: ") << what;
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(, Tool, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

TEST_P(Tool, Commands) {
  Ok({"set", F(), "$SYS", "MailRoot", "\"/var/mail/\\x00\""});
  Ok({"set", F(), "alice", "Password", "\"secret\\x00\""});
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
  EXPECT_EQ(Ok({"list", F()}), "$SYS\nalice\n\\x20odd\\x3Dname\n");
  EXPECT_EQ(Ok({"list", F(), "\\x20odd\\x3dname"}), "k\\\\\n");
  EXPECT_EQ(Ok({"get", F(), "\\x20odd=name", "k\\\\"}), "\"\\x01\"\n");
}

TEST_P(Tool, MissingNames) {
  Ok({"set", F(), "alice", "Password", "\"pw\""});
  std::string before = ReadFile(Path());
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
  for (const Strs &args : {Strs{"get", F(), "a", "k"}, Strs{"list", F()}, Strs{"del", F(), "a"}, Strs{"dump", F()}})
    Fails(args, 2);
  EXPECT_FALSE(fs::exists(Path()));
  std::string junk = GetParam() == ".TNI" ? "[a]\nk=unquoted\n" : "not a database, only some text\n";
  WriteFile(Path(), junk);
  const Strs cases[] = {
      {"get", F(), "a", "k"}, {"list", F()},           {"list", F(), "a"}, {"set", F(), "a", "k", "\"v\""},
      {"del", F(), "a"},      {"del", F(), "a", "k"}, {"dump", F()},
  };
  for (const auto &args : cases)
    Fails(args, 2);
  Fails({"load", F()}, 2, "[a]\nk=\"v\"\n");
  EXPECT_EQ(ReadFile(Path()), junk);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_P(Tool, LoadReplacesTheContents) {
  const std::string text = "[$SYS]\nMailRoot=\"/var/mail/\\x00\"\nLocal=\"a.example\\x00b\\x00\\x00\"\n\n"
                           "[\\x20spaced\\x20]\nPassword=\"\\\"quoted\\\" \\\\ \\x7F\xe9\"\n\n"
                           "[\\x5Bbracket\\x5D\\x3B]\n\\x3Dkey=\"\"\n";
  // Into a missing file, then over what is there.
  Ok({"load", F()}, text);
  EXPECT_EQ(Ok({"dump", F()}), text);
  Ok({"set", F(), "extra", "k", "\"v\""});
  Ok({"load", F()}, "; another\r\n[b]\r\nk = \"2\"\r\n[a]\nk=\"1\"\n");
  EXPECT_EQ(Ok({"dump", F()}), "[b]\nk=\"2\"\n\n[a]\nk=\"1\"\n");
  // A text that is not usable changes nothing.
  std::string before = ReadFile(Path());
  Fails({"load", F()}, 2, "[a]\nk=\"1\"\nk=\"2\"\n");
  EXPECT_EQ(ReadFile(Path()), before);
  // Nothing at all: an empty profile.
  Ok({"load", F()}, "");
  EXPECT_EQ(Ok({"dump", F()}), "");
  EXPECT_EQ(Ok({"list", F()}), "");
}

} // namespace
