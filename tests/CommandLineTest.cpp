// The two programs' command lines as an operator meets them: the options,
// the refusals (which must leave the installation exactly as it was and not
// even read the prompt's input), output that cannot be written, the man
// pages and what make install puts in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "ProgName.h"
#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const std::string Intro = "Program to convert Tolvar to a multidomain configuration.\n"
                          "This must be executed from the mail Tolvar directory.\n"
                          "Tolvar.exe should not be running.\n";
const std::string Prompt = "Enter your domain name > ";

/// Every entry below a directory: its path, its kind and, for a file or
/// link, what it holds; directories count too, so that even an empty domain
/// directory left behind shows.
std::vector<std::string> Snapshot(const fs::path &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    else if (e.is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + ": " + ReadFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// Runs a program with `input` waiting in a file on its standard input, and
/// tells how many bytes of it the program consumed.
RunResult RunReading(const std::string &program, const std::vector<std::string> &args, const fs::path &dir,
                     const std::string &input, off_t &consumed) {
  fs::path in = dir / ".input";
  WriteFile(in, input);
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  RunResult r = TestSupport::Run(program, args, dir.string(), "", [fd] { ::dup2(fd, 0); });
  consumed = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  fs::remove(in);
  return r;
}

class KestrinLine : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { inst = MakeInstallation(tmp.path(), GetParam(), 2); }
  TempDir tmp;
  Installation inst;
};

INSTANTIATE_TEST_SUITE_P(BothForms, KestrinLine, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(KestrinLine, AnyOtherArgumentIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string named; // the argument the message must show
  };
  const Case cases[] = {
      {{"help"}, "'help'"},
      {{"example.com"}, "'example.com'"},
      {{"-h"}, "'-h'"},
      {{"--dry-run=yes"}, "'--dry-run=yes'"},
      {{"--HELP"}, "'--HELP'"},
      {{""}, "''"},
      {{"--help", "extra"}, "'extra'"},
      {{"--dry-run", "--dry-run"}, "'--dry-run'"},
      {{"a\nb"}, "'a\\x0Ab'"}, // a line end must not split the message
  };
  const std::vector<std::string> before = Snapshot(tmp.path());
  for (const Case &c : cases) {
    off_t consumed = -1;
    RunResult r = RunReading(KESTRIN_BIN, c.args, tmp.path(), "example.com\n", consumed);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.out, "") << c.named; // not even the introduction
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("kestrin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: kestrin [--dry-run] [--revert DOMAIN [--keep-added]] | --status | --help | --version"), std::string::npos) << r.err;
    EXPECT_EQ(consumed, 0) << c.named;
  }
  EXPECT_EQ(Snapshot(tmp.path()), before);
}

