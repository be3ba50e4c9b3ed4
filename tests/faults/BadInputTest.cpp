// The converter given hostile input: domain names, damaged profiles, huge
// and odd entries, odd mail roots and linked mail directories.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "Faults.h"

using namespace Faults;

namespace {

class BadInput : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  std::string MasterName() const { return text() ? "Tolvar.TNI" : "Tolvar.INI"; }
  /// A profile's file contents, made through ProfStore in either form.
  static std::string ProfileBytes(const Entries &entries, bool textForm) {
    TempDir scratch;
    fs::path p = scratch.path() / (textForm ? "p.TNI" : "p.INI");
    if (!WriteProfile(p, entries))
      throw std::runtime_error("cannot write a profile");
    return ReadFile(p);
  }
  static const Entry *Find(const Entries &entries, const std::string &app, const std::string &key) {
    for (const Entry &e : entries)
      if (e.app == app && e.key == key)
        return &e;
    return nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(BothForms, BadInput, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

std::string Bytes(unsigned from, unsigned to) {
  std::string s;
  for (unsigned b = from; b <= to; ++b)
    s.push_back(static_cast<char>(b));
  return s;
}

TEST_P(BadInput, HostileDomainNamesAreRefused) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 2);
  const std::string master = ReadFile(inst.MasterPath());
  const std::vector<std::string> names = {
      "\x7f",           "esc\x1b[2J",       std::string("exa\0mple.com", 12), std::string(1, '\0'),
      "a\rb",           "unit\x1fsep",      "/",                              "/etc",
      "a/",             "\\",               "..\\x",                          "x/../../y",
      "\t \r\t",        std::string(100000, 'd'), std::string(200, 'd') + "\x01",
      // A host name is ASCII: bytes above 0x7F are refused, not stored.
      "d\xc3\xb6main-" + Bytes(0x80, 0xff) + ".example"};
  for (const std::string &name : names) {
    SCOPED_TRACE("domain name of " + std::to_string(name.size()) + " bytes: " + name.substr(0, 20));
    RunResult r = Convert(inst, name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: Invalid domain name"});
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);
    EXPECT_EQ(std::distance(fs::directory_iterator(inst.MailDir()), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

// A master profile that is damaged is refused with nothing changed, or, when
// what is left still reads as a profile, converted without losing any of it.
TEST_P(BadInput, DamagedMasterProfiles) {
  // Each damage is made from the master profile of the installation it is
  // applied to, so that its mail root names that installation's mail.
  using Damage = std::function<std::string(const std::string &, const Installation &)>;
  std::vector<std::pair<std::string, Damage>> damages = {
      {"empty file", [](const std::string &, const Installation &) { return std::string(); }},
      {"junk", [](const std::string &, const Installation &) { return std::string("\x01\x02 not a profile \xff\n"); }},
      {"the other form", [this](const std::string &, const Installation &i) { return ProfileBytes(i.master, !text()); }},
  };
  for (int quarter : {0, 1, 2, 3, 4})
    for (std::size_t offset : {std::size_t{1}, std::size_t{37}}) {
      if (quarter == 4 && offset == 37)
        continue;
      damages.push_back({"cut " + std::to_string(offset) + " bytes before " + std::to_string(quarter) + "/4",
                         [=](const std::string &b, const Installation &) {
                           std::size_t at = b.size() * quarter / 4;
                           return b.substr(0, at > offset ? at - offset : 1);
                         }});
    }
  auto head = [](const Installation &i) { return "[$SYS]\nMailRoot=\"" + i.mailRoot + "\\x00\"\n[alice]\n"; };
  if (text()) {
    for (const auto &[what, tail] : std::vector<std::pair<std::string, std::string>>{
             {"unterminated quote", "k=\"v\n"},
             {"bad escape", "k=\"\\xZZ\"\n"},
             {"same key twice", "k=\"1\"\nk=\"2\"\n"},
             {"raw NUL in a name", std::string("a\0b=\"v\"\n", 8)},
             {"bare line", "just words\n"}})
      damages.push_back({what, [=](const std::string &, const Installation &i) { return head(i) + tail; }});
    damages.push_back({"key before any application",
                       [=](const std::string &, const Installation &i) { return "k=\"v\"\n" + head(i); }});
  } else {
    damages.push_back({"another program's database", [](const std::string &, const Installation &i) {
                         fs::path db = i.dir / "other.db";
                         sqlite3 *h = nullptr;
                         sqlite3_open(db.c_str(), &h);
                         sqlite3_exec(h, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
                         sqlite3_close(h);
                         std::string other = ReadFile(db);
                         fs::remove(db);
                         return other;
                       }});
  }

  for (const auto &[what, damage] : damages) {
    SCOPED_TRACE(what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    const std::string damaged = damage(ReadFile(inst.MasterPath()), inst);
    // What the damaged file still reads as, looked at on a copy.
    TempDir scratch;
    WriteFile(scratch.path() / MasterName(), damaged);
    bool usable = false;
    inst.master = ReadProfile(scratch.path() / MasterName(), &usable);
    // Mail of a user that the damaged profile no longer names is no user's.
    const auto allMail = inst.mail;
    std::erase_if(inst.mail, [&](const auto &f) {
      const std::string user = f.first.substr(0, f.first.find('/'));
      return std::none_of(inst.master.begin(), inst.master.end(), [&](const Entry &e) { return e.app == user; });
    });
    WriteFile(inst.MasterPath(), damaged);

    RunResult r = Convert(inst);
    std::vector<std::string> errors = Errors(r);
    EXPECT_EQ(r.status != 0, !errors.empty()) << r.out;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    if (!usable || !Find(inst.master, "$SYS", "MailRoot")) {
      EXPECT_EQ(errors, std::vector<std::string>{usable ? "ERROR: MailRoot is not defined"
                                                        : "ERROR: Cannot read the INI file"});
      EXPECT_TRUE(ReadFile(inst.MasterPath()) == damaged);
      EXPECT_TRUE(TreeFiles(inst.MailDir()) == allMail);
      continue;
    }
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");
    if (r.status == 0) {
      EXPECT_EQ(CheckConverted(inst, Domain), "");
    }
  }
}

// A damaged domain profile is never replaced, and nothing moves.
TEST_P(BadInput, DamagedDomainProfiles) {
  TempDir ref;
  const Entries domainEntries = {{"$SYS", "Local", StringList({"d.example"})}, {"old", "Password", "x"}};
  const std::string bytes = ProfileBytes(domainEntries, text());
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"cut short", bytes.substr(0, bytes.size() / 2 + 1)},
      {"the other form", ProfileBytes(domainEntries, !text())},
      {"a directory", ""}};
  for (const auto &[what, damaged] : damages) {
    SCOPED_TRACE(what);
    TempDir scratch;
    fs::path copy = scratch.path() / (text() ? "DOMAIN.TNI" : "DOMAIN.INI");
    WriteFile(copy, damaged);
    bool usable = false;
    ReadProfile(copy, &usable);

    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 3);
    if (what == "a directory") {
      fs::create_directories(inst.DomainProfile(Domain));
      usable = false;
    } else {
      WriteFile(inst.DomainProfile(Domain), damaged);
    }
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    if (!usable) {
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(Errors(r).size(), 1u) << r.out;
      EXPECT_EQ(Errors(r)[0].rfind("ERROR: Cannot use the domain profile ", 0), 0u) << Errors(r)[0];
      EXPECT_EQ(ReadFile(inst.MasterPath()), master);
      if (what != "a directory") {
        EXPECT_EQ(ReadFile(inst.DomainProfile(Domain)), damaged);
      }
      EXPECT_TRUE(MailUnmoved(inst));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(CheckConverted(inst, Domain), "");
    }
  }
}

// Every byte 0x01-0xFF in user and key names and every byte in values, a
// value of 1 MiB and a user with 10,000 keys all arrive exactly, and the
// users with odd names have their mail moved under those names.
TEST_P(BadInput, OddAndHugeEntriesMoveExactly) {
  Entries extra;
  std::vector<std::pair<std::string, std::string>> mail;
  const std::string allKeyBytes = Bytes(0x01, 0xff);
  const std::string allValueBytes = std::string(1, '\0') + Bytes(0x01, 0xff);
  for (unsigned from = 0x01; from <= 0xff; from += 32) {
    std::string user;
    for (char c : Bytes(from, std::min(from + 31, 0xffu)))
      if (c != '/' && c != '\\')
        user.push_back(c);
    extra.push_back({user, allKeyBytes, allValueBytes});
    extra.push_back({user, " key with blanks ", " [value] = ; \" "});
    mail.push_back({user + "/INBOX/odd.eml", "mail of " + user});
  }
  std::string huge(1 << 20, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i)
    huge[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  extra.push_back({"big", "Huge", huge});
  for (int i = 0; i < 10000; ++i)
    extra.push_back({"many", "k" + std::to_string(i), "v" + std::to_string(i)});
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), extra, mail);
  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Errors(r), std::vector<std::string>{});
  EXPECT_EQ(CheckConverted(inst, Domain), "");
}

// Names that do not fit the converter's buffers are never cut: those users
// stay complete in the master profile, mail included (the message shows as
// much of the name as fits).
TEST_P(BadInput, NamesTooLongToMoveStay) {
  const std::string longApp(300, 'A');
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(),
                                       {{"longkey", "ok", "1"},
                                        {"longkey", std::string(300, 'k'), "2"},
                                        {longApp, "k", "3"},
                                        {"fine", "k", "4"}},
                                       {{"longkey/INBOX/1", "m"}, {"fine/INBOX/1", "f"}});
  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> errors = Errors(r);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "ERROR: Failed to move the settings of longkey"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "ERROR: Failed to move the settings of " + longApp.substr(0, 256)),
            errors.end());
  EXPECT_EQ(CheckNoLoss(inst, Domain), "");
  Entries master = ReadProfile(inst.MasterPath());
  for (const Entry &e : inst.master)
    if (e.app == "longkey" || e.app == longApp) {
      EXPECT_NE(std::find(master.begin(), master.end(), e), master.end()) << e.app << "/" << e.key;
    }
  EXPECT_EQ(ReadFile(inst.MailDir() / "longkey/INBOX/1"), "m");
  EXPECT_EQ(ReadFile(inst.DomainDir(Domain) / "fine/INBOX/1"), "f");
}

