// Weak stand-ins for the executor's neighbours built later (see
// exec_placeholders.h and shader_keys.h).
#include "nvn/exec/exec_placeholders.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "nvn/api/nvn_cmd.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"

namespace {

std::mutex g_ph_lock;
exec_ph_call g_ph_ring[EXEC_PH_LOG];
// Keeps counting past the ring's size; the slot is this number modulo EXEC_PH_LOG, so call 300
// (counted from 0) lands in slot 44, over call 44.
uint64_t g_ph_total = 0;

uint64_t word(const void *p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  g_ph_ring[g_ph_total % EXEC_PH_LOG] = {what, {a0, a1, a2, a3}};
  g_ph_total++;
}

int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  if (total) *total = g_ph_total;
  const uint64_t kept = g_ph_total < EXEC_PH_LOG ? g_ph_total : EXEC_PH_LOG;
  int n = 0;
  // Starts at the oldest kept call: after 300 calls, i runs from 44 to 299. When max is smaller
  // than what is kept, the newest calls are left out.
  for (uint64_t i = g_ph_total - kept; i < g_ph_total && n < max; i++) out[n++] = g_ph_ring[i % EXEC_PH_LOG];
  return n;
}

void exec_ph_clear(void) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  // Old entries can stay in the ring, since the number kept is worked out from this count.
  g_ph_total = 0;
}

// --- The executor's neighbours: noted, nothing done. ---

__attribute__((weak)) void draw(const cmd_record *record, bool indexed) {
  exec_ph_note("draw", word(record), indexed, 0, 0);
}

__attribute__((weak)) void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth,
                                 float depth_value, bool stencil, uint32_t stencil_value, uint32_t stencil_mask) {
  uint32_t d;
  memcpy(&d, &depth_value, 4);
  // Target -1 passes through uint32_t first, or its sign bits would overwrite the colour type in
  // the upper half. The colour is noted as an address, its channels unread. The last word holds
  // the depth's raw bits, then the stencil value from bit 32 and the mask from bit 40.
  exec_ph_note("clear", uint64_t(uint32_t(target)) | uint64_t(uint32_t(colour_type)) << 32, word(colour),
               uint64_t(channel_mask) | uint64_t(depth) << 32 | uint64_t(stencil) << 33,
               uint64_t(d) | uint64_t(stencil_value & 0xFF) << 32 | uint64_t(stencil_mask & 0xFF) << 40);
}

// No pass geometry yet: the guest's scissor 0 as it is, clamped at 0.
__attribute__((weak)) void scissor_rect(VkRect2D *out) {
  exec_ph_note("scissor_rect", 0, 0, 0, 0);
  const st_scissor &s = st.scissors[0];
  *out = VkRect2D{{s.x > 0 ? s.x : 0, s.y > 0 ? s.y : 0},
                  {uint32_t(s.width > 0 ? s.width : 0), uint32_t(s.height > 0 ? s.height : 0)}};
}


// --- The shader side: the least the lookup needs. ---

