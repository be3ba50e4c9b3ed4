// End to end: an installation copied from OS/2, its master profile in OS/2's
// own layout, is refused by the converter until the profile tool imports it,
// and then converts to the exact end state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "ProfStore.h"
#include "TestSupport.h"
#include "faults/Faults.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Runs the built profstore program on files in a scratch directory and judges it from outside, by
// exit status, exact messages and file bytes. The first test takes one installation through
// export, refused conversion, refused writes, import and conversion, so each step depends on the
// state the last one left. The second checks how the import's form option and the file name must
// agree, then reads the results back in this process through ProfStore.
RunResult Profstore(const fs::path &dir, const std::vector<std::string> &args) {
  return Run(PROFSTORE_BIN, args, dir.string());
}

// The parameter goes to MakeInstallation: true runs the test on a text installation, false on a
// binary one.
class Os2Installation : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(, Os2Installation, testing::Bool(),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Os2Installation, IsRefusedUntilImportedThenConvertsExactly) {
  TempDir tmp;
  Installation inst = MakeInstallation(tmp.path(), GetParam(), 50);
  const std::string master = inst.MasterPath().filename().string();

  // The master as OS/2 keeps it, under its usual name.
  RunResult r = Profstore(inst.dir, {"export", master, "from-os2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The export went to a second name because the master is its source; the rename then puts the
  // result in the master's place.
  fs::rename(inst.dir / "from-os2", inst.MasterPath());
  // These bytes are the reference for two later claims: refused commands leave the master as it
  // was, and the import keeps the original unaltered.
  const std::string image = ReadFile(inst.MasterPath());
  const std::string dump = Profstore(inst.dir, {"dump", master}).out;
  // Shows that the dump really lists the accounts, so the comparison after the import cannot pass
  // on two empty outputs.
  ASSERT_NE(dump.find("[user49]"), std::string::npos);

  r = Faults::Convert(inst);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(Faults::Errors(r).empty()) << r.out;
  EXPECT_EQ(ReadFile(inst.MasterPath()), image);
  EXPECT_TRUE(Faults::MailUnmoved(inst));

  const std::string told =
      "profstore: " + master + " is an OS/2 binary profile: run `profstore import " + master + "` first\n";
  for (const std::vector<std::string> &write : {std::vector<std::string>{"set", master, "a", "k", "\"v\""},
                                                 std::vector<std::string>{"del", master, "alice"}}) {
    r = Profstore(inst.dir, write);
    EXPECT_EQ(r.status, 2) << write[0];
    EXPECT_EQ(r.err, told) << write[0];
  }
  r = Profstore(inst.dir, {"import", master, "--form", "octal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ReadFile(inst.MasterPath()), image);

  r = Profstore(inst.dir, {"import", master});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, master + " imported; the original is kept as " + master + ".os2\n");
  EXPECT_EQ(ReadFile(inst.dir / (master + ".os2")), image);
  // The import changes the layout only: the same dump comes out before and after.
  EXPECT_EQ(Profstore(inst.dir, {"dump", master}).out, dump);

  r = Faults::Convert(inst);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Faults::Says(r, Faults::Finished)) << r.out;
  EXPECT_EQ(CheckConverted(inst, Faults::Domain), "");
  EXPECT_EQ(ReadFile(inst.dir / (master + ".os2")), image);
}

TEST(Os2ImportTool, AFormOnTheCommandLineMustFitTheName) {
  // The store reads a file in the form that its name says, so a copy in the
  // other form under the same name could never be read again.
  TempDir tmp;
  // The explicit length 2 keeps the NUL in the value; a plain literal would end at v. It must come
  // back below as \x00.
  ASSERT_TRUE(WriteProfile(tmp.path() / "src.TNI", {{"a", "k", std::string("v\0", 2)}}));
  for (const char *name : {"Tolvar.INI", "Tolvar.TNI"})
    ASSERT_EQ(Profstore(tmp.path(), {"export", "src.TNI", name}).status, 0);
  const std::string image = ReadFile(tmp.path() / "Tolvar.INI");
  // Both exports hold the same bytes whatever the extension, so one image serves for both names.
  ASSERT_EQ(ReadFile(tmp.path() / "Tolvar.TNI"), image);

  RunResult r = Profstore(tmp.path(), {"import", "Tolvar.INI", "--form", "text"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "profstore: Tolvar.INI: --form text does not fit the name, which stands for a binary profile: "
                   "rename the file to Tolvar.TNI first, or leave --form out\n");
  EXPECT_EQ(ReadFile(tmp.path() / "Tolvar.INI"), image);
  // No copy exists yet, so the one found in the loop below comes from the accepted import.
  EXPECT_FALSE(fs::exists(tmp.path() / "Tolvar.INI.os2"));

  // A form that fits is the name's own.
  for (const auto &[name, form, text] : {std::tuple{"Tolvar.TNI", "text", true}, {"Tolvar.INI", "binary", false}}) {
    r = Profstore(tmp.path(), {"import", name, "--form", form});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(tmp.path() / (std::string(name) + ".os2")), image);
    ProfStore::TestForgetCaches();
    std::string path = (tmp.path() / name).string();
    ProfStore::ProfileHandle h = ProfStore::OpenProfileInForm(path, text);
    std::string dump;
    EXPECT_TRUE(ProfStore::ProfileText(h, dump)) << name;
    EXPECT_EQ(dump, "[a]\nk=\"v\\x00\"\n") << name;
    ProfStore::CloseProfile(h);
  }
  EXPECT_EQ(ReadFile(tmp.path() / "Tolvar.TNI").substr(0, 3), "[a]");
  // Fifteen characters are compared because the sixteenth byte of SQLite's header is a NUL.
  EXPECT_EQ(ReadFile(tmp.path() / "Tolvar.INI").substr(0, 15), "SQLite format 3");
}

} // namespace
