/*
 * Interprets a recorded command list: a loop reads record after record, and each is either stored
 * into the shared execution state or acted on at once with the state as it then stands. Walking
 * and applying call each other for nested lists and share one step counter, so a whole submission
 * has a single bound. Payload helpers cut counts to what the record and the destination table can
 * hold. Clears stale the feedback snapshots and tell the copy aliases before they write. After the
 * walk the gathered work is submitted.
 */
#include "nvn/exec/exec_list.h"

#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_copy.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_xfer.h"
#include "nvn/records/cmd_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(xlog, "");

namespace {

// The cache starts at -1 (not read yet) and then keeps 0 or 1, so a later change of the variable
// is not seen. Any non-empty value counts as on, even "0".
bool env_once(int &cache, const char *name) {
  if (cache < 0) {
    const char *e = getenv(name);
    cache = e && *e ? 1 : 0;
  }
  return cache != 0;
}
int g_sync_submit = -1, g_pass_restart = -1;

bool log_clears(void) {
  const char *e = getenv("CORVHOST_LOG_CLEARS");
  return e && *e;
}

// A size below the header's would wrap the unsigned subtraction to a huge room, so it counts as no
// payload.
uint64_t payload_room(const cmd_record *r) { return r->size > CMD_HEADER_SIZE ? r->size - CMD_HEADER_SIZE : 0; }

// Copies n payload bytes from `offset`; bytes the record does not hold are zero.
void payload_copy(const cmd_record *r, uint64_t offset, void *dst, uint64_t n) {
  // Compares room - offset with n instead of adding offset and n, so nothing overflows. With 24
  // payload bytes, offset 16 and n 16, have is 8: eight bytes are copied and eight zeroed.
  const uint64_t room = payload_room(r);
  const uint64_t have = offset >= room ? 0 : room - offset < n ? room - offset : n;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(r) + CMD_HEADER_SIZE + offset;
  if (have) memcpy(dst, p, have);
  if (have < n) memset(static_cast<uint8_t *>(dst) + have, 0, n - have);
}

const uint8_t *payload(const cmd_record *r) { return reinterpret_cast<const uint8_t *>(r) + CMD_HEADER_SIZE; }

// Entries of `elem` bytes the record asks for, never more than its payload holds.
uint64_t entries(const cmd_record *r, uint64_t asked, uint64_t elem) {
  // Dividing the room, not multiplying the asked count, keeps a huge count from overflowing: 40
  // payload bytes hold 5 entries of 8, whatever the record asks.
  const uint64_t room = payload_room(r) / elem;
  return asked < room ? asked : room;
}

// Only the low 32 bits count, read as signed: 0xFFFFFFFF becomes -1 and so 0.
int32_t clamp_count(uint64_t a, int32_t top) {
  const int32_t v = static_cast<int32_t>(a);
  return v < 0 ? 0 : v > top ? top : v;
}

// Slot tables: entry i goes to slot first + i while that slot exists; the
// rest of the record is dropped.
template <class T>
void fill_slots(T *slots, uint64_t nslots, uint64_t first, uint64_t count, const cmd_record *r) {
  // Must come before nslots - first, which would wrap for a first slot past the end. With 8 slots,
  // first 6 and 4 entries, slots 6 and 7 are set, two entries are dropped and the other slots keep
  // their values.
  if (first >= nslots) return;
  const uint64_t n = entries(r, count, sizeof(T));
  const uint64_t room = nslots - first;
  const uint8_t *src = payload(r);
  // Element by element: most binds set one to four slots.
  for (uint64_t i = 0, k = n < room ? n : room; i < k; i++) memcpy(&slots[first + i], src + sizeof(T) * i, sizeof(T));
}

template <class T, int S, int N>
void fill_stage_slots(T (&table)[S][N], const cmd_record *r) {
  if (r->a1 >= uint64_t(S)) return;
  fill_slots(table[r->a1], N, r->a2, r->a3, r);
}

bool format_has_stencil(uint32_t f) { return f == 49 || f == 53 || f == 54; }

void set_render_targets(const cmd_record *r) {
  // The target group is the first ST_TARGET_GROUP_BYTES of the state. It is saved and zeroed
  // before it is filled, so targets beyond the new count read as null and the memcmp below sees
  // equal bytes for equal targets. Binding the same targets again then leaves targets_changed
  // alone.
  uint8_t saved[ST_TARGET_GROUP_BYTES];
  memcpy(saved, &st, sizeof saved);
  memset(&st, 0, sizeof saved);
  cmd_rt_block b;
  payload_copy(r, 0, &b, sizeof b);
  const int32_t n = clamp_count(r->a1, ST_TARGETS);
  st.colour_count = n;
  for (int i = 0; i < n; i++) {
    st.colour[i] = reinterpret_cast<texture_host *>(b.colour[i]);
    memcpy(st.colour_view[i], b.view[i], ST_VIEW_BYTES);
    st.colour_has_view[i] = b.has_view[i];
  }
  st.depth = reinterpret_cast<texture_host *>(b.depth);
  memcpy(st.depth_view, b.depth_view, ST_VIEW_BYTES);
  st.depth_has_view = b.depth_has_view;
  if (env_once(g_pass_restart, "CORVHOST_VK_PASS_RESTART") || memcmp(saved, &st, sizeof saved) != 0)
    st.targets_changed = 1;
}

// One value goes to the faces picked by the low two bits of a1: 3 sets both, 2 only face 1. a7
// chooses what it sets: 0 the reference, 1 the write mask, anything else the compare mask.
void set_stencil(const cmd_record *r) {
  const int32_t v = static_cast<int32_t>(r->a2);
  for (int f = 0; f < 2; f++) {
    if (!(r->a1 >> f & 1)) continue;
    if (r->a7 == 0)
      st.stencil_ref[f] = v;
    else if (r->a7 == 1)
      st.stencil_write_mask[f] = v;
    else
      st.stencil_compare_mask[f] = v;
  }
}

void invalidate_snapshots(const char *why) {
  snap_reason = why;
  snapshots_invalidate(nullptr);
}

void clear_color(const cmd_record *r) {
  // Comes before the target is looked up, so even a clear that finds none stales the snapshots. An
  // index outside the bound targets gives null and the clear is dropped.
  invalidate_snapshots("clear-color");
  const int32_t idx = static_cast<int32_t>(r->a1);
  texture_host *t = idx >= 0 && idx < st.colour_count ? st.colour[idx] : nullptr;
  const uint32_t mask = static_cast<uint32_t>(r->a3);
  if (t && log_clears())
    xlog("[cclear] frame %llu idx %d %ux%u f%#x mask %#x\n", (unsigned long long)renderer_present_count(), idx,
         t->width, t->height, t->format, mask);
  if (t && ct_on()) {
    const st_scissor &s = st.scissors[0];
    xlog("[ct] clear-color %p mask %#x sc %d %d %d %d\n", static_cast<void *>(t), mask, s.x, s.y, s.width, s.height);
  }
  if (!t) return;
  uint8_t colour[16];
  payload_copy(r, 0, colour, sizeof colour);
  // The aliases must hear of the write while the texture still holds its old contents; 0 claims no
  // aspect as written whole.
  alias_before_write(t, 0, "clear");
  clear(idx, static_cast<int>(r->a6), colour, mask, false, 0.0f, false, 0, 0);
}

// The aspects a depth-stencil clear writes whole (2 depth, 4 stencil), for
// copy aliases of the depth target.
uint32_t depth_clear_aspects(const cmd_record *r, const texture_host *d, bool *whole_out) {
  const st_scissor &s = st.scissors[0];
  // Sums in 64 bits, since x + width can overflow 32. For a 1280x720 target, scissor 0,0,1280,720
  // is whole and 8,0,1280,720 is not, as its left edge stays uncovered.
  bool whole = s.x <= 0 && s.y <= 0 && int64_t(s.x) + s.width >= int64_t(d->width) &&
               int64_t(s.y) + s.height >= int64_t(d->height);
  if (st.depth_has_view) {
    uint32_t flags;
    uint16_t base_level, base_layer;
    // The view's bytes are read by offset: flags at 0, base level at 4, base layer at 8. A base
    // counts only if its flag bit is set; a non-zero one means the clear misses the texture's
    // first level or layer.
    memcpy(&flags, st.depth_view, 4);
    memcpy(&base_level, st.depth_view + 4, 2);
    memcpy(&base_layer, st.depth_view + 8, 2);
    if ((flags & 1) && base_level != 0)
      whole = false;
    else if ((flags & 2) && base_layer != 0)
      whole = false;
  }
  // A pass covers no more than its smallest attachment, so a smaller colour target keeps the clear
  // from reaching all of the depth texture.
  for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++) {
    const texture_host *c = st.colour[i];
    if (c && (c->width < d->width || c->height < d->height)) whole = false;
  }
  const bool stencil = format_has_stencil(d->format);
  uint32_t aspects = 0;
  if (whole) {
    // Stencil is written whole only when all eight mask bits are set: a mask of 0x0F keeps the
    // upper bits, so the old contents still matter.
    if (r->a1) aspects |= 2;
    if (stencil && (r->a3 & 0xFF) == 0xFF) aspects |= 4;
  }
  // A format with no stencil has none to keep, so that aspect counts as overwritten even when the
  // clear is partial.
  if (!stencil) aspects |= 4;
  *whole_out = whole;
  return aspects;
}

