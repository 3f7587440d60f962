// The small scene the draw benchmarks share: the runtime's own device
// (lavapipe, no validation layer, no render thread, shaders built inline), a
// 16 x 16 RGBA8 target, a vertex program that passes a position through and
// a fragment program that writes fragment uniform buffer 0's first four
// words, and an execution state that draws a small triangle with them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_state.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/record/vk_record.h"
#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"

namespace bench_scene {

constexpr uint32_t W = 16, H = 16;

inline std::vector<uint8_t> vs_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));
  p.add(mxa::mov32i(2, 0));
  p.add(mxa::mov32i(3, 0x3f800000u));
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

inline std::vector<uint8_t> fs_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(c, 3, 4 * c));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// Guest memory handed out in 64 KiB steps from `next`.
struct guest_bump {
  uint64_t next;
  uint64_t alloc(uint64_t n) {
    const uint64_t at = next;
    next = (next + n + 0xFFFF) & ~uint64_t{0xFFFF};
    return at;
  }
};

// The device and recorder; false without a device.
inline bool device_up(void) {
#ifdef VKH_LAVAPIPE_ICD
  setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
  setenv("CORVHOST_SYNC_SHADERS", "1", 0);
  setenv("CORVHOST_RENDER_THREAD", "0", 0);
  vk_context_create_headless();
  rec_init(0);
  if (!g_vk.dev) return false;
  st_defaults();
  return true;
}

// The target, the program (its code placed in guest memory) and a triangle
// at `verts`, bound in the execution state.
inline void bind(texture_host &t, program_host &program, guest_bump &mem, uint64_t verts) {
  t.target = NVN_TARGET_2D;
  t.format = 37;
  t.width = W;
  t.height = H;
  t.depth = t.levels = 1;
  t.layout.width = W;
  t.layout.height = H;
  t.layout.depth = t.layout.levels = 1;
  t.layout.format = nvn_format_info(37);
  const std::vector<uint8_t> vs = vs_code(), fs = fs_code();
  const uint64_t v = mem.alloc(vs.size()), f = mem.alloc(fs.size());
  memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
  memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
  program.stages[0] = {0, v, 0, 0, 0};
  program.stages[1] = {1, f, 0, 0, 0};
  program.stage_mask = 3;
  // A small triangle: the GPU work of the submissions stays small.
  const float tri[6] = {-1, -1, -0.9f, -1, -1, -0.9f};
  memcpy(reinterpret_cast<void *>(verts), tri, sizeof tri);
  st.colour[0] = &t;
  st.colour_count = 1;
  st.targets_changed = 1;
  st.program = &program;
  st.attribs[0] = 22u;
  st.attrib_count = 1;
  st.streams[0][0] = 8;
  st.stream_count = 1;
  st.vertex_buffers[0] = {verts, 24};
  st.viewports[0] = {0, 0, float(W), float(H)};
}

}  // namespace bench_scene