// Huge system values: a mail root that does not fit is refused before
// anything changes; a local host name that does not fit keeps the list in the
// master; a new-users setting that is not one byte is not the setting and
// stays, with an error.
TEST_P(BadInput, HugeSystemValues) {
  const std::string mib(1 << 20, 'h');
  struct Case {
    const char *what;
    Entry entry;
    bool refused;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"mail root", {"$SYS", "MailRoot", mib}, true, {"ERROR: The path of the domain directory is too long"}},
      {"local host name", {"$SYS", "Local", StringList({"a.example", mib})}, false,
       {"ERROR: A local host name is too long to move"}},
      {"new-users setting", {"$SYS", "IMAPForNewUsers", mib}, false, {"ERROR: Failed to move the settings of $SYS"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), {{"alice", "k", "v"}}, {{"alice/1", "a"}});
    ASSERT_TRUE(WriteProfile(inst.MasterPath(), {c.entry}));
    for (Entry &e : inst.master)
      if (e.app == c.entry.app && e.key == c.entry.key)
        e = c.entry;
    if (!Find(inst.master, c.entry.app, c.entry.key))
      inst.master.push_back(c.entry);
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    EXPECT_EQ(r.status, c.errors.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(Errors(r), c.errors);
    EXPECT_EQ(CheckNoLoss(inst, Domain), "");
    if (c.refused) {
      EXPECT_EQ(ReadFile(inst.MasterPath()), master);
      EXPECT_TRUE(MailUnmoved(inst));
    } else {
      EXPECT_EQ(Find(ReadProfile(inst.DomainProfile(Domain)), "alice", "k")->value, "v");
      EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), c.entry.app, c.entry.key)->value, c.entry.value);
    }
  }
}

