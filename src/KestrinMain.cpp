#include "Kestrin.h"

int main() { return Kestrin::Main(); }
