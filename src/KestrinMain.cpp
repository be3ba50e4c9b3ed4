// KestrinMain: the command line of the converter. With no argument the
// program runs its conversion as it always has; the few options an operator
// expects (help, version, a dry run) are settled here, and anything else is
// refused before a file is read or the prompt is shown.
#include <cstdio>
#include <string_view>

#include "Kestrin.h"
#include "ProgName.h"

namespace {

constexpr int BadArguments = 2;

constexpr char UsageLine[] =
    "usage: kestrin [--dry-run] [--revert DOMAIN [--keep-added]] | --status | --help | --version";

constexpr char HelpText[] =
    "Kestrin converts the configuration of a Tolvar mail server from a\n"
    "single-domain layout to a multi-domain layout. Run it once, in the\n"
    "server's directory, with the server stopped, and type at the prompt the\n"
    "one domain that the server serves today. Take a backup of the directory\n"
    "and of the mail tree first.\n"
    "\n"
    "  --dry-run   ask for the domain name and run every check, then print\n"
    "              what a conversion would do; nothing is changed\n"
    "  --status    say where the installation stands (single-domain,\n"
    "              converted, or in the middle of a conversion or an undo),\n"
    "              with counts and what is left; nothing is changed\n"
    "  --revert DOMAIN\n"
    "              undo the conversion to DOMAIN, finished or interrupted;\n"
    "              with --dry-run, only say what it would do\n"
    "  --keep-added\n"
    "              with --revert: leave in the domain the users that the\n"
    "              conversion did not put there, instead of refusing\n"
    "  --help      print this text\n"
    "  --version   print the version\n"
    "\n"
    "Files, in the current directory and under MailRoot:\n"
    "  Tolvar.INI or Tolvar.TNI\n"
    "      the master profile (binary or text form; when both exist, the one\n"
    "      modified last); read, then left holding $SYS alone\n"
    "  MailRoot + USER\n"
    "      each user's mail directory; moved into the domain directory\n"
    "  MailRoot + DOMAIN/\n"
    "      the domain directory; created when missing\n"
    "  MailRoot + DOMAIN/DOMAIN.INI or DOMAIN.TNI\n"
    "      the domain profile, in the master's form; created when missing;\n"
    "      receives the users, IMAPForNewUsers and Local\n"
    "  Tolvar.kestrin\n"
    "      the conversion's own record, beside the master; what an undo\n"
    "      needs is kept there\n"
    "\n"
    "Exit status:\n"
    "  0  the conversion or undo finished without an error, or there was\n"
    "     nothing to do; --status: the installation is clean\n"
    "  1  the run stopped at an \"ERROR: \" message, printed one on the way or\n"
    "     left something unfinished (its last line then says so); --dry-run: the\n"
    "     conversion would not finish; --status: the installation needs you\n"
    "  2  bad arguments, or a run-time check failed inside the program\n"
    "  3  a fatal condition of the support library\n"
    "\n"
    "Every message is described in kestrin(1) and in the README (README.md in\n"
    "the source tree, share/doc/kestrin/README.md under the installation\n"
    "prefix).\n";

/// Standard output that could not take the text (a full disk, a closed
/// pipe) is an error: a script must not take a cut help text for a whole one.
int Emit(const char *text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("kestrin: cannot write to standard output\n", stderr);
    return BadArguments;
  }
  return 0;
}

/// An argument as it may be shown on one line: control bytes as \xHH.
void ShowArgument(std::string_view arg) {
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F)
      std::fprintf(stderr, "\\x%02X", c);
    else
      std::fputc(c, stderr);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    return Kestrin::Main();
  std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help")
    return Emit(HelpText);
  if (argc == 2 && arg == "--version") {
    std::fputs("kestrin ", stdout);
    std::fputs(ProgName::KestrinVersion, stdout);
    return Emit("\n");
  }
  if (argc == 2 && arg == "--status") {
    Kestrin::Options options;
    options.status = true;
    return Kestrin::Main(options);
  }
  // --dry-run, --revert DOMAIN and --keep-added, in any order, each once;
  // --keep-added only with --revert.
  Kestrin::Options options;
  bool known = true, keep = false;
  int at = 1;
  for (; at < argc && known; ++at) {
    std::string_view a = argv[at];
    if (a == "--dry-run" && !options.dryRun)
      options.dryRun = true;
    else if (a == "--keep-added" && !keep)
      keep = true;
    else if (a == "--revert" && options.revert.empty() && at + 1 < argc && argv[at + 1][0] != '\0')
      options.revert = argv[++at];
    else
      known = false;
  }
  if (known && (!keep || !options.revert.empty())) {
    options.keepAdded = keep;
    return Kestrin::Main(options);
  }
  // Name the first argument that is not understood, so a typo is obvious.
  std::string_view bad = known ? std::string_view("--keep-added") : std::string_view(argv[at - 1]);
  if (!known && bad == "--revert" && at >= argc)
    bad = "--revert (without a domain)";
  if (argc > 2 && (arg == "--help" || arg == "--version" || arg == "--status"))
    bad = argv[2];
  std::fputs("kestrin: unexpected argument '", stderr);
  ShowArgument(bad);
  std::fprintf(stderr, "'; %s\n", UsageLine);
  return BadArguments;
}