// A user's mail directory never lands on a name of the domain profile's own
// files: an SQLite journal or log that is a directory makes the profile
// unusable. Those users' entries move; their mail stays.
TEST_P(BadInput, UserNamedLikeTheDomainProfilesFiles) {
  const std::vector<std::string> users = {"DOMAIN.INI", "DOMAIN.INI-journal", "DOMAIN.INI-wal", "DOMAIN.TNI",
                                          "DOMAIN.TNI-x", "domain.ini-journal"};
  const std::string own = text() ? "DOMAIN.TNI" : "DOMAIN.INI";
  Entries extra;
  std::vector<std::pair<std::string, std::string>> mail;
  for (const std::string &u : users) {
    extra.push_back({u, "k", u});
    mail.push_back({u + "/INBOX/1", "mail of " + u});
  }
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), extra, mail);
  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 1);
  const auto refused = std::count_if(users.begin(), users.end(), [&](const std::string &u) { return u.rfind(own, 0) == 0; });
  EXPECT_EQ(Errors(r), std::vector<std::string>(static_cast<std::size_t>(refused), "ERROR: Failed to move the mail files."));
  EXPECT_EQ(CheckNoLoss(inst, Domain), "");
  for (const std::string &u : users) {
    const bool stays = u.rfind(own, 0) == 0;
    EXPECT_EQ(fs::exists(inst.MailDir() / u / "INBOX/1"), stays) << u;
    EXPECT_EQ(fs::exists(inst.DomainDir(Domain) / u / "INBOX/1"), !stays) << u;
  }
  // The domain profile can still be read and written.
  ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), {{"later", "k", "v"}}));
  bool usable = false;
  Entries domain = ReadProfile(inst.DomainProfile(Domain), &usable);
  EXPECT_TRUE(usable);
  EXPECT_NE(Find(domain, "later", "k"), nullptr);
}