void clear_depth_stencil(const cmd_record *r) {
  invalidate_snapshots("clear-depth");
  texture_host *d = st.depth;
  const st_scissor &s = st.scissors[0];
  if (d && ct_on())
    xlog("[ct] clear-depth %p d%d s%d sc %d %d %d %d\n", static_cast<void *>(d), r->a1 != 0, r->a3 != 0, s.x, s.y,
         s.width, s.height);
  if (!d) return;
  if (naliases > 0) {
    bool whole = false;
    const uint32_t aspects = depth_clear_aspects(r, d, &whole);
    if (ct_on()) {
      uint32_t flags;
      memcpy(&flags, st.depth_view, 4);
      xlog("[ct] alias clear %p full %#x (whole %d, x0 %llu x1 %#llx x2 %#llx, dview %d/%#x, ncolor %d)\n",
           static_cast<void *>(d), aspects, whole, (unsigned long long)r->a1, (unsigned long long)r->a2,
           (unsigned long long)r->a3, st.depth_has_view, flags, st.colour_count);
    }
    alias_before_write(d, aspects, "clear");
  }
  float depth;
  memcpy(&depth, &r->f0, 4);
  // a3 is the stencil mask, and 0 means no stencil clear; a format without stencil does not get
  // one either.
  clear(-1, 0, nullptr, 0, r->a1 != 0, depth, r->a3 != 0 && format_has_stencil(d->format),
        static_cast<uint32_t>(r->a2), static_cast<uint32_t>(r->a3));
}

