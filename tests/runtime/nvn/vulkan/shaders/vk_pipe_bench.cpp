// The shader side's speed on the runtime's own device (lavapipe, no
// validation layer), each against a reference measured in the same run:
//  - a fixture program from its first miss to a ready pipeline: queued on
//    the translator thread, translated, compiled and laid out on a build
//    worker, its pipeline built on a worker, waited for as the recorder waits
//    (pipe_resolve), against compiling the same two GLSL texts and creating
//    the same pipeline directly, on one thread, with a hand-written
//    create-info;
//  - a pipeline lookup on the hit path: the key's hash and a probe of an
//    8192-slot open-addressing table with a full key compare, as the
//    executor makes it, against std::unordered_map over the same 688-byte
//    keys.
// The SPIR-V file cache is off (CORVHOST_VK_NO_SPIRV_CACHE), so every
// iteration compiles; lavapipe's pipeline cache keeps nothing.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "support/bench_ratio.h"
#include "support/maxwell_fixture.h"
#include "vk_pipe_fixture.h"

// Benchmarks two pairs of work, each a runtime path beside its reference, and passes the pairs to
// bench_ratio_main. device() runs its set-up once, on first use: it makes the headless device,
// loads both fixtures and keeps their translated texts, and the benchmarks report an error if that
// failed. The two pipeline benchmarks start from those fixtures, one through program and pipeline
// records handed to other threads, the other by direct Vulkan calls. The two lookup benchmarks
// share one key_set, built through keys() before their timed loops, so both look up the same keys
// in the same order. The two settings functions are defined here as no-ops.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

// Filled once inside device() and left unchanged after that. Program records hold raw addresses
// into the code vectors, so these must outlive each record and must not be resized.
maxwell_fixture g_vs, g_fs;
std::string g_vs_text, g_fs_text;

// The static initialiser runs the lambda once, so a failure is remembered too and later callers
// get false without another attempt.
bool device(void) {
  static const bool ok = [] {
#ifdef VKH_LAVAPIPE_ICD
    // The last argument 0 keeps a driver list already set in the environment, while the 1 on the
    // next call overwrites any earlier value. Both are set before the context is created, because
    // the Vulkan loader reads its variable when the instance is made.
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    setenv("CORVHOST_VK_NO_SPIRV_CACHE", "1", 1);
    vk_context_create_headless();
    std::string err;
    if (!maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/vs_position_fixups.mxw", g_vs, err) ||
        !maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/fs_colour.mxw", g_fs, err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
    // The texts the translator makes of the fixtures, for the reference.
    maxwell_result *v = maxwell_fixture_translate(g_vs), *f = maxwell_fixture_translate(g_fs);
    // The text is copied before maxwell_free releases the result. A null text becomes an empty
    // string, which makes the final check return false.
    g_vs_text = v->glsl ? v->glsl : "";
    g_fs_text = f->glsl ? f->glsl : "";
    maxwell_free(v);
    maxwell_free(f);
    return g_vk.dev != VK_NULL_HANDLE && !g_vs_text.empty() && !g_fs_text.empty();
  }();
  return ok;
}

// Makes a new record for each call, so no iteration finds a program that is already built. The
// code addresses point straight into the fixtures' own vectors, and glsl is set on the record's
// copies of the keys only.
program_rec *fixture_program(void) {
  program_rec *p = program_rec_new();
  p->vs_code = reinterpret_cast<uint64_t>(g_vs.code.data());
  p->vs_limit = g_vs.limit;
  p->fs_code = reinterpret_cast<uint64_t>(g_fs.code.data());
  p->fs_limit = g_fs.limit;
  p->vkey = g_vs.key;
  p->fkey = g_fs.key;
  p->vkey.glsl = p->fkey.glsl = 1;
  return p;
}

void BM_first_miss_to_ready_pipeline(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  double program_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    program_rec *p = fixture_program();
    // The result arrives through p->state, which another thread moves on from REC_BUILDING. The
    // loop below yields while it waits, and the pipeline key is made only once the state is
    // REC_READY.
    run_translate(translate_program, p);
    while (rec_state_load(&p->state) == REC_BUILDING) std::this_thread::yield();
    if (rec_state_load(&p->state) != REC_READY) return state.SkipWithError("the program failed");
    // Summed in nanoseconds over the iterations, then divided by 1e6 and the iteration count
    // below: 30,000,000 ns over 3 iterations gives a program_ms of 10.
    program_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    pipeline_rec *r = pipeline_rec_new(nullptr);
    r->key = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
    run_job(build_pipeline, r);
    if (!pipe_resolve(r, 1)) return state.SkipWithError("the pipeline failed");
    // Clean-up is kept out of the measured time. The records are destroyed only after jobs_pending
    // has dropped to zero, so no counted job is left that could still use them.
    state.PauseTiming();
    while (jobs_pending.load()) std::this_thread::yield();
    pipeline_rec_destroy(r);
    program_rec_destroy(p);
    state.ResumeTiming();
  }
  // The share of it until the program is ready (translated and compiled).
  state.counters["program_ms"] = program_ns / 1e6 / double(state.iterations());
}

