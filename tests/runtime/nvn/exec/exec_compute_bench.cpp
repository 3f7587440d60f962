// CPU time of the dispatch path on the runtime's own device (lavapipe, no
// validation layer, the recorder as in a run), per dispatch, for a list of
// 1,000 dispatches of one program: the list walk, the program lookup, the
// descriptor set with its driver constant buffer, and the recorded packets.
// BM_dispatch_path is the render thread's own share; with the recorder on,
// BM_dispatch_path_and_recorder adds the wait until the recorder thread has
// made every Vulkan call the list queued. Reference in the same run: the same
// 1,000 dispatches recorded by the benchmark itself with vkCmdBindPipeline
// and vkCmdDispatch into a command buffer of its own (recorded, never
// submitted), its reset and begin timed with them: the runtime's list begins
// a command buffer used before inside its timed part, and the driver frees
// the last recording's commands there. A second reference records what the
// list must record to be correct besides: a barrier before each dispatch,
// as each stores into the image the last one stored into.
//
// And the storage snapshots' copy path: 64 binds of a 64 KiB storage range
// that a draw reads from a pool the CPU writes without caching, each bind
// copied into the ring, against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "exec_compute_programs.h"
#include "cpu.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/records/nvn_formats.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/api/nvn_program.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "support/bench_ratio.h"

extern "C" void hle_nvnMemoryPoolInitialize(guest_context *ctx);

