// The draw executor: one recorded CMD_DRAW_ARRAYS or CMD_DRAW_ELEMENTS
// becomes Vulkan work on the current command buffer. Everything besides the
// draw's own arguments comes from the execution state: the bound program,
// targets, fixed-function state, vertex streams, buffers and textures. A draw
// whose program or pipeline is not ready, or whose mode Vulkan cannot draw,
// is skipped with its reason (counted, silent otherwise).
//
// Command-list thread only.
#include "nvn/exec/exec_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cpu.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_direct.h"
#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_index.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_push.h"
#include "nvn/exec/exec_skip.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/records/cmd_records.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/records/program_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/vulkan/textures/side_scale.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

int64_t wide_frame = -1;
uint64_t prof_draw = 0, prof_pre = 0, prof_key = 0, prof_dyn = 0, prof_sets = 0, prof_tex = 0, prof_vtx = 0;

RT_LOG_DEFINE(xlog, "")

namespace {

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

struct switches {
  bool read = false;
  bool no_depth_test, equal_tol, flip_winding, no_depth_bias;
  uint64_t skip_fs[16];
  int nskip = 0;
};
switches sw;

void read_switches(void) {
  if (sw.read) return;
  sw.read = true;
  sw.no_depth_test = env_set("CORVHOST_NO_DEPTH_TEST");
  sw.equal_tol = env_set("CORVHOST_VK_EQUAL_TOL");
  sw.flip_winding = env_set("CORVHOST_VK_FLIP_WINDING");
  sw.no_depth_bias = env_set("CORVHOST_NO_DEPTH_BIAS");
  if (const char *list = getenv("CORVHOST_SKIP_FSHASH")) {
    const char *p = list;
    while (*p && sw.nskip < 16) {
      char *end;
      const uint64_t h = strtoull(p, &end, 16);
      if (end == p) break;
      sw.skip_fs[sw.nskip++] = h;
      p = *end == ',' ? end + 1 : end;
    }
  }
}

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t last_fs = 0, last_hash = 0;

uint64_t fragment_hash(uint64_t code) {
  if (code != last_fs) {
    last_fs = code;
    last_hash = code && vk_guest_span_ok(code + 48, 512) ? fnv1a(reinterpret_cast<const uint8_t *>(code + 48), 512) : 0;
  }
  return last_hash;
}

// The first colour target the draw writes, or null: games bind targets
// past slot 0 with slot 0 empty, and such a draw is not a depth-only one.
texture_host *first_colour(void) {
  for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++)
    if (st.colour[i]) return st.colour[i];
  return nullptr;
}

using ull = unsigned long long;

// The texture a stage's binding samples (under the pool lock), or null.
texture_host *bound_texture(int stage, const maxwell_tex_slot &t) {
  const int o = int(t.handle_offset);
  if (o < 25 || o > 287) return nullptr;
  const uint64_t handle = st.textures[stage][o < 32 ? 0 : (o - 32) / 8];
  std::lock_guard<std::mutex> hold(g_pool_lock);
  const uint32_t ti = uint32_t(handle & 0xFFFFF);
  if (!handle || !st.texture_pool || ti >= uint32_t(st.texture_pool->count)) return nullptr;
  return st.texture_pool->slots[ti].texture;
}

// Appends printf-style text to a line buffer, within its size.
struct line_text {
  char buf[2048];
  int n = 0;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (n >= int(sizeof buf) - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int k = vsnprintf(buf + n, sizeof buf - size_t(n), fmt, ap);
    va_end(ap);
    if (k > 0) n = std::min(n + k, int(sizeof buf) - 1);
  }
};

void add_textures(line_text &l, int stage, const maxwell_result *res) {
  for (int i = 0; res && i < res->tex_count && i < MAXWELL_TEX_SLOTS; i++) {
    const texture_host *t = bound_texture(stage, res->tex[i]);
    l.add(" t%d:%p", i, static_cast<const void *>(t));
    if (t) l.add("/%ux%u/%#x", t->width, t->height, t->format);
  }
}

void add_floats(line_text &l, const char *what, uint64_t address, uint64_t bytes) {
  const uint64_t n = bytes / 4;
  if (!address || !n || !vk_guest_span_ok(address, n * 4)) return;
  l.add(" %s", what);
  const float *f = reinterpret_cast<const float *>(address);
  for (uint64_t i = 0; i < n; i++) l.add(" %g", double(f[i]));
}

