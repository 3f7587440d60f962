// Compute dispatch (see exec_compute.h).
#include "nvn/exec/exec_compute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"
#include "nvn/exec/exec_skip.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/records/program_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_gfast.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(clog, "[compute] ")
RT_LOG_DEFINE(glog, "[gfast] ")
RT_LOG_DEFINE(xlog, "")

cs_entry g_cs_tab[CS_TAB];
int g_cs_n = 0;
gmap_block gmap_tab;
gfast_region gfast_back[GMAP_ENTRIES];
uint16_t gfast_slots[GMAP_ENTRIES];
int gfast_n = 0;
uint32_t gfast_stamp = 0;

namespace {

using ull = unsigned long long;

// Records of programs that found the table full: one each, looked up after
// the table.
std::vector<cs_entry> g_cs_more;

// The control section's work-group size.
constexpr uint64_t CS_LOCAL_SIZE_OFFSET = 1864;
// Guest-heap span the fast path may address at most.
constexpr uint64_t GHEAP_MAX = 0xd0000000ull;

struct switches {
  bool read = false;
  uint64_t skip_cs = 0;
  bool save = false;
  int fast = 1;
};
switches sw;

void read_switches(void) {
  if (sw.read) return;
  sw.read = true;
  if (const char *e = getenv("CORVHOST_SKIP_CS")) sw.skip_cs = strtoull(e, nullptr, 16);
  const char *s = getenv("CORVHOST_SAVE_MSL");
  sw.save = s && *s;
  const char *f = getenv("CORVHOST_VK_GMEM_FAST");
  sw.fast = f && *f ? atoi(f) : 1;
}

void dispatch_skip(int reason) {
  stat_skipped++;
  cum_skips++;
  if (reason == SKIP_COMPUTE_BUILDING) cum_build_skips++;
  skip_note(reason, 1);
}

compute_rec *find(uint64_t code, bool *found) {
  *found = true;
  for (int i = 0; i < g_cs_n; i++)
    if (g_cs_tab[i].code == code) return g_cs_tab[i].rec;
  for (const cs_entry &e : g_cs_more)
    if (e.code == code) return e.rec;
  *found = false;
  return nullptr;
}

// A record made again for code that changed takes its address's entry; the
// stale record stays allocated, as recorded dispatches may still name it.
void enter(uint64_t code, compute_rec *rec) {
  for (int i = 0; i < g_cs_n; i++)
    if (g_cs_tab[i].code == code) {
      g_cs_tab[i].rec = rec;
      return;
    }
  for (cs_entry &e : g_cs_more)
    if (e.code == code) {
      e.rec = rec;
      return;
    }
  if (g_cs_n < CS_TAB)
    g_cs_tab[g_cs_n++] = {code, rec};
  else
    g_cs_more.push_back({code, rec});
}

uint64_t compute_key(uint64_t hash, const uint32_t local[3]) {
  const uint64_t p = 0x100000001b3ull;
  uint64_t k = (((((hash ^ local[0]) * p) ^ local[1]) * p) ^ local[2]) * p;
  return k ? k : 1;
}

void save_glsl(uint64_t code, const char *text) {
  if (!text) return;
  mkdir("build", 0755);
  mkdir("build/glsl", 0755);
  char path[96];
  snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", ull(code), "cs");
  if (FILE *f = fopen(path, "wb")) {
    fputs(text, f);
    fclose(f);
  }
}

// The record start-up preparation built for this compute key, or null.
compute_rec *prepared(uint64_t key) {
  pthread_mutex_lock(&prep_lock);
  compute_rec *r = prep_cs_n ? static_cast<compute_rec *>(prep_get(prep_cs, prep_cs_cap, key)) : nullptr;
  pthread_mutex_unlock(&prep_lock);
  return r;
}

// The record of the program's compute stage: the one start-up preparation
// made for its code and work-group size, or a new one translated at once,
// with its pipeline queued.
compute_rec *make_record(const program_stage &cs) {
  uint32_t local[3] = {1, 1, 1};
  if (cs.control && vk_guest_span_ok(cs.control + CS_LOCAL_SIZE_OFFSET, 12)) {
    memcpy(local, reinterpret_cast<const void *>(cs.control + CS_LOCAL_SIZE_OFFSET), 12);
    for (uint32_t &l : local)
      if (!l) l = 1;
  }
  const uint64_t hash = shader_stage_hash(&cs);
  if (shader_rec_recording()) {
    shader_rec rec{};
    rec.kind = 'C';
    rec.vs_hash = hash;
    memcpy(rec.local_size, local, sizeof local);
    shader_rec_note(&rec);
  }
  const uint64_t key = compute_key(hash, local);
  if (hash) {
    if (compute_rec *r = prepared(key)) {
      // Prepared from the code's bytes alone, found by their hash: the
      // fingerprint is taken afresh from the code here, so code loaded at
      // this address later is noticed.
      enter(cs.code, r);
      r->prog.vs_fp = shader_fp{};
      shader_fp_check(&r->prog.vs_fp, &cs, "cs");
      return r;
    }
  }
  shader_first_visit("compute", hash, 0, key);
  compute_rec *r = static_cast<compute_rec *>(calloc(1, sizeof(compute_rec)));
  if (!r) return nullptr;
  shader_fp_check(&r->prog.vs_fp, &cs, "cs");
  r->prog.vs_code = cs.code;
  r->label = cs.code;
  memcpy(r->local, local, sizeof local);
  enter(cs.code, r);
  const uint64_t limit = cs.const_offset ? cs.const_offset : PROG_NO_CONST_LIMIT;
  r->prog.vs_limit = limit;
  if (!translate_compute(r, reinterpret_cast<const void *>(cs.code), limit, cs.code)) return r;
  if (sw.save) save_glsl(cs.code, r->result->glsl);
  run_job(build_compute, r);
  return r;
}

// The storage view each texture binding of a dispatch got last, with what
// it was made for: dispatches in a row mostly store into the same images,
// whose views stand while the texture keeps its image and no view died.
struct storage_view_memo {
  const texture_host *texture;
  const vk_texture *backend;
  VkImage image;
  uint32_t view_gen, type;
  uint8_t has_view;
  nvn_texture_view view;
  VkImageView result;
};
storage_view_memo g_storage_views[MAXWELL_TEX_SLOTS];

VkImageView storage_view_of(int binding, texture_pool_slot &s, uint32_t type) {
  storage_view_memo &m = g_storage_views[binding];
  const vk_texture *b = s.texture->backend;
  if (m.result && m.texture == s.texture && b && m.backend == b && m.image == b->image && m.view_gen == vk_view_gen &&
      m.type == type && m.has_view == s.has_view && !__atomic_load_n(&b->pending, __ATOMIC_ACQUIRE) &&
      (!s.has_view || memcmp(&m.view, &s.view, sizeof m.view) == 0))
    return m.result;
  const VkImageView v = vk_storage_view(s.texture, &s.view, s.has_view, type);
  b = s.texture->backend;
  m = storage_view_memo{s.texture, b, b ? b->image : VK_NULL_HANDLE, vk_view_gen, type, s.has_view, s.view,
                        b ? v : VK_NULL_HANDLE};
  return v;
}

// Every storage image the shader writes needs a texture with a storage view:
// the views, by texture binding, for the dispatch's set (one look at the
// pool for all of them).
bool images_bound(const maxwell_result *res, VkDescriptorImageInfo *views) {
  std::unique_lock<std::mutex> hold(g_pool_lock, std::defer_lock);
  for (int i = 0; i < res->tex_count && i < MAXWELL_TEX_SLOTS; i++) {
    const maxwell_tex_slot &t = res->tex[i];
    views[i] = VkDescriptorImageInfo{VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    if (!t.image) continue;
    const int o = int(t.handle_offset);
    if (o < 281 || o > 351) return false;
    const uint64_t handle = st.images[NVN_STAGE_COMPUTE][o < 288 ? 0 : (o - 288) / 8];
    if (!handle) return false;
    if (!hold.owns_lock()) hold.lock();
    const uint32_t ti = uint32_t(handle & 0xFFFFF);
    if (!st.texture_pool || ti >= uint32_t(st.texture_pool->count)) return false;
    texture_pool_slot &s = st.texture_pool->slots[ti];
    if (!s.texture) return false;
    views[i].imageView = storage_view_of(i, s, t.type);
    if (!views[i].imageView) return false;
  }
  return true;
}

// CORVHOST_LOG_CS_SBUF: the storage bindings of dispatches that use guest
// memory, at most 24 lines per program (the 16th slot takes the rest).
void log_sbufs(uint64_t code, uint32_t x, uint32_t y, uint32_t z) {
  const char *e = getenv("CORVHOST_LOG_CS_SBUF");
  if (!e || !*e) return;
  static struct {
    uint64_t code;
    int n;
  } seen[16];
  static int seen_n = 0;
  int k = 0;
  while (k < seen_n && seen[k].code != code && k < 15) k++;
  if (k == seen_n) {
    seen[seen_n++] = {code, 0};
  }
  if (seen[k].n++ >= 24) return;
  char line[1024];
  int n = snprintf(line, sizeof line, "[cs] %llx %ux%ux%u:", ull(code), x, y, z);
  for (int i = 0; i < ST_STORAGE_SLOTS && n < int(sizeof line) - 48; i++) {
    const st_range &b = st.storage[NVN_STAGE_COMPUTE][i];
    if (b.address) n += snprintf(line + n, sizeof line - n, " sb%d %llx+%llx", i, ull(b.address), ull(b.size));
  }
  xlog("%s\n", line);
}

// The store reports the GPU has finished keep csw_tab current.
void take_reports(void) {
  const uint64_t done = vk_completed_seq();
  uint64_t code;
  uint16_t stored, mapped;
  while (gfr_take_done(done, &code, &stored, &mapped))
    if (code) csw_note_report(code, stored, mapped);
}

// The fast storage path: the bound ranges copied into the fast buffer and
// described in the map.
void gfast_prepare(VkCommandBuffer cmd, uint64_t code) {
  memset(&gmap_tab, 0, sizeof gmap_tab);
  gfast_n = 0;
  if (!sw.fast) return;
  const bool lazy = gmem_mode() == GMEM_MODE_LAZY;
  VkDescriptorBufferInfo heap{}, fast{};
  if (!lazy) gmem_info(&heap);
  if (!lazy && !gmem_buf) return;
  gfast_info(&fast);
  if (!fast.buffer) return;
  take_reports();
  uint64_t limit;
  if (lazy) {
    limit = (snap_heap_size() + 0xFFFF) & ~0xFFFFull;
    if (snap_on() && limit < snap_base + SNAP_RING_BYTES) limit = snap_base + SNAP_RING_BYTES;
    if (limit > GHEAP_MAX) limit = GHEAP_MAX;
  } else {
    limit = gmem_span();
  }
  const st_range *table = sb_eff_on ? sb_eff[NVN_STAGE_COMPUTE] : st.storage[NVN_STAGE_COMPUTE];
  gmap_block map{};
  const int n = gfast_plan(table, limit, gmem_covers, &map, gfast_back, gfast_slots);
  if (!n) return;
  gfast_stamp++;
  if (!gfast_stamp) gfast_stamp = 1;
  map.stamp = gfast_stamp;
  if (const char *e = getenv("CORVHOST_LOG_GFAST")) {
    if (strtoull(e, nullptr, 16) == code) {
      static int lines = 0;
      if (lines++ < 40) {
        char line[1024];
        uint64_t bytes = 0;
        for (int i = 0; i < n; i++) bytes += map.e[i].size;
        int k = snprintf(line, sizeof line, "cs %llx: %d ranges, %llu KB:", ull(code), n, ull(bytes >> 10));
        for (int i = 0; i < n && k < int(sizeof line) - 40; i++)
          k += snprintf(line + k, sizeof line - k, " %llx+%llx", ull(map.e[i].start), ull(map.e[i].size));
        glog("%s\n", line);
      }
    }
  }
  VkBufferCopy regions[GMAP_ENTRIES];
  for (int i = 0; i < n; i++) regions[i] = {map.e[i].start, uint64_t(map.e[i].word) * 4, map.e[i].size};
  gmem_copy(cmd, fast.buffer, regions, uint32_t(n), 0);
  vk_barrier_ex(cmd, false);
  map.count = uint32_t(n);
  gmap_tab = map;
  gfast_n = n;
}

// Whether gmap_tab is known to be all zero: most dispatches use no guest
// memory and would clear the cleared map again.
bool gmap_clear = false;

void gfast_clear(void) {
  if (!gmap_clear) memset(&gmap_tab, 0, sizeof gmap_tab);
  gmap_clear = true;
  gfast_n = 0;
}

void ct_line(uint64_t code, uint32_t x, uint32_t y, uint32_t z, const maxwell_result *res) {
  char line[1024];
  int n = snprintf(line, sizeof line, "[ct] dispatch cs %llx %ux%ux%u | tex", ull(code), x, y, z);
  for (int i = 0; i < res->tex_count && i < MAXWELL_TEX_SLOTS && n < int(sizeof line) - 48; i++) {
    const maxwell_tex_slot &t = res->tex[i];
    const int o = int(t.handle_offset);
    uint64_t handle = 0;
    if (t.image && o >= 281 && o <= 351)
      handle = st.images[NVN_STAGE_COMPUTE][o < 288 ? 0 : (o - 288) / 8];
    else if (!t.image && o >= 25 && o <= 287)
      handle = st.textures[NVN_STAGE_COMPUTE][o < 32 ? 0 : (o - 32) / 8];
    texture_host *tex = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_pool_lock);
      const uint32_t ti = uint32_t(handle & 0xFFFFF);
      if (handle && st.texture_pool && ti < uint32_t(st.texture_pool->count)) tex = st.texture_pool->slots[ti].texture;
    }
    n += snprintf(line + n, sizeof line - n, " %s%p/%#x", t.image ? "I:" : "", static_cast<void *>(tex),
                  tex ? tex->format : 0u);
  }
  xlog("%s\n", line);
}

