// The benchmark's installation generator: the shape of what it writes, so
// that the whole-conversion benchmark keeps measuring a realistic installation.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../bench/Installation.h"
#include "ProfStore.h"
#include "Strings.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Equality covers the order of applications and of each one's keys, so two profiles with the same
// entries listed differently compare unequal.
struct Contents {
  std::vector<std::string> apps;
  std::map<std::string, Keys> keys;
  bool operator==(const Contents &) const = default;
};

/// Every application, key and value of a profile, in listing order, and the
/// strings of "$SYS" "Local" under the pseudo-key "Local*".
Contents Read(const fs::path &file) {
  Contents c;
  bool usable = false;
  TestSupport::Entries entries = TestSupport::ReadProfile(file, &usable);
  EXPECT_TRUE(usable) << file;
  // EXPECT_TRUE records the failure but does not return, and ASSERT_TRUE cannot be used in a
  // function that returns a value. The empty result then fails the callers' check on the number of
  // applications.
  if (!usable)
    return c;
  std::string local;
  for (const TestSupport::Entry &e : entries) {
    // Comparing with the last name alone is enough while an application's entries stand together;
    // one split into two runs would be listed twice and break the counts in the tests.
    if (c.apps.empty() || c.apps.back() != e.app)
      c.apps.push_back(e.app);
    c.keys[e.app].emplace_back(e.key, e.value);
    if (e.app == "$SYS" && e.key == "Local")
      for (const std::string &name : TestSupport::StringListItems(e.value))
        local += name + ",";
  }
  // Added after the loop, so it comes last among the "$SYS" entries and counts as one more key
  // there. Each string is followed by a comma, which makes the list's contents readable in a
  // failure message.
  c.keys["$SYS"].emplace_back("Local*", local);
  return c;
}

// Keys are relative to the root so that trees in different temporary directories can be compared.
// Directories get a marker value, so an empty one still counts as a difference.
std::map<std::string, std::string> Files(const fs::path &root) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(root))
    files[fs::relative(e.path(), root).string()] =
        e.is_regular_file() ? TestSupport::ReadFile(e.path()) : std::string("<dir>");
  return files;
}

class BenchInstallation : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { ProfStore::Initialise(); }
  // True asks for the text form of the master file, false for the binary one.
  bool text() const { return GetParam(); }
};

TEST_P(BenchInstallation, HasTheShapeOfASingleDomainInstallation) {
  TestSupport::TempDir tmp;
  const unsigned users = 5;
  ASSERT_EQ(Installation::Make(tmp.path(), users, text(), 7), "");

  // The form that was not asked for must not be written as well.
  EXPECT_FALSE(fs::exists(tmp.path() / Installation::MasterName(!text())));
  Contents c = Read(tmp.path() / Installation::MasterName(text()));
  // One application for each user plus "$SYS". This must be an ASSERT because the names are
  // indexed below.
  ASSERT_EQ(c.apps.size(), users + 1);
  EXPECT_EQ(c.apps[0], "$SYS");

  const fs::path mail = fs::absolute(tmp.path()).lexically_normal() / "mail";
  // The values are compared as raw bytes. "Local" holds NULs, so its length is given: 10 + 5 + 17
  // + 12 + 17 bytes for the five strings with their NULs, and 1 for the closing NUL, make 62.
  // Without it the string would end after "localhost".
  const Keys sys = {{"MailRoot", mail.string() + "/" + '\0'},
                    {"IMAPForNewUsers", "\x01"},
                    {"Local", std::string("localhost\0mail\0mail.example.com\0example.com\0smtp.example.com\0\0", 62)},
                    {"Local*", "localhost,mail,mail.example.com,example.com,smtp.example.com,"}};
  EXPECT_EQ(c.keys["$SYS"], sys);

  std::set<std::string> dirs;
  for (unsigned u = 0; u < users; ++u) {
    // "$SYS" takes index 0, so user u stands at u + 1.
    const std::string &name = c.apps[u + 1];
    EXPECT_EQ(name, Installation::UserName(7, u));
    const Keys &keys = c.keys[name];
    std::set<std::string> distinct;
    for (const auto &[key, value] : keys) {
      distinct.insert(key);
      EXPECT_GE(value.size(), 8u) << name << " " << key;
      EXPECT_LE(value.size(), 200u) << name << " " << key;
    }
    // Both counts are needed: 12 entries with a repeated key would pass the size check but give
    // fewer distinct names.
    EXPECT_EQ(distinct.size(), 12u) << name;
    EXPECT_EQ(keys.size(), 12u) << name;

    const fs::path home = mail / name;
    // With five users only index 3 falls on the rule. Skipping it here also keeps it out of
    // `dirs`, which the comparison at the end relies on.
    if (u == 3) {
      EXPECT_FALSE(fs::exists(home)) << "every 50th user, from the fourth on, has no mail";
      continue;
    }
    dirs.insert(name);
    unsigned total = 0;
    for (std::size_t f = 0; f < 3; ++f) {
      unsigned count = 0;
      for (const auto &e : fs::directory_iterator(home / Installation::Folders[f])) {
        ++count;
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_GE(e.file_size(), 1024u) << e.path();
        EXPECT_LE(e.file_size(), 20480u) << e.path();
      }
      EXPECT_EQ(count, Installation::FolderMessages[f]) << home / Installation::Folders[f];
      total += count;
    }
    EXPECT_EQ(total, 30u) << name;
    // Exactly the three folders counted above, with nothing stray beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 3) << home;
  }
  std::set<std::string> found;
  for (const auto &e : fs::directory_iterator(mail))
    found.insert(e.path().filename().string());
  // Catches a mail directory that belongs to no user, which the loop over users would not see.
  EXPECT_EQ(found, dirs);
}