// The same pipeline made directly: both texts compiled, modules, the two set
// layouts and the pipeline layout, one create-info written out by hand.
void BM_direct_compile_and_create(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  for (auto _ : state) {
    size_t nv = 0, nf = 0;
    uint32_t *v = vk_glsl_to_spirv(g_vs_text.c_str(), VK_SPIRV_VERTEX, "vs", &nv);
    uint32_t *f = vk_glsl_to_spirv(g_fs_text.c_str(), VK_SPIRV_FRAGMENT, "fs", &nf);
    if (!v || !f) return state.SkipWithError("compile failed");
    refl_binding b[96];
    size_t nb = vk_reflect(v, nv, b, 96);
    // Both stages share one array: the fragment bindings go right after the vertex ones, with only
    // the remaining room offered. With 5 vertex bindings the second call starts at b[5] and may
    // write 91.
    nb += vk_reflect(f, nf, b + nb, 96 - nb);
    // The modules are created before the words are freed, since creation reads them.
    VkShaderModule vm = vk_module(v, nv), fm = vk_module(f, nf);
    free(v);
    free(f);
    // The position in this array is the set number in the pipeline layout: set 0 for the vertex
    // stage, set 1 for the fragment stage.
    VkDescriptorSetLayout sets[2] = {vk_set_layout(b, nb, 0, VK_SHADER_STAGE_VERTEX_BIT),
                                     vk_set_layout(b, nb, 1, VK_SHADER_STAGE_FRAGMENT_BIT)};
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    lci.setLayoutCount = 2;
    lci.pSetLayouts = sets;
    VkPipelineLayout layout;
    vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &layout);

    VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vm;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = fm;
    st[1].pName = "main";
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts must be given although viewport and scissor are dynamic; the pointers to the
    // values may then stay null.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Line width is not among the dynamic states, so it needs a valid value here;
    // zero-initialisation would leave it at 0.
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState att{};
    // Enables all four colour channels; the zeroed default would mask out every write.
    att.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // The vertex input state is last in dyn, so a count of 2 drops just that entry when the device
    // lacks it. pVertexInputState below follows the same flag and is null only when the state is
    // dynamic.
    dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
    dy.pDynamicStates = dyn;
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &colour;
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // With dynamic rendering there is no render pass object, so the colour format reaches the
    // pipeline through this chained structure.
    gi.pNext = &ri;
    gi.stageCount = 2;
    gi.pStages = st;
    gi.pVertexInputState = g_vk.dyn_vertex ? nullptr : &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = layout;
    VkPipeline pipe;
    if (vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &gi, nullptr, &pipe) != VK_SUCCESS)
      return state.SkipWithError("create failed");
    state.PauseTiming();
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    for (VkDescriptorSetLayout s : sets) vkDestroyDescriptorSetLayout(g_vk.dev, s, nullptr);
    vkDestroyShaderModule(g_vk.dev, vm, nullptr);
    vkDestroyShaderModule(g_vk.dev, fm, nullptr);
    state.ResumeTiming();
  }
}

// ---- lookups on the hit path ------------------------------------------------------

constexpr int kKeys = 1024;

