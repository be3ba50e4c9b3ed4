// The text form, the OS/2 layout's import and export, and the profile
// tool against files and callers that do not play fair: crafted keys and
// images, hard links, other owners and groups, and what killed runs leave.
#include <gtest/gtest.h>

#include "faults/Faults.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <functional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <grp.h>
#include <unistd.h>

#include "ProfStore.h"
#include "ProfStoreOs2.h"
#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::TreeFiles;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

std::vector<char> Text(const std::string &s) {
  std::vector<char> t(s.begin(), s.end());
  t.push_back('\0');
  return t;
}

// ---- Crafted keys ----

/// The low 32 bits of a 64-bit FNV-1a state, which is all that its own low
/// 32 bits depend on.
std::uint32_t FnvStep(std::uint32_t h, const std::string &block) {
  for (unsigned char c : block)
    h = (h ^ c) * 0x1B3u; // the low 32 bits of the 64-bit prime
  return h;
}

/// `count` different keys whose unseeded FNV-1a hashes agree in their low
/// 32 bits, so that they share one slot of any table of up to 2^32 slots
/// indexed by them. Built as a chain of stages, each two blocks that lead
/// from the same state to the same state (a birthday search of about 2^16
/// blocks): any choice of one block per stage gives the same hash.
std::vector<std::string> CollidingKeys(std::size_t count) {
  // The index's old offset basis, 1469598103934665603, and the key's "k".
  std::uint32_t state = FnvStep(0x739D0383u, "k");
  std::mt19937_64 random(25);
  std::vector<std::pair<std::string, std::string>> stages;
  while ((std::size_t{1} << stages.size()) < count) {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (;;) {
      std::string block;
      for (std::uint64_t bits = random(), i = 0; i < 8; ++i, bits >>= 6)
        block += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[bits % 64];
      auto [it, added] = seen.emplace(FnvStep(state, block), block);
      if (!added && it->second != block) {
        stages.emplace_back(it->second, block);
        state = FnvStep(state, block);
        break;
      }
    }
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "k";
    for (std::size_t s = 0; s < stages.size(); ++s)
      key += i >> s & 1 ? stages[s].second : stages[s].first;
    keys.push_back(key);
  }
  return keys;
}

std::uint64_t OldHash(const std::string &key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// 80,000 keys that all share one slot of the key index's old, unseeded hash:
// reading them, and looking each one up, takes a few probes a key, not one
// for every key before it.
TEST(TextIndex, KeysCraftedToShareASlotCostAFewProbesEach) {
  const std::size_t n = 80'000;
  const std::vector<std::string> keys = CollidingKeys(n);
  for (std::size_t i = 1; i < n; i += 997) {
    ASSERT_NE(keys[i], keys[0]);
    ASSERT_EQ(OldHash(keys[i]) & 0xFFFFFFFFu, OldHash(keys[0]) & 0xFFFFFFFFu) << "the fixture does not collide";
  }
  TempDir dir;
  const fs::path path = dir.path() / "crafted.TNI";
  std::string text = "[a]\n";
  for (const std::string &k : keys)
    text += k + "=\"v\"\n";
  WriteFile(path, text);
  ProfStore::TestForgetCaches();

  const std::uint64_t before = ProfStore::TestIndexProbes();
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(path.string()));
  ASSERT_TRUE(ProfStore::ProfileUsable(h));
  std::size_t found = 0;
  for (const std::string &k : keys) {
    CARD32 size = 0;
    found += ProfStore::ValueSize(h, Text("a"), Text(k), size) && size == 1;
  }
  CARD32 size = 0;
  EXPECT_FALSE(ProfStore::ValueSize(h, Text("a"), Text(keys[0] + "x"), size));
  ProfStore::CloseProfile(h);
  const std::uint64_t probes = ProfStore::TestIndexProbes() - before;
  EXPECT_EQ(found, n);
  // A few probes for each check for a duplicate, each insertion (also when
  // the index grows) and each lookup; n * n / 2 when they share a slot.
  EXPECT_LT(probes, 16 * n) << probes << " probes for " << n << " keys";
}

// ---- OS/2 images whose records share their bytes ----

