// Weak stand-ins for the executor's neighbours built later (see
// exec_placeholders.h and shader_keys.h).
#include "nvn/exec_placeholders.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "nvn/exec_state.h"
#include "nvn/nvn_cmd.h"
#include "nvn/vulkan/vk_pipe_key.h"

namespace {

// Guards both the ring and the total, so that notes may come from several threads and a reader
// sees no half-written entry.
std::mutex g_ph_lock;
exec_ph_call g_ph_ring[EXEC_PH_LOG];
// Calls noted since the last clear, not the number kept. Modulo EXEC_PH_LOG it is also the slot
// the next note goes to.
uint64_t g_ph_total = 0;

// Keeps the address only; the log never reads what it points to, so the object may be gone or
// reused by the time an entry is looked at.
uint64_t word(const void *p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

// Once the ring is full, each note overwrites the oldest one: with EXEC_PH_LOG calls already
// noted, the next goes to slot 0.
void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  g_ph_ring[g_ph_total % EXEC_PH_LOG] = {what, {a0, a1, a2, a3}};
  g_ph_total++;
}

// Copies the kept calls oldest first and returns how many were written. If max is smaller than the
// number kept, the newest are the ones left out. After EXEC_PH_LOG + 3 calls the copy starts at
// call 3, as 0 to 2 were overwritten, while total still reports all of them.
int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  if (total) *total = g_ph_total;
  const uint64_t kept = g_ph_total < EXEC_PH_LOG ? g_ph_total : EXEC_PH_LOG;
  int n = 0;
  for (uint64_t i = g_ph_total - kept; i < g_ph_total && n < max; i++) out[n++] = g_ph_ring[i % EXEC_PH_LOG];
  return n;
}

// The entries stay in the ring but cannot be reached, since exec_ph_calls works out its range from
// the total.
void exec_ph_clear(void) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  g_ph_total = 0;
}

// --- The executor's neighbours: noted, nothing done. ---

__attribute__((weak)) void draw(const cmd_record *record, bool indexed) {
  exec_ph_note("draw", word(record), indexed, 0, 0);
}

// Being weak, this gives way at link time to an ordinary definition of the same function, without
// a duplicate-symbol error. The same holds for the other weak functions and variables here.
__attribute__((weak)) void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth,
                                 float depth_value, bool stencil, uint32_t stencil_value, uint32_t stencil_mask) {
  // Copies the float's bits, so the log holds the exact value: a depth of 1.0 is noted as
  // 0x3F800000.
  uint32_t d;
  memcpy(&d, &depth_value, 4);
  // Nine arguments are packed into four words. The casts to uint32_t keep a negative target from
  // spreading its sign into the colour type's half. Depth 1.0, stencil value 5 and stencil mask
  // 0xFF make the last word 0xFF053F800000.
  exec_ph_note("clear", uint64_t(uint32_t(target)) | uint64_t(uint32_t(colour_type)) << 32, word(colour),
               uint64_t(channel_mask) | uint64_t(depth) << 32 | uint64_t(stencil) << 33,
               uint64_t(d) | uint64_t(stencil_value & 0xFF) << 32 | uint64_t(stencil_mask & 0xFF) << 40);
}

// No pass geometry yet: the guest's scissor 0 as it is, clamped at 0.
__attribute__((weak)) void scissor_rect(VkRect2D *out) {
  exec_ph_note("scissor_rect", 0, 0, 0, 0);
  // Vulkan does not allow negative scissor offsets, and a negative width or height would turn into
  // a huge unsigned extent, hence the clamps below.
  const st_scissor &s = st.scissors[0];
  *out = VkRect2D{{s.x > 0 ? s.x : 0, s.y > 0 ? s.y : 0},
                  {uint32_t(s.width > 0 ? s.width : 0), uint32_t(s.height > 0 ? s.height : 0)}};
}

__attribute__((weak)) void vk_end_pass_at(int site) { exec_ph_note("vk_end_pass_at", uint64_t(site), 0, 0, 0); }

__attribute__((weak)) void copy_texture(const copy_operand *source, const copy_operand *destination, uint64_t flags) {
  exec_ph_note("copy_texture", word(source), word(destination), flags, 0);
}