// The pipeline of a 1x1x1 program for these group counts: its packed
// variant when one is ready, else the main pipeline.
VkPipeline fold_pipeline(compute_rec *r, uint32_t x, uint32_t y, uint32_t z) {
  if (!r->fold_mod) return VK_NULL_HANDLE;
  for (int i = 0; i < r->nfolds; i++) {
    fold_variant &v = r->folds[i];
    if (v.x == x && v.y == y && v.z == z)
      return rec_state_load(&v.state) == REC_READY ? v.pipeline : VK_NULL_HANDLE;
  }
  if (r->nfolds < CS_MAX_FOLDS) {
    fold_variant &v = r->folds[r->nfolds++];
    v = fold_variant{r, x, y, z, VK_NULL_HANDLE, REC_BUILDING};
    run_job(build_cs_fold, &v);
    return rec_state_load(&v.state) == REC_READY ? v.pipeline : VK_NULL_HANDLE;
  }
  return VK_NULL_HANDLE;
}

// What the last dispatch left bound on the compute bind point. A run of
// dispatches of one program mostly binds the same pipeline and the same
// reused set with the same offsets: recorded again they would only cost
// packets and driver time. Both hold only on the same command buffer (the
// filter's epoch moves at each new one) and while no other compute
// pipeline or set was bound anywhere since (the recorder counts binds).
struct compute_binds {
  uint32_t epoch = 0;
  bool pipeline_valid = false, sets_valid = false;
  uint64_t pipeline_binds = 0, set_binds = 0;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  uint32_t noff = 0;
  uint32_t offsets[PROG_MAX_BINDINGS] = {};
} g_cbinds;

