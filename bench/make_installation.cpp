// make_installation [--sys first|middle|last] [--keys K] [--messages M] N
// FORM DIR [SEED]: a single-domain installation with N users in DIR, its
// master profile in FORM (INI or TNI), "$SYS" before the users (the
// default), in their middle or after them; each user with K keys (1 to 12,
// default 8) and M mail messages (0 to 30, default 2). The defaults are the
// benchmark's small shape, so that 100,000 users take about 4 GB; --keys 12
// --messages 30 is the full one (about 315 KiB a user). See Installation.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Installation.h"
#include "ProfStore.h"

namespace {

/// A count from lo to hi, or FALSE.
bool Count(const char *text, unsigned long lo, unsigned long hi, unsigned long &value) {
  char *end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && value >= lo && value <= hi;
}

int Usage() {
  std::fputs("usage: make_installation [--sys first|middle|last] [--keys K] [--messages M] N INI|TNI DIR [SEED]\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  Installation::SysAt at = Installation::SysAt::First;
  Installation::Shape shape = Installation::Small;
  int first = 1;
  while (first + 1 < argc && std::string_view(argv[first]).substr(0, 2) == "--") {
    std::string_view option = argv[first], value = argv[first + 1];
    unsigned long n = 0;
    if (option == "--sys") {
      if (value == "first")
        at = Installation::SysAt::First;
      else if (value == "middle")
        at = Installation::SysAt::Middle;
      else if (value == "last")
        at = Installation::SysAt::Last;
      else {
        std::fprintf(stderr, "make_installation: --sys takes first, middle or last, not %s\n", argv[first + 1]);
        return 2;
      }
    } else if (option == "--keys") {
      if (!Count(argv[first + 1], 1, Installation::KeysPerUser, n)) {
        std::fprintf(stderr, "make_installation: --keys takes 1 to %u\n", Installation::KeysPerUser);
        return 2;
      }
      shape.keys = static_cast<unsigned>(n);
    } else if (option == "--messages") {
      if (!Count(argv[first + 1], 0, Installation::MessagesPerUser, n)) {
        std::fprintf(stderr, "make_installation: --messages takes 0 to %u\n", Installation::MessagesPerUser);
        return 2;
      }
      shape.messages = static_cast<unsigned>(n);
    } else {
      return Usage();
    }
    first += 2;
  }
  int rest = argc - first;
  if (rest < 3 || rest > 4)
    return Usage();
  char **arg = argv + first;
  unsigned long users = 0;
  std::string form = arg[1];
  if (!Count(arg[0], 0, 1000000, users) || (form != "INI" && form != "TNI")) {
    std::fputs("make_installation: N is a count up to 1000000, FORM is INI or TNI\n", stderr);
    return 2;
  }
  std::uint64_t seed = rest == 4 ? std::strtoull(arg[3], nullptr, 0) : 1;
  ProfStore::Initialise();
  std::string error = Installation::Make(arg[2], static_cast<unsigned>(users), form == "TNI", seed, at, shape);
  if (!error.empty()) {
    std::fprintf(stderr, "make_installation: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
