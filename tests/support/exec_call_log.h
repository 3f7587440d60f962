// The call log of the executor's fakes (exec_draw_fake.cpp,
// exec_pass_fake.cpp and the list walk's own test doubles): each fake notes
// its call here and does nothing else, so that a test of the list walk,
// which links the walk without the parts it hands records to, reads what the
// walk called and in which order.
#pragma once

#include <cstdint>

struct exec_ph_call {
  const char *what;
  uint64_t a[4];
};
enum { EXEC_PH_LOG = 256 };
// Calls noted since the last clear (all of them counted; the last
// EXEC_PH_LOG kept, oldest first in `out`). Returns how many were copied.
int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total);
void exec_ph_clear(void);
void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
