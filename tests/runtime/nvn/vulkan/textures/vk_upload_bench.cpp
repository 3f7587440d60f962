// Texture uploads and change detection on the runtime's own device
// (lavapipe, no validation layer), side by side with plain references on the
// same bytes in the same iterations, so a loaded machine slows both alike:
//  - the upload of a changed 2048 x 2048 RGBA8 block-linear texture (16 MB)
//    in game memory, with one page of it written and with every page
//    written: vk_tex's change detection (the page write tracking of the
//    guest heap; CORVHOST_VK_TEX_WATCH=0 measures the full hash instead),
//    deswizzle of what changed into the staging buffer and recorded copy;
//    then the submission, in which lavapipe copies the staging buffer into
//    its image. Reference: memcpy of the 16 MB; beside it the deswizzle
//    alone into a host buffer, the floor of a whole-texture upload. With
//    every page written, warm and with the caches cleared before each timed
//    part (a write over a buffer larger than the last-level cache).
//    Beside them the write watch's query of a second texture written the
//    same way: the part of ours a plain copy does not do but an upload that
//    must see the next change does (the kernel protects every written page
//    again), so deswizzle plus that query is the floor of ours.
//  - the budgeted verification of a 4 MB texture that was uploaded whole
//    from the watch (every page written) and then left alone: a full hash,
//    and no second upload. Reference: the full hash alone.
//  - change detection of the same texture when nothing changed, per MB:
//    dynamic and static (on its check frames). With the page write tracking
//    both are a watch query; without it a dynamic texture is fully hashed
//    each frame and a static one sampled, with the full hash every 120
//    frames the budget allows. References: memcmp of the 16 MB against a
//    shadow copy, and the full hash alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu.h"
#include "nvn/records/nvn_formats.h"
#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/vk_tex_hash.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
extern "C" const char *game_level_name(void) { return "-"; }

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_frame = g_present_count;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t k_edge = 2048;
constexpr double k_mb = 1048576.0;

bool device(void) {
  static const bool ok = [] {
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    vk_context_create_headless();
    rec_init(0);
    return g_vk.dev != VK_NULL_HANDLE;
  }();
  return ok;
}

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A 2048 x 2048 RGBA8 texture with block-linear storage in game memory,
// filled with a pattern, and its record's first use behind it.
struct texture {
  texture_host t{};
  uint64_t bytes = 0;
  explicit texture(uint64_t guest_offset, uint32_t edge = k_edge) {
    t.target = NVN_TARGET_2D;
    t.format = 37;
    t.width = t.height = edge;
    t.depth = t.levels = 1;
    t.layout = {edge, edge, 1, 1, 1, nvn_format_info(37), 0, 0};
    tegra_layout_init(&t.layout);
    bytes = tegra_total_size(&t.layout);
    t.guest_addr = GUEST_HEAP_BASE + guest_offset;
    uint8_t *p = reinterpret_cast<uint8_t *>(t.guest_addr);
    for (uint64_t i = 0; i < bytes; i++) p[i] = uint8_t(i * 31 + (i >> 12));
  }
  ~texture() { backend_texture_destroyed(&t); }
  uint8_t *mem() { return reinterpret_cast<uint8_t *>(t.guest_addr); }
  // One byte in every page.
  void write_every_page(uint64_t salt) {
    for (uint64_t at = salt % 4096; at < bytes; at += 4096) mem()[at] ^= 1;
  }
  // Changes one byte (and its shadow, when given) and uses the texture on
  // new frames until the change is seen: the texture is dynamic from then on.
  void make_dynamic(uint8_t *shadow) {
    mem()[7] ^= 1;
    if (shadow) shadow[7] ^= 1;
    for (int k = 0; k < 16 && !t.backend->dynamic; k++) {
      g_frame++;
      vk_tex(&t, 0);
      renderer_flush();
    }
  }
};

// A 64-byte aligned host buffer, as the staging memory is.
struct host_buffer {
  std::unique_ptr<uint8_t, decltype(&std::free)> p;
  explicit host_buffer(uint64_t n) : p(static_cast<uint8_t *>(std::aligned_alloc(64, n)), &std::free) {
    std::memset(p.get(), 0, n);
  }
};

// Writes over a buffer larger than the last-level cache, so that what
// follows starts with cold caches.
struct cache_clearer {
  static constexpr uint64_t k_bytes = 128ull << 20;
  host_buffer b{k_bytes};
  uint8_t pass = 0;
  void operator()() {
    std::memset(b.p.get(), ++pass, k_bytes);
    benchmark::ClobberMemory();
  }
};

