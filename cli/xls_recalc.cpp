#include "cli/xls_recalc.h"

#include <cstdio>

int runRecalcCommand(int, char**) {
  std::fputs("recalc: ещё не реализовано\n", stderr);
  return 1;
}
