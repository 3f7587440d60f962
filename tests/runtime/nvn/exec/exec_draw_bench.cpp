// CPU time of the draw path on the runtime's own device (lavapipe, no
// validation layer, the recorder as in a run), per draw, for a scripted frame
// of 1,000 draws with state changes: every draw binds another uniform range
// and another vertex buffer, every tenth another viewport. What is timed is
// the render thread's side: the program and pipeline lookups, the state
// filter, the two descriptor sets with their constant copies, the vertex
// copies and the recorded packets. The GPU's work is submitted outside the
// timed part.
//
// Reference in the same run: 1,000 draws of the same program with nothing
// changed between them, where every lookup hits its memo, the state filter
// records nothing and the constant copies are reused: what the state
// changes of the scripted frame cost on top.
//
// And a frame of 1,000 indexed draws of 100 static meshes (8 KiB of
// vertices and 3 KiB of indices each): copied for every draw (the meshes
// below the guest heap, where nothing is bound in place), bound in place
// from the imported heap with the vertex cache off, and from the vertex
// cache. Timed is the render thread's side up to the submission, which
// includes the cache's flush; each reports the geometry bytes copied per
// frame (the draws' copies and the cache's).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "draw_bench_scene.h"
#include "core/kernel/kernel_objects.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_direct.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "nvn/vulkan/record/vk_host_alloc.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/plat_clock.h"
#include "rec_frame.frag.h"
#include "rec_frame.vert.h"
#include "support/bench_ratio.h"
#include "support/vkh_pipeline.h"

namespace {

constexpr int kDraws = 1000;
using bench_scene::W;
using bench_scene::H;
bench_scene::guest_bump g_mem{GUEST_HEAP_BASE + 0x3000000};

struct scene {
  bool ok = false;
  texture_host target{};
  program_host program{};
  uint64_t uniforms[2] = {}, verts[2] = {};
};

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
    if (!bench_scene::device_up()) return sc;
    for (int i = 0; i < 2; i++) {
      sc->uniforms[i] = g_mem.alloc(256);
      const float c[4] = {float(i), 0.5f, 0.25f, 1};
      memcpy(reinterpret_cast<void *>(sc->uniforms[i]), c, sizeof c);
      sc->verts[i] = g_mem.alloc(64);
    }
    bench_scene::bind(sc->target, sc->program, g_mem, sc->verts[0]);
    memcpy(reinterpret_cast<void *>(sc->verts[1]), reinterpret_cast<const void *>(sc->verts[0]), 24);
    st.uniform[1][0] = {sc->uniforms[0], 256};
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = 4;
    r.a3 = 3;
    // The program and pipeline are made inline by the first draws.
    for (int i = 0; i < 100 && stat_draws == 0; i++) draw(&r, false);
    vk_end_pass();
    renderer_flush();
    sc->ok = stat_draws > 0;
    return sc;
  }();
  return *s;
}

// With CORVHOST_VK_PROF: where the render thread's time per draw goes (the
// draw path's own steps, in ns per draw; the clock reads of the profile are
// part of them), beside the benchmark's figures.
void step_counters(benchmark::State &state, uint64_t draws) {
  vk_exec_stats e{};
  vk_exec_stats_take(&e);
  if (!getenv("CORVHOST_VK_PROF") || !draws) return;
  const double k = 1e6 / double(draws);
  const std::pair<const char *, double> steps[] = {{"draw_ns", e.draw_ms}, {"pre_ns", e.pre_ms}, {"key_ns", e.key_ms},
                                                   {"dyn_ns", e.dyn_ms},   {"sets_ns", e.sets_ms}, {"tex_ns", e.tex_ms},
                                                   {"vtx_ns", e.vtx_ms}};
  for (const auto &[name, ms] : steps) state.counters[name] = ms * k;
}

