// profstore: look at and change a profile of either form.
#include <cstdio>

int main() {
  std::fputs("profstore: not built yet\n", stderr);
  return 2;
}
