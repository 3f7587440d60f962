// The recorder's speed, each against a reference in the same run:
//  - packets per second through a ring (small, medium and large packets)
//    against the same packets through a mutex-guarded byte ring that
//    publishes and wakes as sparingly as the ring does, and against only
//    copying their bytes;
//  - one draw's commands recorded through the rec_ functions against the same
//    Vulkan commands made directly on the recording thread (lavapipe, no
//    validation layer), into a command buffer of a pool with the runtime's
//    allocator on both sides: the recording thread's cost per draw, measured
//    in bursts that fit the ring (the push alone), and the sustained cost
//    when the recorder thread is the limit. Sustained, the recorder also
//    resets and begins the buffer every 1024 draws; so does the reference it
//    is set against, inside its timing;
//  - the break-even: the same sustained pair with the recording thread's own
//    work between draws (a calibrated spin, as the executor decodes a
//    draw's state), swept from none to 1.6 us a draw. Direct, the thread
//    pays its work and the recording; with the recorder, its work and the
//    push, while the recorder thread records beside it. The recorder pays
//    off from the per-draw work where the two meet, which the bench prints
//    (interpolated between the swept points).
// The sustained and break-even figures hold only while the recorder thread
// has a core of its own: the bench prints the cores it may use, the load
// average, and the time the process's threads waited for a core (the
// scheduler's run-queue delay) per draw during the sustained runs; where
// that is not near 0 the recorder shared a core and the figures say so.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_host_alloc.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "rec_frame.frag.h"
#include "rec_frame.vert.h"
#include "support/bench_ratio.h"
#include "support/vk_harness.h"
#include "support/vkh_pipeline.h"