void Put16(std::string &b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

void Put32(std::string &b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i)
    out += (i > 0 && (digits.size() - i) % 3 == 0 ? "," : "") + digits.substr(i, 1);
  return out;
}

/// A valid image of one application whose keys (k000000, k000001, ...) all
/// point at one stored value of 65,535 bytes, with as many keys as it takes
/// for the names and values to come to the image's size + 64 MiB + `over`
/// (the last key's value shorter to hit it exactly). `held` is that sum.
std::string SharedValueImage(std::int64_t over, std::uint64_t &held) {
  const std::uint64_t valueAt = 42, value = 65535, name = 8, record = 24;
  const std::uint64_t slack = std::uint64_t{64} << 20;
  std::uint64_t keys = 1;
  auto size = [&](std::uint64_t k) { return valueAt + value + k * (name + record); };
  while (2 + keys * (name + value) <= size(keys) + slack + over)
    ++keys;
  held = size(keys) + slack + over;
  const std::uint64_t lastValue = held - 2 - (keys - 1) * (name + value) - name;

  std::string b(valueAt, '\0');
  Put32(b, 0, 0xFFFFFFFF);
  Put32(b, 4, 20);
  Put16(b, 32, 2);
  Put16(b, 34, 2);
  Put32(b, 36, 40);
  b[40] = 'a';
  b.append(value, 'v');
  std::size_t previous = 24; // the application's first-key field
  for (std::uint64_t i = 0; i < keys; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%06u", static_cast<unsigned>(i));
    std::size_t nameAt = b.size();
    b.append(key, 8);
    std::size_t rec = b.size();
    b.append(record, '\0');
    Put32(b, previous, static_cast<std::uint32_t>(rec));
    Put16(b, rec + 8, 8);
    Put16(b, rec + 10, 8);
    Put32(b, rec + 12, static_cast<std::uint32_t>(nameAt));
    auto length = static_cast<std::uint32_t>(i + 1 == keys ? lastValue : value);
    Put16(b, rec + 16, length);
    Put16(b, rec + 18, length);
    Put32(b, rec + 20, valueAt);
    previous = rec;
  }
  Put32(b, 8, static_cast<std::uint32_t>(b.size()));
  return b;
}

// A small file whose key records all point at one value stands for entries
// many times its size. Up to its own size plus 64 MiB it reads; one byte
// more and the parser, the read-only open and the import refuse it, naming
// both sizes, with nothing written.
TEST(Os2Bound, SharedBytesPastTheFilesSizeAnd64MiBAreRefused) {
  std::uint64_t held = 0;
  const std::string within = SharedValueImage(0, held);
  std::vector<ProfStore::Os2Entry> entries;
  std::string problem;
  ASSERT_TRUE(ProfStore::ParseOs2Image(within, entries, problem)) << problem;
  EXPECT_GT(entries.size(), 1000u);

  const std::string over = SharedValueImage(1, held);
  ASSERT_EQ(held, over.size() + (std::uint64_t{64} << 20) + 1);
  EXPECT_FALSE(ProfStore::ParseOs2Image(over, entries, problem));
  EXPECT_TRUE(entries.empty());
  for (const std::string &size : {Grouped(held), Grouped(over.size())})
    EXPECT_NE(problem.find(size + " bytes"), std::string::npos) << problem;

  TempDir dir;
  const fs::path file = dir.path() / "Tolvar.TNI";
  WriteFile(file, over);
  const auto before = TreeFiles(dir.path());
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(file.string()));
  std::array<char, 512> why{};
  EXPECT_FALSE(ProfStore::ProfileUsable(h));
  EXPECT_TRUE(ProfStore::ProfileProblem(h, why));
  EXPECT_NE(std::string(why.data()).find(Grouped(held)), std::string::npos) << why.data();
  ProfStore::CloseProfile(h);
  std::string imported;
  EXPECT_FALSE(ProfStore::ImportOs2Profile(Text(file.string()), imported));
  EXPECT_NE(imported.find(Grouped(held) + " bytes"), std::string::npos) << imported;
  EXPECT_NE(imported.find(Grouped(over.size()) + " bytes"), std::string::npos) << imported;
  EXPECT_EQ(TreeFiles(dir.path()), before);
}

