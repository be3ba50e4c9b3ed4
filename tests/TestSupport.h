// Helpers shared by the test suites: temporary directories and running the
// programs as child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

/// A fresh directory under the system's temporary directory, removed (with
/// everything below it) when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

/// What a child process left behind.
struct RunResult {
  int status = -1;     ///< exit code, or 128 + signal
  std::string out;     ///< standard output
  std::string err;     ///< standard error
};

/// Runs a program with arguments in a directory, feeding `input` on standard
/// input (closed afterwards). `inChild`, when given, runs in the child just
/// before the program is started (to drop privileges, say); the child ends
/// with status 125 when it throws.
RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const std::string &dir, const std::string &input = "",
              const std::function<void()> &inChild = {});

/// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string &text);

/// Writes a file, creating its directories.
void WriteFile(const std::filesystem::path &p, const std::string &contents);

/// Reads a whole file.
std::string ReadFile(const std::filesystem::path &p);

/// What the README lists in the tables of the given sections ("## NAME"):
/// the first cells that are code (the messages, without their backquotes;
/// a cell in double backquotes may hold single ones) and the first cells
/// that are numbers (the exit statuses).
struct ReadmeTables {
  std::vector<std::string> messages;
  std::vector<std::string> statuses;
};
ReadmeTables ReadReadmeTables(const std::filesystem::path &readme, const std::vector<std::string> &sections);

/// The usage of each of profstore's commands ("get [--raw] FILE APP KEY"),
/// in the order that `profstore --help` lists them.
std::vector<std::string> ProfstoreUsages();

} // namespace TestSupport

namespace TestSupport {

/// One profile entry; a profile is a list of them in listing order.
struct Entry {
  std::string app, key, value;
  bool operator==(const Entry &) const = default;
};
using Entries = std::vector<Entry>;

/// Creates (or adds to) a profile through ProfStore. FALSE when it failed.
bool WriteProfile(const std::filesystem::path &p, const Entries &entries);

/// Every entry of a profile in listing order; `usable` tells whether it could
/// be read.
Entries ReadProfile(const std::filesystem::path &p, bool *usable = nullptr);

/// A string-list value ("a\0b\0\0") from its strings; empty for none.
std::string StringList(const std::vector<std::string> &items);

/// The strings of a string-list value, up to its first empty string.
std::vector<std::string> StringListItems(const std::string &value);

/// Every regular file and link below a directory, by path relative to it,
/// with its contents (a link's target for a link).
std::vector<std::pair<std::string, std::string>> TreeFiles(const std::filesystem::path &dir);

/// Runs fn in a forked child whose current directory is dir and whose
/// standard input is `input`; returns its exit status and what it wrote on
/// standard output and standard error. For driving the program's modules in-process with test
/// seams set.
RunResult RunInChild(const std::function<int()> &fn, const std::string &dir, const std::string &input);

} // namespace TestSupport

namespace TestSupport {

/// A small single-domain installation: a master profile in the given form in
/// `dir`, a mail root `dir/mail/` and one mail tree per user.
struct Installation {
  std::filesystem::path dir;
  bool text = false;
  std::string mailRoot;   ///< as stored in "MailRoot"
  Entries master;         ///< what the master profile was made with
  std::vector<std::pair<std::string, std::string>> mail; ///< TreeFiles of the mail root

  std::filesystem::path MasterPath() const { return dir / (text ? "Tolvar.TNI" : "Tolvar.INI"); }
  std::filesystem::path MailDir() const { return dir / "mail"; }
  std::filesystem::path DomainDir(const std::string &domain) const { return MailDir() / domain; }
  std::filesystem::path DomainProfile(const std::string &domain) const {
    return DomainDir(domain) / (text ? "DOMAIN.TNI" : "DOMAIN.INI");
  }
};

/// Builds an installation with `users` users (alice, bob, … then user<N>),
/// each with a few keys and a three-level mail tree, plus "IMAPForNewUsers"
/// and a "Local" list of two names.
Installation MakeInstallation(const std::filesystem::path &dir, bool text, int users = 3);

/// Builds an installation from given master entries and mail files (paths
/// relative to the mail root). The master gets "$SYS"/"MailRoot" first.
Installation MakeInstallation(const std::filesystem::path &dir, bool text, const Entries &extra,
                              const std::vector<std::pair<std::string, std::string>> &mailFiles);

/// Checks that nothing of the installation was lost after a run (possibly a
/// killed one) for the domain: every entry of the original master is in the
/// master or the domain profile with its exact bytes, both profiles are
/// usable, and every mail file is under the mail root or the domain directory
/// with its exact bytes. Returns a description of what is wrong, or "".
std::string CheckNoLoss(const Installation &inst, const std::string &domain);

/// Checks that the conversion for the domain is complete: the master holds
/// only "$SYS" with "MailRoot", "MultiDomainEnabled" 1 and "Domains"; every
/// other original entry is in the domain profile with its exact bytes (the
/// "Local" names in its "Local" list); every mail file of a user not named
/// "$…" is under the domain directory with its exact bytes and no longer
/// under the mail root. Returns a description of what is wrong, or "".
std::string CheckConverted(const Installation &inst, const std::string &domain);

} // namespace TestSupport