void BM_draw_path(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the draw path does not draw");
    return;
  }
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  step_counters(state, 0);
  for (auto _ : state) {
    for (int i = 0; i < kDraws; i++) {
      st.uniform[1][0] = {sc.uniforms[i & 1], 256};
      st.vertex_buffers[0] = {sc.verts[(i >> 1) & 1], 24};
      if (i % 10 == 0) st.viewports[0] = {float(i % 3), 0, float(W - i % 3), float(H)};
      draw(&r, false);
    }
    state.PauseTiming();
    vk_end_pass();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  step_counters(state, uint64_t(kDraws) * state.iterations());
}

void BM_draw_repeat(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the draw path does not draw");
    return;
  }
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  st.uniform[1][0] = {sc.uniforms[0], 256};
  st.vertex_buffers[0] = {sc.verts[0], 24};
  st.viewports[0] = {0, 0, float(W), float(H)};
  for (auto _ : state) {
    for (int i = 0; i < kDraws; i++) draw(&r, false);
    state.PauseTiming();
    vk_end_pass();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int kMeshes = 100, kMeshVertices = 1024, kMeshIndices = 1536;
constexpr uint64_t kHeapSize = 256ull << 20;

struct static_meshes {
  bool ok = false;
  uint64_t heap[kMeshes][2] = {}, low[kMeshes][2] = {};  // {vertices, indices}
};

static_meshes &the_meshes() {
  static static_meshes *s = [] {
    auto *m = new static_meshes;
    if (!the_scene().ok) return m;
    // Small triangles in one corner: the GPU's share stays small.
    std::vector<float> v(2 * kMeshVertices);
    for (int i = 0; i < kMeshVertices; i++) {
      v[2 * i] = -1 + 0.05f * float(i % 3 == 1);
      v[2 * i + 1] = -1 + 0.05f * float(i % 3 == 2);
    }
    std::vector<uint16_t> idx(kMeshIndices);
    for (int i = 0; i < kMeshIndices; i++) idx[i] = uint16_t(i % kMeshVertices);
    bench_scene::guest_bump low{0x7200000000ull};
    for (int k = 0; k < kMeshes; k++) {
      for (int heap = 0; heap < 2; heap++) {
        uint64_t *at = heap ? m->heap[k] : m->low[k];
        bench_scene::guest_bump &mem = heap ? g_mem : low;
        at[0] = mem.alloc(v.size() * 4);
        at[1] = mem.alloc(idx.size() * 2);
        memcpy(reinterpret_cast<void *>(at[0]), v.data(), v.size() * 4);
        memcpy(reinterpret_cast<void *>(at[1]), idx.data(), idx.size() * 2);
      }
    }
    m->ok = true;
    return m;
  }();
  return *s;
}

uint64_t geometry_copied(void) {
  const gd_totals d = gd_totals_now();
  return d.copied[0] + d.copied[1] + vc_totals_now().copied;
}

void static_frame(const static_meshes &m, bool heap) {
  cmd_record r{};
  r.op = CMD_DRAW_ELEMENTS;
  r.a1 = 4;
  r.a2 = 1;
  r.a3 = kMeshIndices;
  for (int i = 0; i < kDraws; i++) {
    const uint64_t *at = heap ? m.heap[i % kMeshes] : m.low[i % kMeshes];
    st.vertex_buffers[0] = {at[0], uint64_t(kMeshVertices) * 8};
    r.a4 = at[1];
    draw(&r, true);
  }
  vk_end_pass();
  renderer_submit();
}

void static_meshes_bench(benchmark::State &state, bool heap, bool cache) {
  const static_meshes &m = the_meshes();
  if (!m.ok) {
    state.SkipWithError("the draw path does not draw");
    return;
  }
  vc_set_on(cache);
  st.uniform[1][0] = {the_scene().uniforms[0], 256};
  st.viewports[0] = {0, 0, float(W), float(H)};
  // The first frame fills the cache; the figures are the frames after it.
  static_frame(m, heap);
  renderer_sync();
  const uint64_t copied = geometry_copied();
  for (auto _ : state) {
    static_frame(m, heap);
    state.PauseTiming();
    renderer_sync();
    state.ResumeTiming();
  }
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["copied_bytes_per_frame"] = double(geometry_copied() - copied) / double(state.iterations());
  vc_set_on(true);
}

void BM_static_copied(benchmark::State &state) { static_meshes_bench(state, false, false); }
void BM_static_in_place(benchmark::State &state) { static_meshes_bench(state, true, false); }
void BM_static_cached(benchmark::State &state) { static_meshes_bench(state, true, true); }

BENCHMARK(BM_draw_path)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_draw_repeat)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_static_copied)->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_static_in_place)->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_static_cached)->Unit(benchmark::kMicrosecond)->Iterations(10);