TEST_P(BenchInstallation, FollowsFromTheSeedAlone) {
  TestSupport::TempDir a, b, other;
  ASSERT_EQ(Installation::Make(a.path() / "inst", 4, text(), 42), "");
  ASSERT_EQ(Installation::Make(b.path() / "inst", 4, text(), 42), "");
  // The neighbouring seed must give a different profile; without this run a generator that ignored
  // its seed would pass.
  ASSERT_EQ(Installation::Make(other.path() / "inst", 4, text(), 43), "");
  Contents ca = Read(a.path() / "inst" / Installation::MasterName(text()));
  Contents cb = Read(b.path() / "inst" / Installation::MasterName(text()));
  Contents co = Read(other.path() / "inst" / Installation::MasterName(text()));
  // Only the mail root, which names the directory, may differ.
  ca.keys["$SYS"][0].second = cb.keys["$SYS"][0].second = co.keys["$SYS"][0].second = "";
  EXPECT_EQ(ca, cb);
  EXPECT_NE(ca, co);
  EXPECT_EQ(Files(a.path() / "inst" / "mail"), Files(b.path() / "inst" / "mail"));
}

TEST_P(BenchInstallation, PutsSysWhereAsked) {
  const unsigned users = 6;
  struct Case {
    Installation::SysAt at;
    std::size_t index;
  };
  // Seven applications have indexes 0 to 6, so index 3 leaves three users on either side of
  // "$SYS".
  for (Case c : {Case{Installation::SysAt::First, 0}, Case{Installation::SysAt::Middle, 3},
                 Case{Installation::SysAt::Last, 6}}) {
    TestSupport::TempDir tmp;
    ASSERT_EQ(Installation::Make(tmp.path(), users, text(), 7, c.at), "");
    Contents got = Read(tmp.path() / Installation::MasterName(text()));
    ASSERT_EQ(got.apps.size(), users + 1);
    EXPECT_EQ(got.apps[c.index], "$SYS") << c.index;
    // The same users with the same entries, wherever "$SYS" went.
    std::vector<std::string> names;
    for (const std::string &app : got.apps)
      if (app != "$SYS")
        names.push_back(app);
    for (unsigned u = 0; u < users; ++u) {
      EXPECT_EQ(names[u], Installation::UserName(7, u));
      EXPECT_EQ(got.keys[names[u]].size(), Installation::KeysPerUser);
    }
    // The three stored keys and the "Local*" that Read adds.
    EXPECT_EQ(got.keys["$SYS"].size(), 4u);
  }
}