// ---- Hard links ----

class Linked : public testing::TestWithParam<std::string> {
protected:
  fs::path Master() const { return dir.path() / ("Tolvar" + GetParam()); }
  fs::path Backup() const { return dir.path() / ("backup" + GetParam()); }
  TestSupport::RunResult Tool(const std::vector<std::string> &args, const std::string &input = "") const {
    return TestSupport::Run(PROFSTORE_BIN, args, dir.str(), input);
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(, Linked, testing::Values(".INI", ".TNI"),
                         [](const auto &info) { return info.param == ".INI" ? "Binary" : "Text"; });

// A file with a second name is read through either name and changed through
// neither: every change fails, ProfileReadOnly says why, and the tool's
// changing commands refuse with that reason while its reading ones work.
TEST_P(Linked, AFileWithTwoNamesIsReadButNeverChanged) {
  ASSERT_TRUE(TestSupport::WriteProfile(Master(), {{"$SYS", "MailRoot", "/var/mail/"}, {"alice", "Password", "pw"}}));
  fs::create_hard_link(Master(), Backup());
  const std::string bytes = ReadFile(Master());
  ProfStore::TestForgetCaches();
  for (const fs::path &name : {Master(), Backup()}) {
    SCOPED_TRACE(name.filename().string());
    ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(name.string()));
    ASSERT_TRUE(ProfStore::ProfileUsable(h));
    std::array<char, 512> why{};
    EXPECT_TRUE(ProfStore::ProfileReadOnly(h, why));
    EXPECT_EQ(std::string(why.data()), name.string() + ": has 2 hard links; a change would reach only one name");
    std::array<char, 16> value{};
    EXPECT_TRUE(ProfStore::ReadTextValue(h, Text("alice"), Text("Password"), value));
    EXPECT_EQ(std::string(value.data()), "pw");
    const CARD8 one = 1;
    EXPECT_FALSE(ProfStore::WriteValueBytes(h, Text("alice"), Text("Quota"), {&one, 1}));
    EXPECT_FALSE(ProfStore::RemoveKey(h, Text("alice"), Text("Password")));
    EXPECT_FALSE(ProfStore::RemoveApplication(h, Text("alice")));
    EXPECT_FALSE(ProfStore::LoadProfileText(h, "[bob]\nk=\"v\"\n"));
    ProfStore::CloseProfile(h);
    EXPECT_EQ(ReadFile(Master()), bytes);
    EXPECT_TRUE(fs::equivalent(Master(), Backup()));
  }

  const std::string backup = Backup().filename().string();
  const std::string refusal = "profstore: " + backup + ": has 2 hard links; a change would reach only one name\n";
  const std::vector<std::vector<std::string>> changes = {
      {"set", backup, "alice", "Password", "\"new\""}, {"del", backup, "alice"}, {"load", backup}};
  for (const auto &args : changes) {
    TestSupport::RunResult r = Tool(args, "[bob]\nk=\"v\"\n");
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, refusal) << args[0];
  }
  EXPECT_EQ(ReadFile(Master()), bytes);
  EXPECT_TRUE(fs::equivalent(Master(), Backup()));
  TestSupport::RunResult got = Tool({"get", backup, "alice", "Password"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "\"pw\"\n");

  // With its second name gone the file takes changes again.
  fs::remove(Backup());
  TestSupport::RunResult set = Tool({"set", Master().filename().string(), "alice", "Password", "\"new\""});
  EXPECT_EQ(set.status, 0) << set.err;
}

// ---- Owner, group, mode and extended attributes of a rewritten file ----

std::string Attribute(const fs::path &p, const char *name) {
  std::array<char, 256> value{};
  ssize_t n = ::getxattr(p.c_str(), name, value.data(), value.size());
  return n < 0 ? "<none>" : std::string(value.data(), static_cast<std::size_t>(n));
}

// A rewrite makes a new file of this process's own. It keeps the old one's
// owner, group, mode and extended attributes where the caller may set them,
// and refuses, changing nothing, where the server's user or group would lose
// access that it had: the owner only root can keep, the group also a member.
TEST(TextIdentity, ARewriteKeepsOwnerGroupModeAndAttributesOrRefuses) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to other users";
  if (const std::string why = Faults::WhyNotAsNobody(); !why.empty())
    GTEST_SKIP() << why;
  struct passwd *mail = ::getpwnam("mail");
  if (!mail || mail->pw_uid == 65534 || mail->pw_gid == 65534)
    GTEST_SKIP() << "needs a user \"mail\" with a group of its own";
  const uid_t m = mail->pw_uid, nobody = 65534;
  const gid_t mg = mail->pw_gid, nogroup = 65534;
  struct Case {
    const char *what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool asNobody;              ///< the change is made by uid and gid 65534
    std::vector<gid_t> groups;  ///< its supplementary groups
    bool done;
    uid_t wantUid;
    gid_t wantGid;
    std::string says;           ///< the refusal
  };
  const Case cases[] = {
      {"by root: everything kept", m, mg, 0640, false, {}, true, m, mg, ""},
      {"by a member of the group: the group kept, its user reaches the file through it", m, mg, 0664, true,
       {nogroup, mg}, true, nobody, mg, ""},
      {"by the group's only user: the owner, outside that group, would lose its access", m, nogroup, 0660, true,
       {nogroup}, false, m, nogroup, "would take the file from its owner mail (uid "},
      {"by the owner outside the file's group: the group would lose its access", nobody, mg, 0660, true,
       {nogroup}, false, nobody, mg, "would move the file from group "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nogroup), 0);
    const fs::path file = dir.path() / "Tolvar.TNI";
    WriteFile(file, "; the server's\n[$SYS]\nMailRoot=\"/var/mail/\"\n");
    if (::setxattr(file.c_str(), "user.origin", "os2", 3, 0) != 0)
      GTEST_SKIP() << "no user extended attributes on this file system";
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const std::string before = ReadFile(file);
    auto drop = [&] {
      if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)
        throw std::runtime_error("cannot drop privileges");
    };
    TestSupport::RunResult r = TestSupport::Run(PROFSTORE_BIN, {"set", "Tolvar.TNI", "$SYS", "Domains", "\"d\""},
                                                dir.str(), "", c.asNobody ? std::function<void()>(drop) : nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.wantUid);
    EXPECT_EQ(st.st_gid, c.wantGid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Attribute(file, "user.origin"), "os2");
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Tolvar.TNI"});
    if (c.done) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(file), before + "Domains=\"d\"\n");
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("profstore: Tolvar.TNI: a change by nobody (uid 65534) " + c.says), std::string::npos)
          << r.err;
      EXPECT_EQ(ReadFile(file), before);
    }
  }
}

