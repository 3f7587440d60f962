/*
 * Builds programs and pipelines ahead of use from records and shader blobs. renderer_prepare
 * translates a new program on the calling thread, queues its compile, and then queues a job that
 * completes the pipeline key and builds the pipeline; compute records take a shorter path. The
 * tables of finished and pending work are shared under prep_lock, and a counter tells when the
 * queued jobs are done. At the end the pipeline cache is saved and, with graphics pipeline
 * libraries on, a probe times three ways of building some of the pipelines.
 */
#include "nvn/vulkan/shaders/vk_prepare.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/shader/prep_table.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(glog, "[gpl] ");

typedef unsigned long long ull;

namespace {

constexpr uint64_t kPrime = 0x100000001b3ull;

std::atomic<int32_t> prep_pending{0};
std::atomic<int32_t> prep_pipe_dups{0};
bool g_end_logged = false;

// Pipelines kept for the library probe, under prep_lock.
pipeline_rec *gpl_sample[256];
int gpl_nsample = 0;

// Carries a job and its argument through run_job so that the counter can be lowered afterwards.
// queue_job allocates it and prep_job_run frees it.
struct prep_node {
  job_fn fn;
  void *arg;
};

// Holds its own copy of the record, since the job may run after renderer_prepare has returned.
// prep_pipeline frees it on each way out.
struct prep_job {
  pipeline_rec *pipeline;
  shader_rec rec;
};

void prep_job_run(void *arg) {
  prep_node *node = static_cast<prep_node *>(arg);
  node->fn(node->arg);
  free(node);
  // Lowered last, so a count of 0 means the queued work is finished and not merely started. It
  // pairs with the acquire load in renderer_prepare_pending, which makes the results visible to
  // the thread that reads 0.
  prep_pending.fetch_sub(1, std::memory_order_acq_rel);
}

void queue_job(job_fn fn, void *arg) {
  prep_node *node = static_cast<prep_node *>(malloc(sizeof(prep_node)));
  if (!node) abort();
  *node = {fn, arg};
  // Raised before the job is handed over; otherwise a quick worker could lower the counter first
  // and the caller would see too small a count.
  prep_pending.fetch_add(1, std::memory_order_acq_rel);
  run_job(prep_job_run, node);
}

// Value class of a colour target in a key rebuilt from a record: the
// integer formats a render target can have.
uint8_t target_class(uint32_t f) {
  switch (f) {
    case 3: case 8: case 11: case 15: case 20: case 23: case 39: case 44: case 47: case 62:
      return MAXWELL_CLASS_UINT;
    case 4: case 9: case 12: case 16: case 21: case 24: case 40: case 45: case 48:
      return MAXWELL_CLASS_SINT;
    // Formats not listed count as float, and so does 0, an unused target.
    default:
      return MAXWELL_CLASS_FLOAT;
  }
}

// tv_nsec must stay below one second, so ms has to be under 1000.
void sleep_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Replaces a file of the same name and writes nothing if fopen fails. Hash 0x1f with stage pvs
// gives build/glsl/1f_pvs.glsl.
void save_text(uint64_t hash, const char *stage, const char *text) {
  mkdir("build", 0755);
  mkdir("build/glsl", 0755);
  char path[128];
  snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", ull(hash), stage);
  if (FILE *f = fopen(path, "wb")) {
    fputs(text, f);
    fclose(f);
  }
}

// Completes the key, which holds just its program so far, and builds the pipeline unless one with
// the same hash is already stored. It first polls once per millisecond until the program's compile
// is over, keeping its worker thread meanwhile. A failed program ends the job without a build.
void prep_pipeline(void *arg) {
  prep_job *job = static_cast<prep_job *>(arg);
  pipeline_rec *r = job->pipeline;
  const shader_rec &v = job->rec;
  program_rec *p = r->key.program;
  int32_t state;
  while ((state = rec_state_load(&p->state)) == REC_BUILDING) sleep_ms(1);
  if (state == REC_FAILED) {
    rec_state_publish(&r->state, REC_FAILED);
    free(r);
    free(job);
    return;
  }
  // Zero is VK_FORMAT_UNDEFINED and marks an unused target. ncolour is the highest used index plus
  // one, so gaps are kept: formats at 0 and 2 give ncolour 3 with colour[1] at 0.
  uint32_t colour[8] = {};
  const int nc = v.colour_count > 8 ? 8 : v.colour_count;
  uint32_t ncolour = 0;
  for (int i = 0; i < nc; i++) {
    if (!v.colour_format[i]) continue;
    uint32_t aspect = 0;
    uint32_t f = uint32_t(vk_image_format(v.colour_format[i], &aspect));
    // The view format counts just when the image uses the direct translation of its own format.
    // Where vk_image_format picked a different one, that choice stays.
    if (v.view_format[i] && f == uint32_t(vk_format(v.colour_format[i]))) f = uint32_t(vk_format(v.view_format[i]));
    colour[i] = f;
    ncolour = uint32_t(i) + 1;
  }
  // A format with both aspects sets both values, while a depth-only format leaves stencil at 0.
  uint32_t depth = 0, stencil = 0;
  if (v.depth_format && renderer_format_is_depth(v.depth_format)) {
    uint32_t aspect = 0;
    const uint32_t f = uint32_t(vk_image_format(v.depth_format, &aspect));
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT) depth = f;
    if (aspect & VK_IMAGE_ASPECT_STENCIL_BIT) stencil = f;
  }
  // `v` refers to job->rec, so the job may be freed only after pipe_key_fill has run.
  pipe_inputs in{};
  in.attrs = v.attrs;
  in.nattrs = v.attr_count > 16 ? 16 : v.attr_count;
  in.streams = reinterpret_cast<const pipe_stream *>(v.streams);
  in.nstreams = v.stream_count > 16 ? 16 : v.stream_count;
  in.color_nvn = v.colour_format;
  in.write_mask = v.write_mask;
  in.blend_mask = v.blend_mask;
  in.blend = v.blend;
  in.alpha_to_coverage = v.alpha_to_coverage;
  in.topology = v.topology;
  in.polygon_fill = v.polygon_fill;
  pipe_key_fill(&r->key, p, &in, colour, int32_t(ncolour), depth, stencil, v.samples ? v.samples : 1, nullptr);
  const uint64_t hash = pipe_key_hash(&r->key);
  pthread_mutex_lock(&prep_lock);
  // The lookup and the insert share one hold of the lock, so of two jobs with the same hash one
  // builds and the other is counted as a duplicate. The record is stored before its build starts,
  // which catches duplicates during the build too.
  if (prep_get(prep_pipes, prep_pipes_cap, hash)) {
    pthread_mutex_unlock(&prep_lock);
    prep_pipe_dups.fetch_add(1, std::memory_order_relaxed);
    free(r);
    free(job);
    return;
  }
  prep_put(&prep_pipes, &prep_pipes_cap, &prep_pipes_n, hash, r);
  pthread_mutex_unlock(&prep_lock);
  free(job);
  build_pipeline(r);
  // The probe takes pipelines that were built successfully, and keeps the first 256 of them.
  if (g_vk.gpl && rec_state_load(&r->state) == REC_READY) {
    pthread_mutex_lock(&prep_lock);
    if (gpl_nsample < 256) gpl_sample[gpl_nsample++] = r;
    pthread_mutex_unlock(&prep_lock);
  }
}