void clear_texture(const cmd_record *r) {
  copy_operand o;
  uint8_t colour[16];
  payload_copy(r, 0, &o, sizeof o);
  payload_copy(r, sizeof o, colour, sizeof colour);
  texture_host *t = reinterpret_cast<texture_host *>(o.texture);
  if (!t) return;
  invalidate_snapshots("clear-texture");
  alias_before_write(t, 0, "clear");
  // Clears a texture that need not be bound by making it the only target for a moment. The target
  // group and scissor 0 are saved here and put back at the end, so nothing in between may return
  // early.
  uint8_t saved[ST_TARGET_GROUP_BYTES];
  memcpy(saved, &st, sizeof saved);
  const st_scissor saved_scissor = st.scissors[0];
  vk_end_pass_at(__LINE__);
  memset(&st, 0, sizeof saved);
  st.colour_count = 1;
  st.colour[0] = t;
  if (o.has_view) {
    memcpy(st.colour_view[0], o.view, ST_VIEW_BYTES);
    st.colour_has_view[0] = 1;
  }
  st.targets_changed = 1;
  const int32_t w = o.region[3], h = o.region[4];
  // An empty region means the whole texture: the box covers one of up to 16384x16384.
  st.scissors[0] = w > 0 && h > 0 ? st_scissor{o.region[0], o.region[1], w, h} : st_scissor{0, 0, 16384, 16384};
  // A mask of 0 stands for all four channels.
  const uint32_t mask = r->a5 ? static_cast<uint32_t>(r->a5) : 15u;
  clear(0, static_cast<int>(r->a7), colour, mask, false, 0.0f, false, 0, 0);
  // Ends the pass on the borrowed target before the list's own targets return; targets_changed is
  // then raised, as the pass that was open on them is gone.
  vk_end_pass_at(__LINE__);
  memcpy(&st, saved, sizeof saved);
  st.scissors[0] = saved_scissor;
  st.targets_changed = 1;
}

void copy_textures(const cmd_record *r, uint64_t flags) {
  copy_operand ops[2];
  payload_copy(r, 0, ops, sizeof ops);
  copy_texture(&ops[0], &ops[1], flags);
}