/// An OS/2-layout image of one application "a" with the key "k" = "v".
std::string SmallImage() {
  std::string b(20, '\0');
  Put32(b, 0, 0xFFFFFFFF);
  Put32(b, 4, 20);
  b.append(20, '\0'); // the application at 20, its name at 40
  Put32(b, 24, 42);
  Put16(b, 32, 2);
  Put16(b, 34, 2);
  Put32(b, 36, 40);
  b += "a";
  b.push_back('\0');
  b.append(24, '\0'); // the key at 42, its name at 66, its value at 68
  Put16(b, 50, 2);
  Put16(b, 52, 2);
  Put32(b, 54, 66);
  Put16(b, 58, 1);
  Put16(b, 60, 1);
  Put32(b, 62, 68);
  b += "k";
  b.push_back('\0');
  b += "v";
  Put32(b, 8, static_cast<std::uint32_t>(b.size()));
  return b;
}

// The import replaces the file too: its copy takes the original's owner,
// group, mode and extended attributes.
TEST(TextIdentity, AnImportKeepsTheOriginalsOwnerGroupModeAndAttributes) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  const fs::path file = dir.path() / "Tolvar.TNI";
  WriteFile(file, SmallImage());
  if (::setxattr(file.c_str(), "user.origin", "os2", 3, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on this file system";
  ASSERT_EQ(::chown(file.c_str(), 8, 12), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  std::string problem;
  ASSERT_TRUE(ProfStore::ImportOs2Profile(Text(file.string()), problem)) << problem;
  EXPECT_EQ(ReadFile(file), "[a]\nk=\"v\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 8u);
  EXPECT_EQ(st.st_gid, 12u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Attribute(file, "user.origin"), "os2");
}

// ---- What killed or failed rewrites leave ----

std::vector<std::string> Names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool Session(const fs::path &p, const std::function<void(ProfStore::ProfileHandle)> &fn) {
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(p.string()));
  if (!ProfStore::ProfileUsable(h)) {
    ProfStore::CloseProfile(h);
    return false;
  }
  fn(h);
  return ProfStore::CloseProfile(h);
}

void Put(ProfStore::ProfileHandle h, const std::string &app, const std::string &key, const std::string &value) {
  ProfStore::WriteValueBytes(h, Text(app), Text(key),
                             {reinterpret_cast<const CARD8 *>(value.data()), value.size()});
}

// A rewrite's new file left by a killed process (of any process id) is
// removed by the next rewrite of that profile, which holds the lock that
// writer held; a session that only reads leaves every name as it is, and so
// does every rewrite with names that only look alike (a person's, another
// profile's, a link).
TEST(TextTemporaries, ARewriteRemovesWhatKilledWritersOfThatProfileLeft) {
  TempDir dir;
  const fs::path profile = dir.path() / "p.TNI";
  ASSERT_TRUE(Session(profile, [](auto h) { Put(h, "alice", "Password", "new"); }));
  const std::vector<std::string> left = {".p.TNI.kestrin-99999-3.tmp", ".p.TNI.kestrin-1-12.tmp"};
  const std::vector<std::string> alike = {".p.TNI.kestrin-notes.tmp", ".p.TNI.kestrin-1-1.tmp.bak",
                                          ".p.TNI.kestrin--1.tmp",    ".q.TNI.kestrin-5-5.tmp",
                                          "p.TNI.kestrin-5-5.tmp",    ".p.TNI.kestrin-7-7.tmp"};
  for (const std::string &name : left)
    WriteFile(dir.path() / name, "[alice]\nPassword=\"old secret\"\n");
  for (std::size_t i = 0; i + 1 < alike.size(); ++i)
    WriteFile(dir.path() / alike[i], "a person's file");
  fs::create_symlink("p.TNI", dir.path() / alike.back());
  const std::vector<std::string> all = Names(dir.path());

  ASSERT_TRUE(Session(profile, [](auto h) {
    CARD32 size = 0;
    ProfStore::ValueSize(h, Text("alice"), Text("Password"), size);
  }));
  EXPECT_EQ(Names(dir.path()), all);

  ASSERT_TRUE(Session(profile, [](auto h) { Put(h, "alice", "Quota", "1"); }));
  std::vector<std::string> want = alike;
  want.push_back("p.TNI");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
}

// When the old file cannot be removed after the exchange, the change still
// stands (it is on the disk) and the old file, which holds the previous
// state, is removed by the next rewrite.
TEST(TextTemporaries, AnOldFileThatCouldNotBeRemovedGoesWithTheNextRewrite) {
  TempDir dir;
  const fs::path profile = dir.path() / "p.TNI";
  ASSERT_TRUE(Session(profile, [](auto h) { Put(h, "alice", "Password", "old secret"); }));
  const std::string old = ReadFile(profile);
  bool found = false;
  for (CARD32 step = 1; step < 20 && !found; ++step) {
    ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(profile.string()));
    Put(h, "alice", "Password", "new " + std::to_string(step));
    ProfStore::TestFailFileStep(step);
    bool ok = ProfStore::CloseProfile(h);
    ProfStore::TestFailFileStep(0);
    std::vector<std::string> names = Names(dir.path());
    if (!ok || names.size() == 1)
      continue;
    found = true;
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadFile(dir.path() / names[0]), old); // ".p.TNI.kestrin-…" sorts first
    EXPECT_NE(ReadFile(profile), old);
  }
  ASSERT_TRUE(found) << "no failed step left the old file behind a finished change";
  ASSERT_TRUE(Session(profile, [](auto h) { Put(h, "alice", "Quota", "1"); }));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.TNI"});
}

