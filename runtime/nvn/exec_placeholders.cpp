// Weak stand-ins for the executor's neighbours built later (see
// exec_placeholders.h and shader_keys.h).
#include "nvn/exec_placeholders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/exec_state.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_program.h"
#include "nvn/shader_keys.h"

namespace {

std::mutex g_ph_lock;
exec_ph_call g_ph_ring[EXEC_PH_LOG];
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
  for (uint64_t i = g_ph_total - kept; i < g_ph_total && n < max; i++) out[n++] = g_ph_ring[i % EXEC_PH_LOG];
  return n;
}

void exec_ph_clear(void) {
  std::lock_guard<std::mutex> l(g_ph_lock);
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

__attribute__((weak)) void vk_end_pass_at(int site) { exec_ph_note("vk_end_pass_at", uint64_t(site), 0, 0, 0); }

__attribute__((weak)) void dispatch_compute(uint32_t x, uint32_t y, uint32_t z) {
  exec_ph_note("dispatch_compute", x, y, z, 0);
}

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

__attribute__((weak)) const char *snap_reason = "?";
__attribute__((weak)) const char *snapshots_invalidate(const texture_host *texture) {
  exec_ph_note("snapshots_invalidate", word(texture), word(snap_reason), 0, 0);
  return snap_reason;
}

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

// No texture pool has slots yet.
__attribute__((weak)) bool texture_pool_slot_format(const texture_pool_host *, uint32_t, uint32_t *) { return false; }

// --- The shader side: the least the lookup needs. ---

__attribute__((weak)) job_node *tjobs_head = nullptr;
__attribute__((weak)) job_node *tjobs_tail = nullptr;
__attribute__((weak)) pthread_mutex_t tjobs_lock = PTHREAD_MUTEX_INITIALIZER;
__attribute__((weak)) pthread_cond_t tjobs_cond = PTHREAD_COND_INITIALIZER;
__attribute__((weak)) std::atomic<int32_t> jobs_pending{0};
__attribute__((weak)) std::atomic<int32_t> jobs_done{0};

// Runs the queued jobs in order, as the translator thread does.
__attribute__((weak)) void *translator(void *) {
  for (;;) {
    pthread_mutex_lock(&tjobs_lock);
    while (!tjobs_head) pthread_cond_wait(&tjobs_cond, &tjobs_lock);
    job_node *n = tjobs_head;
    tjobs_head = n->next;
    if (!tjobs_head) tjobs_tail = nullptr;
    pthread_mutex_unlock(&tjobs_lock);
    n->fn(n->arg);
    free(n);
    jobs_done.fetch_add(1);
    jobs_pending.fetch_sub(1);
  }
  return nullptr;
}

__attribute__((weak)) bool sync_shaders(void) {
  static const bool on = [] {
    const char *e = getenv("CORVHOST_SYNC_SHADERS");
    return e && *e;
  }();
  return on;
}

// No translator yet: programs stay in state building and their draws skip.
__attribute__((weak)) void translate_program(program_rec *program) {
  exec_ph_note("translate_program", word(program), 0, 0, 0);
}
__attribute__((weak)) void run_job(job_fn fn, void *arg) { fn(arg); }
// No pipeline builder yet: pipelines stay in state building.
__attribute__((weak)) void build_pipeline(pipeline_rec *pipeline) {
  exec_ph_note("build_pipeline", word(pipeline), 0, 0, 0);
}

// The key without vertex input or blending: program, pass formats, counts
// and the topology and fill bytes.
__attribute__((weak)) void pipe_key_fill(pipeline_key *key, program_rec *program, const pipe_inputs *in,
                                         const uint32_t *colour_formats, uint32_t colour_count, uint32_t depth_format,
                                         uint32_t stencil_format, uint32_t samples, vertex_input_desc *out) {
  memset(key, 0, sizeof *key);
  key->program = word(program);
  const uint32_t n = colour_count < 8 ? colour_count : 8;
  for (uint32_t i = 0; i < n; i++) key->colour_format[i] = colour_formats[i];
  key->depth_format = depth_format;
  key->stencil_format = stencil_format;
  key->colour_count = colour_count;
  key->samples = samples ? samples : 1;
  key->alpha_to_coverage = in->alpha_to_coverage;
  key->topology = in->topology;
  key->polygon_fill = in->polygon_fill;
  if (out) memset(out, 0, sizeof *out);
}

__attribute__((weak)) int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size) {
  if (text && size) text[0] = 0;
  int n = 0;
  const uint8_t *x = reinterpret_cast<const uint8_t *>(a), *y = reinterpret_cast<const uint8_t *>(b);
  for (size_t i = 0; i < sizeof(pipeline_key); i++) n += x[i] != y[i];
  return n;
}

namespace {
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;
uint64_t fnv(uint64_t h, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * kFnvPrime;
  return h;
}
}  // namespace

__attribute__((weak)) uint64_t prog_content_key(uint64_t vs_hash, uint64_t fs_hash, const shader_key *vk,
                                                const shader_key *fk) {
  uint64_t h = fnv(kFnvBasis, &vs_hash, 8);
  h = fnv(h, &fs_hash, 8);
  h = fnv(h, vk, sizeof *vk);
  h = fnv(h, fk->target_class, 8);
  h = (h ^ fk->tex_uint) * kFnvPrime;
  return (h ^ fk->tex_sint) * kFnvPrime;
}

// Fingerprints are not kept yet: changed guest code goes unnoticed.
__attribute__((weak)) void prog_fp_check(program_rec *, const program_host *) {}
__attribute__((weak)) void shader_fp_check(shader_fp *, const program_stage *, const char *) {}

__attribute__((weak)) uint64_t shader_stage_hash(const program_stage *stage) {
  if (!stage || !stage->code || !stage->const_offset) return 0;
  return fnv(kFnvBasis, guest_ptr(stage->code), uint64_t(stage->const_offset) + stage->const_size);
}

__attribute__((weak)) uint8_t shader_topo_class(uint32_t mode) { return mode == 0 ? 0 : mode == 1 || mode == 3 ? 1 : 2; }

__attribute__((weak)) void shader_first_visit(const char *, uint64_t, uint64_t, uint64_t) {}

// Variant recording is never on yet.
__attribute__((weak)) bool shader_rec_recording(void) { return false; }
__attribute__((weak)) void shader_rec_note(const shader_rec *) {}
__attribute__((weak)) void shader_rec_format(const shader_rec *rec, char *text, size_t size) {
  if (size) snprintf(text, size, "%c vs=%016llx fs=%016llx", rec->kind, (unsigned long long)rec->vs_hash,
                     (unsigned long long)rec->fs_hash);
}

// Start-up preparation produced nothing.
__attribute__((weak)) pthread_mutex_t prep_lock = PTHREAD_MUTEX_INITIALIZER;
__attribute__((weak)) prep_entry *prep_progs = nullptr;
__attribute__((weak)) prep_entry *prep_pipes = nullptr;
__attribute__((weak)) uint32_t prep_progs_cap = 0;
__attribute__((weak)) uint32_t prep_progs_n = 0;
__attribute__((weak)) uint32_t prep_pipes_cap = 0;
__attribute__((weak)) uint32_t prep_pipes_n = 0;
__attribute__((weak)) void *prep_get(const prep_entry *, uint32_t, uint64_t) { return nullptr; }