__attribute__((weak)) void xfer_buffer_to_buffer(const cmd_record *r) {
  exec_ph_note("xfer_buffer_to_buffer", word(r), 0, 0, 0);
}
__attribute__((weak)) void xfer_buffer_to_texture(const cmd_record *r) {
  exec_ph_note("xfer_buffer_to_texture", word(r), 0, 0, 0);
}
__attribute__((weak)) void xfer_texture_to_buffer(const cmd_record *r) {
  exec_ph_note("xfer_texture_to_buffer", word(r), 0, 0, 0);
}
__attribute__((weak)) void xfer_update_uniform(const cmd_record *r) {
  exec_ph_note("xfer_update_uniform", word(r), 0, 0, 0);
}
__attribute__((weak)) void report_counter(const cmd_record *r) { exec_ph_note("report_counter", word(r), 0, 0, 0); }
__attribute__((weak)) void fence_sync(const cmd_record *r) { exec_ph_note("fence_sync", word(r), 0, 0, 0); }

__attribute__((weak)) int naliases = 0;
__attribute__((weak)) void alias_before_write(texture_host *texture, uint32_t aspects, const char *reason) {
  exec_ph_note("alias_before_write", word(texture), aspects, word(reason), 0);
}
__attribute__((weak)) bool ct_on(void) { return false; }

// Frame interpolation is off: no list opens a frame.
__attribute__((weak)) bool interp_list_submitted(uint64_t handle) {
  exec_ph_note("interp_list_submitted", handle, 0, 0, 0);
  return false;
}

// --- The shader side: the least the lookup needs. ---

// Fields are not told apart yet: every differing byte counts.
__attribute__((weak)) int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size) {
  // The text is left empty even when the keys differ; only the returned number tells. A null text
  // or a size of 0 is accepted.
  if (text && size) text[0] = 0;
  int n = 0;
  const uint8_t *x = reinterpret_cast<const uint8_t *>(a), *y = reinterpret_cast<const uint8_t *>(b);
  // Counts bytes, not fields: a 32-bit field that goes from 0 to 0x0101 adds 2. Padding, if the
  // key has any, is compared too.
  for (size_t i = 0; i < sizeof(pipeline_key); i++) n += x[i] != y[i];
  return n;
}

// Mode 0 gives class 0, modes 1 and 3 give class 1 and the remaining values give class 2, so an
// unknown mode still gets a class.
__attribute__((weak)) uint8_t shader_topo_class(uint32_t mode) { return mode == 0 ? 0 : mode == 1 || mode == 3 ? 1 : 2; }

__attribute__((weak)) void shader_first_visit(const char *, uint64_t, uint64_t, uint64_t) {}

// Variant recording is never on yet.
__attribute__((weak)) bool shader_rec_recording(void) { return false; }
__attribute__((weak)) void shader_rec_note(const shader_rec *) {}
__attribute__((weak)) void shader_rec_format(const shader_rec *rec, char *text, size_t size) {
  // A size of 0 writes nothing, not even a terminator; a longer result is cut to fit.
  if (size) snprintf(text, size, "%c vs=%016llx fs=%016llx", rec->kind, (unsigned long long)rec->vs_hash,
                     (unsigned long long)rec->fs_hash);
}

// Start-up preparation produced nothing.
__attribute__((weak)) pthread_mutex_t prep_lock = PTHREAD_MUTEX_INITIALIZER;
// The null tables go with the zero capacities and counts below. Replacing only a capacity would
// let code that trusts it index a null table.
__attribute__((weak)) prep_entry *prep_progs = nullptr;
__attribute__((weak)) prep_entry *prep_pipes = nullptr;
__attribute__((weak)) uint32_t prep_progs_cap = 0;
__attribute__((weak)) uint32_t prep_progs_n = 0;
__attribute__((weak)) uint32_t prep_pipes_cap = 0;
__attribute__((weak)) uint32_t prep_pipes_n = 0;
// Ignores its arguments, so each lookup is a miss and the null tables are not touched.
__attribute__((weak)) void *prep_get(const prep_entry *, uint32_t, uint64_t) { return nullptr; }
