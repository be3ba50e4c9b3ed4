// The read-ahead (ProfStore::ReadAhead) and the walk over every key name
// (ProfStore::ForEachKey): the calls on applications read ahead answer what
// they answer without it, the binary form then takes no statement steps for
// them, a change drops what was kept, and the byte budget keeps the first
// listed and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProfStore.h"
#include "ProfStoreHelpers.h"
#include "Strings.h"
#include "TestSupport.h"

using namespace ProfStore;
using TestSupport::Get;
using TestSupport::Put;

namespace {

using Strs = std::vector<std::string>;

using TestSupport::Items;

/// Everything the per-key calls say about one application: its listing,
/// then each key's size, bytes, fixed-size read (of the right size and of
/// one byte more) and text, then a key it does not have.
std::string Answers(ProfileHandle h, const std::string &app) {
  std::string out;
  Strs keys = Items(h, app);
  keys.push_back("no such key");
  for (const std::string &key : keys) {
    out += "[" + key + "] ";
    CARD32 size = 0;
    if (!ValueSize(h, app, key, size)) {
      out += "missing";
      EXPECT_FALSE(Get(h, app, key));
    } else {
      std::optional<std::string> value = Get(h, app, key);
      EXPECT_TRUE(value);
      std::string fixed(size, '\0'), longer(size + 1, '\0');
      bool fits = ReadFixedValue(h, app, key, {reinterpret_cast<CARD8 *>(fixed.data()), fixed.size()});
      bool more = ReadFixedValue(h, app, key, {reinterpret_cast<CARD8 *>(longer.data()), longer.size()});
      std::array<char, 8> text{};
      bool asText = ReadTextValue(h, app, key, text);
      out += std::to_string(size) + " " + value.value_or("?") + " " + (fits ? fixed : "?") + (more ? " longer!" : "") +
             " " + (asText ? Strings::ToStd(text) : "?");
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string_view> Views(const Strs &names) { return {names.begin(), names.end()}; }

class ReadAhead : public testing::TestWithParam<std::string> {
protected:
  TestSupport::TempDir dir;
  std::string path = dir.str() + "/Tolvar" + GetParam();
  bool Binary() const { return GetParam() == ".INI"; }

  void SetUp() override { TestForgetCaches(); }
  void TearDown() override { TestForgetCaches(); }

  /// Writes the rows in the order given, as one session.
  void Make(const std::vector<std::array<std::string, 3>> &rows) {
    ProfileHandle h = OpenProfile(path);
    ASSERT_TRUE(ProfileUsable(h));
    for (const auto &[app, key, value] : rows)
      ASSERT_TRUE(Put(h, app, key, value));
    ASSERT_TRUE(CloseProfile(h));
  }

  std::string AnswersWithout(const Strs &apps) {
    ProfileHandle h = OpenProfileReadOnly(path);
    EXPECT_TRUE(ProfileUsable(h));
    std::string out;
    for (const std::string &app : apps)
      out += app + ":\n" + Answers(h, app);
    CloseProfile(h);
    return out;
  }
};

/// Applications whose keys are written in turns, so that their rows lie
/// interleaved; "late" gets two more keys after `filler` rows of other
/// applications, and "a" has one value replaced (it keeps its place).
std::vector<std::array<std::string, 3>> Layout(int filler) {
  std::vector<std::array<std::string, 3>> rows;
  rows.push_back({"$SYS", "MailRoot", std::string("/var/mail/\0", 11)});
  for (int i = 0; i < 4; ++i) {
    rows.push_back({"a", "k" + std::to_string(i), "value of a " + std::to_string(i)});
    rows.push_back({"late", "z" + std::to_string(i), std::string(i, 'x')}); // an empty value first
    rows.push_back({"other", "o" + std::to_string(i), "not asked for"});
  }
  rows.push_back({"a", "k1", "replaced"});
  for (int i = 0; i < 40; ++i) // more keys than a short search is made for
    rows.push_back({"many", "m" + std::to_string(39 - i), std::string("\0\1", 2) + std::to_string(i)});
  for (int i = 0; i < filler; ++i)
    rows.push_back({"filler" + std::to_string(i % 50), "f" + std::to_string(i), "f"});
  rows.push_back({"late", "zz", "written late"});
  rows.push_back({"late", "after", "written last"}); // listed after "zz", indexed before it
  rows.push_back({"unasked", "u", "v"});
  return rows;
}

TEST_P(ReadAhead, AnswersWhatTheCallsAnswerWithout) {
  // Rows that lie together, and rows so far apart that the binary form
  // takes the rest through its index.
  for (int filler : {0, 3000}) {
    SCOPED_TRACE(filler);
    path = dir.str() + "/Tolvar" + std::to_string(filler) + GetParam();
    Make(Layout(filler));
    const Strs asked = {"late", "a", "many", "empty", "a"}; // "empty" has no key; "a" twice
    const Strs once = {"late", "a", "many", "empty"};
    const Strs others = {"other", "unasked", "$SYS"};
    Strs all = once;
    all.insert(all.end(), others.begin(), others.end());
    const std::string expected = AnswersWithout(all);
    ASSERT_NE(expected.find("[zz] 12 written late written late written \n[after] 12 written last"), std::string::npos) << expected;

    for (bool look : {true, false}) {
      ProfileHandle h = look ? OpenProfileReadOnly(path) : OpenProfile(path);
      ASSERT_TRUE(ProfileUsable(h));
      ASSERT_TRUE(ProfStore::ReadAhead(h, Views(asked), 1 << 20));
      const std::uint64_t before = TestBinarySteps();
      std::string got;
      for (const std::string &app : once)
        got += app + ":\n" + Answers(h, app);
      EXPECT_EQ(TestBinarySteps(), before) << "a read-ahead application went to the file";
      for (const std::string &app : others)
        got += app + ":\n" + Answers(h, app);
      if (Binary()) {
        EXPECT_GT(TestBinarySteps(), before);
      }
      EXPECT_EQ(got, expected);
      CloseProfile(h);
    }
  }
}

TEST_P(ReadAhead, AChangeDropsWhatWasKept) {
  Make(Layout(0));
  ProfileHandle h = OpenProfile(path);
  ASSERT_TRUE(ProfStore::ReadAhead(h, Views({"a", "late"}), 1 << 20));
  ASSERT_TRUE(Put(h, "a", "new", "written after"));
  ASSERT_TRUE(Put(h, "a", "k0", "replaced after"));
  EXPECT_EQ(Items(h, "a"), (Strs{"k0", "k1", "k2", "k3", "new"}));
  EXPECT_EQ(Get(h, "a", "new"), "written after");
  EXPECT_EQ(Get(h, "a", "k0"), "replaced after");
  ASSERT_TRUE(RemoveKey(h, "late", "z2"));
  EXPECT_EQ(Items(h, "late"), (Strs{"z0", "z1", "z3", "zz", "after"}));
  EXPECT_FALSE(Get(h, "late", "z2"));
  ASSERT_TRUE(RemoveApplication(h, "late"));
  EXPECT_EQ(Items(h, "late"), Strs{});

  // Read ahead again after the changes: what the handle holds now.
  ASSERT_TRUE(ProfStore::ReadAhead(h, Views({"a", "late"}), 1 << 20));
  EXPECT_EQ(Items(h, "a"), (Strs{"k0", "k1", "k2", "k3", "new"}));
  EXPECT_EQ(Get(h, "a", "k0"), "replaced after");
  EXPECT_EQ(Items(h, "late"), Strs{});
  ASSERT_TRUE(CloseProfile(h));

  h = OpenProfileReadOnly(path);
  EXPECT_EQ(Get(h, "a", "new"), "written after");
  EXPECT_FALSE(Get(h, "late", "after"));
  CloseProfile(h);
}

TEST_P(ReadAhead, TheBudgetKeepsTheFirstListed) {
  // Bytes an application costs: its name, each key's name and value.
  auto cost = [](const std::string &app, const std::vector<std::pair<std::string, std::string>> &keys) {
    std::uint64_t n = 0;
    for (const auto &[key, value] : keys)
      n += app.size() + key.size() + value.size();
    return n;
  };
  const std::vector<std::pair<std::string, std::string>> small = {{"k", "0123456789"}, {"l", "abc"}};
  const std::vector<std::pair<std::string, std::string>> huge = {{"k", std::string(500, 'h')}};
  // "third" lies first in the file: its rows are kept before "first"'s
  // arrive and must make room for them.
  std::vector<std::array<std::string, 3>> rows;
  for (const std::string app : {"third", "first", "big", "second", "fourth"})
    for (const auto &[key, value] : app == "big" ? huge : small)
      rows.push_back({app, key, value});
  Make(rows);
  const std::uint64_t first = cost("first", small), second = cost("second", small), third = cost("third", small),
                      fourth = cost("fourth", small), big = cost("big", huge);

  struct Case {
    std::uint64_t budget;
    Strs kept;
  };
  const std::vector<Case> cases = {
      // "big" alone exceeds the budget; the others fit in listing order,
      // and what is left over goes, last listed first, even when it came
      // first in the file.
      {first + second + third, {"first", "second", "third"}},
      {first + second + third + fourth, {"first", "second", "third", "fourth"}},
      {first + second, {"first", "second"}},
      {first + second - 1, {"first"}},
      {first - 1, {}},
      {first + big, {"first", "big"}},
      {first + big - 1, {"first"}},
  };
  const Strs order = {"first", "big", "second", "third", "fourth"};
  const std::string expected = AnswersWithout(order);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.budget);
    ProfileHandle h = OpenProfileReadOnly(path);
    ASSERT_TRUE(ProfStore::ReadAhead(h, Views(order), c.budget));
    std::string got;
    for (const std::string &app : order) {
      const std::uint64_t before = TestBinarySteps();
      got += app + ":\n" + Answers(h, app);
      bool read = TestBinarySteps() != before;
      if (Binary()) {
        EXPECT_EQ(read, std::find(c.kept.begin(), c.kept.end(), app) == c.kept.end()) << app;
      }
    }
    EXPECT_EQ(got, expected);
    CloseProfile(h);
  }
}

TEST_P(ReadAhead, ForEachKeyGivesEveryKeyOnceGroupedByApplication) {
  Make(Layout(120));
  std::map<std::string, Strs> expected;
  {
    ProfileHandle h = OpenProfileReadOnly(path);
    ItemListState apps = nullptr;
    StartItemList(h, "", "", apps);
    std::array<char, 256> app{};
    for (NextItem(apps, app); app[0] != '\0'; NextItem(apps, app))
      expected[Strings::ToStd(app)] = Items(h, Strings::ToStd(app));
    EndItemList(apps);
    CloseProfile(h);
  }
  ProfileHandle h = OpenProfileReadOnly(path);
  std::map<std::string, Strs> got;
  std::vector<std::string> runs; // the applications in the order their keys came
  ASSERT_TRUE(ForEachKey(h, [&](std::string_view app, std::string_view key) {
    if (runs.empty() || runs.back() != app)
      runs.emplace_back(app);
    got[std::string(app)].emplace_back(key);
    return true;
  }));
  for (auto &[app, keys] : expected)
    std::sort(keys.begin(), keys.end());
  for (auto &[app, keys] : got)
    std::sort(keys.begin(), keys.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(runs.size(), expected.size()) << "an application's keys came apart";

  int calls = 0;
  EXPECT_FALSE(ForEachKey(h, [&](std::string_view, std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
  CloseProfile(h);
}

INSTANTIATE_TEST_SUITE_P(Forms, ReadAhead, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

} // namespace
