// The domain name typed at the prompt, run through the real program: only a
// host name is converted for, exactly as typed; anything else, and a line too
// long to be read whole, is refused before anything changes.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

std::string Label(std::size_t n, char c = 'l') { return std::string(n, c); }

const Entry *Find(const Entries &entries, const std::string &app, const std::string &key) {
  for (const Entry &e : entries)
    if (e.app == app && e.key == key)
      return &e;
  return nullptr;
}

bool Refused(const RunResult &r) {
  return r.status == 1 && r.err.find("ERROR: Invalid domain name\n") != std::string::npos &&
         r.out.find("Finished") == std::string::npos;
}

TEST(DomainName, HostNamesAreConvertedForAsTyped) {
  const std::vector<std::string> names = {
      "example.com",
      "Example.COM", // letter case kept
      "a",
      "a-b.c--d.e",
      "1.2.3.4",
      "xn--bcher-kva.example",
      Label(63) + ".example",
      Label(63) + "." + Label(63) + "." + Label(63) + "." + Label(62), // 254 characters
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), true, 1);
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), name + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), "$SYS", "Domains")->value, name + std::string(2, '\0'));
    EXPECT_EQ(CheckConverted(inst, name), "");
  }
}

TEST(DomainName, EverythingElseIsRefusedAndChangesNothing) {
  const std::vector<std::string> names = {
      "example org", "a@b.org",  "host:25",     "a_b.example", "*.example", "ex%41mple.com", "a,b",
      "-a.example",  "a-.example", "a.-b.example", "a.b-",     ".example",  "example.",      "a..b",
      ".",           "..",       "$sys",        "alice/x",    "a\\b",      "\xc3\xa9t\xc3\xa9.example",
      Label(64) + ".example", // a label too long
      Label(63) + "." + Label(63) + "." + Label(63) + "." + Label(63), // 255 characters
  };
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), true, 2);
  const std::string master = ReadFile(inst.MasterPath());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), name + "\n");
    EXPECT_TRUE(Refused(r)) << r.status << r.out;
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);
    EXPECT_EQ(std::distance(fs::directory_iterator(inst.MailDir()), fs::directory_iterator()), 2);
  }
}

// A line longer than the prompt's text is refused whatever it starts with,
// also when its first 256 characters would make a host name; a line of
// 300 MB is refused without being read to its end.
TEST(DomainName, LineTooLongToReadWholeIsRefused) {
  const std::string host = Label(63) + "." + Label(63) + "." + Label(63) + "." + Label(62);
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), true, 2);
  const std::string master = ReadFile(inst.MasterPath());
  for (std::size_t extra : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5000}, std::size_t{1} << 20,
                            std::size_t{300} << 20}) {
    SCOPED_TRACE(std::to_string(host.size() + extra) + " characters");
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), host + Label(extra, 'x') + "\n");
    EXPECT_TRUE(Refused(r)) << r.status << r.out.substr(0, 400);
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);
  }
}

} // namespace
