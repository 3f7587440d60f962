// The main thread's values from the game's program description (main.npdm):
// a parser of an outside file, kept apart so that it can be fuzzed.
#include "rt_npdm.h"

#include <cstdio>
#include <cstring>

bool npdm_main_thread(const char *path, int *priority, uint32_t *stack_size) {
  *priority = 44;
  *stack_size = 0x100000;
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  uint8_t head[128];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  if (n < sizeof head || memcmp(head, "META", 4) != 0) return false;
  *priority = head[0x0E];
  uint32_t stack;
  memcpy(&stack, head + 0x1C, 4);
  *stack_size = stack;
  return true;
}