// What a maintainer reads when a frame is wrong: the draw, its program,
// targets, viewport, state words and textures (debug frames), and the copy
// trace's target and texture line.
void debug_lines(const cmd_record *r, const char *kind, uint64_t hash, const program_rec *prog) {
  const uint64_t vs = st.program->stages[NVN_STAGE_VERTEX].code, fs = st.program->stages[NVN_STAGE_FRAGMENT].code;
  if (g_debug_frame) {
    const char *fh = getenv("CORVHOST_LOG_FSHASH");
    if (fh && *fh) xlog("[fshash] fs=%llx hash %016llx\n", ull(fs), ull(hash));
    line_text l;
    const bool elements = r->op == CMD_DRAW_ELEMENTS;
    const uint64_t instances = elements ? r->a7 : r->a5;  // 0 draws one
    l.add("[draw] %s inst %llu mode %llu count %llu prog vs=%llx fs=%llx rt", kind, ull(instances ? instances : 1),
          ull(r->a1), ull(r->a3), ull(vs), ull(fs));
    for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++) l.add(" %p", static_cast<const void *>(st.colour[i]));
    l.add(" depth %p", static_cast<const void *>(st.depth));
    const st_viewport &v = st.viewports[0];
    l.add(" vp %.1f %.1f %.1f %.1f", double(v.x), double(v.y), double(v.width), double(v.height));
    l.add(" state colour %02x%02x%02x%02x ds %02x%02x%02x%02x mask %#x | tex", st.colour_state[0], st.colour_state[1],
          st.colour_state[2], st.colour_state[3], st.depth_stencil[0], st.depth_stencil[1], st.depth_stencil[2],
          st.depth_stencil[3], st.channel_mask);
    add_textures(l, 1, prog->fs);
    const char *dd = getenv("CORVHOST_DEBUG_DATA");
    if (dd && *dd) {
      for (int b = 0; b < 2; b++) {
        char what[8];
        snprintf(what, sizeof what, "vb%d", b);
        add_floats(l, what, st.vertex_buffers[b].address, std::min<uint64_t>(st.vertex_buffers[b].size, 64));
      }
      for (int s = 0; s < ST_UNIFORM_SLOTS; s++) {
        if (!prog->fs || !(prog->fs->cb_mask >> (s + 3) & 1)) continue;
        char what[8];
        snprintf(what, sizeof what, "fc%d", s);
        add_floats(l, what, st.uniform[1][s].address, std::min<uint64_t>(st.uniform[1][s].size, 96 * 4));
      }
    }
    xlog("%s\n", l.buf);
  }
  if (ct_on()) {
    line_text l;
    l.add("[ct] %s fs %016llx rt", kind, ull(hash));
    for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++) l.add(" %p", static_cast<const void *>(st.colour[i]));
    l.add(" ds %p mask %#x", static_cast<const void *>(st.depth), st.channel_mask);
    const st_viewport &v = st.viewports[0];
    const st_scissor &s = st.scissors[0];
    l.add(" vp %.0f %.0f %.0f %.0f sc %d %d %d %d | vs tex", double(v.x), double(v.y), double(v.width),
          double(v.height), int(s.x), int(s.y), int(s.width), int(s.height));
    add_textures(l, 0, prog->vs);
    l.add(" | fs tex");
    add_textures(l, 1, prog->fs);
    xlog("%s\n", l.buf);
  }
}

// The hook statistics: draws, and those that sample a texture whose change
// detection is running.
void hook_note(const program_rec *prog) {
  static const bool off = [] {
    const char *e = getenv("CORVHOST_VK_NO_HOOK_PASS");
    return e && *e;
  }();
  if (off) return;
  prof_hook_draws++;
  for (int i = 0; prog->fs && i < prog->fs->tex_count && i < MAXWELL_TEX_SLOTS; i++) {
    const texture_host *t = bound_texture(1, prog->fs->tex[i]);
    if (t && t->backend && t->backend->watch_gen > 0) {
      prof_hook_known++;
      return;
    }
  }
}

// The draw's interpolation key: equal for the same draw in successive
// frames. CORVHOST_INTERP_KEY chooses what goes in (bit 0 the arguments, 1
// the index address too, 2 the code addresses, 3 vertex buffer 0, 4 the
// target texture, 5 the target's format and shape).
uint64_t interp_key(const cmd_record *r) {
  static const uint32_t mask = [] {
    const char *v = getenv("CORVHOST_INTERP_KEY");
    return v && *v ? uint32_t(strtoul(v, nullptr, 10)) : 37u;
  }();
  uint64_t h = 0x14650fb0739d0383ull;
  auto fold = [&h](uint64_t v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  };
  if (mask & 1) {
    const bool elements = r->op == CMD_DRAW_ELEMENTS;
    const uint64_t args[7] = {r->a1, r->a2, r->a3, elements && !(mask & 2) ? 0 : r->a4, r->a5, r->a6, r->a7};
    for (uint64_t a : args) fold(a);
  }
  const bool code = mask & 4;
  fold(code ? st.program->stages[NVN_STAGE_VERTEX].code : 0);
  fold(code ? st.program->stages[NVN_STAGE_FRAGMENT].code : 0);
  fold(mask & 8 ? st.vertex_buffers[0].address : 0);
  const texture_host *colour = first_colour();
  const texture_host *t = colour ? colour : st.depth;
  const bool depth = !colour;
  fold(mask & 16 ? uint64_t(reinterpret_cast<uintptr_t>(t)) : 0);
  uint64_t shape = 0;
  if ((mask & 32) && t) {
    shape = uint64_t(t->format) << 32 | (depth ? 0x80000000ull : 0);
    if (t->height) shape |= uint64_t(t->width) * 16 / t->height;
  }
  fold(shape);
  return h;
}

// Vulkan topology and treatment of each draw mode: -1 skipped.
struct mode_row {
  int topology;
  bool expanded, restart, point_or_line;
};
mode_row mode_of(uint64_t mode) {
  switch (mode) {
    case 0: return {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, false, false, true};
    case 1: return {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false, false, true};
    case 3: return {VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, false, true, true};
    case 4: return {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, false, false};
    case 5: return {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, false, true, false};
    case 6:
    case 7:
    case 9: return {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, true, false, false};
    default: return {-1, false, false, false};
  }
}

VkStencilOp stencil_op(uint32_t v) { return v >= 2 && v <= 8 ? VkStencilOp(v - 1) : VK_STENCIL_OP_KEEP; }
VkCompareOp stencil_func(uint32_t n) { return n >= 1 && n <= 7 ? VkCompareOp(n - 1) : VK_COMPARE_OP_ALWAYS; }

// What the draw's dynamic state is made of, as the last draw recorded it.
// The filter only ever changes those states here, so a draw with the same
// inputs under the same shadow (no forget since) would record nothing: it
// skips the comparisons too. Polygon-offset bias also reads the depth
// target's shape and a setting, and is worked out in full every time.
struct dyn_inputs {
  uint8_t ds[8], polygon[4];
  uint32_t pass_depth, pass_stencil, origin, topology, restart, epoch;
  int32_t stencil_ref[2], stencil_write[2], stencil_compare[2];
  float blend[4];
};
dyn_inputs last_dyn{};
bool last_dyn_valid = false;