// Arg 0: one byte in one page changes each frame; arg 1: one byte in
// every page; arg 2: every page, with the caches cleared before each part.
void BM_upload_changed_texture(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  const bool every_page = state.range(0) != 0, cold = state.range(0) == 2;
  texture tex(0x1000000);
  // Written alike, only ever asked by the write watch (see above).
  texture watched(0x7000000);
  host_buffer dst(tex.bytes);
  std::unique_ptr<cache_clearer> clear(cold ? new cache_clearer : nullptr);
  const tegra_layout &l = tex.t.layout;
  tegra_level_rec lv{};
  tegra_level(&lv, &l, 0);
  g_frame = 1;
  vk_tex(&tex.t, 0);
  renderer_flush();
  tex.make_dynamic(nullptr);
  benchmark::DoNotOptimize(dst.p.get());
  double ours = 0, gpu = 0, hash = 0, copy = 0, deswizzle = 0, watch_s = 0;
  bool deswizzled = true;
  int watch_answers = 0;
  uint32_t watch_cookie = 0;
  if (vk_upload_pages_changed) vk_upload_pages_changed(watched.t.guest_addr, watched.bytes, 0, &watch_cookie);
  for (auto _ : state) {
    g_frame++;
    if (every_page) {
      tex.write_every_page(g_frame);
      watched.write_every_page(g_frame);
    } else {
      tex.mem()[(g_frame * 4099) % tex.bytes] ^= 1;
      watched.mem()[(g_frame * 4099) % watched.bytes] ^= 1;
    }
    if (cold) (*clear)();
    const auto t0 = clock_type::now();
    vk_tex(&tex.t, 0);
    const auto t1 = clock_type::now();
    renderer_flush();
    const auto t1b = clock_type::now();
    if (cold) (*clear)();
    const auto t2 = clock_type::now();
    std::memcpy(dst.p.get(), tex.mem(), tex.bytes);
    benchmark::DoNotOptimize(dst.p.get());
    benchmark::ClobberMemory();
    const auto t3 = clock_type::now();
    if (cold) (*clear)();
    const auto t4 = clock_type::now();
    benchmark::DoNotOptimize(tex_hash_full(tex.mem(), tex.bytes));
    const auto t5 = clock_type::now();
    if (cold) (*clear)();
    const auto t6 = clock_type::now();
    deswizzled &= tegra_deswizzle(tex.mem(), tex.bytes, dst.p.get(), lv.blocks_wide, lv.blocks_high, 1,
                                  l.format->bytes_per_block, lv.block_height_log2, lv.block_depth_log2);
    benchmark::ClobberMemory();
    const auto t7 = clock_type::now();
    if (cold) (*clear)();
    const uint32_t since = watch_cookie;
    const auto t8 = clock_type::now();
    const int written = vk_upload_pages_changed
                            ? vk_upload_pages_changed(watched.t.guest_addr, watched.bytes, since, &watch_cookie)
                            : -1;
    const auto t9 = clock_type::now();
    watch_answers += written == 1;
    ours += seconds(t0, t1);
    gpu += seconds(t1, t1b);
    copy += seconds(t2, t3);
    hash += seconds(t4, t5);
    deswizzle += seconds(t6, t7);
    watch_s += seconds(t8, t9);
  }
  const double n = double(state.iterations());
  state.counters["vk_tex_ms"] = ours / n * 1e3;
  state.counters["hash_ms"] = hash / n * 1e3;
  state.counters["memcpy_ms"] = copy / n * 1e3;
  state.counters["deswizzle_ms"] = deswizzle / n * 1e3;
  state.counters["submit_and_device_copy_ms"] = gpu / n * 1e3;
  state.counters["watch_query_ms"] = watch_s / n * 1e3;
  // memcpy time over ours: 1 would be as fast as a plain copy of the bytes.
  state.counters["ratio_vs_memcpy"] = copy / ours;
  // The deswizzle alone over ours: what the upload adds to the deswizzle
  // of what changed (with every page written, all of it).
  state.counters["ratio_vs_deswizzle"] = deswizzle / ours;
  // The floor over ours: the deswizzle and the write watch's query of as
  // many written pages (1 would be at the floor).
  state.counters["ratio_vs_floor"] = (deswizzle + watch_s) / ours;
  // memcpy over that floor: the most ratio_vs_memcpy can reach while the
  // upload keeps watching the texture for its next change.
  state.counters["floor_vs_memcpy"] = copy / (deswizzle + watch_s);
  // Without the page write tracking every change costs a full hash: the
  // upload's own share of the time, without it.
  const char *watch = getenv("CORVHOST_VK_TEX_WATCH");
  if (watch && atoi(watch) == 0) state.counters["ratio_upload_alone_vs_memcpy"] = copy / (ours - hash);
  state.SetLabel(!every_page ? "one page written" : cold ? "every page written, cold caches" : "every page written");
  if (!tex.t.backend->dynamic) state.SkipWithError("the texture did not become dynamic");
  if (!deswizzled) state.SkipWithError("the reference deswizzle failed");
  if (watch_answers != int(state.iterations())) state.SkipWithError("the write watch missed a written texture");
}

