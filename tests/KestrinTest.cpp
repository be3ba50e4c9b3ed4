// The driver, run as the real program in a scratch directory.
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The driver prints this before it looks for any profile, so the expected output starts with it
// even in the tests where the run stops at once.
const std::string Intro = "Program to convert Tolvar to a multidomain configuration.\n"
                          "This must be executed from the mail Tolvar directory.\n"
                          "Tolvar.exe should not be running.\n";
// Ends without a line break. The tests' answer arrives by redirected input and is not echoed, so
// in the captured output the next message follows on the same line.
const std::string Prompt = "Enter your domain name > ";
const std::string Finished = "Finished. You may now run Tolvar again.\n";

// Appends one real zero byte. The count-and-character constructor is needed because a "\0" literal
// would be taken as an empty C string and add nothing.
std::string Nul(const std::string &s) { return s + std::string(1, '\0'); }

// The parameter picks the profile form: false gives Tolvar.INI, true gives Tolvar.TNI. A new
// fixture object is built for each test and form, so each starts with an empty directory of its
// own.
class Driver : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  fs::path Master() const { return tmp.path() / (text() ? "Tolvar.TNI" : "Tolvar.INI"); }
  // The default input answers the domain prompt. Tests that expect an earlier stop pass it too,
  // and the missing Prompt in their expected output shows that the run never got that far.
  RunResult Kestrin(const std::string &input = "example.com\n") { return TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), input); }
  TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(BothForms, Driver, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Driver, MissingMasterProfileStopsBeforeThePrompt) {
  RunResult r = Kestrin();
  // The second line names both files looked for and the directory.
  EXPECT_EQ(r.out, Intro);
  EXPECT_EQ(r.err, "ERROR: Cannot open the INI file\n" + std::string("Looked for Tolvar.INI and Tolvar.TNI in ") +
                       fs::canonical(tmp.path()).string() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_P(Driver, MissingMailRootStopsEvenWhenAlreadyMultiDomain) {
  for (const Entries &entries : {Entries{{"$SYS", "Other", "x"}},
                                 Entries{{"$SYS", "MultiDomainEnabled", std::string(1, '\1')}}}) {
    ASSERT_TRUE(WriteProfile(Master(), entries));
    std::string before = ReadFile(Master());
    RunResult r = Kestrin();
    EXPECT_EQ(r.out, Intro);
    EXPECT_EQ(r.err.rfind(std::string("ERROR: MailRoot is not defined\n") + (text() ? "Tolvar.TNI" : "Tolvar.INI") + " has no key MailRoot", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(Master()), before);
    fs::remove(Master());
  }
}

TEST_P(Driver, AlreadyMultiDomainIsNothingToDo) {
  fs::create_directory(tmp.path() / "mail");
  // The flag byte is 7, not 1, to show that another nonzero value also counts as set. MailRoot is
  // defined here, so the run gets past that check and reaches the flag.
  ASSERT_TRUE(WriteProfile(Master(), {{"$SYS", "MailRoot", Nul((tmp.path() / "mail/").string())},
                                      {"$SYS", "MultiDomainEnabled", std::string(1, '\7')}}));
  std::string before = ReadFile(Master());
  RunResult r = Kestrin();
  EXPECT_EQ(r.out, Intro + "Nothing to do.  You already have a multidomain configuration.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(Master()), before);
}

TEST_P(Driver, ZeroMultiDomainFlagOrNoneRunsTheConversion) {
  for (const std::string &flag : {std::string(1, '\0'), std::string()}) {
    TempDir dir;
    fs::create_directory(dir.path() / "mail");
    Entries entries = {{"$SYS", "MailRoot", Nul((dir.path() / "mail/").string())}};
    if (!flag.empty())
      entries.push_back({"$SYS", "MultiDomainEnabled", flag});
    ASSERT_TRUE(WriteProfile(dir.path() / (text() ? "Tolvar.TNI" : "Tolvar.INI"), entries));
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), "example.com\n");
    EXPECT_EQ(r.out, Intro + Prompt + "example.com\n" + Finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir.path() / "mail/example.com"));
  }
}

TEST_P(Driver, UnusableMasterProfileIsRefusedAndLeftAlone) {
  TestSupport::WriteFile(Master(), text() ? "[$SYS]\nMailRoot=\"unterminated\n" : "not a database at all");
  std::string before = ReadFile(Master());
  RunResult r = Kestrin();
  // The second line gives the store's reason: the line and what is wrong
  // with it, or what the file is instead of a database.
  EXPECT_EQ(r.out, Intro);
  EXPECT_EQ(r.err, "ERROR: Cannot read the INI file\n" +
                       std::string(text() ? "Tolvar.TNI:2: unterminated quoted value\n" : "Tolvar.INI: not an SQLite database\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(Master()), before);
}

TEST(DriverForm, TheProfileFormDecidesWhichMasterIsLookedAt) {
  // Only the newer of the two is used; the other is never touched.
  for (bool textNewer : {false, true}) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "mail");
    std::string root = Nul((tmp.path() / "mail/").string());
    fs::path ini = tmp.path() / "Tolvar.INI", tni = tmp.path() / "Tolvar.TNI";
    ASSERT_TRUE(WriteProfile(ini, {{"$SYS", "MailRoot", root}, {"$SYS", "MultiDomainEnabled", std::string(1, '\0')}}));
    ASSERT_TRUE(WriteProfile(tni, {{"$SYS", "MailRoot", root}, {"$SYS", "MultiDomainEnabled", std::string(1, '\1')}}));
    auto base = fs::file_time_type::clock::now();
    fs::last_write_time(textNewer ? tni : ini, base);
    fs::last_write_time(textNewer ? ini : tni, base - std::chrono::hours(1));
    std::string iniBefore = ReadFile(ini), tniBefore = ReadFile(tni);
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "example.com\n");
    if (textNewer) {
      EXPECT_EQ(r.out, Intro + "Nothing to do.  You already have a multidomain configuration.\n");
      EXPECT_EQ(ReadFile(ini), iniBefore);
    } else {
      EXPECT_EQ(r.out, Intro + Prompt + "example.com\n" + Finished);
      EXPECT_EQ(ReadFile(tni), tniBefore);
      EXPECT_TRUE(fs::exists(tmp.path() / "mail/example.com/DOMAIN.INI"));
    }
  }
}

TEST(DriverForm, OnlyTheTextMasterPresentSelectsTheTextForm) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "mail");
  ASSERT_TRUE(WriteProfile(tmp.path() / "Tolvar.TNI", {{"$SYS", "MailRoot", Nul((tmp.path() / "mail/").string())}}));
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "example.com\n");
  EXPECT_EQ(r.out, Intro + Prompt + "example.com\n" + Finished);
  EXPECT_TRUE(fs::exists(tmp.path() / "mail/example.com/DOMAIN.TNI"));
  EXPECT_FALSE(fs::exists(tmp.path() / "Tolvar.INI"));
}

} // namespace
