// profstore: look at and change a profile of either form.
//
//   profstore list FILE [APP]            application names, or APP's key names
//   profstore get [--raw] FILE APP KEY   the value, in the text form's quotes
//   profstore set FILE APP KEY VALUE     VALUE in the same quotes
//   profstore del FILE APP [KEY]
//   profstore dump FILE                  the whole profile as the text form
//   profstore load FILE                  FILE's contents := the text form on stdin
//   profstore import FILE                an OS/2-layout FILE into one of our
//                                        forms, the original kept as FILE.os2
//   profstore export FILE OUT            FILE written to OUT in the OS/2 layout
//
// `--form text|binary` anywhere overrides the form the file's name implies.
// Names are given and listed in the text form's name notation (escapes such
// as \x20, no quotes), so that every name fits on one line. Exit status: 0
// done, 1 a name is missing, 2 an unusable or missing file, bad arguments
// or a failed write (standard output included); one line on standard error
// says which.
#include <array>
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

constexpr char HelpText[] =
    "usage: profstore [--form text|binary] COMMAND FILE [ARGUMENT...]\n"
    "\n"
    "Looks at and changes a profile of the Tolvar mail server, in either form,\n"
    "without the converter.\n"
    "\n"
    "Commands:\n"
    "  list FILE [APP]           the application names, or APP's key names\n"
    "  get [--raw] FILE APP KEY  a value, in the text form's quoted notation;\n"
    "                            with --raw its bytes as they are, no line end\n"
    "  set FILE APP KEY VALUE    store VALUE, written in the quoted notation\n"
    "                            (e.g. '\"\\x01\"'); creates FILE when missing\n"
    "  del FILE APP [KEY]        remove a key or a whole application\n"
    "  dump FILE                 the whole profile as text form\n"
    "  load FILE                 replace FILE's contents with the text form read\n"
    "                            from standard input; creates FILE when missing\n"
    "  import FILE [--form F]    replace a profile in OS/2's own binary layout\n"
    "                            with the same entries in one of this program's\n"
    "                            forms (by default the one FILE's name implies);\n"
    "                            the original is kept beside it as FILE.os2\n"
    "  export FILE OUT           write a profile of either form to OUT in OS/2's\n"
    "                            binary layout\n"
    "\n"
    "The form: a FILE whose name ends in .TNI (any letter case) is a text\n"
    "profile, any other a binary (SQLite) profile; --form text or --form binary\n"
    "overrides that. A profile in OS/2's own layout is recognised by its\n"
    "contents and can be read but not changed until it is imported.\n"
    "\n"
    "Names are given and listed in the text form's name notation: no quotes,\n"
    "\\\\ for a backslash and \\xHH for any byte (a name that begins with \"-\"\n"
    "is written \\x2D... or given after \"--\", which ends the options).\n"
    "\n"
    "Options: --form text|binary, --raw (get only), --help, --version.\n"
    "\n"
    "Exit status: 0 done; 1 the application or key is missing; 2 a missing or\n"
    "unusable file, bad arguments, or a failed write (standard output too).\n"
    "Every failure is one line on standard error. See profstore(1).\n";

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

/// The commands, with the operands each takes: the first `required` are
/// needed, the rest may be left out.
struct Command {
  const char *name;
  std::vector<const char *> operands;
  std::size_t required;
};

const std::vector<Command> Commands = {
    {"list", {"FILE", "APP"}, 1},       {"get", {"FILE", "APP", "KEY"}, 3},
    {"set", {"FILE", "APP", "KEY", "VALUE"}, 4}, {"del", {"FILE", "APP", "KEY"}, 2},
    {"dump", {"FILE"}, 1},              {"load", {"FILE"}, 1},
    {"import", {"FILE"}, 1},            {"export", {"FILE", "OUT"}, 2},
};

std::string Synopsis(const Command &c) {
  std::string s = std::string("profstore ") + c.name;
  if (std::string(c.name) == "get")
    s += " [--raw]";
  for (std::size_t i = 0; i < c.operands.size(); ++i)
    s += i < c.required ? std::string(" ") + c.operands[i] : std::string(" [") + c.operands[i] + "]";
  return s;
}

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
  std::string file;
  ProfStore::ProfileHandle hini = nullptr;

  ~Session() {
    if (hini)
      ProfStore::CloseProfile(hini);
  }

  /// The store's reason, with the file's name in front unless it already
  /// starts with it ("p.TNI:3: unterminated quoted value").
  std::string Reason(std::span<const char> why) const {
    std::string text = Strings::ToStd(why);
    if (text.compare(0, file.size(), file) == 0)
      return text;
    return file + ": " + text;
  }

  /// Opens FILE; a missing file only when the command may create it, and
  /// for a command that writes, only a profile that may be written.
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
    if (write && ProfStore::ProfileReadOnly(hini, why))
      return Fail(Failed, Shown(Reason(why)));
    return Done;
  }

  int Close() {
    if (!ProfStore::CloseProfile(hini))
      return Fail(Failed, Shown(file) + ": the changes could not be written");
    return Done;
  }
};

