/*
 * Turns guest shader code into GLSL, then SPIR-V, shader modules and Vulkan pipelines, and leaves
 * the outcome in the record it was handed. A graphics program takes two steps: translation fills
 * the stage results, then compilation makes the modules, the reflected bindings and the pipeline
 * layout, which a later pipeline build reads. Compute translation is followed by a single job that
 * makes module, layout and pipeline, and may also prepare a packed shader for per-shape variants.
 * The translator takes its input through globals, so each translation runs under translate_lock.
 * Handles are stored in a record before its state is published as ready.
 */
#include "nvn/vulkan/shaders/vk_pipe_build.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[shader] ");
RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(clog, "[compute] ");

namespace {

constexpr uint64_t kGmemBase = 0x7240000000ull;
constexpr uint64_t kGmemSize = 0xd0000000ull;
// Gives a vertex-only program a real fragment stage, so that compilation and pipeline building
// need no separate path for it.
constexpr const char kEmptyFragment[] = "#version 460\nvoid main() {}\n";

typedef unsigned long long ull;

// A switch that is either set or not, read once by whichever thread asks
// first; every thread computes the same answer.
bool env_set_once(std::atomic<int> &cache, const char *name) {
  // A negative cache means not read yet. Relaxed order is enough because no other data hangs on
  // the value.
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv(name);
    // A variable that is set but empty counts as off, while any text, even "0", counts as on.
    v = e && *e;
    cache.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

std::atomic<int> g_save_msl{-1}, g_no_set_reuse{-1};

// The heap globals: the same for every stage.
void set_heap_globals(void) {
  maxwell_gmem_base = kGmemBase;
  maxwell_gmem_size = kGmemSize;
  maxwell_gmem_chunk_shift = uint32_t(gc_chunk_shift());
}

// The stage's embedded constants start `limit` bytes into its code. When the limit says there are
// none, the size is forced to 0 whatever the caller passed.
void set_stage_constants(uint64_t code, uint64_t limit, uint32_t const_size) {
  maxwell_const_data = reinterpret_cast<const uint8_t *>(code) + limit;
  maxwell_const_size = limit == PROG_NO_CONST_LIMIT ? 0 : const_size;
}

// Builds a result by hand in the shape the translator returns. The zeroed allocation leaves its
// push count and heap flags at 0, so make_layout adds nothing for it. The text is a heap copy
// because program_rec_destroy hands this result to maxwell_free like a translated one.
maxwell_result *empty_fragment(void) {
  maxwell_result *r = static_cast<maxwell_result *>(calloc(1, sizeof(maxwell_result)));
  char *text = strdup(kEmptyFragment);
  if (!r || !text) {
    rt_fatal_msg("out of memory for a shader translation\n");
    rt_fatal_trace();
  }
  r->stage = MAXWELL_STAGE_FS;
  r->glsl = text;
  return r;
}

// A result can exist and still be a failure: without text it only carries the error message.
bool failed(const maxwell_result *r) { return !r || !r->glsl; }
const char *error_of(const maxwell_result *r) { return r ? r->error : "no result"; }

// A stage's label: its guest address, or its code hash when the address is
// gone (prepared programs).
uint64_t label(uint64_t address, uint64_t hash) { return address ? address : hash; }

// Best effort: a missing text or a file that cannot be opened is skipped silently. The name is
// built from the address, so a later program with the same stage address overwrites the file.
void save_text(uint64_t address, const char *stage, const char *text) {
  if (!text) return;
  char path[96];
  snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", ull(address), stage);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

void publish(int32_t *state, int32_t value) { rec_state_publish(state, value); }

// Removes the first EarlyFragmentTests execution mode of a fragment module
// (before its functions); empty when it has none.
std::vector<uint32_t> without_early_tests(const uint32_t *w, size_t n) {
  // A SPIR-V module starts with a five-word header. After it, each instruction's first word holds
  // its length in words in the high half and its opcode in the low half.
  for (size_t i = 5; i < n;) {
    const uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
    // A zero length would loop forever, and a length past the end would read outside the module.
    // Opcode 54 is OpFunction, after which no execution modes can follow.
    if (count == 0 || op == 54 || i + count > n) break;
    // Opcode 16 is OpExecutionMode and mode 9 is EarlyFragmentTests. The instruction is three
    // words long, so its first word is 0x00030010; the copy leaves out exactly those three words.
    if (op == 16 && count == 3 && w[i + 2] == 9) {
      std::vector<uint32_t> out(w, w + i);
      out.insert(out.end(), w + i + 3, w + n);
      return out;
    }
    i += count;
  }
  return {};
}

// Uniform buffers of sets 0 and 1 take dynamic offsets, as many as the
// device allows in one layout: the ordinary constant buffers first, then
// render scale (18), then the driver's constant buffer 0, the tint (19) and
// buffer 1.
std::atomic<bool> g_reuse_first{false};
std::atomic<int> g_reuse_more{0};

// Changes the type of reflected uniform buffers in place, so it must run after reflection and
// before make_layout, which builds the set layouts from these types. With the switch set it
// returns at once and every buffer stays static.
void set_reuse(program_rec *p) {
  if (env_set_once(g_no_set_reuse, "CORVHOST_VK_NO_SET_REUSE")) return;
  const uint32_t limit = g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic;
  // At most 32 even where the device allows more. With a limit of 8 and nine buffers at bindings 2
  // to 10, the first pass turns eight dynamic, the ninth stays static and the later passes change
  // nothing.
  const uint32_t allowed = limit < 32 ? limit : 32;
  uint32_t used = 0;
  // Within one pass buffers are taken in array order, not by binding number. compile_program puts
  // the vertex stage's bindings first, so they win when room runs short. Sets 0 and 1 share the
  // one budget.
  auto pass = [&](uint32_t lo, uint32_t hi) {
    for (int i = 0; i < p->nbindings; i++) {
      refl_binding &b = p->bindings[i];
      if (b.set > 1 || b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b.binding < lo || b.binding > hi) continue;
      if (used >= allowed) return;
      b.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      used++;
    }
  };
  pass(2, 16);
  pass(18, 18);
  pass(0, 0);
  pass(19, 19);
  pass(1, 1);
  // Set even when no buffer was changed; it tells that this step ran.
  p->dyn_offsets = 1;
  // Counts the buffers the budget did not cover, and also those whose binding number falls in none
  // of the passes.
  int left = 0;
  for (int i = 0; i < p->nbindings; i++)
    if (p->bindings[i].set <= 1 && p->bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) left++;
  // The first program's line, then at most four for programs that kept
  // some buffers static.
  const bool log = !g_reuse_first.exchange(true, std::memory_order_relaxed) ||
                   (left && g_reuse_more.fetch_add(1, std::memory_order_relaxed) < 4);
  if (log)
    vlog("set reuse: %u dynamic uniform buffers allowed; a program with %u dynamic, %d left static\n", allowed, used,
         left);
}

// free accepts null, so callers can pass stages that were never compiled.
void free_words(uint32_t *a, uint32_t *b, uint32_t *c) {
  free(a);
  free(b);
  free(c);
}

// The returned struct only points at `fb` and `next`, so both must stay alive until the pipeline
// has been created, which is when the driver writes the feedback.
VkPipelineCreationFeedbackCreateInfo feedback_chain(VkPipelineCreationFeedback *fb, const void *next) {
  VkPipelineCreationFeedbackCreateInfo f{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
  f.pNext = next;
  f.pPipelineCreationFeedback = fb;
  return f;
}

// The hit flag means something only together with the valid bit. Callers zero the feedback first,
// so a driver that writes nothing counts as no hit.
void note_cache_hit(const VkPipelineCreationFeedback &fb) {
  if ((fb.flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT) &&
      (fb.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT))
    slow_note_cache_hit();
}

}  // namespace

// Each stage's key takes the output mask of the stage before it, which fixes the order vertex,
// geometry, fragment. Success leaves the state unpublished, because the program still has to be
// compiled; only a failure is published here.
bool translate_program_now(program_rec *p) {
  {
    std::lock_guard<std::mutex> lock(translate_lock);
    set_heap_globals();
    // The device limit is in bytes and the translator counts 32-bit words: 128 bytes give 32
    // words, and 256 bytes or more reach the cap of 64 set below.
    const uint32_t push_limit = g_vk.props.limits.maxPushConstantsSize / 4;

    set_stage_constants(p->vs_code, p->vs_limit, p->vs_const_size);
    maxwell_push_base = 0;
    maxwell_push_cap = push_limit < 64 ? push_limit : 64;
    p->vs = slow_translate(reinterpret_cast<const void *>(p->vs_code), uint32_t(p->vs_limit), MAXWELL_STAGE_VS,
                           &p->vkey);

    // Kept apart from p->gs, because a null result can mean either that there is no geometry stage
    // or that its translation failed.
    bool gs_failed = false;
    if (!failed(p->vs) && p->gs_code) {
      p->gkey.prev_outputs = p->vs->out_mask;
      set_stage_constants(p->gs_code, p->gs_limit, p->gs_const_size);
      p->gs = slow_translate(reinterpret_cast<const void *>(p->gs_code), uint32_t(p->gs_limit), MAXWELL_STAGE_GS,
                             &p->gkey);
      gs_failed = failed(p->gs);
    }

    if (p->vertex_only) {
      p->fs = empty_fragment();
    } else if (!gs_failed) {
      // The fragment stage reads from the last stage before it. A failed vertex stage does not
      // stop this branch, hence the null tests on the earlier results.
      const maxwell_result *prev = p->gs ? p->gs : p->vs;
      p->fkey.prev_outputs = prev ? prev->out_mask : 0;
      set_stage_constants(p->fs_code, p->fs_limit, p->fs_const_size);
      // Fragment push constants follow the vertex ones, in bytes: 5 vertex words put the fragment
      // base at 20.
      maxwell_push_base = 4u * (p->vs ? p->vs->push_count : 0);
      p->fs = slow_translate(reinterpret_cast<const void *>(p->fs_code), uint32_t(p->fs_limit), MAXWELL_STAGE_FS,
                             &p->fkey);
    }
    // Cleared while the lock is still held, so the globals do not keep pointing into this
    // program's code.
    maxwell_const_data = nullptr;
    maxwell_const_size = 0;
  }

  if (failed(p->vs)) {
    slog("VS translate failed: %s (code %llx)\n", error_of(p->vs), ull(p->vs_code));
  } else if (p->gs_code && failed(p->gs)) {
    slog("GS translate failed: %s (code %llx)\n", error_of(p->gs), ull(p->gs_code));
  } else if (failed(p->fs)) {
    slog("FS translate failed: %s\n", error_of(p->fs));
  } else {
    // Found by searching the text, so it must happen while the vertex GLSL is at hand; the flag is
    // only ever set here, not cleared.
    if (strstr(p->vs->glsl, "gl_VertexIndex")) p->reads_vertex_index = 1;
    return true;
  }
  publish(&p->state, REC_FAILED);
  return false;
}

void translate_program(void *arg) {
  program_rec *p = static_cast<program_rec *>(arg);
  if (!translate_program_now(p)) return;
  if (env_set_once(g_save_msl, "CORVHOST_SAVE_MSL")) {
    // The results are ignored: an existing directory is the normal case, and if one is missing
    // save_text simply fails to open its file.
    mkdir("build", 0755);
    mkdir("build/glsl", 0755);
    save_text(p->vs_code, "vs", p->vs->glsl);
    save_text(p->fs_code, "fs", p->fs->glsl);
    if (p->gs) save_text(p->gs_code, "gs", p->gs->glsl);
  }
  if (p->gs)
    slog("geometry stage program: vs %llx gs %llx fs %llx (gs %u instructions, heap %s)\n", ull(p->vs_code),
         ull(p->gs_code), ull(p->fs_code), unsigned(p->gs->insn_count), p->gs->gmem_write ? "stores" : "no");
  else if (p->vertex_only)
    slog("vertex-only program: vs %llx (heap %s)\n", ull(p->vs_code), p->vs->gmem_write ? "stores" : "no");
  // Queued last, since a worker may start on the record at once; the saving and logging above are
  // finished with it by then.
  run_job(compile_program, p);
}

bool translate_compute(compute_rec *r, const void *code, uint64_t limit, uint64_t label_value) {
  shader_key key{};
  key.glsl = 1;
  maxwell_result *res;
  {
    std::lock_guard<std::mutex> lock(translate_lock);
    set_heap_globals();
    maxwell_const_data = nullptr;
    maxwell_const_size = 0;
    res = slow_translate(code, uint32_t(limit), MAXWELL_STAGE_CS, &key);
  }
  // Both slots hold the same pointer. uses_chunks looks at the vertex slot for compute too, and
  // compute_rec_destroy compares the two so that the result is freed once.
  r->prog.vs = res;
  r->result = res;
  if (!failed(res)) return true;
  clog("translate failed: %s (code %llx)\n", error_of(res), ull(label_value));
  publish(&r->prog.state, REC_FAILED);
  return false;
}

// Needs a program whose translation succeeded, as the stage texts are read without a check. The
// first stage that fails to compile ends the job; the stages after it are not tried.
void compile_program(void *arg) {
  program_rec *p = static_cast<program_rec *>(arg);
  const uint64_t t0 = plat_now_ns();
  const uint64_t la = label(p->vs_code, p->vs_hash), lb = label(p->fs_code, p->fs_hash);
  const int slot = build_slot_claim("modules vs/fs", la, lb, t0);

  size_t nv = 0, nf = 0, ng = 0;
  uint32_t *v = vk_glsl_to_spirv(p->vs->glsl, VK_SPIRV_VERTEX, "vs", &nv);
  uint32_t *f = v ? vk_glsl_to_spirv(p->fs->glsl, VK_SPIRV_FRAGMENT, "fs", &nf) : nullptr;
  uint32_t *g = f && p->gs ? vk_glsl_to_spirv(p->gs->glsl, VK_SPIRV_GEOMETRY, "gs", &ng) : nullptr;
  // A missing geometry module is a failure only when the program has a geometry stage; otherwise
  // `g` is null by design.
  if (!v || !f || (p->gs && !g)) {
    free_words(v, f, g);
    publish(&p->state, REC_FAILED);
    build_slot_free(slot);
    return;
  }

  // The stages' bindings are appended to one array. If the vertex stage yields 6, the fragment
  // stage writes from index 6 with PROG_MAX_BINDINGS - 6 entries of room left.
  size_t n = vk_reflect(v, nv, p->bindings, PROG_MAX_BINDINGS);
  n += vk_reflect(f, nf, p->bindings + n, PROG_MAX_BINDINGS - n);
  if (g) n += vk_reflect(g, ng, p->bindings + n, PROG_MAX_BINDINGS - n);
  p->nbindings = int32_t(n);

  p->vs_mod = vk_module(v, nv);
  p->fs_mod = vk_module(f, nf);
  if (g) p->gs_mod = vk_module(g, ng);
  // An empty result means the shader never asked for early tests, and fs_late_mod stays unset.
  // Otherwise pipe_ci_fill picks this second module for alpha-to-coverage pipelines.
  const std::vector<uint32_t> late = without_early_tests(f, nf);
  if (!late.empty()) p->fs_late_mod = vk_module(late.data(), late.size());
  // The words can go only now: the modules have been created and the late variant has been copied
  // out of `f`.
  free_words(v, f, g);

  set_reuse(p);
  // Runs even if a module failed; the layout then stays in the record and is released with it.
  make_layout(p, 2, VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT);
  shader_count_compile();

  if (!p->vs_mod || !p->fs_mod || (p->gs && !p->gs_mod)) {
    slog("vs/fs %llx %llx (gs %llx): shader module creation failed\n", ull(la), ull(lb), ull(p->gs_code));
    publish(&p->state, REC_FAILED);
  } else {
    // Modules, bindings and layout are all in place by now, which build_pipeline relies on.
    publish(&p->state, REC_READY);
  }
  build_slot_free(slot);
  build_note_done("modules vs/fs", la, lb, plat_now_ns() - t0);
}

// The key's program must already be compiled, since its modules and layout go straight into the
// create info.
void build_pipeline(void *arg) {
  pipeline_rec *r = static_cast<pipeline_rec *>(arg);
  const program_rec *p = r->key.program;
  pipe_ci ci;
  pipe_ci_fill(&ci, r);
  const uint64_t t0 = plat_now_ns();
  const uint64_t la = label(p->vs_code, p->vs_hash), lb = label(p->fs_code, p->fs_hash);
  const int slot = build_slot_claim("pipeline vs/fs", la, lb, t0);

  VkPipelineCreationFeedback fb{};
  // The chain already set by pipe_ci_fill is passed on as `next`, so the feedback goes in front of
  // the rendering formats rather than replacing them.
  const VkPipelineCreationFeedbackCreateInfo fci = feedback_chain(&fb, ci.info.pNext);
  ci.info.pNext = &fci;
  if (g_shader_stats) {
    uint64_t fsh = p->fs_header_hash;
    // Hashed from the code only when the record has no stored hash; if the code address is gone as
    // well, the label shows 0.
    if (!fsh && p->fs_code) fsh = prog_fs_header_hash(reinterpret_cast<const void *>(p->fs_code), p->fs_limit);
    snprintf(g_stats_label, sizeof g_stats_label, "vs %llx fs %llx fsh %016llx", ull(p->vs_code), ull(p->fs_code),
             ull(fsh));
  }
  VkPipeline pipe = VK_NULL_HANDLE;
  const VkResult res = vk_create_graphics_pipeline(&ci.info, &pipe);
  note_cache_hit(fb);
  build_slot_free(slot);
  if (res != VK_SUCCESS) {
    RT_LOG_CAPPED(10, vlog, "pipeline creation failed: %d\n", int(res));
    publish(&r->state, REC_FAILED);
  } else {
    // The handle is written before the state, so that ready implies a usable pipeline.
    r->pipeline = pipe;
    publish(&r->state, REC_READY);
  }
  shader_count_compile();
  build_note_done("pipeline vs/fs", la, lb, plat_now_ns() - t0);
}

// Does for compute what compile_program and build_pipeline do between them. The single module
// lives in the vertex slot. set_reuse is not called, so uniform buffers keep the type reflection
// gave them.
void build_compute(void *arg) {
  compute_rec *r = static_cast<compute_rec *>(arg);
  program_rec &p = r->prog;
  const uint64_t t0 = plat_now_ns();
  const int slot = build_slot_claim("pipeline cs", r->label, 0, t0);

  size_t n = 0;
  uint32_t *w = vk_glsl_to_spirv(r->result->glsl, VK_SPIRV_COMPUTE, "cs", &n);
  if (!w) {
    publish(&p.state, REC_FAILED);
    build_slot_free(slot);
    return;
  }
  p.nbindings = int32_t(vk_reflect(w, n, p.bindings, PROG_MAX_BINDINGS));
  p.vs_mod = vk_module(w, n);
  free(w);
  if (!p.vs_mod) {
    clog("cs %llx: shader module creation failed\n", ull(r->label));
    publish(&p.state, REC_FAILED);
    build_slot_free(slot);
    return;
  }
  // A set count of 1 is what marks the program as compute inside make_layout.
  make_layout(&p, 1, VK_SHADER_STAGE_COMPUTE_BIT, 0);

  // Specialization constants 0, 1 and 2 read bytes 0, 4 and 8 of r->local: a local size of 8x8x1
  // sets them to 8, 8 and 1.
  const VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
  const VkSpecializationInfo spec{3, entries, sizeof r->local, r->local};
  VkPipelineCreationFeedback fb{};
  const VkPipelineCreationFeedbackCreateInfo fci = feedback_chain(&fb, nullptr);
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.pNext = &fci;
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = p.vs_mod;
  ci.stage.pName = "main";
  ci.stage.pSpecializationInfo = &spec;
  ci.layout = p.layout;
  ci.basePipelineIndex = -1;
  if (g_shader_stats) snprintf(g_stats_label, sizeof g_stats_label, "cs %llx", ull(r->label));
  VkPipeline pipe = VK_NULL_HANDLE;
  const VkResult res = vk_create_compute_pipeline(&ci, &pipe);
  note_cache_hit(fb);
  shader_count_compile();

  if (res == VK_SUCCESS) {
    r->pipeline = pipe;
    // Packing needs one invocation per group, because cs_fold_glsl replaces the local IDs with
    // zero. It happens before the publish, so a reader that sees ready also sees the final
    // fold_mod. A text that cannot be packed leaves fold_mod null and the program still ready.
    if (r->local[0] == 1 && r->local[1] == 1 && r->local[2] == 1 && cs_fold_on()) {
      char *packed = cs_fold_glsl(r->result->glsl);
      if (packed) r->fold_mod = vk_compile_glsl(packed, VK_SPIRV_COMPUTE, "cs fold");
      free(packed);
      clog("cs %llx: 1x1x1 workgroups %s\n", ull(r->label), r->fold_mod ? "packed" : "not packed (they share state)");
    }
    publish(&p.state, REC_READY);
  } else {
    clog("cs %llx: pipeline failed: %d\n", ull(r->label), int(res));
    publish(&p.state, REC_FAILED);
  }
  build_slot_free(slot);
  build_note_done("pipeline cs", r->label, 0, plat_now_ns() - t0);
}

// Needs an owner whose fold_mod exists. Each variant has its own group counts baked in, so it fits
// one dispatch shape only.
void build_cs_fold(void *arg) {
  fold_variant *v = static_cast<fold_variant *>(arg);
  const compute_rec *r = v->owner;
  // Constants 0 to 2 make the group 64x1x1, and 3 to 5 carry the original group counts. A 10x4x2
  // dispatch has 80 groups, which take two packed groups; the last 48 of their 128 invocations
  // return early.
  const uint32_t data[6] = {64, 1, 1, v->x, v->y, v->z};
  VkSpecializationMapEntry entries[6];
  for (uint32_t i = 0; i < 6; i++) entries[i] = {i, 4 * i, 4};
  const VkSpecializationInfo spec{6, entries, sizeof data, data};
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = r->fold_mod;
  ci.stage.pName = "main";
  ci.stage.pSpecializationInfo = &spec;
  // Sharing the unpacked program's layout lets the same descriptor sets serve both pipelines.
  ci.layout = r->prog.layout;
  ci.basePipelineIndex = -1;
  VkPipeline pipe = VK_NULL_HANDLE;
  const VkResult res = vk_create_compute_pipeline(&ci, &pipe);
  if (res == VK_SUCCESS) {
    v->pipeline = pipe;
    publish(&v->state, REC_READY);
  } else {
    clog("cs %llx: packed pipeline failed: %d\n", ull(r->label), int(res));
    publish(&v->state, REC_FAILED);
  }
}

bool cs_fold_on(void) {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    const char *e = getenv("CORVHOST_VK_CS_FOLD");
    // An empty variable counts as unset and leaves the choice to the vendor test.
    const bool set = e && *e;
    // The answer is fixed by the first call, so the device properties must be filled in before it.
    const uint32_t vendor = g_vk.props.vendorID;
    // atoi yields 0 for text that is not a number, so such a value turns packing off.
    on = set ? atoi(e) != 0 : vendor == 0x5143 || vendor == 0x13B5;
    vlog("1x1x1 compute workgroups packed into %u-wide ones: %s (%s)\n", 64u, on ? "on" : "off",
         set ? "CORVHOST_VK_CS_FOLD" : "default for this GPU");
  });
  return on;
}

char *cs_fold_glsl(const char *text) {
  static const char kMain[] = "void main() {\n";
  if (!text || !strstr(text, kMain)) return nullptr;
  // Plain text matches, so a hit inside a longer name refuses as well, which costs only the
  // packing. gl_GlobalInvocationID is refused because the packed text uses it for its own index,
  // where it no longer equals the original ID.
  for (const char *bad : {"shared ", "barrier(", "gl_NumWorkGroups", "gl_GlobalInvocationID", "gl_Subgroup",
                          "gl_WorkGroupSize"})
    if (strstr(text, bad)) return nullptr;
  static const char kExt[] = "GL_KHR_shader_";
  const size_t ext = sizeof kExt - 1;
  // Each occurrence must directly follow the prefix: GL_KHR_shader_subgroup_basic passes,
  // subgroupAdd does not. The distance test comes first so that the comparison never starts before
  // the text.
  for (const char *s = strstr(text, "subgroup"); s; s = strstr(s + 1, "subgroup"))
    if (size_t(s - text) < ext || memcmp(s - ext, kExt, ext) != 0) return nullptr;

  // Replaces the opening line of main, so the constants land at global scope just before it. The
  // flat index is unpacked with x fastest: for 10x4x2, index 57 gives x = 7, y = 5 % 4 = 1 and z =
  // 57 / 40 = 1. Indices past the product do no work.
  static const char kHead[] =
      "layout(constant_id = 3) const uint LG_GX = 1u;\n"
      "layout(constant_id = 4) const uint LG_GY = 1u;\n"
      "layout(constant_id = 5) const uint LG_GZ = 1u;\n"
      "void main() {\n"
      "  uint lg_i = gl_GlobalInvocationID.x;\n"
      "  if (lg_i >= LG_GX * LG_GY * LG_GZ) return;\n"
      "  uvec3 lg_wg = uvec3(lg_i % LG_GX, (lg_i / LG_GX) % LG_GY, lg_i / (LG_GX * LG_GY));\n";
  static const struct {
    const char *from, *to;
  } kSwaps[] = {{"gl_WorkGroupID", "lg_wg"}, {"gl_LocalInvocationIndex", "0u"}, {"gl_LocalInvocationID", "uvec3(0u)"}};

  const size_t len = strlen(text);
  std::string out;
  out.reserve(2 * len + 1024);
  bool main_done = false;
  // One pass from left to right. Inserted text is not scanned again, so the head keeps its own
  // built-in.
  for (size_t i = 0; i < len;) {
    // main is known to lie ahead until it is found, so this comparison stays inside the text;
    // afterwards main_done skips it.
    if (!main_done && memcmp(text + i, kMain, sizeof kMain - 1) == 0) {
      out += kHead;
      i += sizeof kMain - 1;
      main_done = true;
      continue;
    }
    bool swapped = false;
    for (const auto &s : kSwaps) {
      const size_t n = strlen(s.from);
      if (strncmp(text + i, s.from, n) == 0) {
        out += s.to;
        i += n;
        swapped = true;
        break;
      }
    }
    if (!swapped) out += text[i++];
  }
  return strdup(out.c_str());
}