bool cbinds_current(VkCommandBuffer cmd) {
  return ss_enabled() && g_cbinds.epoch == ss_epoch && g_cbinds.cmd == cmd;
}

void bind_compute_pipeline(VkCommandBuffer cmd, VkPipeline pipeline) {
  compute_binds &b = g_cbinds;
  if (cbinds_current(cmd) && b.pipeline_valid && b.pipeline == pipeline &&
      b.pipeline_binds == rec_compute_pipeline_binds())
    return;
  if (!cbinds_current(cmd)) b.sets_valid = false;
  rec_CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  b.epoch = ss_epoch;
  b.cmd = cmd;
  b.pipeline = pipeline;
  b.pipeline_binds = rec_compute_pipeline_binds();
  b.pipeline_valid = true;
}

// Set 0 of a dispatch: within one command buffer a set handle is written
// once, so an equal handle with equal offsets means equal descriptors.
void bind_compute_set(VkCommandBuffer cmd, VkPipelineLayout layout, VkDescriptorSet set, uint32_t noff,
                      const uint32_t *offsets) {
  compute_binds &b = g_cbinds;
  if (cbinds_current(cmd) && b.sets_valid && b.layout == layout && b.set == set && b.noff == noff &&
      b.set_binds == rec_set_binds() && memcmp(b.offsets, offsets, 4ull * noff) == 0)
    return;
  if (!cbinds_current(cmd)) b.pipeline_valid = false;
  rec_CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, noff, offsets);
  b.epoch = ss_epoch;
  b.cmd = cmd;
  b.layout = layout;
  b.set = set;
  b.noff = noff;
  b.set_binds = rec_set_binds();
  b.sets_valid = noff <= PROG_MAX_BINDINGS;
  if (b.sets_valid && noff) memcpy(b.offsets, offsets, 4ull * noff);
}

}  // namespace