// Translates on the calling thread and queues just the pipeline build. A shader already in the
// table returns true even if its build is still to come; false means that the translation failed.
bool prepare_compute(const shader_rec *rec, const prep_blob *cs) {
  uint32_t l[3];
  // A local size of 0 counts as 1, so 8, 0, 0 gives the same key as 8, 1, 1.
  for (int i = 0; i < 3; i++) l[i] = rec->local_size[i] ? rec->local_size[i] : 1;
  const uint64_t key = prep_compute_key(rec->vs_hash, l[0], l[1], l[2]);
  pthread_mutex_lock(&prep_lock);
  const bool found = prep_get(prep_cs, prep_cs_cap, key) != nullptr;
  pthread_mutex_unlock(&prep_lock);
  if (found) return true;
  compute_rec *r = compute_rec_new();
  r->label = rec->vs_hash;
  memcpy(r->local, l, sizeof l);
  if (!translate_compute(r, cs->code, cs->const_offset ? cs->const_offset : PROG_NO_CONST_LIMIT, 0)) {
    // Nothing names a record that was never stored.
    compute_rec_destroy(r);
    return false;
  }
  pthread_mutex_lock(&prep_lock);
  prep_put(&prep_cs, &prep_cs_cap, &prep_cs_n, key, r);
  pthread_mutex_unlock(&prep_lock);
  queue_job(build_compute, r);
  return true;
}

// Passes the code on as an address without copying it, so the blob must stay alive while that
// address is in use. A const_offset of 0 stands for no limit.
void stage_from_blob(const prep_blob *b, uint64_t *code, uint64_t *limit, uint32_t *csize) {
  *code = reinterpret_cast<uint64_t>(b->code);
  *limit = b->const_offset ? b->const_offset : PROG_NO_CONST_LIMIT;
  *csize = b->const_size;
}