void walk(uint64_t p, int depth, uint64_t &steps);

// One record other than an end or a jump.
void apply(const cmd_record *r, int depth, uint64_t &steps) {
  const bool replay = g_interp_replaying != 0;
  switch (r->op) {
    case CMD_CALL_LISTS:
      if (depth < int(EXEC_MAX_DEPTH) && r->a1) {
        const uint64_t n = entries(r, r->a1, 8);
        // The limit is tested here too, so a long table of handles stops at once when the steps
        // run out.
        for (uint64_t i = 0; i < n && steps < EXEC_RECORD_LIMIT; i++) {
          uint64_t h;
          memcpy(&h, payload(r) + 8 * i, 8);
          walk(h, depth + 1, steps);
        }
      }
      break;
    case CMD_BIND_PROGRAM:
      st.program = reinterpret_cast<program_host *>(r->a1);
      break;
    case CMD_BIND_BLEND_STATE: {
      uint8_t b[8];
      payload_copy(r, 0, b, 8);
      // The low three bits of the first byte pick the entry, so the index stays within 0..7: 0x0A
      // goes to entry 2.
      memcpy(st.blend[b[0] & 7], b, 8);
      break;
    }
    case CMD_BIND_CHANNEL_MASK_STATE:
      payload_copy(r, 0, &st.channel_mask, 4);
      break;
    case CMD_BIND_COLOR_STATE:
      payload_copy(r, 0, st.colour_state, 4);
      break;
    case CMD_BIND_DEPTH_STENCIL_STATE:
      payload_copy(r, 0, st.depth_stencil, 8);
      break;
    case CMD_BIND_MULTISAMPLE_STATE:
      payload_copy(r, 0, st.multisample, 24);
      break;
    case CMD_BIND_POLYGON_STATE:
      payload_copy(r, 0, st.polygon, 4);
      break;
    case CMD_BIND_VERTEX_ATTRIB_STATES:
      // The count is clamped before it sizes the copy, so the copy cannot run past the table;
      // entries the record lacks become zero.
      st.attrib_count = clamp_count(r->a1, ST_ATTRIBS);
      payload_copy(r, 0, st.attribs, 4ull * st.attrib_count);
      break;
    case CMD_BIND_VERTEX_STREAM_STATES:
      st.stream_count = clamp_count(r->a1, ST_STREAMS);
      payload_copy(r, 0, st.streams, 8ull * st.stream_count);
      break;
    case CMD_BIND_VERTEX_BUFFERS:
      fill_slots(st.vertex_buffers, ST_VERTEX_BUFFERS, r->a1, r->a2, r);
      break;
    case CMD_BIND_UNIFORM_BUFFERS:
      fill_stage_slots(st.uniform, r);
      break;
    case CMD_BIND_STORAGE_BUFFERS:
      fill_stage_slots(st.storage, r);
      break;
    case CMD_BIND_TEXTURES:
      fill_stage_slots(st.textures, r);
      break;
    case CMD_BIND_IMAGES:
      fill_stage_slots(st.images, r);
      break;
    case CMD_SET_TEXTURE_POOL:
      st.texture_pool = reinterpret_cast<texture_pool_host *>(r->a1);
      break;
    case CMD_SET_SAMPLER_POOL:
      st.sampler_pool = reinterpret_cast<sampler_pool_host *>(r->a1);
      break;
    case CMD_SET_RENDER_TARGETS:
      set_render_targets(r);
      break;
    case CMD_SET_VIEWPORTS:
      fill_slots(st.viewports, ST_VIEWPORTS, r->a1, r->a2, r);
      break;
    case CMD_SET_SCISSORS:
      fill_slots(st.scissors, ST_VIEWPORTS, r->a1, r->a2, r);
      break;
    case CMD_SET_DEPTH_RANGES:
      fill_slots(st.depth_ranges, ST_VIEWPORTS, r->a1, r->a2, r);
      break;
    case CMD_SET_BLEND_COLOR:
      payload_copy(r, 0, st.blend_colour, 16);
      break;
    case CMD_SET_STENCIL:
      set_stencil(r);
      break;
    case CMD_SET_PRIMITIVE_RESTART:
      st.primitive_restart = r->a1 != 0;
      st.primitive_restart_index = static_cast<int32_t>(r->a2);
      break;
    case CMD_SET_POLYGON_OFFSET_CLAMP:
      memcpy(&st.polygon_offset_factor, &r->f0, 4);
      memcpy(&st.polygon_offset_units, &r->f1, 4);
      memcpy(&st.polygon_offset_clamp, &r->f2, 4);
      break;
    case CMD_CLEAR_COLOR:
      clear_color(r);
      break;
    case CMD_CLEAR_DEPTH_STENCIL:
      clear_depth_stencil(r);
      break;
    case CMD_CLEAR_TEXTURE:
      clear_texture(r);
      break;
    case CMD_DRAW_ARRAYS:
      draw(r, false);
      break;
    case CMD_DRAW_ELEMENTS:
      draw(r, true);
      break;
    case CMD_DISPATCH:
      if (!replay) dispatch_compute(uint32_t(r->a1), uint32_t(r->a2), uint32_t(r->a3));
      break;
    case CMD_COPY_BUFFER_TO_BUFFER:
      if (!replay) xfer_buffer_to_buffer(r);
      break;
    case CMD_COPY_BUFFER_TO_TEXTURE:
      // Runs on a replay too, unlike the copies into buffers, since its result is a texture.
      invalidate_snapshots("buf2tex");
      xfer_buffer_to_texture(r);
      break;
    case CMD_COPY_TEXTURE_TO_BUFFER:
      if (!replay) xfer_texture_to_buffer(r);
      break;
    case CMD_COPY_TEXTURE_TO_TEXTURE:
      copy_textures(r, r->a7);
      break;
    case CMD_DOWNSAMPLE:
      copy_textures(r, 1);
      break;
    case CMD_UPDATE_UNIFORM_BUFFER:
      if (!replay) xfer_update_uniform(r);
      break;
    case CMD_FENCE_SYNC:
      if (!replay) fence_sync(r);
      break;
    case CMD_REPORT_COUNTER:
      if (!replay) report_counter(r);
      break;
    case CMD_SET_COPY_STRIDES:
      st.copy_row_stride = r->a1;
      st.copy_image_stride = r->a2;
      break;
    default:
      // Alpha reference, depth bounds, line width, point size, sample mask,
      // render enable, buffer clears, indirect draws and dispatches, sync
      // waits, barriers, events and unknown opcodes have no effect here.
      break;
  }
}