// ---------------------------------------------------------------------------
// Against the same draws made directly. Ours with the recorder's side
// counted: the scripted frame's 1,000 draws and then the wait until the
// recorder thread has made every Vulkan call they queued. The same with the
// recorder off runs in a child process started before any device exists
// (the recorder is chosen once per process), timed there frame by frame and
// reported through a pipe, so both modes are repeated and interleaved in one
// run. Reference: the benchmark itself records the Vulkan commands those
// draws need on the same device, into its own command buffer, with the same
// changes between draws: another uniform range every draw (one of two
// descriptor sets), another vertex buffer every other draw, another viewport
// every tenth.
//
// The runtime records each frame into a command buffer used before, and its
// first draw begins that buffer inside the timed part: the driver then frees
// the commands of its last recording (one allocation per command on
// lavapipe; with the recorder on that runs on the recorder thread, which the
// wait includes). The reference pays the same by resetting and beginning its
// command buffer inside its timed part too; a reference that left its reset
// out would time less work than ours. And like the runtime's, each of its
// frames is submitted and waited for outside the timed part: a reset frees
// what the GPU has read since it was recorded, and a reference never
// submitted would free commands still in its own core's cache, three to four
// times as fast (the driver walks every command it frees).
//
// The runtime's command pool gives the driver its blocks from the slab
// allocator (vk_host_alloc); the reference that counts records into a pool
// with the same allocator. The second reference, a pool without allocator
// callbacks, spends over half its time in the C library's malloc and free
// inside the driver: it shows what the allocator saves, not what our draw
// path costs over direct recording.

// The scripted frame's changes before draw i, as BM_draw_path makes them.
void script_state(scene &sc, int i) {
  st.uniform[1][0] = {sc.uniforms[i & 1], 256};
  st.vertex_buffers[0] = {sc.verts[(i >> 1) & 1], 24};
  if (i % 10 == 0) st.viewports[0] = {float(i % 3), 0, float(W - i % 3), float(H)};
}

// The frames' two stages, summed: the draws on the render thread, and the
// wait after them until the recorder has made every call they queued.
uint64_t g_draws_ns = 0, g_drain_ns = 0;

// One scripted frame and the recorder's share, timed; the GPU's work after
// it is not. Nanoseconds, or -1 without a device.
int64_t frame_and_recorder(void) {
  scene &sc = the_scene();
  if (!sc.ok) return -1;
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  const uint64_t t0 = plat_now_ns();
  for (int i = 0; i < kDraws; i++) script_state(sc, i), draw(&r, false);
  const uint64_t tm = plat_now_ns();
  rec_drain();
  const uint64_t t1 = plat_now_ns();
  g_draws_ns += tm - t0;
  g_drain_ns += t1 - tm;
  vk_end_pass();
  renderer_flush();
  return int64_t(t1 - t0);
}