// ---- The export's target ----

// The export takes its target's lock, as the store does: while another
// process holds the target (a waiting conversion, say) the export waits and
// then refuses with the target unchanged; let go during the wait, the
// export goes ahead.
TEST(Export, WaitsForTheTargetsLock) {
  TempDir dir;
  ASSERT_TRUE(TestSupport::WriteProfile(dir.path() / "p.TNI", {{"a", "k", "v"}}));
  const fs::path out = dir.path() / "Tolvar.INI";
  ASSERT_TRUE(TestSupport::WriteProfile(out, {{"$SYS", "MailRoot", "/var/mail/"}}));
  const std::string before = ReadFile(out);

  ProfStore::ProfileHold hold = nullptr;
  ASSERT_EQ(ProfStore::HoldProfile(Text(out.string()), hold), ProfStore::HoldResult::Held);
  TestSupport::RunResult r = TestSupport::Run(PROFSTORE_BIN, {"export", "p.TNI", "Tolvar.INI"}, dir.str());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "profstore: Tolvar.INI: in use by another process\n");
  EXPECT_EQ(ReadFile(out), before);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"Tolvar.INI", "p.TNI"}));

  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProfStore::ReleaseProfile(hold);
  });
  r = TestSupport::Run(PROFSTORE_BIN, {"export", "p.TNI", "Tolvar.INI"}, dir.str());
  letGo.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<ProfStore::Os2Entry> entries;
  std::string problem;
  const std::string image = ReadFile(out);
  ASSERT_TRUE(ProfStore::ParseOs2Image(image, entries, problem)) << problem;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "v");
}