namespace {

// ---------------------------------------------------------------------------
// Packets.

std::atomic<uint64_t> g_consumed{0};
uint8_t g_source[8192];

void count_run(void *p) {
  benchmark::DoNotOptimize(*static_cast<const uint64_t *>(p));
  g_consumed.fetch_add(1, std::memory_order_relaxed);
}

rec_ring *bench_ring() {
  static rec_ring *r = [] {
    auto *ring = new rec_ring;
    const char *why = "";
    if (!rec_ring_start(ring, 16u << 20, 0, &why)) abort();
    return ring;
  }();
  return r;
}

// state.range(0): packet bytes, header included.
void BM_ring_packets(benchmark::State &state) {
  rec_ring *r = bench_ring();
  const uint32_t arrays = uint32_t(state.range(0)) - 32;
  for (auto _ : state) {
    uint8_t *p = static_cast<uint8_t *>(rec_ring_push(r, count_run, 16, arrays));
    std::memcpy(p, g_source, 16 + arrays);
    rec_ring_step(r);
  }
  rec_ring_drain(r);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same packets the plain way: a byte ring of the same size under one
// mutex with two condition variables. The producer copies each packet into
// the ring, makes what it wrote visible every 4096 bytes (as the ring
// publishes) and notifies only when the consumer sleeps; the consumer takes
// everything published at once and runs it outside the lock. No allocation
// and no wake-up per packet: what a careful mutex queue costs.
struct mutex_queue {
  std::mutex mu;
  std::condition_variable work, room;
  std::vector<uint8_t> ring = std::vector<uint8_t>(16u << 20);
  uint64_t published = 0;            // under mu
  std::atomic<uint64_t> tail{0};     // written under mu, read by the producer at any time
  bool consumer_asleep = false, stop = false;
};

void BM_mutex_queue_packets(benchmark::State &state) {
  mutex_queue mq;
  const uint64_t cap = mq.ring.size(), bytes = uint64_t(state.range(0));
  std::thread consumer([&] {
    std::unique_lock<std::mutex> hold(mq.mu);
    uint64_t at = 0;
    for (;;) {
      if (at == mq.published) {
        if (mq.stop) return;
        mq.consumer_asleep = true;
        mq.work.wait(hold, [&] { return mq.stop || at != mq.published; });
        mq.consumer_asleep = false;
        continue;
      }
      const uint64_t end = mq.published;
      hold.unlock();
      for (; at < end; at += bytes) count_run(mq.ring.data() + at % cap);
      hold.lock();
      mq.tail.store(at, std::memory_order_release);
      mq.room.notify_one();
    }
  });
  uint64_t wpos = 0, published = 0;
  auto publish = [&] {
    std::unique_lock<std::mutex> hold(mq.mu);
    mq.published = published = wpos;
    if (mq.consumer_asleep) mq.work.notify_one();
  };
  for (auto _ : state) {
    if (wpos + bytes - published > 4096) publish();
    if (wpos + bytes > cap + mq.tail.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> hold(mq.mu);
      mq.room.wait(hold, [&] { return wpos + bytes <= cap + mq.tail; });
    }
    std::memcpy(mq.ring.data() + wpos % cap, g_source, bytes);
    wpos += bytes;
  }
  publish();
  {
    std::lock_guard<std::mutex> hold(mq.mu);
    mq.stop = true;
    mq.work.notify_one();
  }
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Only copying the packet bytes into a buffer that wraps: what any packet
// design must pay at least.
void BM_copy_only_packets(benchmark::State &state) {
  static std::vector<uint8_t> buf(16u << 20);
  const size_t bytes = size_t(state.range(0));
  size_t at = 0;
  for (auto _ : state) {
    if (at + bytes > buf.size()) at = 0;
    std::memcpy(buf.data() + at, g_source, bytes);
    benchmark::DoNotOptimize(buf.data() + at);
    at += bytes;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ring_packets)->Arg(32)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_mutex_queue_packets)->Arg(32)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_copy_only_packets)->Arg(32)->Arg(256)->Arg(4096);

// ---------------------------------------------------------------------------
// One draw.

struct draw_fixture {
  vkh_context vk;
  bool ok = false;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  vkh_buffer vertices;
  VkCommandBuffer cb = VK_NULL_HANDLE;
};

draw_fixture &fixture() {
  static draw_fixture *f = [] {
    auto *d = new draw_fixture;
    std::string err;
    vkh_options opt;
    opt.validation = false;
    if (!vkh_init(d->vk, err, opt)) {
      fprintf(stderr, "no device: %s\n", err.c_str());
      return d;
    }
    g_vk.instance = d->vk.instance;
    g_vk.phys = d->vk.physical;
    g_vk.dev = d->vk.device;
    g_vk.queue = d->vk.queue;
    g_vk.family = d->vk.queue_family;
    g_vk.pool = d->vk.command_pool;
    g_vk.props = d->vk.properties;
    rec_init(0);
    VkDevice dev = d->vk.device;
    VkDescriptorSetLayoutBinding lb{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 1;
    dl.pBindings = &lb;
    vkCreateDescriptorSetLayout(dev, &dl, nullptr, &d->set_layout);
    VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &d->set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pr;
    vkCreatePipelineLayout(dev, &pl, nullptr, &d->layout);
    vkh_pipeline_info pi;
    pi.vertex = vkh_shader_module(dev, rec_frame_vert, sizeof rec_frame_vert);
    pi.fragment = vkh_shader_module(dev, rec_frame_frag, sizeof rec_frame_frag);
    pi.layout = d->layout;
    vkh_vec2_stream(pi);
    pi.colors = {VK_FORMAT_R8G8B8A8_UNORM};
    if (vkh_graphics_pipeline(dev, pi, d->pipeline) != VK_SUCCESS) return d;
    vkh_buffer_create(d->vk, 256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                      d->vertices, err);
    d->set = reinterpret_cast<VkDescriptorSet>(rec_alloc_set(0, d->set_layout));
    rec_drain();
    d->set = reinterpret_cast<VkDescriptorSet>(rec_set_resolve(reinterpret_cast<uint64_t>(d->set)));
    // A pool of the runtime's kind: the driver's blocks from the runtime's
    // allocator.
    VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cp.queueFamilyIndex = d->vk.queue_family;
    VkCommandPool pool;
    vkCreateCommandPool(dev, &cp, vk_host_alloc_callbacks(vk_host_alloc_create()), &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev, &ai, &d->cb);
    d->ok = true;
    return d;
  }();
  return *f;
}

constexpr int kDrawsPerBuffer = 1024;

// Nanoseconds the process's threads have waited on a run queue for a core
// (the second field of each thread's schedstat): no growth over a run means
// every thread that could run had a core.
uint64_t runq_wait_ns(void) {
  uint64_t sum = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (FILE *f = fopen(path.c_str(), "r")) {
      unsigned long long run = 0, wait = 0;
      if (fscanf(f, "%llu %llu", &run, &wait) == 2) sum += wait;
      fclose(f);
    }
  }
  closedir(d);
  return sum;
}

void runq_counter(benchmark::State &state, uint64_t before) {
  if (state.iterations() > 0)
    state.counters["runq_wait_ns_per_draw"] = double(runq_wait_ns() - before) / double(state.iterations());
}

// The recording thread's own work before each draw: a dependent chain of
// multiplies, the same count on both sides; g_spin_per_ns converts
// nanoseconds of work to a count, measured once at start.
double g_spin_per_ns = 0;
uint64_t g_spin_sink = 1;

inline void spin(uint64_t n) {
  uint64_t x = g_spin_sink;
  for (uint64_t i = 0; i < n; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
  benchmark::DoNotOptimize(x);
  g_spin_sink = x | 1;
}

void calibrate_spin(void) {
  const uint64_t n = 20000000;
  double best = 1e30;
  for (int k = 0; k < 5; k++) {
    const auto t0 = std::chrono::steady_clock::now();
    spin(n);
    const auto dt = std::chrono::steady_clock::now() - t0;
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count());
    if (ns < best) best = ns;
  }
  g_spin_per_ns = double(n) / best;
}

uint64_t spin_count(int64_t ns) { return uint64_t(double(ns) * g_spin_per_ns); }

void record_direct(draw_fixture &f, const float *push) {
  const VkViewport vp{0, 0, 64, 64, 0, 1};
  const VkRect2D sc{{0, 0}, {64, 64}};
  const VkDeviceSize off = 0;
  vkCmdBindPipeline(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.pipeline);
  vkCmdBindDescriptorSets(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.layout, 0, 1, &f.set, 0, nullptr);
  vkCmdPushConstants(f.cb, f.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push);
  vkCmdSetViewport(f.cb, 0, 1, &vp);
  vkCmdSetScissor(f.cb, 0, 1, &sc);
  vkCmdBindVertexBuffers(f.cb, 0, 1, &f.vertices.buffer, &off);
  vkCmdDraw(f.cb, 3, 1, 0, 0);
}

void record_recorded(draw_fixture &f, const float *push) {
  const VkViewport vp{0, 0, 64, 64, 0, 1};
  const VkRect2D sc{{0, 0}, {64, 64}};
  const VkDeviceSize off = 0;
  rec_CmdBindPipeline(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.pipeline);
  rec_CmdBindDescriptorSets(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.layout, 0, 1, &f.set, 0, nullptr);
  rec_CmdPushConstants(f.cb, f.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push);
  rec_CmdSetViewport(f.cb, 0, 1, &vp);
  rec_CmdSetScissor(f.cb, 0, 1, &sc);
  rec_CmdBindVertexBuffers(f.cb, 0, 1, &f.vertices.buffer, &off);
  rec_CmdDraw(f.cb, 3, 1, 0, 0);
}

void begin_direct(draw_fixture &f) {
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(f.cb, &bi);
}

// The draw's commands made directly. Every 1024 draws the command buffer
// starts over, outside the timing.
void BM_draw_direct(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  float push[4] = {0, 0, 0.5f, 0};
  begin_direct(f);
  int n = 0;
  for (auto _ : state) {
    record_direct(f, push);
    if (++n == kDrawsPerBuffer) {
      state.PauseTiming();
      vkEndCommandBuffer(f.cb);
      vkResetCommandBuffer(f.cb, 0);
      begin_direct(f);
      n = 0;
      state.ResumeTiming();
    }
  }
  vkEndCommandBuffer(f.cb);
  vkResetCommandBuffer(f.cb, 0);
  state.SetItemsProcessed(state.iterations());
}

// Direct recording with the reset and the begin inside the timing, as the
// sustained recorder pays them; with kSpin, `work` spin steps before each draw stand for the recording thread's
// own work.
template <bool kSpin>
void direct_with_resets(benchmark::State &state, draw_fixture &f, uint64_t work) {
  float push[4] = {0, 0, 0.5f, 0};
  begin_direct(f);
  int n = 0;
  for (auto _ : state) {
    if (kSpin) spin(work);
    record_direct(f, push);
    if (++n == kDrawsPerBuffer) {
      vkEndCommandBuffer(f.cb);
      vkResetCommandBuffer(f.cb, 0);
      begin_direct(f);
      n = 0;
    }
  }
  vkEndCommandBuffer(f.cb);
  vkResetCommandBuffer(f.cb, 0);
}

void BM_draw_direct_with_resets(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  direct_with_resets<false>(state, f, 0);
  state.SetItemsProcessed(state.iterations());
}

// The draw's commands through the recorder, as the recording thread pays
// for them: every 1024 draws the recorder catches up outside the timing, so
// the ring never fills.
void BM_draw_recorded(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  if (!rec_on()) return state.SkipWithError("recorder off");
  float push[4] = {0, 0, 0.5f, 0};
  rec_BeginCommandBuffer(f.cb);
  int n = 0;
  for (auto _ : state) {
    record_recorded(f, push);
    if (++n == kDrawsPerBuffer) {
      state.PauseTiming();
      rec_EndCommandBuffer(f.cb);
      rec_ResetCommandBuffer(f.cb);
      rec_BeginCommandBuffer(f.cb);
      rec_drain();
      n = 0;
      state.ResumeTiming();
    }
  }
  rec_EndCommandBuffer(f.cb);
  rec_ResetCommandBuffer(f.cb);
  rec_drain();
  state.SetItemsProcessed(state.iterations());
}

// BM_draw_recorded without the pauses: the recording thread runs ahead
// until the ring is full, then goes at the recorder thread's pace; kSpin as
// above.
template <bool kSpin>
void recorded_sustained(benchmark::State &state, draw_fixture &f, uint64_t work) {
  float push[4] = {0, 0, 0.5f, 0};
  rec_BeginCommandBuffer(f.cb);
  int n = 0;
  for (auto _ : state) {
    if (kSpin) spin(work);
    record_recorded(f, push);
    if (++n == kDrawsPerBuffer) {
      rec_EndCommandBuffer(f.cb);
      rec_ResetCommandBuffer(f.cb);
      rec_BeginCommandBuffer(f.cb);
      n = 0;
    }
  }
  rec_EndCommandBuffer(f.cb);
  rec_ResetCommandBuffer(f.cb);
  rec_drain();
}

void BM_draw_recorded_sustained(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  if (!rec_on()) return state.SkipWithError("recorder off");
  const uint64_t waited = runq_wait_ns();
  recorded_sustained<false>(state, f, 0);
  runq_counter(state, waited);
  state.SetItemsProcessed(state.iterations());
}

// state.range(0): the work before each draw in ns. Direct recording with the
// resets timed, as BM_draw_direct_with_resets.
void BM_work_direct(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  const uint64_t work = spin_count(state.range(0));
  const uint64_t waited = runq_wait_ns();
  direct_with_resets<true>(state, f, work);
  runq_counter(state, waited);
  state.SetItemsProcessed(state.iterations());
}

// The same through the recorder, sustained, as BM_draw_recorded_sustained.
void BM_work_recorded(benchmark::State &state) {
  draw_fixture &f = fixture();
  if (!f.ok) return state.SkipWithError("no device");
  if (!rec_on()) return state.SkipWithError("recorder off");
  const uint64_t work = spin_count(state.range(0));
  const uint64_t waited = runq_wait_ns();
  recorded_sustained<true>(state, f, work);
  runq_counter(state, waited);
  state.SetItemsProcessed(state.iterations());
}

constexpr int64_t kWorkNs[] = {0, 100, 200, 400, 800, 1600};
void work_args(benchmark::internal::Benchmark *b) {
  for (int64_t w : kWorkNs) b->Arg(w);
}

BENCHMARK(BM_draw_direct)->UseRealTime();
BENCHMARK(BM_draw_direct_with_resets)->UseRealTime();
BENCHMARK(BM_draw_recorded)->UseRealTime();
BENCHMARK(BM_draw_recorded_sustained)->UseRealTime();
BENCHMARK(BM_work_direct)->Apply(work_args)->UseRealTime();
BENCHMARK(BM_work_recorded)->Apply(work_args)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  calibrate_spin();
  bench_ratio_reporter rep =
      bench_ratio_main(argc, argv,
                       {{"BM_mutex_queue_packets/32/real_time", "BM_ring_packets/32/real_time"},
                        {"BM_mutex_queue_packets/256/real_time", "BM_ring_packets/256/real_time"},
                        {"BM_mutex_queue_packets/4096/real_time", "BM_ring_packets/4096/real_time"},
                        {"BM_copy_only_packets/32", "BM_ring_packets/32/real_time"},
                        {"BM_copy_only_packets/256", "BM_ring_packets/256/real_time"},
                        {"BM_copy_only_packets/4096", "BM_ring_packets/4096/real_time"},
                        {"BM_draw_direct_with_resets/real_time", "BM_draw_recorded_sustained/real_time"}});
  // The burst figure counts only the push onto the ring; the sustained one,
  // set against direct recording that pays the same resets, is what a
  // recorder that must keep up costs. Both on one line.
  const std::string push = "BM_draw_recorded/real_time", direct = "BM_draw_direct/real_time",
                    sustained = "BM_draw_recorded_sustained/real_time",
                    direct_resets = "BM_draw_direct_with_resets/real_time";
  if (rep.time.count(push) && rep.time.count(direct) && rep.time.count(sustained) && rep.time.count(direct_resets))
    printf("ratio %-40s %.3f (push only: reference %s %.4g / ours %.4g); sustained %.3f (reference %s %.4g / ours "
           "%.4g)\n",
           push.c_str(), rep.time[direct] / rep.time[push], direct.c_str(), rep.time[direct], rep.time[push],
           rep.time[direct_resets] / rep.time[sustained], direct_resets.c_str(), rep.time[direct_resets],
           rep.time[sustained]);
  // The break-even: per swept work, direct over recorded; where it crosses
  // 1 the recorder starts to pay. Interpolated linearly between the points.
  std::vector<std::pair<int64_t, double>> sweep;
  for (int64_t w : kWorkNs) {
    const std::string d = "BM_work_direct/" + std::to_string(w) + "/real_time",
                      r = "BM_work_recorded/" + std::to_string(w) + "/real_time";
    if (!rep.time.count(d) || !rep.time.count(r)) continue;
    const double q = rep.time[d] / rep.time[r];
    sweep.push_back({w, q});
    printf("ratio %-40s %.3f (work %lld ns a draw: reference %s %.4g / ours %.4g; runq wait ns/draw %.0f / %.0f)\n",
           r.c_str(), q, static_cast<long long>(w), d.c_str(), rep.time[d], rep.time[r],
           rep.counters[d]["runq_wait_ns_per_draw"], rep.counters[r]["runq_wait_ns_per_draw"]);
  }
  if (!sweep.empty()) {
    // From the first point after which every point is at 1 or above: a
    // sweep that dips below 1 again (a recorder without a core of its own)
    // has no break-even before the dip.
    size_t from = sweep.size();
    while (from > 0 && sweep[from - 1].second >= 1) from--;
    double even = -1;
    if (from == 0) {
      even = double(sweep[0].first);
    } else if (from < sweep.size()) {
      const double w0 = double(sweep[from - 1].first), q0 = sweep[from - 1].second;
      const double w1 = double(sweep[from].first), q1 = sweep[from].second;
      even = w0 + (1 - q0) / (q1 - q0) * (w1 - w0);
    }
    if (even >= 0)
      printf("break-even %-35s %.0f ns of the recording thread's own work a draw (below it direct recording is "
             "faster)\n",
             "recorder thread", even);
    else
      printf("break-even %-35s not reached up to %lld ns of work a draw\n", "recorder thread",
             static_cast<long long>(sweep.back().first));
  }
  // The condition the sustained figures rest on.
  cpu_set_t allowed;
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
  double load = -1;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  const double wait = rep.counters.count(sustained) ? rep.counters[sustained]["runq_wait_ns_per_draw"] : -1;
  printf("condition %-36s the sustained and break-even figures hold when the recorder thread has a core of its "
         "own; this run: %d cores allowed, %ld online, load average %.2f, threads waited %.0f ns a draw for a core "
         "in the sustained run (near 0: a free core)\n",
         "recorder thread", cores, sysconf(_SC_NPROCESSORS_ONLN), load, wait);
  return 0;
}