// Beside the time, the packets and their bytes per draw; with
// CORVHOST_VK_PROF also the recorder thread's busy time per draw (its share
// of the frames and of their submissions).
void BM_draw_path_and_recorder(benchmark::State &state) {
  if (!the_scene().ok) return state.SkipWithError("the draw path does not draw");
  rec_stats before{};
  rec_stats_take(&before);
  g_draws_ns = g_drain_ns = 0;
  for (auto _ : state) state.SetIterationTime(double(frame_and_recorder()) / 1e9);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  rec_stats after{};
  rec_stats_take(&after);
  const double draws = double(kDraws) * double(state.iterations());
  if (draws > 0) {
    state.counters["packets_per_draw"] = double(after.packets) / draws;
    state.counters["packet_bytes_per_draw"] = double(after.bytes) / draws;
    state.counters["draws_ns_per_draw"] = double(g_draws_ns) / draws;
    state.counters["drain_ns_per_draw"] = double(g_drain_ns) / draws;
    state.counters["wakeups_per_frame"] = double(after.wakeups) * kDraws / draws;
    if (getenv("CORVHOST_VK_PROF")) state.counters["recorder_busy_ns_per_draw"] = double(after.busy_ns) / draws;
  }
}

// The driver's share of the whole path: the scripted frame's draws queue
// their packets while the recorder thread is kept off the ring (the bench
// holds the ring's runner, so the thread waits as it does while a drain
// runs), then the drain runs every packet on this thread. Timed is that run
// alone: the Vulkan calls the draw path chose for the frame and the
// recorder's thunks, with none of the draw path's own work and without the
// trip between threads. Against the direct reference it shows how much of
// the whole path's ratio the command stream itself takes.
int64_t frame_commands_only(void) {
  scene &sc = the_scene();
  if (!sc.ok || !rec_on()) return -1;
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  rec_drain();
  int32_t idle = 0;
  while (!g_rec.ring.runner.compare_exchange_weak(idle, 3)) idle = 0;
  for (int i = 0; i < kDraws; i++) script_state(sc, i), draw(&r, false);
  // Released just before the drain takes it: the recorder thread looks
  // again only after its millisecond's wait, so the drain runs the packets.
  g_rec.ring.runner.store(0);
  const uint64_t t0 = plat_now_ns();
  rec_drain();
  const uint64_t t1 = plat_now_ns();
  vk_end_pass();
  renderer_flush();
  return int64_t(t1 - t0);
}

void BM_draw_commands_only(benchmark::State &state) {
  if (!the_scene().ok) return state.SkipWithError("the draw path does not draw");
  if (!rec_on()) return state.SkipWithError("recorder off");
  for (auto _ : state) state.SetIterationTime(double(frame_commands_only()) / 1e9);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The child with the recorder off: one frame per byte read, its time written
// back.
struct off_child {
  int to = -1, from = -1;
  pid_t pid = -1;
} g_off;

void off_child_start(void) {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return;
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    close(a[1]);
    close(b[0]);
    setenv("CORVHOST_VK_RECORDER", "0", 1);
    char c;
    while (read(a[0], &c, 1) == 1) {
      const int64_t ns = frame_and_recorder();
      if (write(b[1], &ns, sizeof ns) != sizeof ns) break;
    }
    _exit(0);
  }
  close(a[0]);
  close(b[1]);
  g_off = {a[1], b[0], pid};
}

int64_t off_frame(void) {
  const char c = 1;
  int64_t ns = -1;
  if (g_off.to < 0 || write(g_off.to, &c, 1) != 1 || read(g_off.from, &ns, sizeof ns) != sizeof ns) return -1;
  return ns;
}

