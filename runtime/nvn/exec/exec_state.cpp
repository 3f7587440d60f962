#include "nvn/exec/exec_state.h"

#include <cstring>

#include "nvn/vulkan/exec/vk_exec_init.h"

exec_state st;
exec_state st_frame_begin;

namespace {

// Every new device starts with the defaults.
struct state_start {
  state_start() { vk_exec_state_start = st_defaults; }
} g_state_start;

}  // namespace

void st_defaults(void) {
  memset(&st, 0, sizeof st);
  for (int i = 0; i < ST_VIEWPORTS; i++) {
    st.viewports[i] = {0.0f, 0.0f, 1280.0f, 720.0f};
    st.scissors[i] = {0, 0, 16384, 16384};
    st.depth_ranges[i] = {0.0f, 1.0f};
  }
  st.channel_mask = 0xFFFFFFFFu;
  for (int f = 0; f < 2; f++) {
    st.stencil_write_mask[f] = 255;
    st.stencil_compare_mask[f] = 255;
  }
  // Depth write on, function 2; front face 1, polygon mode 2. The colour
  // state, the depth-stencil bytes 3..7 and the multisample state stay zero,
  // unlike the state objects' own defaults.
  st.depth_stencil[1] = 1;
  st.depth_stencil[2] = 2;
  st.polygon[1] = 1;
  st.polygon[2] = 2;
  // Source factors 2 (one), destination factors 1 (zero), equations 1 (add);
  // byte 0 (the target) and byte 7 (advanced mode) stay 0.
  static const uint8_t blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
  for (int t = 0; t < ST_TARGETS; t++) memcpy(st.blend[t], blend, 8);
}

namespace {

void forget_program_in(exec_state &s, const program_host *program) {
  if (s.program == program) s.program = nullptr;
}

void forget_texture_in(exec_state &s, const texture_host *texture) {
  for (int i = 0; i < ST_TARGETS; i++)
    if (s.colour[i] == texture) {
      s.colour[i] = nullptr;
      memset(s.colour_view[i], 0, ST_VIEW_BYTES);
      s.colour_has_view[i] = 0;
      s.targets_changed = 1;
    }
  if (s.depth == texture) {
    s.depth = nullptr;
    memset(s.depth_view, 0, ST_VIEW_BYTES);
    s.depth_has_view = 0;
    s.targets_changed = 1;
  }
}

}  // namespace

void st_forget_program(const program_host *program) {
  if (!program) return;
  forget_program_in(st, program);
  forget_program_in(st_frame_begin, program);
}

void st_forget_texture(const texture_host *texture) {
  if (!texture) return;
  forget_texture_in(st, texture);
  forget_texture_in(st_frame_begin, texture);
}