TEST_P(BadInput, MailRootThatIsNoDirectory) {
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "a file" : "empty");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    const std::string root = file ? (dir.path() / "plain").string() + "/" : "";
    if (file)
      WriteFile(dir.path() / "plain", "not a directory");
    ASSERT_TRUE(WriteProfile(inst.MasterPath(), {{"$SYS", "MailRoot", root + std::string(1, '\0')}}));
    const std::string master = ReadFile(inst.MasterPath());
    RunResult r = Convert(inst);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Errors(r), std::vector<std::string>{"ERROR: The mail root is not a directory: " + root});
    EXPECT_EQ(ReadFile(inst.MasterPath()), master);
    EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);
  }
}

// A user's mail directory that is a symbolic link moves as the link; what it
// points to, inside or outside the mail root, is never touched.
TEST_P(BadInput, LinkedMailDirectoriesMoveAsLinks) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(),
                                       {{"linked", "k", "1"}, {"dangling", "k", "2"}, {"tofile", "k", "3"}}, {});
  WriteFile(dir.path() / "outside/INBOX/1.eml", "outside mail");
  WriteFile(dir.path() / "outside.txt", "a file");
  fs::create_directory_symlink(dir.path() / "outside", inst.MailDir() / "linked");
  fs::create_directory_symlink(dir.path() / "nowhere", inst.MailDir() / "dangling");
  fs::create_symlink(dir.path() / "outside.txt", inst.MailDir() / "tofile");
  inst.mail = TreeFiles(inst.MailDir());
  const auto outside = TreeFiles(dir.path() / "outside");
  RunResult r = Convert(inst);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(CheckConverted(inst, Domain), "");
  for (const char *user : {"linked", "dangling", "tofile"}) {
    EXPECT_TRUE(fs::is_symlink(inst.DomainDir(Domain) / user)) << user;
    EXPECT_FALSE(fs::exists(fs::symlink_status(inst.MailDir() / user))) << user;
  }
  EXPECT_EQ(fs::read_symlink(inst.DomainDir(Domain) / "linked"), dir.path() / "outside");
  EXPECT_EQ(TreeFiles(dir.path() / "outside"), outside);
  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "a file");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

} // namespace