// ---- the library probe ----

double ms_since(uint64_t t0) { return double(plat_now_ns() - t0) / 1e6; }

// Milliseconds for one pipeline: the full build, the four libraries in the order of `parts`, and
// the two links. The same type holds the sums and maxima.
struct probe_times {
  double full, lib[4], fast, opt;
};

// One pipeline part: the library flag and the states that belong to it.
VkResult build_part(const pipe_ci &ci, VkGraphicsPipelineLibraryFlagsEXT part, VkPipeline *out) {
  VkGraphicsPipelineLibraryCreateInfoEXT lib{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  lib.flags = part;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // Without the retain flag the libraries could not take part in the optimized link that probe_one
  // measures last.
  info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
  info.pDynamicState = ci.info.pDynamicState;
  info.layout = ci.info.layout;
  // The attachment formats belong to the parts that see the attachments
  // (the view mask, 0 here, is the same in every part without them).
  VkPipelineRenderingCreateInfo rendering = ci.rendering;
  rendering.pNext = &lib;
  const bool sees_attachments = part == VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT ||
                                part == VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
  info.pNext = sees_attachments ? static_cast<const void *>(&rendering) : &lib;
  // Declared outside the switch because info.pStages points to it until the create call at the
  // end.
  VkPipelineShaderStageCreateInfo stage;
  switch (part) {
    case VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT:
      info.pVertexInputState = ci.info.pVertexInputState;
      info.pInputAssemblyState = ci.info.pInputAssemblyState;
      break;
    case VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT:
      stage = ci.stages[0];
      info.stageCount = 1;
      info.pStages = &stage;
      info.pViewportState = ci.info.pViewportState;
      info.pRasterizationState = ci.info.pRasterizationState;
      break;
    case VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT:
      stage = ci.stages[1];
      info.stageCount = 1;
      info.pStages = &stage;
      info.pMultisampleState = ci.info.pMultisampleState;
      info.pDepthStencilState = ci.info.pDepthStencilState;
      break;
    // The fragment output part. It gets the multisample state as the fragment shader part does,
    // since Vulkan wants the two to agree.
    default:
      info.pMultisampleState = ci.info.pMultisampleState;
      info.pColorBlendState = ci.info.pColorBlendState;
      break;
  }
  return vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &info, nullptr, out);
}

// Times the full build, the four libraries and the two links, one after another. The first failure
// stops the run and is logged by name; times not reached keep the caller's zeros, and the result
// is false.
bool probe_one(pipeline_rec *r, int index, uint32_t stamp, probe_times *t) {
  pipe_ci ci;
  pipe_ci_fill(&ci, r);
  // A constant no cache has seen, so every build is a cold one.
  const uint32_t value = stamp + uint32_t(index);
  // The entry reads 4 bytes at offset 0 of `value`. With a stamp of 1000, the pipeline at index 2
  // gets 1002, so pipelines in one run differ from each other as well.
  const VkSpecializationMapEntry entry{32767, 0, 4};
  const VkSpecializationInfo spec{1, &entry, 4, &value};
  ci.stages[0].pSpecializationInfo = &spec;
  ci.stages[1].pSpecializationInfo = &spec;
  // Slot 0 is the full build, 1 to 4 the libraries, 5 the fast link and 6 the optimized one.
  // Starting at null lets the cleanup skip what was not made.
  VkPipeline made[7] = {};
  const char *failed = nullptr;
  VkResult res = VK_SUCCESS;
  uint64_t t0 = plat_now_ns();
  res = vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci.info, nullptr, &made[0]);
  t->full = ms_since(t0);
  if (res != VK_SUCCESS) failed = "full";
  static const VkGraphicsPipelineLibraryFlagsEXT parts[4] = {
      VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
      VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
      VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT};
  static const char *const names[4] = {"vertex input", "pre-rasterization", "fragment shader", "fragment output"};
  for (int i = 0; i < 4 && !failed; i++) {
    t0 = plat_now_ns();
    res = build_part(ci, parts[i], &made[1 + i]);
    t->lib[i] = ms_since(t0);
    if (res != VK_SUCCESS) failed = names[i];
  }
  // The first pass links without flags and the second with link-time optimization. Both use the
  // same four libraries, which is why nothing is destroyed before the loop ends.
  for (int k = 0; k < 2 && !failed; k++) {
    VkPipelineLibraryCreateInfoKHR libs{VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
    libs.libraryCount = 4;
    libs.pLibraries = &made[1];
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &libs;
    info.flags = k ? VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT : 0;
    info.layout = ci.info.layout;
    t0 = plat_now_ns();
    res = vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &info, nullptr, &made[5 + k]);
    (k ? t->opt : t->fast) = ms_since(t0);
    if (res != VK_SUCCESS) failed = k ? "optimized link" : "fast link";
  }
  for (VkPipeline p : made)
    if (p) vkDestroyPipeline(g_vk.dev, p, nullptr);
  if (failed) glog("probe: %s build failed (%d)\n", failed, int(res));
  return !failed;
}