void BM_draw_path_and_recorder_off(benchmark::State &state) {
  if (off_frame() < 0) return state.SkipWithError("no child with the recorder off");
  for (auto _ : state) state.SetIterationTime(double(off_frame()) / 1e9);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct direct_draws {
  bool ok = false;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet sets[2] = {};
  VkBuffer buffer = VK_NULL_HANDLE;  // uniforms at 0 and 256, vertices at 512 and 1024
  VkCommandBuffer cb = VK_NULL_HANDLE;         // pool with the runtime's allocator
  VkCommandBuffer cb_malloc = VK_NULL_HANDLE;  // pool without allocator callbacks
  VkFence fence = VK_NULL_HANDLE;              // each frame's submission
};

direct_draws &direct() {
  static direct_draws *d = [] {
    auto *f = new direct_draws;
    if (!the_scene().ok) return f;
    VkDevice dev = g_vk.dev;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 4096;
    bci.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (vkCreateBuffer(dev, &bci, nullptr, &f->buffer) != VK_SUCCESS) return f;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, f->buffer, &req);
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    while (mai.memoryTypeIndex < mp.memoryTypeCount &&
           !((req.memoryTypeBits >> mai.memoryTypeIndex & 1) &&
             (mp.memoryTypes[mai.memoryTypeIndex].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)))
      mai.memoryTypeIndex++;
    VkDeviceMemory mem;
    if (vkAllocateMemory(dev, &mai, nullptr, &mem) != VK_SUCCESS || vkBindBufferMemory(dev, f->buffer, mem, 0))
      return f;

    VkDescriptorSetLayoutBinding lb{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 1;
    dl.pBindings = &lb;
    VkDescriptorSetLayout set_layout;
    vkCreateDescriptorSetLayout(dev, &dl, nullptr, &set_layout);
    const VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pr;
    vkCreatePipelineLayout(dev, &pl, nullptr, &f->layout);
    vkh_pipeline_info pi;
    pi.vertex = vkh_shader_module(dev, rec_frame_vert, sizeof rec_frame_vert);
    pi.fragment = vkh_shader_module(dev, rec_frame_frag, sizeof rec_frame_frag);
    pi.layout = f->layout;
    vkh_vec2_stream(pi);
    pi.colors = {VK_FORMAT_R8G8B8A8_UNORM};
    if (vkh_graphics_pipeline(dev, pi, f->pipeline) != VK_SUCCESS) return f;

    const VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dp.maxSets = 2;
    dp.poolSizeCount = 1;
    dp.pPoolSizes = &ps;
    VkDescriptorPool pool;
    vkCreateDescriptorPool(dev, &dp, nullptr, &pool);
    const VkDescriptorSetLayout layouts[2] = {set_layout, set_layout};
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    da.descriptorPool = pool;
    da.descriptorSetCount = 2;
    da.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(dev, &da, f->sets) != VK_SUCCESS) return f;
    for (int i = 0; i < 2; i++) {
      const VkDescriptorBufferInfo bi{f->buffer, VkDeviceSize(256 * i), 256};
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = f->sets[i];
      w.descriptorCount = 1;
      w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w.pBufferInfo = &bi;
      vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
    }
    // Pools of their own (the recorder thread records from the runtime's):
    // one with the runtime's allocator, as the runtime's pool has, and one
    // with the driver's default (malloc).
    VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cp.queueFamilyIndex = g_vk.family;
    VkCommandPool cmd_pool, malloc_pool;
    if (vkCreateCommandPool(dev, &cp, vk_host_alloc_callbacks(vk_host_alloc_create()), &cmd_pool) != VK_SUCCESS ||
        vkCreateCommandPool(dev, &cp, nullptr, &malloc_pool) != VK_SUCCESS)
      return f;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = cmd_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    f->ok = vkAllocateCommandBuffers(dev, &ai, &f->cb) == VK_SUCCESS;
    ai.commandPool = malloc_pool;
    f->ok = f->ok && vkAllocateCommandBuffers(dev, &ai, &f->cb_malloc) == VK_SUCCESS;
    const VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    f->ok = f->ok && vkCreateFence(dev, &fi, nullptr, &f->fence) == VK_SUCCESS;
    return f;
  }();
  return *d;
}

