// The list walk's neighbours for the walk's own tests and benchmark, which
// link the walk without the device: transfers, counter reports, fences,
// texture copies and copy aliases note each call in the executor's call
// log (exec_ph_note), so that the tests see what the walk handed on.
#include <cstdint>

#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_copy.h"
#include "support/exec_call_log.h"
#include "nvn/exec/exec_xfer.h"

namespace {
uint64_t word(const void *p) { return reinterpret_cast<uint64_t>(p); }
}  // namespace

void copy_texture(const copy_operand *source, const copy_operand *destination, uint64_t flags) {
  exec_ph_note("copy_texture", word(source), word(destination), flags, 0);
}
void xfer_buffer_to_buffer(const cmd_record *r) { exec_ph_note("xfer_buffer_to_buffer", word(r), 0, 0, 0); }
void xfer_buffer_to_texture(const cmd_record *r) { exec_ph_note("xfer_buffer_to_texture", word(r), 0, 0, 0); }
void xfer_texture_to_buffer(const cmd_record *r) { exec_ph_note("xfer_texture_to_buffer", word(r), 0, 0, 0); }
void xfer_update_uniform(const cmd_record *r) { exec_ph_note("xfer_update_uniform", word(r), 0, 0, 0); }
void report_counter(const cmd_record *r) { exec_ph_note("report_counter", word(r), 0, 0, 0); }
void fence_sync(const cmd_record *r) { exec_ph_note("fence_sync", word(r), 0, 0, 0); }

int naliases = 0;
void alias_before_write(texture_host *texture, uint32_t aspects, const char *reason) {
  exec_ph_note("alias_before_write", word(texture), aspects, word(reason), 0);
}
std::atomic<int8_t> g_ct_listed{0};
bool ct_on_listed(void) { return false; }
