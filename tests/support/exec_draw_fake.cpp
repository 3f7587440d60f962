// Fakes the draw executor (exec_draw) for programs that link the list walk
// without it: a draw is noted in the call log (exec_call_log.h), nothing is
// drawn.
#include <cstdint>

#include "exec_call_log.h"
#include "nvn/exec/exec_draw.h"

void draw(const cmd_record *record, bool indexed) {
  exec_ph_note("draw", reinterpret_cast<uint64_t>(record), indexed, 0, 0);
}
