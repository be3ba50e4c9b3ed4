// make_installation [--sys first|middle|last] N FORM DIR [SEED]: a
// single-domain installation with N users in DIR, its master profile in FORM
// (INI or TNI), "$SYS" before the users (the default), in their middle or
// after them. See Installation.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Installation.h"
#include "ProfStore.h"

int main(int argc, char **argv) {
  Installation::SysAt at = Installation::SysAt::First;
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--sys") {
    std::string_view where = argv[2];
    if (where == "first")
      at = Installation::SysAt::First;
    else if (where == "middle")
      at = Installation::SysAt::Middle;
    else if (where == "last")
      at = Installation::SysAt::Last;
    else {
      std::fprintf(stderr, "make_installation: --sys takes first, middle or last, not %s\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  int rest = argc - first;
  if (rest < 3 || rest > 4) {
    std::fputs("usage: make_installation [--sys first|middle|last] N INI|TNI DIR [SEED]\n", stderr);
    return 2;
  }
  char **arg = argv + first;
  char *end = nullptr;
  unsigned long users = std::strtoul(arg[0], &end, 10);
  std::string form = arg[1];
  if (*arg[0] == '\0' || *end != '\0' || users > 1000000 || (form != "INI" && form != "TNI")) {
    std::fputs("make_installation: N is a count up to 1000000, FORM is INI or TNI\n", stderr);
    return 2;
  }
  std::uint64_t seed = rest == 4 ? std::strtoull(arg[3], nullptr, 0) : 1;
  ProfStore::Initialise();
  std::string error = Installation::Make(arg[2], static_cast<unsigned>(users), form == "TNI", seed, at);
  if (!error.empty()) {
    std::fprintf(stderr, "make_installation: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