int gfast_plan(const st_range bindings[ST_STORAGE_SLOTS], uint64_t limit, bool (*covers)(uint64_t, uint64_t),
               gmap_block *map, gfast_region back[GMAP_ENTRIES], uint16_t slots[GMAP_ENTRIES]) {
  struct range {
    uint64_t start, end, first, last;
    uint16_t slots;
  } r[ST_STORAGE_SLOTS];
  int n = 0;
  for (int i = 0; i < ST_STORAGE_SLOTS; i++) {
    const st_range &b = bindings[i];
    if (b.address < GHEAP_BASE || !b.size) continue;
    const uint64_t off = b.address - GHEAP_BASE;
    if (off >= limit || (covers && !covers(off, b.size))) continue;
    range x{off & ~0xFFull, std::min<uint64_t>((off + b.size + 0xFF) & ~0xFFull, limit), off, std::min<uint64_t>(off + b.size, limit),
            uint16_t(1u << i)};
    int at = n++;
    while (at > 0 && r[at - 1].start > x.start) {
      r[at] = r[at - 1];
      at--;
    }
    r[at] = x;
  }
  int m = 0;
  for (int i = 0; i < n; i++) {
    if (m && r[i].start < r[m - 1].end) {
      range &p = r[m - 1];
      p.end = std::max(p.end, r[i].end);
      p.last = std::max(p.last, r[i].last);
      p.first = std::min(p.first, r[i].first);
      p.slots |= r[i].slots;
    } else {
      r[m++] = r[i];
    }
  }
  *map = gmap_block{};
  uint64_t at = 0;
  for (int i = 0; i < m; i++) {
    const uint64_t size = r[i].end - r[i].start;
    if (at + size > GFAST_FLAGS) {
      *map = gmap_block{};
      return 0;
    }
    const uint64_t used_words = (r[i].last - r[i].start + 3) / 4;
    map->e[i] = {uint32_t(r[i].start), uint32_t(size), uint32_t(at / 4),
                 uint32_t((r[i].first - r[i].start) & 0xFF) | uint32_t(used_words << 8)};
    back[i] = {at + (r[i].first - r[i].start), r[i].first, r[i].last - r[i].first};
    slots[i] = r[i].slots;
    at = (at + size + 0xFF) & ~0xFFull;
  }
  map->count = uint32_t(m);
  return m;
}

