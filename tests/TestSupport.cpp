#include "TestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {

// mkdtemp replaces the X characters inside templ itself, so path_ may take the string only after
// the call; before that it would hold the pattern, not the directory's name.
TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "kestrin-test-XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

// Errors go into ec throughout, because a destructor must not throw. Each directory gets its owner
// permissions when it is visited, before the next increment descends into it. Links are passed
// over since setting permissions follows them and would change a target that may lie outside the
// tree.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

/// write(), except that a reader that has gone gives EPIPE and no SIGPIPE: a
/// child may end without reading its input.
static ssize_t WriteNoSigpipe(int fd, const char *data, std::size_t size) {
  // The signal is blocked for the calling thread, so a failing write leaves it pending instead of
  // ending the test process. It must be taken off before the old mask returns, or unblocking would
  // deliver it after all.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t k = ::write(fd, data, size);
  // The signal may come with a part written as well as with EPIPE.
  timespec now{};
  // The zero timeout makes this a look without waiting: it returns at once when no signal is
  // pending, the usual case.
  sigtimedwait(&pipe, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return k;
}

// The child reports its own failures by exit status: 126 when the directory cannot be entered, 125
// when inChild throws, 127 when the program cannot be started. A program that itself ends with one
// of these cannot be told apart.
RunResult Run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
              const std::string &input, const std::function<void()> &inChild) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends from reaching the program beyond its three standard streams.
  // If it inherited the write end of its own input, it would never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    if (inChild) {
      try {
        inChild();
      } catch (...) {
        ::_exit(125);
      }
    }
    // The pointers refer to the strings of program and args, which outlive the call to execv; the
    // list has to end with a null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t written = 0;
  bool inOpen = true;
  // With nothing to send, the input is closed at once, so the program meets end of file on its
  // first read.
  if (input.empty()) {
    ::close(in[1]);
    inOpen = false;
  }
  RunResult r;
  bool outOpen = true, errOpen = true;
  // The loop ends when both output pipes have closed, not when the child exits. A grandchild that
  // keeps either stream open therefore keeps Run waiting. Both pipes are watched together, so a
  // child that fills one is not stuck while the parent waits for the other.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    // The slots in fds shift as streams close, so each stream's place is noted afresh in every
    // round; -1 means it is not being watched.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIdx = n++; }
    if (inOpen) { fds[n] = {in[1], POLLOUT, 0}; inIdx = n++; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0)
      continue;
    char buf[65536];
    // Any event counts, not just POLLIN: a hang-up also leads to a read, which gives first what is
    // left in the pipe and then 0, the end.
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.out.append(buf, static_cast<std::size_t>(k));
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = ::read(err[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.err.append(buf, static_cast<std::size_t>(k));
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      // An error event without POLLOUT is treated like a failed write. Either way the input is
      // closed and what was not sent is dropped, which is no failure of the run.
      ssize_t k = (fds[inIdx].revents & POLLOUT) ? WriteNoSigpipe(in[1], input.data() + written, input.size() - written) : -1;
      if (k > 0) written += static_cast<std::size_t>(k);
      if (k <= 0 || written == input.size()) { ::close(in[1]); inOpen = false; }
    }
  }
  // Still open when the child closed both outputs before taking all its input; closing it before
  // waitpid lets a child that is still reading come to an end.
  if (inOpen)
    ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that exits with 3 gives 3; one killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A last line end adds no empty line: "a\nb" and "a\nb\n" both give two lines, and an empty text
// gives none. A carriage return before the line end stays in the line.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

void WriteFile(const fs::path &p, const std::string &contents) {
  // A bare file name has no parent, and there is then nothing to create.
  if (p.has_parent_path())
    fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << contents;
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers that care
// must check for existence themselves.
std::string ReadFile(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

ReadmeTables ReadReadmeTables(const fs::path &readme, const std::vector<std::string> &sections) {
  ReadmeTables tables;
  std::ifstream in(readme);
  std::string line, section;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0)
      fenced = !fenced;
    if (fenced)
      continue;
    if (line.rfind("## ", 0) == 0)
      section = line.substr(3);
    if (std::find(sections.begin(), sections.end(), section) == sections.end() || line.rfind("| ", 0) != 0)
      continue;
    std::string cell = line.substr(2, line.find(" |", 2) - 2);
    if (cell.size() > 4 && cell.compare(0, 2, "``") == 0 && cell.compare(cell.size() - 2, 2, "``") == 0) {
      // Markdown drops one blank at each end of such a span.
      cell = cell.substr(2, cell.size() - 4);
      if (cell.size() > 2 && cell.front() == ' ' && cell.back() == ' ')
        cell = cell.substr(1, cell.size() - 2);
      tables.messages.push_back(cell);
    }
    else if (cell.size() > 2 && cell.front() == '`' && cell.back() == '`')
      tables.messages.push_back(cell.substr(1, cell.size() - 2));
    else if (!cell.empty() && std::all_of(cell.begin(), cell.end(), ::isdigit))
      tables.statuses.push_back(cell);
  }
  return tables;
}