// A 1024 x 1024 RGBA8 texture (4 MB, within one frame's full-hash budget)
// uploaded whole from the watch, then its verification 120 frames later
// with nothing written since: ours is that check, the reference the full
// hash of the same bytes. Counts the bytes the verification uploads.
void BM_verify_after_watch_upload(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  texture tex(0x5000000, 1024);
  g_frame = 1;
  vk_tex(&tex.t, 0);
  renderer_flush();
  tex.make_dynamic(nullptr);
  double ours = 0, hash = 0;
  uint64_t moved = 0, hashes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_frame += 120;
    tex.write_every_page(g_frame);
    vk_tex(&tex.t, 0);
    renderer_flush();
    g_frame++;
    const uint64_t bytes0 = g_slow.upload_bytes, hashes0 = g_slow.n_hashes;
    state.ResumeTiming();
    const auto t0 = clock_type::now();
    vk_tex(&tex.t, 0);
    const auto t1 = clock_type::now();
    benchmark::DoNotOptimize(tex_hash_full(tex.mem(), tex.bytes));
    const auto t2 = clock_type::now();
    state.PauseTiming();
    moved += g_slow.upload_bytes - bytes0;
    hashes += g_slow.n_hashes - hashes0;
    renderer_flush();
    state.ResumeTiming();
    ours += seconds(t0, t1);
    hash += seconds(t1, t2);
  }
  const double n = double(state.iterations());
  state.counters["verify_ms"] = ours / n * 1e3;
  state.counters["full_hash_ms"] = hash / n * 1e3;
  state.counters["uploaded_MB_per_verification"] = double(moved) / k_mb / n;
  state.counters["ratio_vs_full_hash"] = hash / ours;
  if (hashes != uint64_t(state.iterations())) state.SkipWithError("not every check was a verification");
}

// Unchanged: a dynamic texture is fully hashed at each frame's first use; a
// static one only on its check frames (one in eight, the frame number
// stepping by one), by the sampled hash.
void BM_detect_unchanged(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  const bool dynamic = state.range(0) != 0;
  texture tex(0x3000000);
  host_buffer shadow(tex.bytes);
  std::memcpy(shadow.p.get(), tex.mem(), tex.bytes);
  g_frame = 1;
  vk_tex(&tex.t, 0);
  renderer_flush();
  if (dynamic) tex.make_dynamic(shadow.p.get());
  benchmark::DoNotOptimize(shadow.p.get());
  const uint64_t uploads_before = tex.t.backend->full_hash;
  double ours = 0, cmp = 0, hash = 0;
  int diff = 0;
  for (auto _ : state) {
    g_frame++;
    const auto t0 = clock_type::now();
    vk_tex(&tex.t, 0);
    const auto t1 = clock_type::now();
    diff |= std::memcmp(shadow.p.get(), tex.mem(), tex.bytes);
    benchmark::DoNotOptimize(diff);
    const auto t2 = clock_type::now();
    benchmark::DoNotOptimize(tex_hash_full(tex.mem(), tex.bytes));
    const auto t3 = clock_type::now();
    ours += seconds(t0, t1);
    cmp += seconds(t1, t2);
    hash += seconds(t2, t3);
  }
  const double mb = double(tex.bytes) / k_mb * double(state.iterations());
  state.counters["ours_us_per_MB"] = ours / mb * 1e6;
  state.counters["memcmp_us_per_MB"] = cmp / mb * 1e6;
  state.counters["full_hash_us_per_MB"] = hash / mb * 1e6;
  state.counters["ratio_vs_memcmp"] = cmp / ours;
  state.counters["ratio_vs_full_hash"] = hash / ours;
  state.SetLabel(dynamic ? "dynamic" : "static");
  if (diff || tex.t.backend->full_hash != uploads_before || tex.t.backend->dynamic != dynamic)
    state.SkipWithError("the texture was seen to change");
  renderer_flush();
}

}  // namespace

BENCHMARK(BM_upload_changed_texture)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_verify_after_watch_upload)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_detect_unchanged)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