namespace {

constexpr int kDispatches = 1000;
constexpr int kBinds = 64;
constexpr uint64_t kRange = 0x10000;

uint64_t g_next = GUEST_HEAP_BASE + 0x3000000;
uint64_t guest_alloc(uint64_t n) {
  const uint64_t at = g_next;
  g_next = (g_next + n + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

struct scene {
  bool ok = false;
  program_host program{};
  texture_host image{};
  texture_pool_slot slots[2] = {};
  texture_pool_host pool{};
  uint64_t list = 0;
  compute_rec *rec = nullptr;
  uint64_t range = 0;
  std::vector<uint8_t> sink;
};

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    setenv("CORVHOST_SYNC_SHADERS", "1", 0);
    setenv("CORVHOST_RENDER_THREAD", "0", 0);
    vk_context_create_headless();
    rec_init(0);
    if (!g_vk.dev) return sc;
    st_defaults();
    // The program stores into a 16 x 16 image in texture pool slot 1.
    const std::vector<uint64_t> words = csprog::image_words();
    const uint64_t code = guest_alloc(words.size() * 8), control = guest_alloc(2048);
    memcpy(reinterpret_cast<void *>(code), words.data(), words.size() * 8);
    const uint32_t local[3] = {1, 1, 1};
    memcpy(reinterpret_cast<void *>(control + 1864), local, sizeof local);
    sc->program.stages[NVN_STAGE_COMPUTE] = {NVN_STAGE_COMPUTE, code, control, 0, 0};
    sc->program.stage_mask = 1u << NVN_STAGE_COMPUTE;
    st.program = &sc->program;
    texture_host &t = sc->image;
    t.target = NVN_TARGET_2D;
    t.format = 37;
    t.width = t.height = 16;
    t.depth = t.levels = 1;
    t.flags = NVN_TEXTURE_FLAG_IMAGE;
    t.layout.width = t.layout.height = 16;
    t.layout.depth = t.layout.levels = 1;
    t.layout.format = nvn_format_info(37);
    sc->slots[1].texture = &t;
    sc->pool = texture_pool_host{0, 2, sc->slots};
    st.texture_pool = &sc->pool;
    st.images[NVN_STAGE_COMPUTE][0] = 1;
    // The list: the leading barrier, 1,000 dispatches of one group, the end.
    std::vector<cmd_record> records(kDispatches + 2);
    records[0].op = CMD_BARRIER;
    records[0].size = CMD_HEADER_SIZE;
    for (int i = 1; i <= kDispatches; i++) {
      records[i].op = CMD_DISPATCH;
      records[i].size = CMD_HEADER_SIZE;
      records[i].a1 = records[i].a2 = records[i].a3 = 1;
    }
    sc->list = guest_alloc(records.size() * sizeof(cmd_record));
    memcpy(reinterpret_cast<void *>(sc->list), records.data(), records.size() * sizeof(cmd_record));
    // The program and pipeline are made by the first dispatches.
    for (int i = 0; i < 100 && stat_dispatches == 0; i++) dispatch_compute(1, 1, 1);
    renderer_flush();
    sc->ok = stat_dispatches > 0;
    for (int i = 0; i < g_cs_n; i++)
      if (g_cs_tab[i].code == code) sc->rec = g_cs_tab[i].rec;
    // A pool that the CPU writes uncached: every draw bind of a small range
    // in it is copied.
    const uint64_t pool = guest_alloc(kRange);
    uint8_t builder[32] = {};
    const uint32_t flags = 0x12;
    const uint64_t size = kRange;
    memcpy(builder + 8, &flags, 4);
    memcpy(builder + 16, &pool, 8);
    memcpy(builder + 24, &size, 8);
    const uint64_t objects = guest_alloc(64);
    memcpy(reinterpret_cast<void *>(objects + 16), builder, 32);
    guest_context c{};
    c.x[0] = objects;
    c.x[1] = objects + 16;
    hle_nvnMemoryPoolInitialize(&c);
    for (uint64_t i = 0; i < kRange; i++) reinterpret_cast<uint8_t *>(pool)[i] = uint8_t(i * 7);
    sc->range = pool;
    sc->sink.resize(kRange * kBinds);
    snap_decide_for(0x8000000, true, false);
    // The heap shaders reach goes up to the ring's end, as it does while
    // snapshots are in force.
    gmem_heap_size = [] { return 0x8000000 + SNAP_RING_BYTES; };
    return sc;
  }();
  return *s;
}

void BM_dispatch_path(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the dispatch path does not dispatch");
    return;
  }
  st.program = &sc.program;
  for (auto _ : state) {
    exec_list(sc.list, 0);
    state.PauseTiming();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_dispatch"] = benchmark::Counter(double(kDispatches) * state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_dispatch_path_and_recorder(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the dispatch path does not dispatch");
    return;
  }
  st.program = &sc.program;
  for (auto _ : state) {
    exec_list(sc.list, 0);
    rec_drain();
    state.PauseTiming();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_dispatch"] = benchmark::Counter(double(kDispatches) * state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The direct reference; with `barriers`, what a list of dispatches that
// each store into the same image must record to be correct: the pipeline
// bound once and a full memory barrier before every dispatch (the runtime's
// list records the same, as the validation layer's synchronisation checks
// demand of it).
void dispatch_direct(benchmark::State &state, bool barriers) {
  scene &sc = the_scene();
  if (!sc.ok || !sc.rec) {
    state.SkipWithError("the dispatch path does not dispatch");
    return;
  }
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = g_vk.family;
  VkCommandPool pool;
  vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool);
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb;
  vkAllocateCommandBuffers(g_vk.dev, &ai, &cb);
  for (auto _ : state) {
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &bi);
    if (barriers) {
      VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
      mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
      mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
      VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      di.memoryBarrierCount = 1;
      di.pMemoryBarriers = &mb;
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, sc.rec->pipeline);
      for (int i = 0; i < kDispatches; i++) {
        vkCmdPipelineBarrier2(cb, &di);
        vkCmdDispatch(cb, 1, 1, 1);
      }
    } else {
      for (int i = 0; i < kDispatches; i++) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, sc.rec->pipeline);
        vkCmdDispatch(cb, 1, 1, 1);
      }
    }
    vkEndCommandBuffer(cb);
  }
  vkDestroyCommandPool(g_vk.dev, pool, nullptr);
  state.counters["ns_per_dispatch"] = benchmark::Counter(double(kDispatches) * state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_dispatch_direct(benchmark::State &state) { dispatch_direct(state, false); }
void BM_dispatch_direct_barriers(benchmark::State &state) { dispatch_direct(state, true); }

void BM_snapshot_copies(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok || !snap_on()) {
    state.SkipWithError("storage snapshots are off");
    return;
  }
  st.storage[NVN_STAGE_FRAGMENT][0] = {sc.range, kRange};
  const uint64_t copies = stat_snap_copies;
  for (auto _ : state) {
    for (int i = 0; i < kBinds; i++) snap_apply(NVN_STAGE_FRAGMENT, 1);
    state.PauseTiming();
    // Something to submit, so that the ring's halves come free.
    vk_full_barrier(vk_cmd());
    renderer_flush();
    state.ResumeTiming();
  }
  if (stat_snap_copies - copies != uint64_t(kBinds) * state.iterations()) state.SkipWithError("a bind was not copied");
  state.SetBytesProcessed(int64_t(state.iterations()) * kBinds * int64_t(kRange));
}

void BM_memcpy(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBinds; i++)
      memcpy(sc.sink.data() + uint64_t(i) * kRange, reinterpret_cast<const void *>(sc.range), kRange);
    benchmark::DoNotOptimize(sc.sink.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBinds * int64_t(kRange));
}

BENCHMARK(BM_dispatch_path)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_dispatch_path_and_recorder)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_dispatch_direct)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_dispatch_direct_barriers)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_snapshot_copies)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_dispatch_direct", "BM_dispatch_path"},
                    {"BM_dispatch_direct", "BM_dispatch_path_and_recorder"},
                    {"BM_dispatch_direct_barriers", "BM_dispatch_path"},
                    {"BM_dispatch_direct_barriers", "BM_dispatch_path_and_recorder"},
                    {"BM_memcpy", "BM_snapshot_copies"}});
  return 0;
}
