// Helpers for the suites that interrupt a conversion and run it again: an
// installation whose "$SYS" sits first, in the middle or last of the master,
// and the end state of a run, to compare a resumed run with an
// uninterrupted one.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "Faults.h"

namespace Faults {

enum class SysAt { First, Middle, Last };

inline const char *Name(SysAt at) { return at == SysAt::First ? "SysFirst" : at == SysAt::Middle ? "SysMiddle" : "SysLast"; }

/// Like MakeInstallation(dir, text, users), with the whole of "$SYS"
/// (MailRoot, IMAPForNewUsers, a Local list) at the given place among the
/// users of the master.
inline Installation MakeOrdered(const fs::path &dir, bool text, int users, SysAt at) {
  static const char *first[] = {"alice", "bob", "carol", "dave", "erin"};
  Installation inst;
  inst.dir = dir;
  inst.text = text;
  inst.mailRoot = (dir / "mail").string() + "/";
  fs::create_directories(inst.MailDir());
  const Entries sys = {{"$SYS", "MailRoot", inst.mailRoot + std::string(1, '\0')},
                       {"$SYS", "IMAPForNewUsers", std::string(1, '\1')},
                       {"$SYS", "Local", StringList({"a.example", "B.example"})}};
  const int sysBefore = at == SysAt::First ? 0 : at == SysAt::Middle ? users / 2 : users;
  for (int i = 0; i <= users; ++i) {
    if (i == sysBefore)
      inst.master.insert(inst.master.end(), sys.begin(), sys.end());
    if (i == users)
      break;
    const std::string u = i < 5 ? first[i] : "user" + std::to_string(i);
    inst.master.push_back({u, "Password", "secret-" + u + std::string(1, '\0')});
    inst.master.push_back({u, "Flags", std::string("\x01\x00\x7f\xff", 4)});
    inst.master.push_back({u, "RealName", "The user " + u});
    inst.master.push_back({u, "Empty", ""});
    WriteFile(inst.MailDir() / u / "INBOX/msg1.eml", "From: a\r\n\r\nhello " + u + "\n");
    WriteFile(inst.MailDir() / u / "INBOX/Archive/2025/msg2.eml", std::string(3000, static_cast<char>('a' + i % 26)));
    WriteFile(inst.MailDir() / u / ".hidden", "hidden");
  }
  if (!WriteProfile(inst.MasterPath(), inst.master))
    throw std::runtime_error("cannot write the master profile");
  inst.mail = TreeFiles(inst.MailDir());
  return inst;
}

/// Everything a conversion leaves, in a form that compares across
/// installation directories: both profiles in listing order (MailRoot,
/// which names the directory, blanked) and every path under the mail root
/// with its contents ("/" for a directory). The domain profile's own files
/// are compared through its entries. Two kinds of file that only a kill
/// leaves, and that hold no one's data, are counted rather than compared:
/// a text profile rewrite's hidden ".tmp" file and the preflight's
/// "kestrin-probe-N" file.
struct EndState {
  Entries master, domain;
  std::set<std::pair<std::string, std::string>> tree;
  int leftByKill = 0;
};

inline EndState TakeEnd(const Installation &inst, const std::string &domain) {
  EndState s;
  s.master = ReadProfile(inst.MasterPath());
  s.domain = ReadProfile(inst.DomainProfile(domain));
  for (Entries *list : {&s.master, &s.domain})
    for (Entry &e : *list)
      if (e.app == "$SYS" && e.key == "MailRoot")
        e.value = "<mail root>";
  const fs::path profile = inst.DomainProfile(domain);
  for (auto it = fs::recursive_directory_iterator(inst.MailDir()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path &p = it->path();
    const std::string name = p.filename().string();
    if (p.parent_path() == profile.parent_path() && name.rfind(profile.filename().string(), 0) == 0)
      continue;
    if (p.parent_path() == profile.parent_path() &&
        (name.rfind("kestrin-probe-", 0) == 0 || (name[0] == '.' && p.extension() == ".tmp"))) {
      ++s.leftByKill;
      continue;
    }
    const std::string rel = p.lexically_relative(inst.MailDir()).string();
    if (it->is_symlink())
      s.tree.insert({rel, "-> " + fs::read_symlink(p).string()});
    else if (it->is_directory())
      s.tree.insert({rel, "/"});
    else
      s.tree.insert({rel, ReadFile(p)});
  }
  return s;
}

/// "" when the two end states are the same, else what differs.
inline std::string Differences(const EndState &got, const EndState &want) {
  std::string out;
  auto entries = [&](const char *which, const Entries &a, const Entries &b) {
    if (a == b)
      return;
    out += std::string(which) + " profile has " + std::to_string(a.size()) + " entries, not " + std::to_string(b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (!(a[i] == b[i])) {
        out += " (first difference at " + a[i].app + "/" + a[i].key + " against " + b[i].app + "/" + b[i].key + ")";
        break;
      }
    out += "; ";
  };
  entries("master", got.master, want.master);
  entries("domain", got.domain, want.domain);
  for (const auto &f : got.tree)
    if (!want.tree.count(f))
      out += "unexpected " + f.first + "; ";
  for (const auto &f : want.tree)
    if (!got.tree.count(f))
      out += "missing " + f.first + "; ";
  return out;
}

/// Every name below the installation's directory (empty directories
/// included) with the contents of each file; the master and the record are
/// compared by their entries elsewhere.
inline std::map<std::string, std::string> Listing(const Installation &inst) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(inst.dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(inst.dir).string();
    if (rel == inst.MasterPath().filename().string())
      continue;
    all[rel] = it->is_directory() ? "/" : ReadFile(it->path());
  }
  return all;
}

/// What is still in the master after a run: users, and whether
/// "IMAPForNewUsers" or "Local" are still there.
struct Leftovers {
  int users = 0;
  bool imap = false, local = false;
  bool Any() const { return users != 0 || imap || local; }
};

inline Leftovers LeftIn(const Installation &inst) {
  Leftovers left;
  left.users = UsersLeft(inst);
  for (const Entry &e : ReadProfile(inst.MasterPath())) {
    left.imap = left.imap || (e.app == "$SYS" && e.key == "IMAPForNewUsers");
    left.local = left.local || (e.app == "$SYS" && e.key == "Local");
  }
  return left;
}

/// The line a run prints when it finishes an interrupted conversion.
inline std::string ResumeLine(const std::string &domain, int users) {
  return "An earlier conversion to " + domain + " was interrupted; " + std::to_string(users) +
         (users == 1 ? " user is" : " users are") + " still to move.";
}

/// The record that a conversion keeps beside the master, as a run to
/// `domain` leaves it (plain names only); with a mark for partial copies
/// when `mark` is not empty.
inline void WriteRecord(const Installation &inst, const std::string &domain, const std::vector<std::string> &users,
                        const std::string &state = "converting", const std::string *localList = nullptr,
                        const std::string &mark = "") {
  std::string text = "[Conversion]\nDomain=\"" + domain + "\"\nState=\"" + state + "\"\n";
  if (!mark.empty())
    text += "PartialMark=\"" + mark + "\"\n";
  if (localList) {
    text += "LocalList=\"";
    for (unsigned char c : *localList) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
    text += "\"\n";
  }
  text += "\n[Users]\n";
  for (const std::string &u : users)
    text += u + "=\"\"\n";
  WriteFile(inst.dir / "Tolvar.kestrin", text);
}

/// The users of an installation made by MakeInstallation or MakeOrdered.
inline std::vector<std::string> UsersOf(const Installation &inst) {
  std::vector<std::string> users;
  for (const Entry &e : inst.master)
    if (e.app != "$SYS" && std::find(users.begin(), users.end(), e.app) == users.end())
      users.push_back(e.app);
  return users;
}

/// The strings of the domain's "Local" list.
inline std::vector<std::string> DomainLocal(const Installation &inst, const std::string &domain) {
  for (const Entry &e : ReadProfile(inst.DomainProfile(domain)))
    if (e.app == "$SYS" && e.key == "Local")
      return StringListItems(e.value);
  return {};
}

} // namespace Faults