void compute_reset(void) {
  // Every record goes with what it made on the device (a new boot makes its
  // own); the build workers may still hold one until their jobs are done.
  while (shader_jobs_pending() > 0) usleep(1000);
  // Start-up preparation's records stay: they serve every boot (and its
  // table still names them).
  pthread_mutex_lock(&prep_lock);
  const auto is_prepared = [](const compute_rec *r) {
    for (uint32_t i = 0; prep_cs && i < prep_cs_cap; i++)
      if (prep_cs[i].key && prep_cs[i].record == r) return true;
    return false;
  };
  const auto destroy = [&](compute_rec *r) {
    if (!r || is_prepared(r)) return;
    free(r->prog.set_reuse[0]);
    free(r->prog.set_reuse[1]);
    free(r->prog.key_memo);
    compute_rec_destroy(r);
  };
  for (int i = 0; i < g_cs_n; i++) destroy(g_cs_tab[i].rec);
  for (const cs_entry &e : g_cs_more) destroy(e.rec);
  pthread_mutex_unlock(&prep_lock);
  memset(g_cs_tab, 0, sizeof g_cs_tab);
  g_cs_n = 0;
  g_cs_more.clear();
  gfast_clear();
  g_cbinds = compute_binds{};
  memset(g_storage_views, 0, sizeof g_storage_views);
  memset(gfast_back, 0, sizeof gfast_back);
  memset(gfast_slots, 0, sizeof gfast_slots);
}