// The export holds what the profile holds, passwords included: a new target
// gets the profile's permission bits at most (and the umask), an existing one
// never more than both its own and the profile's.
TEST(Export, NeverWidensWhoMayReadTheProfile) {
  struct Case {
    mode_t profile;
    int existing; ///< the target's mode, -1 for no target
    mode_t want;
  } cases[] = {
      {0600, -1, 0600}, {0640, -1, 0640}, {0666, -1, 0644}, // the umask is 022
      {0600, 0644, 0600}, {0644, 0600, 0600}, {0640, 0604, 0600}, {0664, 0660, 0660},
  };
  const mode_t umask = ::umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE("profile " + std::to_string(c.profile) + ", target " + std::to_string(c.existing));
    TempDir dir;
    const fs::path profile = dir.path() / "p.TNI", out = dir.path() / "out.INI";
    ASSERT_TRUE(TestSupport::WriteProfile(profile, {{"alice", "Password", "secret"}}));
    ASSERT_EQ(::chmod(profile.c_str(), c.profile), 0);
    if (c.existing >= 0) {
      WriteFile(out, "an older export");
      ASSERT_EQ(::chmod(out.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    std::string problem;
    ASSERT_TRUE(ProfStore::ExportOs2Profile(Text(profile.string()), Text(out.string()), problem)) << problem;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.INI", "p.TNI"}));
  }
  ::umask(umask);
}

// What a killed export left beside its target (its new file, of any
// process) goes with the next export to that target; names that only look
// alike stay.
TEST(Export, RemovesWhatKilledExportsToTheSameTargetLeft) {
  TempDir dir;
  ASSERT_TRUE(TestSupport::WriteProfile(dir.path() / "p.TNI", {{"alice", "Password", "secret"}}));
  WriteFile(dir.path() / ".out.INI.kestrin-4242-1.tmp", "half an export");
  WriteFile(dir.path() / ".out.INI.kestrin-notes.tmp", "a person's file");
  WriteFile(dir.path() / ".other.INI.kestrin-4242-1.tmp", "another target's");
  std::string problem;
  ASSERT_TRUE(ProfStore::ExportOs2Profile(Text((dir.path() / "p.TNI").string()),
                                          Text((dir.path() / "out.INI").string()), problem))
      << problem;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".other.INI.kestrin-4242-1.tmp",
                                                         ".out.INI.kestrin-notes.tmp", "out.INI", "p.TNI"}));
}

} // namespace