// The direct frames, the command buffer's reset and begin timed with them.
void direct_frames(benchmark::State &state, VkCommandBuffer cb) {
  direct_draws &d = direct();
  if (!d.ok) return state.SkipWithError("no direct pipeline");
  const VkRect2D sc{{0, 0}, {W, H}};
  const float push[4] = {0, 0, 0.5f, 0};
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  for (auto _ : state) {
    vkResetCommandBuffer(cb, 0);
    vkBeginCommandBuffer(cb, &bi);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
    vkCmdPushConstants(cb, d.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push);
    vkCmdSetScissor(cb, 0, 1, &sc);
    for (int i = 0; i < kDraws; i++) {
      const VkDeviceSize off = 512 + 512 * VkDeviceSize((i >> 1) & 1);
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 1, &d.sets[i & 1], 0, nullptr);
      vkCmdBindVertexBuffers(cb, 0, 1, &d.buffer, &off);
      if (i % 10 == 0) {
        const VkViewport vp{float(i % 3), 0, float(W - i % 3), float(H), 0, 1};
        vkCmdSetViewport(cb, 0, 1, &vp);
      }
      vkCmdDraw(cb, 3, 1, 0, 0);
    }
    vkEndCommandBuffer(cb);
    // Submitted and waited for outside the timed part, as the runtime's
    // frames are: the next reset then frees commands the GPU has read, as
    // the runtime's does.
    state.PauseTiming();
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    if (vkQueueSubmit(g_vk.queue, 1, &si, d.fence) != VK_SUCCESS ||
        vkWaitForFences(g_vk.dev, 1, &d.fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS ||
        vkResetFences(g_vk.dev, 1, &d.fence) != VK_SUCCESS)
      return state.SkipWithError("the direct frame's submission failed");
    state.ResumeTiming();
  }
  vkResetCommandBuffer(cb, 0);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Into the pool with the runtime's allocator: the reference that counts.
void BM_draw_direct_reset_on_lavapipe(benchmark::State &state) { direct_frames(state, direct().cb); }
// Into the pool with the driver's malloc: what the allocator saves.
void BM_draw_direct_reset_malloc_pool(benchmark::State &state) { direct_frames(state, direct().cb_malloc); }

BENCHMARK(BM_draw_path_and_recorder)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_draw_path_and_recorder_off)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_draw_commands_only)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_draw_direct_reset_on_lavapipe)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_draw_direct_reset_malloc_pool)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char **argv) {
  // The heap imported as one buffer, so that ranges can be bound from it
  // without the cache; and a game heap for the static meshes.
  setenv("CORVHOST_VK_GMEM_LAZY", "0", 0);
  setenv("CORVHOST_VK_GMEM_CHUNK_MB", "0", 0);
  kernel_set_heap_size(kHeapSize);
  // The recorder on here unless asked otherwise; off in the child, which is
  // started before this process makes any thread or device.
  setenv("CORVHOST_VK_RECORDER", "1", 0);
  off_child_start();
  // Against the direct reference: BM_draw_path is the render thread's own
  // time per draw (with the recorder on it hands its Vulkan calls away), the
  // two others the whole path with the recorder on and off.
  bench_ratio_main(argc, argv,
                   {{"BM_draw_repeat", "BM_draw_path"},
                    {"BM_static_copied", "BM_static_in_place"},
                    {"BM_static_copied", "BM_static_cached"},
                    {"BM_static_in_place", "BM_static_cached"},
                    {"BM_draw_direct_reset_on_lavapipe", "BM_draw_path"},
                    {"BM_draw_direct_reset_on_lavapipe", "BM_draw_path_and_recorder"},
                    {"BM_draw_direct_reset_on_lavapipe", "BM_draw_path_and_recorder_off"},
                    {"BM_draw_path_and_recorder_off", "BM_draw_path_and_recorder"},
                    // The command stream alone against the reference's.
                    {"BM_draw_direct_reset_on_lavapipe", "BM_draw_commands_only"},
                    // Not against ours: the malloc pool against the slab pool.
                    {"BM_draw_direct_reset_malloc_pool", "BM_draw_direct_reset_on_lavapipe"}});
  if (g_off.to >= 0) {
    close(g_off.to);
    waitpid(g_off.pid, nullptr, 0);
  }
  return 0;
}