void dispatch_compute(uint32_t x, uint32_t y, uint32_t z) {
  read_switches();
  snap_reason = "compute";
  snapshots_invalidate(nullptr);
  if (!x || !y || !z || !st.program) return;
  const program_stage &cs = st.program->stages[NVN_STAGE_COMPUTE];
  if (!cs.code) return dispatch_skip(SKIP_PROGRAM_MISSING_STAGE);
  bool found;
  compute_rec *r = find(cs.code, &found);
  // Code that changed under a known address is translated again.
  if (found && r && shader_fp_check(&r->prog.vs_fp, &cs, "cs")) found = false;
  if (found) {
    if (!r) return dispatch_skip(SKIP_PROGRAM_MISSING_STAGE);
  } else {
    r = make_record(cs);
    if (!r) return dispatch_skip(SKIP_PROGRAM_MISSING_STAGE);
  }
  const int32_t state = rec_state_load(&r->prog.state);
  if (state == REC_BUILDING) return dispatch_skip(SKIP_COMPUTE_BUILDING);
  if (state == REC_FAILED) return dispatch_skip(SKIP_COMPUTE_FAILED);
  if (sw.skip_cs && sw.skip_cs == cs.code) return dispatch_skip(SKIP_DEBUG_LIST);
  const maxwell_result *res = r->result;
  // A shader that reaches the heap through chunk bindings needs the chunks:
  // with none bound its pipeline cannot run, and the driver would read
  // descriptors that do not exist.
  if (res->gmem_access && gc_chunk_shift() != 0 && gmem_mode() != GMEM_MODE_LAZY && gc_count() == 0) {
    RT_LOG_CAPPED(8, clog, "cs %llx: reaches guest memory through heap chunks, but the heap bound none: skipped\n",
                  ull(cs.code));
    return dispatch_skip(SKIP_COMPUTE_FAILED);
  }
  if (res->gmem_access) log_sbufs(cs.code, x, y, z);
  VkDescriptorImageInfo views[MAXWELL_TEX_SLOTS];
  if (!images_bound(res, views)) return dispatch_skip(SKIP_COMPUTE_IMAGE_UNBOUND);

  st_cs_stores = res->gmem_write;
  snap_apply(NVN_STAGE_COMPUTE, 0xffff);
  vk_end_pass_at(__LINE__);
  VkCommandBuffer cmd = vk_cmd();
  vk_barrier_ex(cmd, false);
  // The marks' arguments are made only when a mark is kept.
  if (g_gpuprof_frame)
    gp_mark(cmd, "dispatch %ux%ux%u (local %ux%ux%u) cs %llx gmem %d", x, y, z, r->local[0], r->local[1],
            r->local[2], ull(cs.code), int(res->gmem_access));
  if (dl_mode()) dl_note("dispatch %ux%ux%u cs %llx gmem %d", x, y, z, ull(cs.code), int(res->gmem_access));
  nfeedback = 0;
  if (ct_on()) ct_line(cs.code, x, y, z, res);

  if (res->gmem_access) {
    gmap_clear = false;
    if (gmir_on())
      gmir_table(NVN_STAGE_COMPUTE, st.storage[NVN_STAGE_COMPUTE], st.uniform[NVN_STAGE_COMPUTE],
                 res->gmem_write != 0, cmd, reinterpret_cast<uint32_t *>(&gmap_tab));
    else
      gfast_prepare(cmd, cs.code);
  } else {
    gfast_clear();
  }
  const uint32_t groups[3] = {x, y, z};
  uint32_t offsets[PROG_MAX_BINDINGS], noff = 0;
  VkDescriptorSet set = stage_set(&r->prog, r->prog.set_layouts[0], 0, NVN_STAGE_COMPUTE, res, nullptr, nullptr,
                                  groups, views, offsets, &noff);
  const VkPipeline folded = fold_pipeline(r, x, y, z);
  bind_compute_pipeline(cmd, folded ? folded : r->pipeline);
  bind_compute_set(cmd, r->prog.layout, set, noff, offsets);
  if (gc_chunk_shift() != 0 && res->gmem_access) {
    gmem_chunk_bind(cmd, 1, r->prog.layout, 1, 32, sb_eff_on ? sb_eff : st.storage);
    // Set 1 leaves set 0 bound as it was.
    g_cbinds.set_binds = rec_set_binds();
  }
  if (folded)
    rec_CmdDispatch(cmd, uint32_t((uint64_t(x) * y * z + 63) / 64), 1, 1);
  else
    rec_CmdDispatch(cmd, x, y, z);
  if (res->gmem_access && res->gmem_write) {
    if (gmir_on()) {
      gmir_after_dispatch(cmd);
    } else if (gfast_n) {
      gfast_finish(cmd, st.program ? st.program->stages[NVN_STAGE_COMPUTE].code : 0, gfast_stamp, gfast_back,
                   gfast_slots, gfast_n);
      gfast_n = 0;
    }
  }
  if (res->gmem_write) vc_mark_sbufs(st.storage[NVN_STAGE_COMPUTE]);
  stat_dispatches++;
}
