/*
 * Writes the current execution state down as a shader_rec and explains in the log how a draw's
 * pipeline key differs from the pipelines prepared ahead. The record is built from st, the window
 * settings, and the flag and mode the caller passes. The explanation walks the program and
 * pipeline tables under prep_lock and keeps the lock until the closest record has been read a
 * second time for its text; the log line follows once the lock is released.
 */
#include "nvn/exec/exec_variant.h"

#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/records/program_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_debug.h"
#include "nvn/exec/exec_state.h"
#include "nvn/shader/shader_hash.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(plog, "");

namespace {
int g_prep_check = -1;
}  // namespace

int rec_from_state(shader_rec *rec, int flag, uint32_t mode) {
  memset(rec, 0, sizeof *rec);
  rec->kind = 'G';
  if (const program_host *p = st.program) {
    rec->vs_hash = shader_stage_hash(&p->stages[NVN_STAGE_VERTEX]);
    rec->fs_hash = shader_stage_hash(&p->stages[NVN_STAGE_FRAGMENT]);
  }
  // Bit 0 is set when the window origin is 0 and bit 1 when the depth mode is 0: origin 0, depth
  // mode 1 and flag 1 give 1 | 0 | 4 = 5.
  rec->flags = uint8_t((nvn_window_origin() == 0 ? 1 : 0) | (nvn_depth_mode() == 0 ? 2 : 0) | (flag << 2));
  // The counts are clamped because the arrays in st hold 16 entries. Entries past the count stay
  // zero from the memset above.
  const int na = st.attrib_count < 0 ? 0 : st.attrib_count > 16 ? 16 : st.attrib_count;
  rec->attr_count = uint8_t(na);
  memcpy(rec->attrs, st.attribs, 4 * size_t(na));
  const int ns = st.stream_count < 0 ? 0 : st.stream_count > 16 ? 16 : st.stream_count;
  rec->stream_count = uint8_t(ns);
  for (int i = 0; i < ns; i++) rec->streams[i] = {st.streams[i][0], st.streams[i][1]};
  const int nc = st.colour_count < 0 ? 0 : st.colour_count > 8 ? 8 : st.colour_count;
  rec->colour_count = uint8_t(nc);
  uint32_t samples = 1;
  for (int i = 0; i < nc; i++) {
    const texture_host *t = st.colour[i];
    rec->colour_format[i] = t ? t->format : 0;
    uint32_t vflags, vformat;
    memcpy(&vflags, st.colour_view[i], 4);
    memcpy(&vformat, st.colour_view[i] + 12, 4);
    if (st.colour_has_view[i] && (vflags & 4)) rec->view_format[i] = vformat;
    if (t) {
      if (t->samples > samples) samples = t->samples;
      // Four mask bits per target, and none for a target without a texture: a full channel mask
      // with textures in targets 0 and 2 gives 0xF0F.
      rec->write_mask |= st.channel_mask & (0xFu << (4 * i));
    }
    if ((st.colour_state[0] >> i & 1) && !pipe_format_is_integer(rec->colour_format[i])) {
      rec->blend_mask |= uint8_t(1u << i);
      memcpy(rec->blend[i], st.blend[i], 8);
    }
  }
  // With no colour targets the sample count can come from the depth target alone.
  if (nc == 0 && st.depth && st.depth->samples > 1) samples = st.depth->samples;
  rec->samples = samples;
  rec->depth_format = st.depth ? st.depth->format : 0;
  rec->alpha_to_coverage = st.multisample[12] ? 1 : 0;
  rec->topology = shader_topo_class(mode);
  rec->polygon_fill = st.polygon[2] != 1;
  return rec->topology;
}

bool prep_check_on(void) {
  if (g_prep_check < 0) {
    const char *e = getenv("CORVHOST_PREP_CHECK");
    g_prep_check = e && *e && atoi(e) != 0 ? 1 : 0;
  }
  return g_prep_check != 0;
}

void prep_check(const pipeline_key *key, uint64_t vs_hash, uint64_t fs_hash, const shader_rec *rec) {
  char line[2048];
  shader_rec_format(rec, line, sizeof line);
  char diff[2048] = " (none)";
  int progs = 0, pipes = 0;
  pthread_mutex_lock(&prep_lock);
  for (uint32_t i = 0; prep_progs && i < prep_progs_cap; i++) {
    const program_rec *p = static_cast<const program_rec *>(prep_progs[i].record);
    if (prep_progs[i].key && p && p->vs_hash == vs_hash && p->fs_hash == fs_hash) progs++;
  }
  const pipeline_rec *closest = nullptr;
  int fewest = 0;
  for (uint32_t i = 0; prep_pipes && i < prep_pipes_cap; i++) {
    const pipeline_rec *r = static_cast<const pipeline_rec *>(prep_pipes[i].record);
    if (!prep_pipes[i].key || !r) continue;
    const program_rec *p = r->key.program;
    if (!p || p->vs_hash != vs_hash || p->fs_hash != fs_hash) continue;
    pipes++;
    // Ranks by the returned count, with no text buffer; on a tie the earlier slot stays, and the
    // text is made once, for the winner.
    const int d = pk_diff(&r->key, key, nullptr, 0);
    if (!closest || d < fewest) {
      closest = r;
      fewest = d;
    }
  }
  if (closest) pk_diff(&closest->key, key, diff, sizeof diff);
  pthread_mutex_unlock(&prep_lock);
  const program_rec *own = key->program;
  const bool prepared = own && (own->vs_hash || own->fs_hash);
  plog("[prepcheck] %016llx %016llx: program %s (%d prepared with these shaders), %d prepared pipelines, closest "
       "differs (prepared/draw) in:%s\n[prepcheck]   draw: %s\n",
       (unsigned long long)vs_hash, (unsigned long long)fs_hash, prepared ? "prepared" : "not prepared", progs, pipes,
       diff, line);
}
