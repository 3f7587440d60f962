// Fakes the clears and the pass scissor of the render passes (exec_pass) for
// programs that link the list walk or the dynamic-state filter without them:
// each call is noted in the call log (exec_call_log.h); a clear does
// nothing, and without pass geometry the scissor is the guest's scissor 0 as
// it is, clamped at 0.
#include <cstdint>
#include <cstring>

#include "exec_call_log.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"

void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask) {
  uint32_t d;
  memcpy(&d, &depth_value, 4);
  exec_ph_note("clear", uint64_t(uint32_t(target)) | uint64_t(uint32_t(colour_type)) << 32,
               reinterpret_cast<uint64_t>(colour),
               uint64_t(channel_mask) | uint64_t(depth) << 32 | uint64_t(stencil) << 33,
               uint64_t(d) | uint64_t(stencil_value & 0xFF) << 32 | uint64_t(stencil_mask & 0xFF) << 40);
}

void scissor_rect(VkRect2D *out) {
  exec_ph_note("scissor_rect", 0, 0, 0, 0);
  const st_scissor &s = st.scissors[0];
  *out = VkRect2D{{s.x > 0 ? s.x : 0, s.y > 0 ? s.y : 0},
                  {uint32_t(s.width > 0 ? s.width : 0), uint32_t(s.height > 0 ? s.height : 0)}};
}