TEST_P(KestrinLine, HelpAndVersionAnswerAndChangeNothing) {
  const std::vector<std::string> before = Snapshot(tmp.path());
  off_t consumed = -1;
  RunResult help = RunReading(KESTRIN_BIN, {"--help"}, tmp.path(), "example.com\n", consumed);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(consumed, 0);
  // What it does, the files, every exit status, where to read more.
  for (const char *part : {"multi-domain", "--dry-run", "--version", "Tolvar.INI or Tolvar.TNI", "DOMAIN.INI",
                           "Exit status:", "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "README", "kestrin(1)"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  EXPECT_EQ(help.out.find(Prompt), std::string::npos);

  RunResult version = RunReading(KESTRIN_BIN, {"--version"}, tmp.path(), "example.com\n", consumed);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, std::string("kestrin ") + ProgName::KestrinVersion + "\n");
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kestrin [0-9]+\\.[0-9]+\\.[0-9]+\n")));
  EXPECT_EQ(consumed, 0);
  // One version for the two programs of one build.
  RunResult tool = TestSupport::Run(PROFSTORE_BIN, {"--version"}, tmp.str());
  EXPECT_EQ(tool.out, "profstore" + version.out.substr(7));
  EXPECT_EQ(Snapshot(tmp.path()), before);
}

TEST_P(KestrinLine, DryRunAsksAndRefusesLikeARun) {
  // A refusal is a refusal in a dry run as well, with the run's exit status.
  const std::vector<std::string> before = Snapshot(tmp.path());
  RunResult r = TestSupport::Run(KESTRIN_BIN, {"--dry-run"}, tmp.str(), "bad/name\n");
  EXPECT_EQ(r.out, Intro + Prompt + "bad/name\n");
  EXPECT_EQ(r.err.rfind("ERROR: Invalid domain name\n", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Snapshot(tmp.path()), before);

  TempDir empty;
  r = TestSupport::Run(KESTRIN_BIN, {"--dry-run"}, empty.str(), "example.com\n");
  EXPECT_EQ(r.out, Intro);
  EXPECT_EQ(r.err, "ERROR: Cannot open the INI file\nLooked for Tolvar.INI and Tolvar.TNI in " +
                       fs::canonical(empty.path()).string() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(CommandLine, OutputThatCannotBeWrittenIsAnError) {
  TempDir tmp;
  ASSERT_TRUE(WriteProfile(tmp.path() / "p.INI", {{"a", "k", "value"}, {"b", "k", ""}}));
  const std::vector<std::string> before = Snapshot(tmp.path());
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {KESTRIN_BIN, {"--help"}},          {KESTRIN_BIN, {"--version"}},
      {PROFSTORE_BIN, {"--help"}},        {PROFSTORE_BIN, {"--version"}},
      {PROFSTORE_BIN, {"dump", "p.INI"}}, {PROFSTORE_BIN, {"list", "p.INI"}},
      {PROFSTORE_BIN, {"get", "p.INI", "a", "k"}}, {PROFSTORE_BIN, {"get", "--raw", "p.INI", "a", "k"}},
  };
  for (const Case &c : cases) {
    std::string what = fs::path(c.program).filename().string() + " " + c.args[0];
    RunResult r = TestSupport::Run(c.program, c.args, tmp.str(), "", [] {
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0)
        throw std::runtime_error("no /dev/full");
      ::dup2(full, 1);
    });
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_EQ(Snapshot(tmp.path()), before);
}

// ---- The man pages ----

/// The page as man shows it on an 80-column terminal in the given locale;
/// `warnings` gets what man said on standard error.
std::string Render(const fs::path &page, const std::string &locale, std::string &warnings, int &status) {
  RunResult r = TestSupport::Run("/usr/bin/env", {"LC_ALL=" + locale, "MANROFFSEQ=", "MANWIDTH=80", "man", "--warnings", "-l", page.string()},
                    fs::temp_directory_path().string());
  warnings = r.err;
  status = r.status;
  return r.out;
}

std::string WithoutBlanks(const std::string &s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += c;
  return out;
}

TEST(ManPages, RenderWithoutWarningsAndListEveryMessageAndStatusOfTheReadme) {
  struct Page {
    const char *file;
    std::vector<std::string> sections;
  };
  const Page pages[] = {
      {"kestrin.1", {"Messages", "Exit status"}},
      {"profstore.1", {"The profile tool"}},
  };
  for (const Page &p : pages) {
    std::string warnings;
    int status = -1;
    const fs::path source = fs::path(SOURCE_DIR) / "docs/man" / p.file;
    Render(source, "C.UTF-8", warnings, status);
    EXPECT_EQ(status, 0) << p.file << ": " << warnings;
    EXPECT_EQ(warnings, "") << p.file << " in UTF-8";
    // Plain ASCII for the comparisons below.
    std::string text = Render(source, "C", warnings, status);
    ASSERT_EQ(status, 0) << p.file << ": " << warnings;
    EXPECT_EQ(warnings, "") << p.file;
    EXPECT_NE(text.find(std::string("Kestrin ") + ProgName::KestrinVersion), std::string::npos)
        << p.file << " names another version than the programs";
    ReadmeTables listed = ReadReadmeTables(fs::path(SOURCE_DIR) / "README.md", p.sections);
    EXPECT_GE(listed.messages.size(), 5u) << p.file << ": the README's tables were not found";
    // Line breaks and the page's indentation fall anywhere in a message.
    const std::string flat = WithoutBlanks(text);
    for (const std::string &m : listed.messages)
      EXPECT_NE(flat.find(WithoutBlanks(m)), std::string::npos) << p.file << " lacks: " << m;
    EXPECT_FALSE(listed.statuses.empty()) << p.file << ": the README's exit statuses were not found";
    // The statuses as the tags of the page's EXIT STATUS section.
    std::size_t from = text.find("\nEXIT STATUS\n");
    ASSERT_NE(from, std::string::npos) << p.file;
    std::smatch next;
    std::string rest = text.substr(from + 12);
    std::string exits = std::regex_search(rest, next, std::regex("\n[A-Z]")) ? rest.substr(0, next.position()) : rest;
    for (const std::string &s : listed.statuses)
      EXPECT_TRUE(std::regex_search(exits, std::regex("\n {7}" + s + " "))) << p.file << " lacks status " << s;
  }
}

// profstore's usage text comes from its table of commands; the man page's
// COMMANDS section and the README's block must show the same commands with
// the same operands, in the same order.
TEST(ManPages, TheProfileToolsCommandsAreThoseOfItsUsageText) {
  const std::vector<std::string> usages = ProfstoreUsages();
  ASSERT_FALSE(usages.empty()) << "profstore --help lists no commands";

  // The man page writes operands in lower case (in italics) and spells out
  // the values of --form.
  std::vector<std::string> expected;
  for (std::string usage : usages) {
    if (std::size_t at = usage.find("--form F"); at != std::string::npos)
      usage.replace(at, 8, "--form text|binary");
    for (char &c : usage)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expected.push_back(usage);
  }
  std::string warnings;
  int status = -1;
  const std::string text = Render(fs::path(SOURCE_DIR) / "docs/man/profstore.1", "C", warnings, status);
  ASSERT_EQ(status, 0) << warnings;
  const std::size_t from = text.find("\nCOMMANDS\n");
  ASSERT_NE(from, std::string::npos);
  // The section's tags stand at the page's indentation, what they do below
  // them further in; the next heading ends the section.
  std::vector<std::string> tags;
  for (const std::string &line : Lines(text.substr(from + 10))) {
    if (!line.empty() && line[0] != ' ')
      break;
    if (line.size() > 7 && line.compare(0, 7, "       ") == 0 && line[7] != ' ')
      tags.push_back(line.substr(7));
  }
  EXPECT_EQ(tags, expected) << "the man page's COMMANDS";

  // The README's block in "## The profile tool": a line for each command,
  // its usage set off by two blanks from what it does.
  std::vector<std::string> listed;
  std::string section;
  bool fenced = false;
  for (const std::string &line : Lines(ReadFile(fs::path(SOURCE_DIR) / "README.md"))) {
    if (line.rfind("## ", 0) == 0)
      section = line.substr(3);
    if (line.rfind("```", 0) == 0)
      fenced = !fenced;
    else if (fenced && section == "The profile tool" && line.rfind("profstore ", 0) == 0 && line[10] != '-')
      listed.push_back(line.substr(10, line.find("  ", 10) - 10));
  }
  EXPECT_EQ(listed, usages) << "the README's block of profstore commands";
}

// ---- make install ----

/// The names of an ELF file's sections.
std::set<std::string> SectionNames(const fs::path &file) {
  std::string elf = ReadFile(file);
  auto at = [&elf](std::size_t pos, std::size_t size) {
    std::uint64_t v = 0;
    if (pos + size > elf.size())
      throw std::runtime_error("not an ELF file");
    std::memcpy(&v, elf.data() + pos, size);
    return v;
  };
  if (elf.compare(0, 4, "\x7F" "ELF") != 0 || elf[4] != 2)
    throw std::runtime_error("not a 64-bit ELF file");
  std::uint64_t shoff = at(0x28, 8), shentsize = at(0x3A, 2), shnum = at(0x3C, 2), shstrndx = at(0x3E, 2);
  std::uint64_t strings = at(shoff + shstrndx * shentsize + 0x18, 8);
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    std::uint64_t name = at(shoff + i * shentsize, 4);
    names.insert(std::string(elf.c_str() + strings + name));
  }
  return names;
}

TEST(Install, StrippedProgramsManPagesAndTheReadme) {
  TempDir prefix;
  RunResult r = TestSupport::Run(CMAKE_BIN, {"--install", BUILD_DIR, "--prefix", prefix.str(), "--strip"}, prefix.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *program : {"kestrin", "profstore"}) {
    fs::path installed = prefix.path() / "bin" / program;
    ASSERT_TRUE(fs::is_regular_file(installed)) << program;
    EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::set<std::string> sections = SectionNames(installed);
    EXPECT_EQ(sections.count(".symtab"), 0u) << program << " is not stripped";
    EXPECT_EQ(sections.count(".debug_info"), 0u) << program << " is not stripped";
    EXPECT_EQ(SectionNames(fs::path(BUILD_DIR) / "bin" / program).count(".symtab"), 1u)
        << "the built program should still have its symbols";
    RunResult v = TestSupport::Run(installed.string(), {"--version"}, prefix.str());
    EXPECT_EQ(v.status, 0) << program;
    EXPECT_EQ(v.out.rfind(std::string(program) + " ", 0), 0u) << v.out;
  }
  for (const char *page : {"kestrin.1", "profstore.1"})
    EXPECT_EQ(ReadFile(prefix.path() / "share/man/man1" / page), ReadFile(fs::path(SOURCE_DIR) / "docs/man" / page));
  EXPECT_EQ(ReadFile(prefix.path() / "share/doc/kestrin/README.md"), ReadFile(fs::path(SOURCE_DIR) / "README.md"));
}

} // namespace

namespace {

// Every error and outcome the converter's code can print stands in the
// README's tables (which the test above holds against the man page): each
// literal that begins such a message must begin one of the tables' messages.
TEST(ManPages, TheReadmeListsEveryMessageTheConverterCanPrint) {
  const ReadmeTables listed = ReadReadmeTables(fs::path(SOURCE_DIR) / "README.md", {"Messages", "Exit status"});
  ASSERT_FALSE(listed.messages.empty());
  const std::regex literal("\"((ERROR|Cancelled|Interrupted|Not finished|Nothing to do|Finished|Dry run): [^\"\\\\]*)");
  int seen = 0;
  for (const auto &entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "src")) {
    if (entry.path().extension() != ".cpp")
      continue;
    const std::string code = ReadFile(entry.path());
    for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
      std::string text = (*it)[1].str();
      while (!text.empty() && (text.back() == ' ' || text.back() == ':'))
        text.pop_back();
      ++seen;
      const bool found = std::any_of(listed.messages.begin(), listed.messages.end(),
                                     [&](const std::string &m) { return m.rfind(text, 0) == 0; });
      EXPECT_TRUE(found) << entry.path().filename().string() << " prints \"" << text << "\", which the README lacks";
    }
  }
  EXPECT_GT(seen, 0) << "no message was found in the code";
}

} // namespace