void walk(uint64_t p, int depth, uint64_t &steps) {
  while (p) {
    // Each record counts, jumps included, so a list that jumps back to itself ends after
    // EXEC_RECORD_LIMIT steps.
    if (steps >= EXEC_RECORD_LIMIT) return;
    steps++;
    const cmd_record *r = cmd_at(p);
    const uint32_t op = r->op;
    if (op < EXEC_OPS) op_counts[op]++;
    // End and jump are handled before the size check, since neither uses its size to find the next
    // record.
    if (op == CMD_END) return;
    if (op == CMD_JUMP) {
      p = r->a1;
      continue;
    }
    // A damaged record would make the walk stand still or read records
    // from inside a payload.
    if (r->size < CMD_HEADER_SIZE || (r->size & 7)) {
      RT_LOG_CAPPED(10, xlog, "[vk] command list: record at %#llx (op %u) has size %u: the rest of its list is "
                    "skipped\n", (unsigned long long)p, op, r->size);
      return;
    }
    apply(r, depth, steps);
    p += r->size;
  }
}

}  // namespace

void exec_list(uint64_t handle, int depth) {
  uint64_t steps = 0;
  walk(handle, depth, steps);
}

void backend_execute(uint64_t list) {
  const bool prof = vk_exec_prof();
  const uint64_t t0 = prof ? plat_now_ns() : 0;
  // The hook runs first and the state is copied before the walk changes it, so the copy holds the
  // bindings the recorded frame began with.
  if (g_interp_list_hook && g_interp_list_hook(list)) memcpy(&st_frame_begin, &st, sizeof st);
  exec_list(list, 0);
  // Only the walk is timed; the submit or wait below is left out.
  if (prof) {
    const uint64_t ns = plat_now_ns() - t0;
    exec_busy_ns += ns;
    exec_prof_ns += ns;
  }
  if (env_once(g_sync_submit, "CORVHOST_SYNC_SUBMIT")) {
    wait_why = "CORVHOST_SYNC_SUBMIT";
    renderer_flush();
  } else {
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
  }
}