bool Name(const std::string &arg, std::string &name, int &code) {
  if (ProfStore::UnescapeName(arg, name))
    return true;
  code = Fail(Failed, "bad name: " + Shown(arg));
  return false;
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
    Print(HelpText);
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
  std::size_t n = words.size();
  if (n - 1 < command->required)
    return Fail(Failed, std::string(command->name) + ": " + command->operands[n - 1] + " is missing (usage: " +
                            Synopsis(*command) + ")");
  if (n - 1 > command->operands.size())
    return Fail(Failed, std::string(command->name) + ": unexpected argument '" +
                            Shown(words[command->operands.size() + 1]) + "' (usage: " + Synopsis(*command) + ")");
  if (options.raw && cmd != "get")
    return Fail(Failed, "--raw applies to get only, not to " + cmd);

  Session s;
  int code = Done;
  std::string app, key;

  if (cmd == "list") {
    if (n == 3 && !Name(words[2], app, code))
      return code;
    if ((code = s.Open(words[1], options, false, false)) != Done)
      return code;
    std::size_t count = 0;
    if (!PrintList(s.hini, app, count))
      return Fail(Failed, "a name is too long to list");
    if (n == 3 && count == 0)
      return Fail(Missing, "no application " + Shown(words[2]));
    return Done;
  }
  if (cmd == "get") {
    if (!Name(words[2], app, code) || !Name(words[3], key, code))
      return code;
    if ((code = s.Open(words[1], options, false, false)) != Done)
      return code;
    CARD32 size = 0;
    if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
      return Fail(Missing, "no key " + Shown(words[3]) + " in application " + Shown(words[2]));
    std::vector<CARD8> value(size);
    if (!ProfStore::ReadValueBytes(s.hini, Text(app), Text(key), value))
      return Fail(Failed, Shown(s.file) + ": the value could not be read");
    std::string bytes(reinterpret_cast<const char *>(value.data()), value.size());
    Print(options.raw ? bytes : ProfStore::QuoteValue(bytes) + "\n");
    return Done;
  }
  if (cmd == "set") {
    std::string value;
    if (!Name(words[2], app, code) || !Name(words[3], key, code))
      return code;
    if (!ProfStore::UnquoteValue(words[4], value))
      return Fail(Failed, "bad value (write it in double quotes): " + Shown(words[4]));
    if ((code = s.Open(words[1], options, true, true)) != Done)
      return code;
    std::span<const CARD8> bytes(reinterpret_cast<const CARD8 *>(value.data()), value.size());
    if (!ProfStore::WriteValueBytes(s.hini, Text(app), Text(key), bytes))
      return Fail(Failed, Shown(s.file) + ": the value could not be stored");
    return s.Close();
  }
  if (cmd == "del") {
    if (!Name(words[2], app, code) || (n == 4 && !Name(words[3], key, code)))
      return code;
    if ((code = s.Open(words[1], options, false, true)) != Done)
      return code;
    if (n == 4) {
      CARD32 size = 0;
      if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
        return Fail(Missing, "no key " + Shown(words[3]) + " in application " + Shown(words[2]));
      ProfStore::RemoveKey(s.hini, Text(app), Text(key));
    } else {
      ProfStore::ItemListState state = nullptr;
      std::vector<char> first(2);
      ProfStore::StartItemList(s.hini, Text(app), Text(""), state);
      ProfStore::NextItem(state, first);
      ProfStore::EndItemList(state);
      if (first[0] == '\0')
        return Fail(Missing, "no application " + Shown(words[2]));
      ProfStore::RemoveApplication(s.hini, Text(app));
    }
    return s.Close();
  }
  if (cmd == "dump") {
    if ((code = s.Open(words[1], options, false, false)) != Done)
      return code;
    std::string text;
    if (!ProfStore::ProfileText(s.hini, text))
      return Fail(Failed, Shown(s.file) + ": the profile could not be read");
    Print(text);
    return Done;
  }
  if (cmd == "load") {
    std::string text;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0)
      text.append(buf, got);
    // A cut input would replace the profile with part of what was meant.
    if (std::ferror(stdin))
      return Fail(Failed, "standard input could not be read; " + Shown(words[1]) + " is unchanged");
    if ((code = s.Open(words[1], options, true, true)) != Done)
      return code;
    if (!ProfStore::LoadProfileText(s.hini, text)) {
      bool parsed = ProfStore::ProfileUsable(s.hini);
      return Fail(Failed, parsed ? "standard input is not a usable profile text"
                                 : Shown(s.file) + ": the profile could not be written");
    }
    return s.Close();
  }
  if (cmd == "import") {
    std::string problem;
    bool ok = options.text ? ProfStore::ImportOs2Profile(Text(words[1]), *options.text, problem)
                           : ProfStore::ImportOs2Profile(Text(words[1]), problem);
    if (!ok)
      return Fail(Failed, problem);
    Print(words[1] + " imported; the original is kept as " + words[1] + ".os2\n");
    return Done;
  }
  if (cmd == "export") {
    std::string problem;
    if (!ProfStore::ExportOs2Profile(Text(words[1]), Text(words[2]), problem))
      return Fail(Failed, problem);
    return Done;
  }
  return Fail(Failed, "unknown command '" + Shown(cmd) + "'" + HelpHint);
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