// The benchmark's small shape: each user's first keys of the full shape, and
// fewer messages in the same folders.
TEST_P(BenchInstallation, TakesASmallerShape) {
  TestSupport::TempDir tmp;
  const unsigned users = 5;
  ASSERT_EQ(Installation::Make(tmp.path(), users, text(), 7, Installation::SysAt::First, Installation::Small), "");
  Contents c = Read(tmp.path() / Installation::MasterName(text()));
  ASSERT_EQ(c.apps.size(), users + 1);
  const fs::path mail = fs::absolute(tmp.path()).lexically_normal() / "mail";
  for (unsigned u = 0; u < users; ++u) {
    const std::string name = Installation::UserName(7, u);
    Keys full = Installation::UserKeys(7, u);
    // Cuts the full list to its first keys, so the comparison also requires the small shape to
    // keep their order and values.
    full.resize(Installation::Small.keys);
    EXPECT_EQ(c.keys[name], full) << name;
    if (!Installation::HasMail(u)) {
      EXPECT_FALSE(fs::exists(mail / name));
      continue;
    }
    unsigned messages = 0;
    for (const char *folder : Installation::Folders) {
      // A folder must exist even if its share of the messages is zero; the iterator below would
      // throw on a missing one.
      ASSERT_TRUE(fs::is_directory(mail / name / folder)) << name << "/" << folder;
      messages += static_cast<unsigned>(
          std::distance(fs::directory_iterator(mail / name / folder), fs::directory_iterator()));
    }
    EXPECT_EQ(messages, Installation::Small.messages) << name;
  }
}

TEST(BenchInstallationShape, SpreadsAnyNumberOfMessagesOverTheFolders) {
  // The upper bound is included. Shares that are each rounded on their own could add up to one too
  // many or too few, so the sum is checked for each m.
  for (unsigned m = 0; m <= Installation::MessagesPerUser; ++m) {
    unsigned total = 0;
    for (std::size_t f = 0; f < Installation::Folders.size(); ++f)
      total += Installation::Detail::MessagesIn(f, m);
    EXPECT_EQ(total, m);
  }
  for (std::size_t f = 0; f < Installation::Folders.size(); ++f)
    EXPECT_EQ(Installation::Detail::MessagesIn(f, Installation::MessagesPerUser), Installation::FolderMessages[f]);
}

TEST_P(BenchInstallation, RefusesADirectoryInUse) {
  TestSupport::TempDir tmp;
  TestSupport::WriteFile(tmp.path() / Installation::MasterName(text()), "");
  // Make returns an empty string on success and a message otherwise. An empty master file is
  // already enough for a refusal, which must come before anything is written.
  EXPECT_NE(Installation::Make(tmp.path(), 2, text(), 1), "");
  EXPECT_EQ(TestSupport::ReadFile(tmp.path() / Installation::MasterName(text())), "");
  EXPECT_FALSE(fs::exists(tmp.path() / "mail"));
}

INSTANTIATE_TEST_SUITE_P(Forms, BenchInstallation, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

// Five users see few draws; the sizes must hold for any user.
TEST(BenchInstallationKeys, SizesStayInRangeForManyUsers) {
  // Both start beyond the opposite end of the expected range, so the first value of normal size
  // replaces them. The loops cover 3 * 2000 = 6000 users.
  std::size_t smallest = 1000, largest = 0;
  for (std::uint64_t seed : {1u, 2u, 99u})
    for (unsigned u = 0; u < 2000; ++u) {
      auto keys = Installation::UserKeys(seed, u);
      ASSERT_EQ(keys.size(), Installation::KeysPerUser);
      for (const auto &[key, value] : keys) {
        smallest = std::min(smallest, value.size());
        largest = std::max(largest, value.size());
      }
    }
  EXPECT_GE(smallest, Installation::MinValue);
  EXPECT_LE(largest, Installation::MaxValue);
  // The two bounds alone would also pass if each value were short.
  EXPECT_GT(largest, 150u) << "the long values should reach well past the short ones";
}

} // namespace
