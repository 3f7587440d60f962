// The list walk's tests do not link the render passes (no device): a pass
// end is noted in the executor stand-ins' call log, where the tests read
// what the walk called and in which order.
#include <cstdint>

#include "nvn/exec/exec_pass.h"
#include "support/exec_call_log.h"

void vk_end_pass_at(int site) { exec_ph_note("vk_end_pass_at", uint64_t(site), 0, 0, 0); }
