// profstore: look at and change a profile of either form.
//
// The commands, their operands and their usage lines are the table
// `Commands` below; `profstore --help` prints it.
//
// `--form text|binary` anywhere overrides the form the file's name implies
// (for import it must fit the name, which the store reads the file by).
// Names are given and listed in the text form's name notation (escapes such
// as \x20, no quotes), so that every name fits on one line. Exit status: 0
// done, 1 a name is missing, 2 an unusable or missing file, bad arguments
// or a failed write (standard output included); one line on standard error
// says which, naming the file, application and key as given, and why.
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ProfStore.h"
#include "ProgName.h"
#include "Runtime.h"
#include "Strings.h"

namespace {

constexpr int Done = 0, Missing = 1, Failed = 2;

constexpr char HelpHint[] = " (profstore --help lists the commands)";

int Fail(int code, const std::string &message) {
  std::fprintf(stderr, "profstore: %s\n", message.c_str());
  return code;
}

bool printed = false;

void Print(const std::string &s) {
  printed = true;
  std::fwrite(s.data(), 1, s.size(), stdout);
}

/// An argument as it may be shown in a one-line message: control bytes as
/// \xHH, so that a stray line end cannot split the message.
std::string Shown(const std::string &arg) {
  std::string out;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

/// A NUL-terminated copy, as the profile calls take their names.
std::vector<char> Text(const std::string &s) {
  std::vector<char> t(s.begin(), s.end());
  t.push_back('\0');
  return t;
}

/// What the command line asked for beyond the command and its operands.
struct Options {
  std::optional<bool> text; ///< --form: the form to use instead of the name's
  bool raw = false;         ///< --raw
};

/// The items of one listing, each escaped on a line of its own.
bool PrintList(ProfStore::ProfileHandle hini, const std::string &app, std::size_t &count) {
  std::vector<char> item(1 << 20);
  ProfStore::ItemListState state = nullptr;
  ProfStore::StartItemList(hini, Text(app), Text(""), state);
  bool ok = true;
  std::string out;
  count = 0;
  for (;;) {
    if (!ProfStore::NextItem(state, item)) {
      ok = false;
      break;
    }
    if (item[0] == '\0')
      break;
    out += ProfStore::EscapeName(item.data());
    out += '\n';
    ++count;
  }
  ProfStore::EndItemList(state);
  Print(out);
  return ok;
}

struct Session {
  std::string file; ///< as given
  ProfStore::ProfileHandle hini = nullptr;

  ~Session() {
    if (hini)
      ProfStore::CloseProfile(hini);
  }

  /// The store's reason, with the file's name as given in front: in place
  /// of the store's form of it where the line starts with that
  /// ("p.TNI:3: unterminated quoted value"), or before it.
  std::string Reason(std::span<const char> why) const {
    std::string text = Strings::ToStd(why);
    std::string host = Runtime::HostPath(Text(file));
    if (!host.empty() && text.compare(0, host.size(), host) == 0 &&
        (text.size() == host.size() || text[host.size()] == ':' || text[host.size()] == ' '))
      return file + text.substr(host.size());
    return file + ": " + text;
  }

  /// A failed step with the store's reason after it, when it has one.
  std::string Failure(const std::string &what, const std::string &why) const {
    return Shown(file) + ": " + what + (why.empty() ? "" : ": " + Shown(why));
  }
  std::string Failure(const std::string &what) const {
    std::array<char, 1024> why{};
    return Failure(what, ProfStore::ChangeFailure(hini, why) ? std::string(why.data()) : std::string());
  }

  /// Opens FILE; a missing file only when the command may create it, and
  /// for a command that writes, only a profile that this process may change.
  int Open(const std::string &name, const Options &options, bool create, bool write) {
    file = name;
    if (!create && !Runtime::Exists(Text(name)))
      return Fail(Failed, Shown(file) + ": no such file");
    hini = options.text ? ProfStore::OpenProfileInForm(Text(name), *options.text)
                        : ProfStore::OpenProfile(Text(name));
    std::array<char, 1024> why{};
    if (!ProfStore::ProfileUsable(hini)) {
      if (ProfStore::ProfileProblem(hini, why))
        return Fail(Failed, Shown(Reason(why)));
      return Fail(Failed, Shown(file) + ": not a usable profile");
    }
    if (write && ProfStore::ProfileWriteProblem(hini, why))
      return Fail(Failed, Shown(Reason(why)));
    return Done;
  }

  /// TRUE when the application holds a key.
  bool HasApplication(const std::string &app) const {
    ProfStore::ItemListState state = nullptr;
    std::vector<char> first(2);
    ProfStore::StartItemList(hini, Text(app), Text(""), state);
    ProfStore::NextItem(state, first);
    ProfStore::EndItemList(state);
    return first[0] != '\0';
  }

  /// The refusal for a missing name: the application, or the key in it.
  int Absent(const std::string &app, const std::string &appArg, const std::string *keyArg) const {
    if (!keyArg || !HasApplication(app))
      return Fail(Missing, "no application " + Shown(appArg) + " in " + Shown(file));
    return Fail(Missing, "no key " + Shown(*keyArg) + " in application " + Shown(appArg) + " of " + Shown(file));
  }

  int Close() {
    std::string why;
    if (!ProfStore::CloseProfile(hini, why))
      return Fail(Failed, Failure("the changes could not be written", why));
    return Done;
  }
};

bool Name(const std::string &arg, std::string &name, int &code) {
  std::string why;
  if (ProfStore::UnescapeName(arg, name, why))
    return true;
  code = Fail(Failed, "bad name '" + Shown(arg) + "': " + why);
  return false;
}

/// TRUE when a name stands for a text profile (it ends in .TNI, in any
/// letter case), as the store decides it.
bool TextName(const std::string &name) {
  if (name.size() < 4)
    return false;
  std::string ext = name.substr(name.size() - 4);
  for (char &c : ext)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext == ".TNI";
}

/// The name that a profile of the other form would need: the extension
/// replaced by .TNI or .INI (or added).
std::string NameForForm(const std::string &name, bool text) {
  std::size_t dot = name.rfind('.'), slash = name.find_last_of("/\\");
  std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? name.substr(0, dot) : name;
  return base + (text ? ".TNI" : ".INI");
}

// ---- The commands ----
//
// Each gets the operands that follow the command, as many as its entry in
// `Commands` allows, and the options; it gives the exit status.

using Operands = std::vector<std::string>;

int List(const Operands &ops, const Options &options) {
  Session s;
  int code = Done;
  std::string app;
  if (ops.size() == 2 && !Name(ops[1], app, code))
    return code;
  if ((code = s.Open(ops[0], options, false, false)) != Done)
    return code;
  std::size_t count = 0;
  if (!PrintList(s.hini, app, count))
    return Fail(Failed, Shown(s.file) + ": a name is too long to list");
  if (ops.size() == 2 && count == 0)
    return s.Absent(app, ops[1], nullptr);
  return Done;
}

int Get(const Operands &ops, const Options &options) {
  Session s;
  int code = Done;
  std::string app, key;
  if (!Name(ops[1], app, code) || !Name(ops[2], key, code))
    return code;
  if ((code = s.Open(ops[0], options, false, false)) != Done)
    return code;
  CARD32 size = 0;
  if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
    return s.Absent(app, ops[1], &ops[2]);
  std::vector<CARD8> value(size);
  if (!ProfStore::ReadValueBytes(s.hini, Text(app), Text(key), value))
    return Fail(Failed, Shown(s.file) + ": the value could not be read");
  std::string bytes(reinterpret_cast<const char *>(value.data()), value.size());
  Print(options.raw ? bytes : ProfStore::QuoteValue(bytes) + "\n");
  return Done;
}

int Set(const Operands &ops, const Options &options) {
  Session s;
  int code = Done;
  std::string app, key, value, why;
  if (!Name(ops[1], app, code) || !Name(ops[2], key, code))
    return code;
  if (!ProfStore::UnquoteValue(ops[3], value, why))
    return Fail(Failed, "bad value '" + Shown(ops[3]) + "': " + why);
  if ((code = s.Open(ops[0], options, true, true)) != Done)
    return code;
  std::span<const CARD8> bytes(reinterpret_cast<const CARD8 *>(value.data()), value.size());
  if (!ProfStore::WriteValueBytes(s.hini, Text(app), Text(key), bytes))
    return Fail(Failed, s.Failure("the value could not be stored"));
  return s.Close();
}

int Del(const Operands &ops, const Options &options) {
  Session s;
  int code = Done;
  std::string app, key;
  const bool oneKey = ops.size() == 3;
  if (!Name(ops[1], app, code) || (oneKey && !Name(ops[2], key, code)))
    return code;
  if ((code = s.Open(ops[0], options, false, true)) != Done)
    return code;
  if (oneKey) {
    CARD32 size = 0;
    if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
      return s.Absent(app, ops[1], &ops[2]);
    if (!ProfStore::RemoveKey(s.hini, Text(app), Text(key)))
      return Fail(Failed, s.Failure("the key could not be removed"));
  } else {
    if (!s.HasApplication(app))
      return s.Absent(app, ops[1], nullptr);
    if (!ProfStore::RemoveApplication(s.hini, Text(app)))
      return Fail(Failed, s.Failure("the application could not be removed"));
  }
  return s.Close();
}

int Dump(const Operands &ops, const Options &options) {
  Session s;
  if (int code = s.Open(ops[0], options, false, false); code != Done)
    return code;
  std::string text;
  if (!ProfStore::ProfileText(s.hini, text))
    return Fail(Failed, Shown(s.file) + ": the profile could not be read");
  Print(text);
  return Done;
}

int Load(const Operands &ops, const Options &options) {
  std::string text;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0)
    text.append(buf, got);
  // A cut input would replace the profile with part of what was meant.
  if (std::ferror(stdin))
    return Fail(Failed, "standard input could not be read; " + Shown(ops[0]) + " is unchanged");
  Session s;
  if (int code = s.Open(ops[0], options, true, true); code != Done)
    return code;
  std::string problem;
  if (!ProfStore::LoadProfileText(s.hini, text, "standard input", problem)) {
    // A text that does not parse leaves the handle usable; a failed write
    // does not, and nothing of the load is committed either way.
    if (ProfStore::ProfileUsable(s.hini))
      return Fail(Failed, Shown(problem) + "; " + Shown(s.file) + " is unchanged");
    return Fail(Failed, s.Failure("the profile could not be written", problem) + "; it is unchanged");
  }
  return s.Close();
}

int Import(const Operands &ops, const Options &options) {
  const std::string &file = ops[0];
  // The store reads a file in the form its name says: a copy in the other
  // form under this name could not be read again.
  if (options.text && *options.text != TextName(file))
    return Fail(Failed, Shown(file) + ": --form " + (*options.text ? "text" : "binary") +
                            " does not fit the name, which stands for a " + (*options.text ? "binary" : "text") +
                            " profile: rename the file to " + Shown(NameForForm(file, *options.text)) +
                            " first, or leave --form out");
  std::string problem;
  if (!ProfStore::ImportOs2Profile(Text(file), problem))
    return Fail(Failed, Shown(problem));
  Print(file + " imported; the original is kept as " + file + ".os2\n");
  return Done;
}

int Export(const Operands &ops, const Options &) {
  std::string problem;
  if (!ProfStore::ExportOs2Profile(Text(ops[0]), Text(ops[1]), problem))
    return Fail(Failed, problem);
  return Done;
}

/// A command: how it is written, what runs it and, for --help, what it
/// does. `usage` names the operands, in brackets those that may be left
/// out, and the options that belong to the command; `min` and `max` count
/// the operands. The usage text, the usage in a refusal and the names of
/// missing operands all come from here.
struct Command {
  const char *name;
  const char *usage; ///< the command and its operands, as --help shows them
  std::size_t min, max;
  int (*run)(const Operands &, const Options &);
  bool raw = false;               ///< takes --raw
  std::vector<const char *> help; ///< a line each
};

const std::vector<Command> Commands = {
    {.name = "list",
     .usage = "list FILE [APP]",
     .min = 1,
     .max = 2,
     .run = List,
     .help = {"the application names, or APP's key names"}},
    {.name = "get",
     .usage = "get [--raw] FILE APP KEY",
     .min = 3,
     .max = 3,
     .run = Get,
     .raw = true,
     .help = {"a value, in the text form's quoted notation;", "with --raw its bytes as they are, no line end"}},
    {.name = "set",
     .usage = "set FILE APP KEY VALUE",
     .min = 4,
     .max = 4,
     .run = Set,
     .help = {"store VALUE, written in the quoted notation", "(e.g. '\"\\x01\"'); creates FILE when missing"}},
    {.name = "del",
     .usage = "del FILE APP [KEY]",
     .min = 2,
     .max = 3,
     .run = Del,
     .help = {"remove a key or a whole application"}},
    {.name = "dump", .usage = "dump FILE", .min = 1, .max = 1, .run = Dump, .help = {"the whole profile as text form"}},
    {.name = "load",
     .usage = "load FILE",
     .min = 1,
     .max = 1,
     .run = Load,
     .help = {"replace FILE's contents with the text form read", "from standard input; creates FILE when missing"}},
    {.name = "import",
     .usage = "import FILE [--form F]",
     .min = 1,
     .max = 1,
     .run = Import,
     .help = {"replace a profile in OS/2's own binary layout", "with the same entries in one of this program's",
              "forms, the one FILE's name implies (--form, when", "given, must fit the name); the original is kept",
              "beside it as FILE.os2"}},
    {.name = "export",
     .usage = "export FILE OUT",
     .min = 2,
     .max = 2,
     .run = Export,
     .help = {"write a profile of either form to OUT in OS/2's", "binary layout"}},
};

std::string Synopsis(const Command &c) { return std::string("profstore ") + c.usage; }

/// The operands' names in a command's usage, in order: its words after the
/// command, brackets taken off, the command's options ("[--raw]",
/// "[--form F]") left out.
std::vector<std::string> OperandNames(const Command &c) {
  std::vector<std::string> names;
  std::string usage = c.usage;
  bool option = false;
  std::size_t at = usage.find(' ');
  while (at != std::string::npos) {
    std::size_t from = at + 1;
    at = usage.find(' ', from);
    std::string word = usage.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (word.empty())
      continue;
    option = option || word.rfind("[-", 0) == 0;
    const bool closes = word.back() == ']';
    if (!option) {
      if (word.front() == '[')
        word.erase(0, 1);
      if (closes)
        word.pop_back();
      names.push_back(word);
    }
    if (closes)
      option = false;
  }
  return names;
}

std::string HelpText() {
  std::string text = "usage: profstore [--form text|binary] COMMAND FILE [ARGUMENT...]\n"
                     "\n"
                     "Looks at and changes a profile of the Tolvar mail server, in either form,\n"
                     "without the converter.\n"
                     "\n"
                     "Commands:\n";
  constexpr std::size_t column = 26;
  for (const Command &c : Commands) {
    for (std::size_t i = 0; i < c.help.size(); ++i) {
      const std::string left = i == 0 ? c.usage : "";
      text += "  " + left + std::string(left.size() + 2 <= column ? column - left.size() : 2, ' ') + c.help[i] + "\n";
    }
  }
  text += "\n"
          "The form: a FILE whose name ends in .TNI (any letter case) is a text\n"
          "profile, any other a binary (SQLite) profile; --form text or --form binary\n"
          "overrides that. A profile in OS/2's own layout is recognised by its\n"
          "contents and can be read but not changed until it is imported.\n"
          "\n"
          "Names are given in the text form's name notation: no quotes, \\\\ for a\n"
          "backslash, \\\" for a quote and \\xHH for any byte (a name that begins\n"
          "with \"-\" is written \\x2D... or given after \"--\", which ends the\n"
          "options). Listed names use \\xHH for control bytes, for [ ] = ; and for a\n"
          "blank at either end; every other byte stands as it is.\n"
          "\n"
          "Options: --form text|binary, --raw (get only), --help, --version.\n"
          "\n"
          "Exit status: 0 done; 1 the application or key is missing; 2 a missing or\n"
          "unusable file, bad arguments, or a failed write (standard output too).\n"
          "Every failure is one line on standard error. See profstore(1).\n";
  return text;
}

/// Splits the command line into the command, its operands and the options.
/// Options may stand anywhere; "--" ends them. Gives Done, or the exit
/// status of a refusal that has been reported.
int Parse(const std::vector<std::string> &args, std::vector<std::string> &words, Options &options,
          bool &help, bool &version) {
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--raw") {
      options.raw = true;
    } else if (a == "--form" || a.rfind("--form=", 0) == 0) {
      std::string form;
      if (a == "--form") {
        if (i + 1 == args.size())
          return Fail(Failed, "--form needs text or binary");
        form = args[++i];
      } else {
        form = a.substr(7);
      }
      if (form != "text" && form != "binary")
        return Fail(Failed, "--form takes text or binary, not '" + Shown(form) + "'");
      options.text = form == "text";
    } else {
      return Fail(Failed, "unknown option '" + Shown(a) + "'" + HelpHint);
    }
  }
  return Done;
}