std::vector<std::string> ProfstoreUsages() {
  TempDir dir;
  const RunResult help = Run(PROFSTORE_BIN, {"--help"}, dir.str());
  std::vector<std::string> usages;
  const std::size_t from = help.out.find("\nCommands:\n");
  if (help.status != 0 || from == std::string::npos)
    return usages;
  // A command's line starts two blanks in; its usage ends where two blanks
  // set off what it does. The list ends at an empty line.
  for (const std::string &line : Lines(help.out.substr(from + 11))) {
    if (line.empty())
      break;
    if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
      usages.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  return usages;
}

} // namespace TestSupport

#include <algorithm>
#include <array>
#include <tuple>

#include "ProfStore.h"

namespace TestSupport {

// Writing stops at the first entry that fails, and entries before it may already be in the
// profile.
bool WriteProfile(const fs::path &p, const Entries &entries) {
  std::string name = p.string();
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(name);
  bool ok = ProfStore::ProfileUsable(h);
  for (const Entry &e : entries) {
    if (!ok)
      break;
    ok = ProfStore::WriteValueBytes(h, e.app, e.key,
                                    {reinterpret_cast<const CARD8 *>(e.value.data()), e.value.size()});
  }
  // CloseProfile stands first in the condition so that it runs even when a write has failed.
  ok = ProfStore::CloseProfile(h) && ok;
  // Leave the file complete on disk, as a process that ends would.
  ProfStore::TestForgetCaches();
  return ok;
}

Entries ReadProfile(const fs::path &p, bool *usable) {
  Entries out;
  ProfStore::TestForgetCaches();
  std::string name = p.string();
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(name);
  bool ok = ProfStore::ProfileUsable(h);
  if (usable)
    *usable = ok;
  if (ok) {
    // An empty application name lists the applications, a given one lists its keys, and an empty
    // item ends either list. The names are collected before going deeper because st and text are
    // used again for the inner lists.
    std::vector<std::string> apps;
    std::vector<char> text(1 << 16);
    ProfStore::ItemListState st = nullptr;
    ProfStore::StartItemList(h, "", "", st);
    while (ProfStore::NextItem(st, text), text[0] != '\0')
      apps.emplace_back(text.data());
    ProfStore::EndItemList(st);
    for (const std::string &app : apps) {
      std::vector<std::string> keys;
      ProfStore::StartItemList(h, app, "", st);
      while (ProfStore::NextItem(st, text), text[0] != '\0')
        keys.emplace_back(text.data());
      ProfStore::EndItemList(st);
      for (const std::string &key : keys) {
        // The size is asked for first so that the string holds exactly the stored bytes, zero
        // bytes included; the checks compare values byte for byte.
        CARD32 size = 0;
        ProfStore::ValueSize(h, app, key, size);
        std::string value(size, '\0');
        ProfStore::ReadValueBytes(h, app, key, {reinterpret_cast<CARD8 *>(value.data()), value.size()});
        out.push_back({app, key, value});
      }
    }
  }
  ProfStore::CloseProfile(h);
  ProfStore::TestForgetCaches();
  return out;
}

std::vector<std::string> StringListItems(const std::string &value) {
  std::vector<std::string> items;
  // For "a\0b\0\0" the items start at 0 and 2, and the zero byte at 4 ends the loop. A last string
  // without its zero byte is still taken: find gives npos, min cuts that to the size, and the next
  // start lies past the end.
  for (std::size_t at = 0; at < value.size() && value[at] != '\0';) {
    std::size_t end = std::min(value.find('\0', at), value.size());
    items.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

// Two names of nine characters give 10 + 10 + 1 = 21 bytes. An empty string among the items would
// end the list early when StringListItems reads it back.
std::string StringList(const std::vector<std::string> &items) {
  std::string v;
  for (const std::string &s : items) {
    v += s;
    v.push_back('\0');
  }
  if (!v.empty())
    v.push_back('\0');
  return v;
}

std::vector<std::pair<std::string, std::string>> TreeFiles(const fs::path &dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  if (!fs::exists(dir, ec))
    return files;
  // Directories themselves are not listed, so an empty one left behind does not show in any
  // comparison.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: a link must be named, not followed.
    std::string rel = it->path().lexically_relative(dir).string();
    // The link test comes first because is_regular_file follows links and would report a link to a
    // file as the file.
    if (it->is_symlink())
      files.emplace_back(rel, "-> " + fs::read_symlink(it->path()).string());
    else if (it->is_regular_file())
      files.emplace_back(rel, ReadFile(it->path()));
  }
  // The order of directory iteration is unspecified; sorting makes two listings of equal trees
  // equal.
  std::sort(files.begin(), files.end());
  return files;
}

RunResult RunInChild(const std::function<int()> &fn, const std::string &dir, const std::string &input) {
  TempDir scratch;
  fs::path inPath = scratch.path() / "in", outPath = scratch.path() / "out", errPath = scratch.path() / "err";
  WriteFile(inPath, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

} // namespace TestSupport

namespace TestSupport {

// `text` affects nothing here but the profile's file name, through MasterPath.
Installation MakeInstallation(const fs::path &dir, bool text, const Entries &extra,
                              const std::vector<std::pair<std::string, std::string>> &mailFiles) {
  Installation inst;
  inst.dir = dir;
  inst.text = text;
  inst.mailRoot = (dir / "mail").string() + "/";
  fs::create_directories(inst.MailDir());
  inst.master.push_back({"$SYS", "MailRoot", inst.mailRoot + std::string(1, '\0')});
  for (const Entry &e : extra)
    inst.master.push_back(e);
  if (!WriteProfile(inst.MasterPath(), inst.master))
    throw std::runtime_error("cannot write the master profile");
  for (const auto &[rel, contents] : mailFiles)
    WriteFile(inst.MailDir() / rel, contents);
  // Listed from disk rather than copied from mailFiles, so the record has the sorted form that the
  // checks will later get from TreeFiles.
  inst.mail = TreeFiles(inst.MailDir());
  return inst;
}

static std::string UserName(int i) {
  static const char *names[] = {"alice", "bob", "carol", "dave", "erin"};
  return i < 5 ? names[i] : "user" + std::to_string(i);
}

// The values differ in shape on purpose of exact comparison: one ends in a zero byte, one has a
// zero byte inside, one has no terminator and one is empty. Flags needs its explicit length of 4,
// or the string would end after the first byte.
Installation MakeInstallation(const fs::path &dir, bool text, int users) {
  Entries extra = {{"$SYS", "IMAPForNewUsers", std::string(1, '\1')},
                   {"$SYS", "Local", StringList({"a.example", "b.example"})}};
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < users; ++i) {
    std::string u = UserName(i);
    extra.push_back({u, "Password", "secret-" + u + std::string(1, '\0')});
    extra.push_back({u, "Flags", std::string("\x01\x00\x7f\xff", 4)});
    extra.push_back({u, "RealName", "The user " + u});
    extra.push_back({u, "Empty", ""});
    files.push_back({u + "/INBOX/msg1.eml", "From: a\r\n\r\nhello " + u + "\n"});
    files.push_back({u + "/INBOX/Archive/2025/msg2.eml", std::string(3000, static_cast<char>('a' + i % 26))});
    files.push_back({u + "/.hidden", "hidden"});
  }
  return MakeInstallation(dir, text, extra, files);
}

// A missing domain profile is accepted, since a run may have stopped before making it; one that
// exists must be usable. Something present in both places is no loss, and additional entries or
// files are not reported.
std::string CheckNoLoss(const Installation &inst, const std::string &domain) {
  std::ostringstream problems;
  bool masterUsable = false, domainUsable = true;
  Entries master = ReadProfile(inst.MasterPath(), &masterUsable);
  Entries dom;
  if (fs::exists(inst.DomainProfile(domain)))
    dom = ReadProfile(inst.DomainProfile(domain), &domainUsable);
  if (!masterUsable)
    problems << "master profile unusable; ";
  if (!domainUsable)
    problems << "domain profile unusable; ";
  // "Local" is rebuilt, not copied: each of its names must be in one of the
  // two lists.
  auto localNames = [](const Entries &entries) {
    std::vector<std::string> names;
    for (const Entry &e : entries)
      if (e.app == "$SYS" && e.key == "Local")
        for (const std::string &name : StringListItems(e.value))
          names.push_back(name);
    return names;
  };
  std::vector<std::string> masterNames = localNames(master), domainNames = localNames(dom);
  for (const std::string &name : localNames(inst.master))
    if (std::find(masterNames.begin(), masterNames.end(), name) == masterNames.end() &&
        std::find(domainNames.begin(), domainNames.end(), name) == domainNames.end())
      problems << "lost local host " << name << "; ";
  for (const Entry &e : inst.master) {
    if (e.app == "$SYS" && e.key == "Local")
      continue;
    // Application, key and value must all match, so an entry whose value was changed counts as
    // lost.
    bool found = std::find(master.begin(), master.end(), e) != master.end() ||
                 std::find(dom.begin(), dom.end(), e) != dom.end();
    if (!found)
      problems << "lost entry " << e.app << "/" << e.key << "; ";
  }
  auto now = TreeFiles(inst.MailDir());
  for (const auto &[rel, contents] : inst.mail) {
    // A user's files may sit under the mail root or under the domain directory.
    auto inRoot = std::find(now.begin(), now.end(), std::make_pair(rel, contents));
    auto inDomain = std::find(now.begin(), now.end(), std::make_pair((fs::path(domain) / rel).string(), contents));
    if (inRoot == now.end() && inDomain == now.end())
      problems << "lost mail file " << rel << "; ";
  }
  return problems.str();
}

// Unlike CheckNoLoss, this requires the domain profile to be there and accepts each thing in its
// final place alone.
std::string CheckConverted(const Installation &inst, const std::string &domain) {
  std::ostringstream problems;
  bool masterUsable = false, domainUsable = false;
  Entries master = ReadProfile(inst.MasterPath(), &masterUsable);
  Entries dom = ReadProfile(inst.DomainProfile(domain), &domainUsable);
  if (!masterUsable || !domainUsable)
    return "a profile is unusable";
  // The value of "Domains" is a string list of one name: the zero byte ending the name, then the
  // one ending the list.
  Entries expected = {{"$SYS", "MailRoot", inst.mailRoot + std::string(1, '\0')},
                      {"$SYS", "MultiDomainEnabled", std::string(1, '\1')},
                      {"$SYS", "Domains", domain + std::string(2, '\0')}};
  // Listing order is no part of the check, so both sides are sorted by application and key before
  // they are compared.
  auto byName = [](const Entry &a, const Entry &b) { return std::tie(a.app, a.key) < std::tie(b.app, b.key); };
  std::sort(expected.begin(), expected.end(), byName);
  std::sort(master.begin(), master.end(), byName);
  if (master != expected)
    problems << "master holds " << master.size() << " entries, not only the three marks; ";
  std::vector<std::string> domainNames;
  for (const Entry &e : dom)
    if (e.app == "$SYS" && e.key == "Local")
      domainNames = StringListItems(e.value);
  for (const Entry &e : inst.master) {
    if (e.app == "$SYS" && (e.key == "MailRoot" || e.key == "MultiDomainEnabled" || e.key == "Domains"))
      continue;
    if (e.app == "$SYS" && e.key == "Local") {
      for (const std::string &name : StringListItems(e.value))
        if (std::find(domainNames.begin(), domainNames.end(), name) == domainNames.end())
          problems << "local host " << name << " not in the domain; ";
      continue;
    }
    if (std::find(dom.begin(), dom.end(), e) == dom.end())
      problems << "entry " << e.app << "/" << e.key << " not in the domain; ";
  }
  auto now = TreeFiles(inst.MailDir());
  for (const auto &[rel, contents] : inst.mail) {
    // For a domain "d", "alice/.hidden" must now be "d/alice/.hidden", while a path starting with
    // "$" must be where it was.
    bool stays = rel[0] == '$';
    std::string where = stays ? rel : (fs::path(domain) / rel).string();
    if (std::find(now.begin(), now.end(), std::make_pair(where, contents)) == now.end())
      problems << "mail file " << rel << " not at " << where << "; ";
    // Here the path alone is compared: a leftover under the mail root is reported even when its
    // contents have changed.
    if (!stays && std::find_if(now.begin(), now.end(), [&](const auto &f) { return f.first == rel; }) != now.end())
      problems << "mail file " << rel << " still under the mail root; ";
  }
  return problems.str();
}

} // namespace TestSupport
