// Helpers shared by the fault suites: running the converter on an
// installation, its error lines, the README's way of finishing an
// interrupted conversion, and running as an unprivileged user.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace Faults {

using namespace TestSupport;
namespace fs = std::filesystem;

inline const std::string Domain = "example.com";
inline const std::string NothingToDo = "Nothing to do.  You already have a multidomain configuration.";
inline const std::string Finished = "Finished. You may now run Tolvar again.";

/// The "ERROR: " lines of a run, which go to standard error.
inline std::vector<std::string> Errors(const RunResult &r) {
  std::vector<std::string> errors;
  for (const std::string &line : Lines(r.err)) {
    auto at = line.find("ERROR: ");
    if (at != std::string::npos)
      errors.push_back(line.substr(at));
  }
  return errors;
}

/// TRUE when the run printed the text, on either stream.
inline bool Says(const RunResult &r, const std::string &text) {
  return r.out.find(text) != std::string::npos || r.err.find(text) != std::string::npos;
}

/// The converter, run in the installation's directory with `domain` typed.
inline RunResult Convert(const Installation &inst, const std::string &domain = Domain,
                         const std::function<void()> &inChild = {}) {
  return Run(KESTRIN_BIN, {}, inst.dir.string(), domain + "\n", inChild);
}

/// TRUE when the master says multi-domain.
inline bool Marked(const Installation &inst) {
  for (const Entry &e : ReadProfile(inst.MasterPath()))
    if (e.app == "$SYS" && e.key == "MultiDomainEnabled")
      return e.value.size() == 1 && e.value[0] != '\0';
  return false;
}

/// How many applications other than "$SYS" the master still holds.
inline int UsersLeft(const Installation &inst) {
  std::vector<std::string> apps;
  for (const Entry &e : ReadProfile(inst.MasterPath()))
    if (e.app != "$SYS" && std::find(apps.begin(), apps.end(), e.app) == apps.end())
      apps.push_back(e.app);
  return static_cast<int>(apps.size());
}

/// TRUE when every mail file of the installation is still where it was,
/// with its bytes.
inline bool MailUnmoved(const Installation &inst) {
  auto now = TreeFiles(inst.MailDir());
  return std::all_of(inst.mail.begin(), inst.mail.end(),
                     [&](const auto &f) { return std::find(now.begin(), now.end(), f) != now.end(); });
}

/// Everything below a directory, and the directory itself: each entry's
/// type, permission bits, size, modification and change times and contents
/// (a link's target for a link). A file created and removed again still
/// shows, in its directory's times.
inline std::map<std::string, std::string> TreeSnapshot(const fs::path &root) {
  std::map<std::string, std::string> all;
  auto add = [&](const fs::path &p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      throw std::runtime_error("lstat failed: " + p.string());
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
      << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ' ';
    if (S_ISLNK(st.st_mode))
      s << fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      s << ReadFile(p);
    all[fs::relative(p, root.parent_path()).string()] = s.str();
  };
  add(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    add(it->path());
  return all;
}

// ---- An unprivileged user ----

inline constexpr uid_t Nobody = 65534;

/// Drops to uid and gid 65534 with no supplementary groups; for Run's
/// `inChild`.
inline void BecomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
    throw std::runtime_error("cannot drop privileges");
}

/// Gives a tree (and the directory itself) to uid and gid 65534.
inline void GiveToNobody(const fs::path &dir) {
  if (::lchown(dir.c_str(), Nobody, Nobody) != 0)
    throw std::runtime_error("lchown failed");
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (::lchown(it->path().c_str(), Nobody, Nobody) != 0)
      throw std::runtime_error("lchown failed");
}

/// Why the converter cannot be run as uid 65534 here, or "" when it can.
inline std::string WhyNotAsNobody() {
  if (::geteuid() != 0)
    return "needs root to run the converter as another user";
  TempDir dir;
  GiveToNobody(dir.path());
  RunResult r = Run(KESTRIN_BIN, {}, dir.str(), "", BecomeNobody);
  if (r.status == 125)
    return "cannot change to uid 65534";
  if (!Says(r, "ERROR: Cannot open the INI file"))
    return "the converter cannot be started as uid 65534 (is its directory reachable?)";
  return "";
}

} // namespace Faults
