// make_installation N FORM DIR [SEED]: a single-domain installation with N
// users in DIR, its master profile in FORM (INI or TNI). See Installation.h.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Installation.h"
#include "ProfStore.h"

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: make_installation N INI|TNI DIR [SEED]\n", stderr);
    return 2;
  }
  char *end = nullptr;
  unsigned long users = std::strtoul(argv[1], &end, 10);
  std::string form = argv[2];
  if (*argv[1] == '\0' || *end != '\0' || users > 1000000 || (form != "INI" && form != "TNI")) {
    std::fputs("make_installation: N is a count up to 1000000, FORM is INI or TNI\n", stderr);
    return 2;
  }
  std::uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 0) : 1;
  ProfStore::Initialise();
  std::string error = Installation::Make(argv[3], static_cast<unsigned>(users), form == "TNI", seed);
  if (!error.empty()) {
    std::fprintf(stderr, "make_installation: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