void dynamic_state(VkCommandBuffer cmd, const mode_row &m, uint64_t mode) {
  const bool polygon_bias = ((st.polygon[3] >> 2) & 1) && !sw.no_depth_bias;
  dyn_inputs in;
  memset(&in, 0, sizeof in);
  memcpy(in.ds, st.depth_stencil, 8);
  memcpy(in.polygon, st.polygon, 4);
  in.pass_depth = pass_depth;
  in.pass_stencil = pass_stencil;
  in.origin = nvn_window_origin();
  in.topology = uint32_t(m.topology);
  in.restart = !m.expanded && (mode == 3 || mode == 5) && st.primitive_restart;
  in.epoch = ss_epoch;
  memcpy(in.stencil_ref, st.stencil_ref, 8);
  memcpy(in.stencil_write, st.stencil_write_mask, 8);
  memcpy(in.stencil_compare, st.stencil_compare_mask, 8);
  memcpy(in.blend, st.blend_colour, 16);
  const bool memo = !polygon_bias && ss_enabled();
  if (memo && last_dyn_valid && memcmp(&in, &last_dyn, sizeof in) == 0) return;
  last_dyn = in;
  last_dyn_valid = memo;
  const uint8_t *ds = st.depth_stencil;
  const bool depth_test = ds[0] && pass_depth && !sw.no_depth_test;
  const bool depth_write = depth_test && ds[1];
  ss_depth_test(cmd, depth_test);
  ss_depth_write(cmd, depth_write);
  VkCompareOp cmp = VK_COMPARE_OP_ALWAYS;
  bool tol = false;
  if (depth_test) {
    const int f = int(ds[2]) - 1;
    cmp = f >= 0 && f < 7 ? VkCompareOp(f) : VK_COMPARE_OP_ALWAYS;
    if (sw.equal_tol && cmp == VK_COMPARE_OP_EQUAL) {
      cmp = VK_COMPARE_OP_LESS_OR_EQUAL;
      tol = true;
    }
  }
  ss_depth_compare(cmd, cmp);
  const bool stencil = ds[3] && pass_stencil;
  ss_stencil_test(cmd, stencil);
  if (stencil) {
    const uint32_t ops = uint32_t(ds[5]) | uint32_t(ds[6]) << 8 | uint32_t(ds[7]) << 16;
    for (int face = 0; face < 2; face++) {
      const uint32_t o = ops >> (12 * face);
      ss_stencil s{};
      s.fail = stencil_op(o & 15);
      s.depth_fail = stencil_op((o >> 4) & 15);
      s.pass = stencil_op((o >> 8) & 15);
      s.compare = stencil_func((ds[4] >> (4 * face)) & 15);
      s.compare_mask = st.stencil_compare_mask[face] & 0xFF;
      s.write_mask = st.stencil_write_mask[face] & 0xFF;
      s.reference = st.stencil_ref[face];
      ss_stencil_face(cmd, face, s);
    }
  }
  ss_blend_constants(cmd, st.blend_colour);
  const uint8_t cull = st.polygon[0];
  ss_cull_mode(cmd, cull == 1 ? VK_CULL_MODE_FRONT_BIT : cull == 2 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
  bool cw = (st.polygon[1] == 1) == (nvn_window_origin() == 0);
  if (sw.flip_winding) cw = !cw;
  ss_front_face(cmd, cw ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
  ss_topology(cmd, VkPrimitiveTopology(m.topology));
  ss_primitive_restart(cmd, in.restart != 0);
  bool bias = polygon_bias;
  float constant = 0, clamp = 0, slope = 0;
  if (bias) {
    constant = st.polygon_offset_units;
    clamp = st.polygon_offset_clamp;
    slope = st.polygon_offset_factor;
    const texture_host *d = st.depth;
    if (slope != 0 && d &&
        output_scale_is_shadow_map(d->target, d->samples, d->width, d->height, d->format, (d->flags >> 3) & 1))
      slope *= output_scale_shadow_slope();
  }
  if (tol) {
    constant -= 8.0f;
    bias = true;
  }
  ss_depth_bias_enable(cmd, bias);
  ss_depth_bias(cmd, constant, clamp, slope);
}

// Where a vertex-stream copy with no bound size may read up to: the end of
// the memory pool holding the address, else the end of guest memory, and
// never more than one upload may hold.
constexpr uint64_t STREAM_COPY_CAP = 64ull << 20;
uint64_t stream_limit(uint64_t address) {
  uint64_t end = nvn_pool_end_at(address);
  if (!end) end = GUEST_HI;
  uint64_t n = end > address ? end - address : 0;
  return n < STREAM_COPY_CAP ? n : STREAM_COPY_CAP;
}

// The 528-byte description's binding j: bound in place when the stream has
// an address and a size the guest heap serves, else its upload. `vertex_end`
// is asked for only when a per-vertex stream is copied.
template <class VertexEnd>
void bind_stream(VkCommandBuffer cmd, const vertex_input_desc *vid, uint32_t j, VertexEnd &&vertex_end,
                 uint64_t last_instance) {
  if (j == PIPE_CONST_BINDING) {
    vk_slice s = vk_transient(16, 16);
    const float one[4] = {0, 0, 0, 1};
    memcpy(s.host, one, 16);
    ss_vertex_buffer(cmd, j, s.buffer, s.offset);
    return;
  }
  const st_range &b = st.vertex_buffers[j];
  if (b.address && b.size) {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    if (guest_direct(GD_VERTEX, b.address, b.size, &buffer, &offset)) {
      ss_vertex_buffer(cmd, j, buffer, offset);
      return;
    }
  }
  const uint64_t stride = vid->stride[j], divisor = vid->divisor[j];
  uint64_t need;
  if (stride == 0)
    need = 256;
  else if (divisor)
    need = stride * ((last_instance + divisor) / divisor) + 256;
  else
    need = stride * vertex_end() + 256;
  uint64_t length = need;
  if (b.size) {
    if (length > b.size) length = b.size;
  } else if (b.address) {
    const uint64_t limit = stream_limit(b.address);
    if (length > limit) length = limit;
  }
  if (length == 0) length = 16;
  // Vertices a draw reads past the stream's end (its size, or its pool's
  // end) read as zero: the binding runs on to the end of the transient ring,
  // so without zeros behind the copy they would read what earlier draws left
  // there. Only a draw whose vertices run past the end pays for them (not the
  // 256 bytes of slack behind the last vertex), and they stop at
  // kStreamZeros, which only a draw reaching tens of thousands of vertices
  // past its stream goes beyond.
  constexpr uint64_t kStreamZeros = 1u << 20;
  vk_slice s;
  if (!b.address) {
    const uint64_t zeros = std::max<uint64_t>(256, std::min(need, kStreamZeros));
    s = vk_transient(zeros, 256);
    memset(s.host, 0, zeros);
  } else {
    bool copied = true;
    s = need > length + 256 ? gcopy_copy_zeroed(b.address, length, std::min(need, length + kStreamZeros))
                            : gcopy_stream(b.address, length, &copied);
    if (copied) gd_note_copied(GD_VERTEX, length);
  }
  ss_vertex_buffer(cmd, j, s.buffer, s.offset);
}

// The largest index of a list, the restart index not counted while restart
// is on (counted as a vertex it would stretch every unbounded stream copy
// to the top of the index range).
uint32_t largest_index(const void *indices, uint32_t count, uint32_t type) {
  const bool restart = st.primitive_restart != 0;
  const uint32_t h = restart ? uint32_t(st.primitive_restart_index) : 0xFFFFFFFFu;
  const uint32_t skip = type == 1 ? (h & 0xFFFF) : h;
  return max_index(indices, count, type, restart ? skip : 0xFFFFFFFFu);
}

// The index data of the indexed path, bound; returns the largest index, or
// sets *later when the indices were bound in place and the largest index is
// only worked out if a stream must be copied.
uint32_t bind_indices(VkCommandBuffer cmd, const mode_row &m, uint64_t mode, uint32_t type, uint32_t count,
                      uint64_t address, uint32_t *out_count, bool *later) {
  *out_count = count;
  *later = false;
  const uint32_t size = type == 0 ? 1 : type == 1 ? 2 : 4;
  const uint64_t bytes = uint64_t(count) * size;
  if (!m.expanded && type != 0 && count && address % size == 0) {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    if (guest_direct(GD_INDEX, address, bytes, &buffer, &offset)) {
      ss_index_buffer(cmd, buffer, offset, type == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
      *later = true;
      return 0;
    }
  }
  // Only the copies read the list here (bound in place, the GPU reads it).
  const bool readable = count == 0 || vk_guest_span_ok(address, bytes);
  const void *src = readable && count ? reinterpret_cast<const void *>(address) : nullptr;
  if (m.expanded) {
    uint32_t n = 0;
    uint32_t *list = src ? expand_indices(uint32_t(mode), count, src, type, 0, &n) : nullptr;
    vk_slice s = vk_transient(uint64_t(n) * 4 + 4, 4);
    if (list) memcpy(s.host, list, uint64_t(n) * 4);
    gd_note_copied(GD_INDEX, uint64_t(n) * 4);
    const uint32_t hi = list ? max_index(list, n, 2, 0xFFFFFFFFu) : 0;
    free(list);
    ss_index_buffer(cmd, s.buffer, s.offset, VK_INDEX_TYPE_UINT32);
    *out_count = n;
    return hi;
  }
  // The restart index is never a vertex while restart is on, whatever the
  // mode: counted as one it would stretch every unbounded stream copy to
  // the top of the index range.
  const bool restart = st.primitive_restart != 0;
  if (type == 0) {
    vk_slice s = vk_transient(uint64_t(count) * 2 + 4, 4);
    const uint32_t hi = src ? widen_indices8(static_cast<const uint8_t *>(src), count, restart,
                                             reinterpret_cast<uint16_t *>(s.host))
                            : 0;
    if (!src) memset(s.host, 0, uint64_t(count) * 2);
    gd_note_copied(GD_INDEX, uint64_t(count) * 2);
    ss_index_buffer(cmd, s.buffer, s.offset, VK_INDEX_TYPE_UINT16);
    return hi;
  }
  vk_slice s = vk_transient(bytes + 4, 4);
  if (src)
    memcpy(s.host, src, bytes);
  else
    memset(s.host, 0, bytes);
  gd_note_copied(GD_INDEX, bytes);
  const uint32_t hi = src ? largest_index(s.host, count, type) : 0;
  ss_index_buffer(cmd, s.buffer, s.offset, type == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  return hi;
}

void push_words(VkCommandBuffer cmd, VkPipelineLayout layout, int stage, const maxwell_result *r) {
  if (!r || !r->push_count) return;
  uint32_t words[MAXWELL_PUSH_WORDS];
  for (uint32_t i = 0; i < r->push_count && i < MAXWELL_PUSH_WORDS; i++) {
    words[i] = 0;
    exec_push_word(&words[i], r->push_buf[i], r->push_off[i], st.uniform[stage], ST_UNIFORM_SLOTS, vk_guest_span_ok);
  }
  rec_CmdPushConstants(cmd, layout, stage == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT,
                       r->push_base, 4u * r->push_count, words);
}

// The texture facts of the fragment stage: each binding's sampler and view,
// scale, size and fraction, which the viewport rule and set 1 read.
void fragment_textures(const program_rec *prog, VkDescriptorImageInfo *infos) {
  const maxwell_result *fs = prog->fs;
  const int ntex = fs ? (fs->tex_count < 64 ? fs->tex_count : 64) : 0;
  for (int i = 0; i < ntex; i++) texture_info(1, fs, i, &infos[i], tex_sc[0][i], tex_wh[0][i], tex_fr[0][i]);
}

void viewport_rule(const program_rec *prog, const cmd_record *r) {
  vp_sx = pass_sx;
  vp_sy = pass_sy;
  vp_ox = vp_oy = 0;
  const maxwell_result *fs = prog->fs;
  const int ntex = fs ? (fs->tex_count < 64 ? fs->tex_count : 64) : 0;
  if (!(std::fabs(pass_sx - pass_sy) > 0.01f * pass_sy) || st.colour_count < 1 || !st.colour[0] ||
      !renderer_texture_presented(st.colour[0]))
    return;
  const texture_host *t0 = st.colour[0];
  bool a = false;
  for (int i = 0; i < ntex; i++)
    if ((tex_sc[0][i][0] != 1 || tex_sc[0][i][1] != 1) && tex_wh[0][i][0] == t0->width && tex_wh[0][i][1] == t0->height)
      a = true;
  const st_viewport &v = st.viewports[0];
  const bool full = r->a3 <= 6 && v.x == 0 && v.y == 0 && v.width >= float(t0->width) && v.height >= float(t0->height);
  const bool b = full && ntex == 0;
  if (full && ntex == 1 && !a && (tex_sc[0][0][0] != 1 || tex_sc[0][0][1] != 1)) a = true;
  const int64_t frame = int64_t(renderer_exec_frame());
  if (a) wide_frame = frame;
  bool c = false;
  const st_range &u0 = st.uniform[1][0];
  if (b && u0.address && u0.size >= 12 && vk_guest_span_ok(u0.address, 12)) {
    float f[3];
    memcpy(f, reinterpret_cast<const void *>(u0.address), 12);
    c = (f[0] < 0.01f && f[1] < 0.01f && f[2] < 0.01f) || (f[0] > 0.99f && f[1] > 0.99f && f[2] > 0.99f);
  }
  if (a || c || (b && wide_frame == frame)) return;
  wide_frame = -1;
  uint32_t w, h;
  pass_size(&w, &h);
  const float s = std::isnan(pass_sx) ? pass_sy : std::fmin(pass_sx, pass_sy);
  vp_sx = vp_sy = s;
  vp_ox = (float(w) - s * float(t0->width)) * 0.5f;
  vp_oy = (float(h) - s * float(t0->height)) * 0.5f;
}

// The vertex input, unless the filter already holds what this description
// held when it was last recorded: the same description, not filled again
// since, under the same shadow. Comparing its 528 bytes on every draw cost
// more than the rest of the vertex state.
struct vid_memo {
  const vertex_input_desc *desc = nullptr;
  uint32_t gen = 0, epoch = 0;
} last_vid;

void vertex_input(VkCommandBuffer cmd, const vertex_input_desc *vid) {
  if (ss_enabled() && (ss.flags & SS_VERTEX_INPUT) && last_vid.desc == vid && last_vid.gen == vid_gen &&
      last_vid.epoch == ss_epoch)
    return;
  ss_vertex_input(cmd, vid);
  last_vid = {vid, vid_gen, ss_epoch};
}

// What this draw writes no longer equals its snapshots.
void invalidate_written_targets(void) {
  if (st.depth && st.depth_stencil[0] && st.depth_stencil[1]) {
    snap_reason = "draw-depthwrite";
    snapshots_invalidate(st.depth);
  }
  snap_reason = "draw-colorwrite";
  for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++)
    if (st.colour[i] && (st.channel_mask >> (4 * i) & 0xF)) snapshots_invalidate(st.colour[i]);
}

// The shape of the last draw drawn in full: everything its program, its
// pipeline, its dynamic state and its scissor were made from, and what they
// gave (the viewport is left out: every draw records it through the filter,
// and within a shape its scale is the pass's). The next draw of the same shape in the same pass
// (most draws of a frame only bind other buffers and textures) takes the
// program, pipeline and vertex input from here and records no state the
// filter holds already, instead of looking each up and comparing each on
// its own: only draws set states through the filter, and every other path
// that records into the pass forgets the filter's shadow, which ends the
// shape (its epoch). Only a draw whose viewport keeps the pass's scale (equal x and y
// scales: the wide-frame rule does not apply), whose depth bias is off and
// which is not traced, interpolated or replayed has a shape; so has none a
// draw with the filter or the lookup memos off.
constexpr size_t kIoBytes = offsetof(exec_state, stream_count) + sizeof(int32_t) - offsetof(exec_state, attribs);
constexpr size_t kFixedBytes =
    offsetof(exec_state, polygon_offset_clamp) + sizeof(float) - offsetof(exec_state, blend);
constexpr size_t kStencilBytes =
    offsetof(exec_state, primitive_restart_index) + sizeof(int32_t) - offsetof(exec_state, blend_colour);
static_assert(kIoBytes == 200 && kFixedBytes == 120 && kStencilBytes == 48, "the shape's runs of the state");

struct draw_shape {
  bool valid = false;
  uint32_t epoch = 0, origin = 0, depth_mode = 0;
  int32_t key_gen = 0;
  uint64_t passes = 0, mode = 0, tex_uint = 0, tex_sint = 0;
  const program_host *program = nullptr;
  program_stage stages[3] = {};
  uint32_t stage_mask = 0;
  int32_t colour_count = 0;
  texture_host *colour[ST_TARGETS] = {}, *depth = nullptr;
  uint8_t io[kIoBytes] = {}, fixed[kFixedBytes] = {}, stencil[kStencilBytes] = {};
  st_scissor scissor{};
  program_rec *prog = nullptr;
  pipeline_rec *pipe = nullptr;
  const vertex_input_desc *vid = nullptr;
};
draw_shape shape;

bool key_memo_on(void) {
  static const bool memo = [] {
    const char *v = getenv("CORVHOST_VK_NO_KEY_MEMO");
    return !(v && *v);
  }();
  return memo;
}

// `traced`: a debug frame or the copy trace's.
bool shape_allowed(bool traced) {
  return !traced && !g_interp_log && !g_interp_replaying && ss_enabled() && key_memo_on();
}

// The integer-texture masks of a program's fragment stage (nothing to look
// up without textures).
void fragment_int_masks(const program_rec *prog, uint64_t *um, uint64_t *sm) {
  *um = *sm = 0;
  if (prog->fs && prog->fs->tex_count > 0) int_tex_masks(prog, um, sm);
}

// The parts of the shape the state holds; the pass, the mode and the
// integer-texture masks are compared where they are known.
bool shape_state_matches(const draw_shape &d) {
  const program_host *p = st.program;
  return d.valid && d.program == p && d.key_gen == key_gen &&
         d.origin == nvn_window_origin() && d.depth_mode == nvn_depth_mode() && d.stage_mask == p->stage_mask &&
         d.colour_count == st.colour_count && d.depth == st.depth &&
         memcmp(d.colour, st.colour, sizeof d.colour) == 0 && memcmp(d.stages, p->stages, sizeof d.stages) == 0 &&
         memcmp(d.io, st.attribs, kIoBytes) == 0 && memcmp(d.fixed, st.blend, kFixedBytes) == 0 &&
         memcmp(d.stencil, st.blend_colour, kStencilBytes) == 0 &&
         memcmp(&d.scissor, &st.scissors[0], sizeof d.scissor) == 0;
}

void shape_store(draw_shape &d, uint64_t mode, program_rec *prog, pipeline_rec *pipe, const vertex_input_desc *vid,
                 uint64_t tex_uint, uint64_t tex_sint) {
  const program_host *p = st.program;
  d.epoch = ss_epoch;
  d.key_gen = key_gen;
  d.origin = nvn_window_origin();
  d.depth_mode = nvn_depth_mode();
  d.passes = stat_passes;
  d.mode = mode;
  d.tex_uint = tex_uint;
  d.tex_sint = tex_sint;
  d.program = p;
  memcpy(d.stages, p->stages, sizeof d.stages);
  d.stage_mask = p->stage_mask;
  d.colour_count = st.colour_count;
  memcpy(d.colour, st.colour, sizeof d.colour);
  d.depth = st.depth;
  memcpy(d.io, st.attribs, kIoBytes);
  memcpy(d.fixed, st.blend, kFixedBytes);
  memcpy(d.stencil, st.blend_colour, kStencilBytes);
  d.scissor = st.scissors[0];
  d.prog = prog;
  d.pipe = pipe;
  d.vid = vid;
  d.valid = true;
}

// The profiling spans of one draw (CORVHOST_VK_PROF): the time since the
// last mark goes to the sum of the step that just ended.
struct spans {
  bool on;
  uint64_t t;
  explicit spans(bool prof) : on(prof), t(prof ? plat_now_ns() : 0) {}
  void end(uint64_t &sum) {
    if (!on) return;
    const uint64_t now = plat_now_ns();
    sum += now - t;
    t = now;
  }
};

void draw_(const cmd_record *r, bool indexed, bool prof) {
  spans span(prof);
  read_switches();
  program_rec *prog = nullptr;
  if (!st.program) return draw_skip(SKIP_NO_PROGRAM);
  // The program of the last draw's shape, when this draw has its shape so
  // far and the program's code is still what was translated; its integer
  // texture masks are checked with the pool's entries of now.
  const bool traced = g_debug_frame || ct_on();
  const bool shaped = shape_allowed(traced);
  bool same_shape = shaped && shape_state_matches(shape) && !prog_fp_check(shape.prog, st.program);
  if (same_shape) {
    uint64_t tex_uint, tex_sint;
    fragment_int_masks(shape.prog, &tex_uint, &tex_sint);
    same_shape = tex_uint == shape.tex_uint && tex_sint == shape.tex_sint;
  }
  if (same_shape) {
    prog = shape.prog;
    prof_prog_memo++;
  } else {
    // Whatever this draw ends as, the pipeline lookup below may give the
    // program's memo another vertex-input description.
    shape.valid = false;
    const int reason = program_lookup(&prog);
    if (reason >= 0) return draw_skip(reason);
  }
  if (g_interp_log == 1 && g_interp_draw_hook)
    g_interp_draw_hook(interp_key(r), first_colour() ? 0 : 1);
  // Storage ranges the CPU may rewrite before the GPU reads them.
  snap_apply(0, prog->vs ? prog->vs->cb0_groups : 0);
  snap_apply(1, prog->fs ? prog->fs->cb0_groups : 0);
  if (prog->gs) snap_apply(2, prog->gs->gmem_write ? 0 : prog->gs->cb0_groups);
  const uint64_t fs_code = st.program->stages[NVN_STAGE_FRAGMENT].code;
  const uint64_t hash = fragment_hash(fs_code);
  for (int i = 0; i < sw.nskip; i++)
    if (sw.skip_fs[i] == hash) return draw_skip(SKIP_DEBUG_LIST);
  g_cur_fs_hash = hash;
  if (traced) debug_lines(r, r->op == CMD_DRAW_ELEMENTS ? "elements" : "arrays", hash, prog);
  hook_note(prog);
  if (naliases > 0) {
    for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++)
      if (st.colour[i]) alias_before_write(st.colour[i], 0, "color target");
    if (st.depth) {
      const uint8_t *ds = st.depth_stencil;
      const bool writes = (ds[0] && ds[1]) ||
                          (ds[3] && ((st.stencil_write_mask[0] & 0xFF) || (st.stencil_write_mask[1] & 0xFF)));
      bool dst_bound = false;
      for (int i = 0; i < naliases && !dst_bound; i++) dst_bound = aliases[i].alias == st.depth;
      if (writes || dst_bound) alias_before_write(st.depth, 0, writes ? "depth write" : "dst bound");
    }
  }
  resolve_feedback(prog);
  invalidate_written_targets();
  begin_pass();
  VkCommandBuffer cmd = vk_cmd();

  const uint64_t mode = r->a1;
  const mode_row m = mode_of(mode);
  if (m.topology < 0 || (m.point_or_line && prog->gs)) return draw_skip(SKIP_TOPOLOGY);
  if (m.expanded) indexed = true;

  pipeline_rec *pipe = nullptr;
  const vertex_input_desc *vid = nullptr;
  span.end(prof_pre);
  // The same shape in the same pass: the pipeline and its vertex input are
  // the last draw's, and the filter holds its dynamic state and scissor.
  same_shape = same_shape && in_pass && shape.passes == stat_passes && shape.mode == mode && shape.epoch == ss_epoch;
  if (same_shape) {
    pipe = shape.pipe;
    vid = shape.vid;
    prof_key_draws++;
    prof_pipe_memo++;
  } else {
    shape.valid = false;
    pass_formats pf{};
    memcpy(pf.colour, pass_color, sizeof pf.colour);
    pf.ncolour = pass_ncolor;
    pf.depth = pass_depth;
    pf.stencil = pass_stencil;
    pf.samples = pass_samples;
    const int preason = pipeline_lookup(prog, uint32_t(mode), &pf, &pipe, &vid);
    if (preason >= 0) return draw_skip(preason);
  }
  ss_bind_pipeline(cmd, pipe);
  if (g_vk.dyn_vertex) vertex_input(cmd, vid);
  span.end(prof_key);

  const bool polygon_bias = ((st.polygon[3] >> 2) & 1) && !sw.no_depth_bias;
  if (!same_shape) dynamic_state(cmd, m, mode);
  span.end(prof_dyn);
  VkDescriptorImageInfo infos[64];
  fragment_textures(prog, infos);
  span.end(prof_tex);
  // Within a shape the viewport rule keeps the pass's scale whatever the
  // viewport (the shape is only taken while the pass's scales are equal), so
  // a draw that moved only its viewport or depth range keeps the shape and
  // records its viewport through the filter.
  if (same_shape) {
    vp_sx = pass_sx;
    vp_sy = pass_sy;
    vp_ox = vp_oy = 0;
  } else {
    viewport_rule(prog, r);
  }
  const st_viewport &v = st.viewports[0];
  const st_depth_range &dr = st.depth_ranges[0];
  set_viewport(vp_ox + vp_sx * v.x, vp_oy + vp_sy * v.y, vp_sx * v.width, vp_sy * v.height, dr.near_z, dr.far_z);
  if (!same_shape) {
    if (g_debug_frame) {
      const st_scissor &s = st.scissors[0];
      xlog("[draw]   vp %.2f %.2f %.2f %.2f (stretch %.3f, fs hash %016llx) scissor %d %d %u %u pass %ux%u\n",
           double(vp_ox + vp_sx * v.x), double(vp_oy + vp_sy * v.y), double(vp_sx * v.width),
           double(vp_sy * v.height), double(vp_sy != 0 ? vp_sx / vp_sy : 0), ull(hash), int(s.x), int(s.y),
           unsigned(s.width), unsigned(s.height), pass_w, pass_h);
    }
    apply_scissor();
    // The next draw may take this one's shape: its program and pipeline are
    // ready, its viewport kept the pass's scale and its state is all in the
    // filter.
    const bool pass_scale = !(std::fabs(pass_sx - pass_sy) > 0.01f * pass_sy) && vp_sx == pass_sx &&
                            vp_sy == pass_sy && vp_ox == 0 && vp_oy == 0;
    if (shaped && pass_scale && !polygon_bias && in_pass && rec_state_load(&pipe->state) == REC_READY) {
      uint64_t um, sm;
      fragment_int_masks(prog, &um, &sm);
      shape_store(shape, mode, prog, pipe, vid, um, sm);
    }
  }
  span.end(prof_dyn);

  // Resources: sets 0 and 1 in one bind, set 3 for a geometry stage.
  const st_range saved_vs_slot0 = st.uniform[0][0];
  uint32_t offsets[2 * PROG_MAX_BINDINGS], noff = 0;
  VkDescriptorSet sets[2];
  sets[0] = stage_set(prog, prog->set_layouts[0], 0, 0, prog->vs, nullptr, nullptr, nullptr, nullptr, offsets, &noff);
  const uint32_t noff0 = noff;
  const float scale[4] = {vp_sx, vp_sy, vp_ox, vp_oy};
  const uint8_t tint[64] = {};
  sets[1] = stage_set(prog, prog->set_layouts[1], 1, 1, prog->fs, scale, tint, nullptr, infos, offsets, &noff);
  ss_draw_sets(cmd, prog->layout, sets, offsets, noff0, noff);
  // Binds of the other sets leave sets 0 and 1 as they are: the filter is
  // told so when there were any.
  bool other_sets = false;
  if (prog->gs && prog->set_layouts[3]) {
    VkDescriptorSet g = stage_set(prog, prog->set_layouts[3], 3, 2, prog->gs, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
    rec_CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prog->layout, 3, 1, &g, 0, nullptr);
    other_sets = true;
  }
  // Set 2: the heap's chunks, for the stages that reach guest memory.
  if (gc_chunk_shift()) {
    const uint32_t mask = (prog->vs && prog->vs->gmem_access ? 1u : 0u) | (prog->fs && prog->fs->gmem_access ? 2u : 0u) |
                          (prog->gs && prog->gs->gmem_access ? 4u : 0u);
    // The chunks of the ranges the shaders read: a range moved to the
    // snapshot ring is read there.
    if (mask) {
      gmem_chunk_bind(cmd, 0, prog->layout, 2, mask, sb_eff_on ? sb_eff : st.storage);
      other_sets = true;
    }
  }
  if (other_sets) ss_draw_sets_kept();
  push_words(cmd, prog->layout, 0, prog->vs);
  push_words(cmd, prog->layout, 1, prog->fs);
  st.uniform[0][0] = saved_vs_slot0;
  const maxwell_result *stage_results[3] = {prog->vs, prog->fs, prog->gs};
  for (int i = 0; i < 3; i++)
    if (stage_results[i] && stage_results[i]->gmem_write) vc_mark_sbufs(st.storage[i]);
  span.end(prof_sets);

  const bool elements = r->op == CMD_DRAW_ELEMENTS;
  uint32_t instances = uint32_t(elements ? r->a7 : r->a5);
  if (!instances) instances = 1;
  const uint32_t base_instance = uint32_t(elements ? r->a6 : r->a4);
  uint32_t count = uint32_t(r->a3);
  uint64_t vertex_end = 0;
  int32_t vertex_offset = 0;
  bool end_later = false;
  if (elements) {
    const int32_t base_vertex = int32_t(r->a5);
    const uint32_t hi = bind_indices(cmd, m, mode, uint32_t(r->a2), count, r->a4, &count, &end_later);
    vertex_end = uint64_t(hi) + uint64_t(base_vertex > 0 ? base_vertex : 0) + 1;
    vertex_offset = base_vertex;
  } else if (m.expanded) {
    uint32_t n = 0;
    uint32_t *list = expand_indices(uint32_t(mode), count, nullptr, 0, uint32_t(r->a2), &n);
    vk_slice s = vk_transient(uint64_t(n) * 4 + 4, 4);
    if (list) memcpy(s.host, list, uint64_t(n) * 4);
    free(list);
    ss_index_buffer(cmd, s.buffer, s.offset, VK_INDEX_TYPE_UINT32);
    vertex_end = r->a2 + r->a3;
    count = n;
  } else {
    vertex_end = r->a2 + r->a3;
  }
  const uint64_t last_instance = uint64_t(base_instance) + instances - 1;
  // Indices bound in place: their largest index is read from guest memory
  // the first time a per-vertex stream must be copied.
  auto end_of_vertices = [&]() -> uint64_t {
    if (end_later) {
      end_later = false;
      const uint32_t type = uint32_t(r->a2), size = type == 1 ? 2 : 4;
      const bool readable = vk_guest_span_ok(r->a4, uint64_t(count) * size);
      const uint32_t hi = readable ? largest_index(reinterpret_cast<const void *>(r->a4), count, type) : 0;
      const int32_t base_vertex = int32_t(r->a5);
      vertex_end = uint64_t(hi) + uint64_t(base_vertex > 0 ? base_vertex : 0) + 1;
    }
    return vertex_end;
  };
  for (uint32_t m = vid->binding_mask & ((1u << PIPE_MAX_BINDINGS) - 1); m; m &= m - 1)
    bind_stream(cmd, vid, uint32_t(__builtin_ctz(m)), end_of_vertices, last_instance);
  span.end(prof_vtx);

  if (indexed)
    rec_CmdDrawIndexed(cmd, count, instances, 0, vertex_offset, base_instance);
  else
    rec_CmdDraw(cmd, uint32_t(r->a3), instances, uint32_t(r->a2), uint32_t(r->a4));
  stat_draws++;
  cum_draws++;
}

}  // namespace

void draw(const cmd_record *record, bool indexed) {
  // Bound pipeline records are resolved when the recorder runs their bind.
  static bool resolver_set = false;
  if (!resolver_set) {
    if (!rec_pipe_resolver_get()) rec_set_pipe_resolver(pipe_resolve);
    resolver_set = true;
  }
  if (const texture_host *d = st.depth) {
    if (output_scale_shadow_off() &&
        output_scale_is_shadow_map(d->target, d->samples, d->width, d->height, d->format, (d->flags >> 3) & 1))
      return;
  }
  const bool prof = vk_exec_prof();
  // The texture checks and uploads of the texture facts are timed with
  // the draw's other steps.
  if (g_tex_upload_timing != uint8_t(prof)) g_tex_upload_timing = prof;
  const uint64_t t0 = prof ? plat_now_ns() : 0;
  draw_(record, indexed, prof);
  if (prof) prof_draw += plat_now_ns() - t0;
}

namespace {

// The statistics line's draw figures: the draw path's time by step, and the
// texture checks and uploads the texture facts ran, since the last take.
void draw_take(vk_exec_stats *out) {
  static uint64_t upload_before = 0;
  constexpr double kMs = 1e6;
  out->draw_ms = double(prof_draw) / kMs;
  out->pre_ms = double(prof_pre) / kMs;
  out->key_ms = double(prof_key) / kMs;
  out->dyn_ms = double(prof_dyn) / kMs;
  out->sets_ms = double(prof_sets) / kMs;
  out->tex_ms = double(prof_tex) / kMs;
  out->vtx_ms = double(prof_vtx) / kMs;
  prof_draw = prof_pre = prof_key = prof_dyn = prof_sets = prof_tex = prof_vtx = 0;
  const uint64_t upload = prof_tex_upload_ns.load(std::memory_order_relaxed);
  out->upload_ms = double(upload >= upload_before ? upload - upload_before : upload) / kMs;
  upload_before = upload;
}

struct hooks {
  hooks() { exec_stats_add_take(draw_take); }
} g_hooks;

}  // namespace