void run_probe(void) {
  const char *e = getenv("CORVHOST_VK_GPL_PROBE");
  int n = e ? atoi(e) : 0;
  // Unset, non-numeric, 0, 1 and negative values all give 20. The number is then capped at 256 and
  // at the samples held: 50 asked for with 12 held measures 12.
  if (n < 2) n = 20;
  if (n > 256) n = 256;
  pthread_mutex_lock(&prep_lock);
  if (n > gpl_nsample) n = gpl_nsample;
  // The pointers are copied so that the lock is not held during the long builds.
  pipeline_rec *sample[256];
  memcpy(sample, gpl_sample, sizeof(pipeline_rec *) * size_t(n));
  pthread_mutex_unlock(&prep_lock);
  const char *vi = g_vk.dyn_vertex ? "dynamic" : "in each pipeline";
  if (!n) {
    glog("probe: no prepared pipelines to measure\n");
    return;
  }
  glog("probe: building %d prepared pipelines three ways (cold, one at a time; vertex input %s)\n", n, vi);
  // Taken from the clock so that runs differ. With 31 bits, adding an index of up to 255 cannot
  // overflow.
  const uint32_t stamp = uint32_t(plat_now_ns() & 0x7fffffffu);
  const uint64_t t_all = plat_now_ns();
  probe_times sum{}, max{};
  int ok = 0;
  for (int i = 0; i < n; i++) {
    probe_times t{};
    // A failed pipeline adds nothing to the sums, and the averages below divide by `ok`, not by n.
    if (!probe_one(sample[i], i, stamp, &t)) continue;
    ok++;
    const program_rec *p = sample[i]->key.program;
    glog("%2d vs/fs %016llx %016llx: full %.1f ms; libraries %.1f + %.1f + %.1f + %.1f ms, fast link %.2f ms; optimized "
         "link %.1f ms\n",
         i, ull(p->vs_hash), ull(p->fs_hash), t.full, t.lib[0], t.lib[1], t.lib[2], t.lib[3], t.fast, t.opt);
    sum.full += t.full, sum.fast += t.fast, sum.opt += t.opt;
    for (int k = 0; k < 4; k++) sum.lib[k] += t.lib[k];
    if (t.full > max.full) max.full = t.full;
    if (t.fast > max.fast) max.fast = t.fast;
    if (t.opt > max.opt) max.opt = t.opt;
  }
  if (!ok) {
    glog("probe: every build failed\n");
    return;
  }
  const double libs = sum.lib[0] + sum.lib[1] + sum.lib[2] + sum.lib[3];
  glog("probe summary, %d pipelines (%.0f ms in all): full %.0f ms (avg %.1f, max %.1f); libraries %.0f ms (vertex "
       "input %.1f, pre-rasterization %.0f, fragment shader %.0f, fragment output %.1f) + fast link %.1f ms (avg %.2f, "
       "max %.2f); optimized link %.0f ms (avg %.1f, max %.1f)\n",
       ok, ms_since(t_all), sum.full, sum.full / ok, max.full, libs, sum.lib[0], sum.lib[1], sum.lib[2], sum.lib[3],
       sum.fast, sum.fast / ok, max.fast, sum.opt, sum.opt / ok, max.opt);
}

}  // namespace

// Folds the three sizes into the shader hash one after another, so their order counts. A result of
// 0 becomes 1, so the key is never 0.
uint64_t prep_compute_key(uint64_t cs, uint32_t x, uint32_t y, uint32_t z) {
  uint64_t h = (cs ^ x) * kPrime;
  h = (h ^ y) * kPrime;
  h = (h ^ z) * kPrime;
  return h ? h : 1;
}