// Owns the records that both lookup structures point to. The table stores record pointers and the
// map also views the key bytes inside recs, so recs must not grow or move once they are filled.
// The keys vector holds copies, so a lookup compares bytes at a different address from the stored
// key.
struct key_set {
  std::vector<pipeline_key> keys;  // what the draws look up, in draw order
  std::vector<pipeline_rec> recs;
  struct slot {
    uint64_t key;
    pipeline_rec *rec;
  };
  // A zero key marks a free slot. At most 1024 of the 8192 slots are taken, so probe runs stay
  // short and an insert finds room.
  std::vector<slot> table = std::vector<slot>(8192);
  std::unordered_map<std::string_view, pipeline_rec *> map;
  key_set() {
    // Without a device the keys vector stays empty, which the lookup benchmarks test before they
    // start.
    if (!device()) return;
    static maxwell_result vs{}, fs{};
    static program_rec prog{};
    vs.in_mask = 0x7;
    fs.out_mask = 0xff;
    prog.vs = &vs;
    prog.fs = &fs;
    // The fixed seed gives the same keys and the same lookup order on every run.
    std::mt19937 rng(3);
    recs.resize(kKeys);
    for (int i = 0; i < kKeys; i++) {
      uint32_t attrs[3], nvn[8] = {37, 37}, fmt[8] = {uint32_t(VK_FORMAT_R8G8B8A8_UNORM),
                                                    uint32_t(VK_FORMAT_R16G16B16A16_SFLOAT)};
      // Packs a value from 37 to 46 in the low bits, a flag at bit 8 and a multiple of 4 up to 28
      // from bit 13. For example 40, 1 and 12 give 40 + 256 + 98304 = 98600.
      for (uint32_t &a : attrs) a = uint32_t(37 + rng() % 10) | uint32_t(rng() % 2) << 8 | uint32_t(4 * (rng() % 8)) << 13;
      pipe_stream streams[2] = {{uint32_t(16 + 4 * (rng() % 8)), 0}, {uint32_t(8 * (rng() % 3)), uint32_t(rng() % 2)}};
      uint8_t blend[8][8] = {};
      blend[0][1] = uint8_t(1 + rng() % 11);
      blend[0][2] = uint8_t(1 + rng() % 11);
      pipe_inputs in{};
      in.attrs = attrs;
      in.nattrs = 3;
      in.streams = streams;
      in.nstreams = 2;
      in.color_nvn = nvn;
      in.write_mask = uint32_t(rng() & 0xff);
      in.blend_mask = uint8_t(rng() % 2);
      in.blend = blend;
      in.topology = 2;
      in.polygon_fill = 1;
      pipe_key_fill(&recs[i].key, &prog, &in, fmt, 2, 0, 0, 1, nullptr);
    }
    for (pipeline_rec &r : recs) {
      const uint64_t h = pipe_key_hash(&r.key);
      // Folds higher hash bits into the 13-bit slot number: a hash of 0x20000005 gives 1 ^ 5 =
      // slot 4. The mask works because the table size is a power of two, and it also wraps a probe
      // from slot 8191 to 0. The lookup benchmark must use the same formula.
      uint32_t s = uint32_t((h >> 29) ^ h) & 8191;
      while (table[s].key && !(table[s].key == h && memcmp(&table[s].rec->key, &r.key, sizeof r.key) == 0))
        s = (s + 1) & 8191;
      // If two records have equal keys, the probe stops at the first one's slot and the later
      // record replaces it, while emplace keeps the earlier one. Both structures therefore hold
      // each distinct key once.
      table[s] = {h, &r};
      map.emplace(std::string_view(reinterpret_cast<const char *>(&r.key), sizeof r.key), &r);
    }
    // Draws 8192 lookups with repetition from the stored records, so each one is a hit.
    for (int i = 0; i < 8 * kKeys; i++) keys.push_back(recs[rng() % kKeys].key);
  }
};

key_set &keys(void) {
  // Built on the first call and never deleted, so the pointers and views inside it stay valid
  // until the program ends.
  static key_set *k = new key_set;
  return *k;
}

void BM_hit_probe_of_the_pipeline_table(benchmark::State &state) {
  key_set &k = keys();
  if (k.keys.empty()) return state.SkipWithError("no device");
  size_t i = 0;
  for (auto _ : state) {
    const pipeline_key &key = k.keys[i++ % k.keys.size()];
    const uint64_t h = pipe_key_hash(&key);
    // The probe below has no exit at a free slot; it ends because each looked-up key was inserted.
    // The stored hash is compared first, so the full key bytes are read only when the hashes
    // agree.
    uint32_t s = uint32_t((h >> 29) ^ h) & 8191;
    while (!(k.table[s].key == h && memcmp(&k.table[s].rec->key, &key, sizeof key) == 0)) s = (s + 1) & 8191;
    benchmark::DoNotOptimize(k.table[s].rec);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_hit_std_unordered_map(benchmark::State &state) {
  key_set &k = keys();
  if (k.keys.empty()) return state.SkipWithError("no device");
  size_t i = 0;
  for (auto _ : state) {
    const pipeline_key &key = k.keys[i++ % k.keys.size()];
    // The view covers the whole key without copying it, so hashing and comparison run over all its
    // bytes. The result is used without an end() check because the key is known to be present.
    auto it = k.map.find(std::string_view(reinterpret_cast<const char *>(&key), sizeof key));
    benchmark::DoNotOptimize(it->second);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Real time is used because much of the work runs on other threads, which the main thread's CPU
// time would not include.
BENCHMARK(BM_first_miss_to_ready_pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_direct_compile_and_create)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hit_probe_of_the_pipeline_table);
BENCHMARK(BM_hit_std_unordered_map);

}  // namespace

int main(int argc, char **argv) {
  // Each pair names the reference first and the runtime's path second; the strings must match the
  // registered benchmark names.
  bench_ratio_main(argc, argv,
                   {{"BM_direct_compile_and_create", "BM_first_miss_to_ready_pipeline"},
                    {"BM_hit_std_unordered_map", "BM_hit_probe_of_the_pipeline_table"}});
  return 0;
}