int Run(const std::vector<std::string> &args) {
  std::vector<std::string> words;
  Options options;
  bool help = false, version = false;
  if (int code = Parse(args, words, options, help, version); code != Done)
    return code;
  if (help) {
    Print(HelpText());
    return Done;
  }
  if (version) {
    Print(std::string("profstore ") + ProgName::KestrinVersion + "\n");
    return Done;
  }
  if (words.empty())
    return Fail(Failed, std::string("no command given") + HelpHint);

  const std::string &cmd = words[0];
  const Command *command = nullptr;
  for (const Command &c : Commands)
    if (cmd == c.name)
      command = &c;
  if (!command)
    return Fail(Failed, "unknown command '" + Shown(cmd) + "'" + HelpHint);
  const Operands ops(words.begin() + 1, words.end());
  if (ops.size() < command->min)
    return Fail(Failed, std::string(command->name) + ": " + OperandNames(*command)[ops.size()] +
                            " is missing (usage: " + Synopsis(*command) + ")");
  if (ops.size() > command->max)
    return Fail(Failed, std::string(command->name) + ": unexpected argument '" + Shown(ops[command->max]) +
                            "' (usage: " + Synopsis(*command) + ")");
  if (options.raw && !command->raw)
    return Fail(Failed, "--raw applies to get only, not to " + cmd);
  return command->run(ops, options);
}

} // namespace

int main(int argc, char **argv) {
  ProfStore::Initialise();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Run(args);
  // Output that never arrived (a full disk, a closed pipe) must not pass for
  // a listing or a value that was empty. A command that prints nothing does
  // not care where standard output goes (it may even be closed).
  bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  lost = std::fclose(stdout) != 0 || lost;
  if (lost && printed)
    return Fail(Failed, "cannot write to standard output");
  return code;
}