// Derives both stage keys from the record alone. Flag bit 0 is flip_y, bit 1 depth_fix for the
// vertex stage, and bit 2 flip_x: flags of 5 set both flips and leave depth_fix at 0.
void prep_stage_keys(const shader_rec *rec, shader_key *vk, shader_key *fk) {
  // Clearing the whole memory also zeroes padding bytes, which setting the members alone would not
  // do.
  memset(vk, 0, sizeof *vk);
  memset(fk, 0, sizeof *fk);
  vk->glsl = fk->glsl = 1;
  vk->flip_y = fk->flip_y = rec->flags & 1;
  vk->depth_fix = rec->flags >> 1 & 1;
  vk->flip_x = fk->flip_x = rec->flags >> 2 & 1;
  const int na = rec->attr_count > 16 ? 16 : rec->attr_count;
  for (int i = 0; i < na; i++) vk->attr_class[i] = pipe_value_class(pipe_attr_format(rec->attrs[i]));
  const int nc = rec->colour_count > 8 ? 8 : rec->colour_count;
  for (int i = 0; i < nc; i++) fk->target_class[i] = target_class(rec->colour_format[i]);
}

int prep_pipe_dup_count(void) { return prep_pipe_dups.load(std::memory_order_relaxed); }

bool renderer_prepare_begin(void) { return g_vk.dev != VK_NULL_HANDLE; }

int renderer_prepare_pending(void) { return prep_pending.load(std::memory_order_acquire); }

// Takes the compute or vertex blob as `first` and the fragment blob as `second`. True means that
// the work is queued or already known, not that a pipeline exists; a later failure shows in the
// record's state.
bool renderer_prepare(const shader_rec *rec, const prep_blob *first, const prep_blob *second) {
  if (rec->kind == 'C') return prepare_compute(rec, first);
  shader_key vk, fk;
  prep_stage_keys(rec, &vk, &fk);
  const uint64_t content = prog_content_key(rec->vs_hash, rec->fs_hash, &vk, &fk);
  pthread_mutex_lock(&prep_lock);
  program_rec *p = static_cast<program_rec *>(prep_get(prep_progs, prep_progs_cap, content));
  pthread_mutex_unlock(&prep_lock);
  if (p && rec_state_load(&p->state) == REC_FAILED) return false;
  if (!p) {
    p = program_rec_new();
    stage_from_blob(first, &p->vs_code, &p->vs_limit, &p->vs_const_size);
    stage_from_blob(second, &p->fs_code, &p->fs_limit, &p->fs_const_size);
    p->vkey = vk;
    p->fkey = fk;
    p->vs_hash = rec->vs_hash;
    p->fs_hash = rec->fs_hash;
    // Uses p->fs_limit, so the fragment blob must have been unpacked before this.
    p->fs_header_hash = prog_fs_header_hash(second->code, p->fs_limit);
    const bool ok = translate_program_now(p);
    if (ok && getenv("CORVHOST_SAVE_MSL")) {
      save_text(p->fs_header_hash, "pvs", p->vs->glsl);
      save_text(p->fs_header_hash, "pfs", p->fs->glsl);
    }
    // The code buffers belong to the caller: labels fall back to the hashes.
    p->vs_code = p->fs_code = 0;
    pthread_mutex_lock(&prep_lock);
    // Stored even when the translation failed, so that a later record with the same content finds
    // it and does not translate again.
    prep_put(&prep_progs, &prep_progs_cap, &prep_progs_n, content, p);
    pthread_mutex_unlock(&prep_lock);
    if (!ok) return false;
    // Queued ahead of the pipeline job, which waits for this compile to publish its result.
    queue_job(compile_program, p);
  }
  pipeline_key key;
  // The program is the one part of the key known here; the rest stays zero until prep_pipeline
  // fills it in.
  memset(&key, 0, sizeof key);
  key.program = p;
  prep_job *job = static_cast<prep_job *>(malloc(sizeof(prep_job)));
  if (!job) abort();
  job->pipeline = pipeline_rec_new(&key);
  job->rec = *rec;
  queue_job(prep_pipeline, job);
  return true;
}

// Saves the cache on each call but logs the summary just once. The number logged is of pipeline
// records stored, with duplicates reported apart. The probe passes a null cache to its builds, so
// they add nothing to the data that gets saved.
void renderer_prepare_end(void) {
  vk_pipeline_cache_save();
  if (!g_end_logged) {
    g_end_logged = true;
    pthread_mutex_lock(&prep_lock);
    const size_t n = prep_pipes_n;
    pthread_mutex_unlock(&prep_lock);
    vlog("prepared %zu pipelines (%d records shared one, vertex input %s)\n", n, prep_pipe_dup_count(),
         g_vk.dyn_vertex ? "dynamic" : "in each pipeline");
  }
  if (g_vk.gpl) run_probe();
}
