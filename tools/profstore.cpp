// profstore: look at and change a profile of either form.
//
//   profstore list FILE [APP]          application names, or APP's key names
//   profstore get FILE APP KEY         the value, in the text form's quotes
//   profstore set FILE APP KEY VALUE   VALUE in the same quotes
//   profstore del FILE APP [KEY]
//   profstore dump FILE                the whole profile as the text form
//   profstore load FILE                FILE's contents := the text form on stdin
//   profstore import FILE [--form text|binary]
//                                      an OS/2-layout FILE into our form, the
//                                      original kept as FILE.os2
//   profstore export FILE OUT          FILE written to OUT in the OS/2 layout
//
// Names are given and listed in the text form's name notation (escapes such
// as \x20, no quotes), so that every name fits on one line. Exit status: 0
// done, 1 a name is missing, 2 an unusable or missing file, bad arguments
// or a failed write; one line on standard error says which.
#include <cstdio>
#include <string>
#include <vector>

#include "ProfStore.h"
#include "Runtime.h"

namespace {

constexpr int Done = 0, Missing = 1, Failed = 2;

int Fail(int code, const std::string &message) {
  std::fprintf(stderr, "profstore: %s\n", message.c_str());
  return code;
}

int Usage() {
  return Fail(Failed, "usage: profstore list FILE [APP] | get FILE APP KEY | set FILE APP KEY VALUE | "
                      "del FILE APP [KEY] | dump FILE | load FILE | import FILE [--form text|binary] | "
                      "export FILE OUT");
}

void Print(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }

/// A NUL-terminated copy, as the profile calls take their names.
std::vector<char> Text(const std::string &s) {
  std::vector<char> t(s.begin(), s.end());
  t.push_back('\0');
  return t;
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

  /// Opens FILE; a missing file only when the command may create it. A
  /// command that writes is refused on a profile that can only be read.
  int Open(const std::string &name, bool create, bool write = false) {
    file = name;
    if (!create && !Runtime::Exists(Text(name)))
      return Fail(Failed, file + ": no such file");
    hini = ProfStore::OpenProfile(Text(name));
    if (!ProfStore::ProfileUsable(hini))
      return Fail(Failed, file + ": not a usable profile");
    std::vector<char> why(4096);
    if ((create || write) && ProfStore::ProfileReadOnly(hini, why))
      return Fail(Failed, why.data());
    return Done;
  }

  int Close() {
    if (!ProfStore::CloseProfile(hini))
      return Fail(Failed, file + ": the changes could not be written");
    return Done;
  }
};

bool Name(const std::string &arg, std::string &name, int &code) {
  if (ProfStore::UnescapeName(arg, name))
    return true;
  code = Fail(Failed, "bad name: " + arg);
  return false;
}

/// import FILE [--form text|binary]
int Import(const std::vector<std::string> &args) {
  std::string problem;
  bool ok = false;
  if (args.size() == 2)
    ok = ProfStore::ImportOs2Profile(Text(args[1]), problem);
  else if (args.size() == 4 && args[2] == "--form" && (args[3] == "text" || args[3] == "binary"))
    ok = ProfStore::ImportOs2Profile(Text(args[1]), args[3] == "text", problem);
  else
    return Usage();
  if (!ok)
    return Fail(Failed, problem);
  Print(args[1] + " imported; the original is kept as " + args[1] + ".os2\n");
  return Done;
}

/// export FILE OUT
int Export(const std::vector<std::string> &args) {
  std::string problem;
  if (args.size() != 3)
    return Usage();
  if (!ProfStore::ExportOs2Profile(Text(args[1]), Text(args[2]), problem))
    return Fail(Failed, problem);
  return Done;
}

int Run(const std::vector<std::string> &args) {
  if (args.size() < 2)
    return Usage();
  const std::string &cmd = args[0];
  if (cmd == "import" || cmd == "export")
    return cmd == "import" ? Import(args) : Export(args);
  std::size_t n = args.size();
  Session s;
  int code = Done;
  std::string app, key;

  if (cmd == "list" && (n == 2 || n == 3)) {
    if (n == 3 && !Name(args[2], app, code))
      return code;
    if ((code = s.Open(args[1], false)) != Done)
      return code;
    std::size_t count = 0;
    if (!PrintList(s.hini, app, count))
      return Fail(Failed, "a name is too long to list");
    if (n == 3 && count == 0)
      return Fail(Missing, "no application " + args[2]);
    return Done;
  }
  if (cmd == "get" && n == 4) {
    if (!Name(args[2], app, code) || !Name(args[3], key, code))
      return code;
    if ((code = s.Open(args[1], false)) != Done)
      return code;
    CARD32 size = 0;
    if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
      return Fail(Missing, "no key " + args[3] + " in application " + args[2]);
    std::vector<CARD8> value(size);
    if (!ProfStore::ReadValueBytes(s.hini, Text(app), Text(key), value))
      return Fail(Failed, s.file + ": the value could not be read");
    Print(ProfStore::QuoteValue({reinterpret_cast<const char *>(value.data()), value.size()}) + "\n");
    return Done;
  }
  if (cmd == "set" && n == 5) {
    std::string value;
    if (!Name(args[2], app, code) || !Name(args[3], key, code))
      return code;
    if (!ProfStore::UnquoteValue(args[4], value))
      return Fail(Failed, "bad value (write it in double quotes): " + args[4]);
    if ((code = s.Open(args[1], true)) != Done)
      return code;
    std::span<const CARD8> bytes(reinterpret_cast<const CARD8 *>(value.data()), value.size());
    if (!ProfStore::WriteValueBytes(s.hini, Text(app), Text(key), bytes))
      return Fail(Failed, s.file + ": the value could not be stored");
    return s.Close();
  }
  if (cmd == "del" && (n == 3 || n == 4)) {
    if (!Name(args[2], app, code) || (n == 4 && !Name(args[3], key, code)))
      return code;
    if ((code = s.Open(args[1], false, true)) != Done)
      return code;
    if (n == 4) {
      CARD32 size = 0;
      if (!ProfStore::ValueSize(s.hini, Text(app), Text(key), size))
        return Fail(Missing, "no key " + args[3] + " in application " + args[2]);
      ProfStore::RemoveKey(s.hini, Text(app), Text(key));
    } else {
      ProfStore::ItemListState state = nullptr;
      std::vector<char> first(2);
      ProfStore::StartItemList(s.hini, Text(app), Text(""), state);
      ProfStore::NextItem(state, first);
      ProfStore::EndItemList(state);
      if (first[0] == '\0')
        return Fail(Missing, "no application " + args[2]);
      ProfStore::RemoveApplication(s.hini, Text(app));
    }
    return s.Close();
  }
  if (cmd == "dump" && n == 2) {
    if ((code = s.Open(args[1], false)) != Done)
      return code;
    std::string text;
    if (!ProfStore::ProfileText(s.hini, text))
      return Fail(Failed, s.file + ": the profile could not be read");
    Print(text);
    return Done;
  }
  if (cmd == "load" && n == 2) {
    std::string text;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0)
      text.append(buf, got);
    if ((code = s.Open(args[1], true)) != Done)
      return code;
    bool parsed = true;
    if (!ProfStore::LoadProfileText(s.hini, text)) {
      parsed = ProfStore::ProfileUsable(s.hini);
      return Fail(Failed, parsed ? "standard input is not a usable profile text"
                                 : s.file + ": the profile could not be written");
    }
    return s.Close();
  }
  return Usage();
}

} // namespace

int main(int argc, char **argv) {
  ProfStore::Initialise();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Run(args);
  std::fflush(stdout);
  return code;
}
