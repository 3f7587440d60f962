// GPU time of the post passes at 1920 x 1080 on lavapipe (timestamps around
// each pass inside a window frame, on a private Xvfb), against the plain
// present draw of a 1920 x 1080 game image measured first in the same run:
// each benchmark's "x_plain" counter is its median GPU time over the plain
// draw's, and the ratio lines give the same as the plain draw's time over
// each pass's (not a like-for-like reference: what each pass adds to the
// cheapest present). The game image is a synthetic scene (gradients, discs, lines and
// noise); FSR 1 upscales its 960 x 540 half (a render scale of 0.5).
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "core/data/settings.h"
#include "support/bench_ratio.h"
#include "runtime/nvn/vulkan/textures/vk_tex_fixture.h"
#include "vk_window_fixture.h"

namespace {

vktex::tex_handle g_full, g_half;
VkQueryPool g_pool = VK_NULL_HANDLE;
double g_plain_ns = 0;

vktex::tex_handle make_scene(uint32_t w, uint32_t h) {
  vktex::desc d;
  d.width = w;
  d.height = h;
  auto t = vktex::make(d);
  vk_texture *b = tex_backend(t.get());
  std::vector<uint8_t> px(size_t(w) * h * 4);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t *p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(40 + 160 * x / w), p[1] = uint8_t(40 + 160 * y / h), p[2] = 90;
      const float dx = x - w * 0.3f, dy = y - h * 0.5f;
      if (dx * dx + dy * dy < h * h * 0.09f) p[0] = 20, p[1] = 30, p[2] = 200;
      if ((x + 3 * y) % 97 < 2) p[0] = p[1] = p[2] = 250;
      if (x > w * 3 / 4 && y > h * 3 / 4) p[0] = uint8_t(rng()), p[1] = uint8_t(rng()), p[2] = uint8_t(rng());
      p[3] = 255;
    }
  const vk_slice s = vk_transient_copy(px.data(), px.size(), 16);
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  VkBufferImageCopy region{};
  region.bufferOffset = s.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  vk_full_barrier(cb);
  renderer_flush();
  return t;
}

void setup(void) {
  static bool done = false;
  if (done) return;
  done = true;
  // The timestamps are read right after the frame's submission.
  setenv("CORVHOST_VK_RECORDER", "0", 1);
  const std::string err = window_start("1920x1080", false);
  if (!err.empty()) {
    fprintf(stderr, "%s\n", err.c_str());
    exit(1);
  }
  if (g_vk.win_w != 1920 || g_vk.win_h != 1080) {
    fprintf(stderr, "the window is %ux%u, not 1920x1080\n", g_vk.win_w, g_vk.win_h);
    exit(1);
  }
  g_full = make_scene(1920, 1080);
  g_half = make_scene(960, 540);
  VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 2;
  vkCreateQueryPool(g_vk.dev, &qi, nullptr, &g_pool);
}

// One window frame around `work`, with timestamps around it (outside any
// rendering pass); the GPU time in ns.
double timed_frame(const std::function<void(VkCommandBuffer)> &work, bool in_pass) {
  static const float black[4] = {0, 0, 0, 1};
  if (!vk_frame_begin(black)) return -1;
  VkCommandBuffer cb = vk_frame_cmd();
  vk_frame_suspend();
  rec_CmdResetQueryPool(cb, g_pool, 0, 2);
  vk_full_barrier(cb);
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_pool, 0);
  if (in_pass) vk_frame_resume();
  work(cb);
  if (in_pass) vk_frame_suspend();
  vk_full_barrier(cb);
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_pool, 1);
  vk_frame_resume();
  vk_frame_end(nullptr);
  SDL_PumpEvents();
  uint64_t ts[2] = {};
  if (vkGetQueryPoolResults(g_vk.dev, g_pool, 0, 2, sizeof ts, ts, sizeof ts[0],
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
    return -1;
  return double(ts[1] - ts[0]) * double(g_vk.props.limits.timestampPeriod);
}

// Runs `work` in frames, reports the median GPU time as the iteration time.
void run(benchmark::State &state, const std::function<void(VkCommandBuffer)> &work, bool in_pass,
         bool reference = false) {
  setup();
  timed_frame(work, in_pass);  // pipelines, images and tables made outside the timing
  std::vector<double> ns;
  for (auto _ : state) {
    const double t = timed_frame(work, in_pass);
    if (t < 0) {
      state.SkipWithError("a frame could not be timed");
      return;
    }
    ns.push_back(t);
    state.SetIterationTime(t * 1e-9);
  }
  std::sort(ns.begin(), ns.end());
  const double median = ns[ns.size() / 2];
  if (reference) g_plain_ns = median;
  state.counters["gpu_ms"] = median * 1e-6;
  if (g_plain_ns > 0) state.counters["x_plain"] = median / g_plain_ns;
}

const float kParams[8] = {0, 0, 0, 0, 0, 0, 1, 1};

void present(VkCommandBuffer cb, texture_host *t, int antialias, int upscaler) {
  g_settings.antialias = antialias;
  g_settings.upscaler = upscaler;
  vk_present_draw(cb, tex_backend(t), 0, 0, 1920, 1080, kParams);
  g_settings.antialias = g_settings.upscaler = 0;
}

VkImageView view(vk_texture *t) {
  static const VkComponentMapping identity = {};
  return vk_image_view(t, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, identity,
                       VK_IMAGE_ASPECT_COLOR_BIT);
}

void BM_PlainPresentDraw(benchmark::State &state) {
  run(state, [](VkCommandBuffer cb) { present(cb, g_full.get(), 0, 0); }, true, true);
}
BENCHMARK(BM_PlainPresentDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The whole present draws: SMAA at 1920 x 1080; FSR 1 from 960 x 540 with
// the sharpening in the present pass; both.
void BM_PresentDrawSmaa(benchmark::State &state) {
  run(state, [](VkCommandBuffer cb) { present(cb, g_full.get(), 1, 0); }, true);
}
BENCHMARK(BM_PresentDrawSmaa)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_PresentDrawFsr1(benchmark::State &state) {
  run(state, [](VkCommandBuffer cb) { present(cb, g_half.get(), 0, 2); }, true);
}
BENCHMARK(BM_PresentDrawFsr1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_PresentDrawSmaaFsr1(benchmark::State &state) {
  run(state, [](VkCommandBuffer cb) { present(cb, g_half.get(), 1, 2); }, true);
}
BENCHMARK(BM_PresentDrawSmaaFsr1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Single passes at 1920 x 1080 on the images the present draws above left
// (real edges and weights of the scene).
void pass(const char *frag, std::vector<VkImageView> in, int slot, const float push[8], bool clear) {
  vk_texture *out = post_image(slot, 1920, 1080);
  post_pass_ex(vk_cmd(), frag, in.data(), uint32_t(in.size()), out, push, clear, nullptr, 0);
}
const float kSmaaPush[8] = {1.0f / 1920, 1.0f / 1080, 1920, 1080, 0, 0, 0, 0};

void BM_SmaaEdgePass(benchmark::State &state) {
  run(state, [](VkCommandBuffer) {
    pass("smaa_edge.frag", {view(tex_backend(g_full.get()))}, POST_SMAA_EDGES, kSmaaPush, true);
  }, false);
}
BENCHMARK(BM_SmaaEdgePass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_SmaaWeightPass(benchmark::State &state) {
  run(state, [](VkCommandBuffer) {
    pass("smaa_weight.frag", {view(post_image(POST_SMAA_EDGES, 1920, 1080)), smaa_lut(0), smaa_lut(1)},
         POST_SMAA_WEIGHTS, kSmaaPush, true);
  }, false);
}
BENCHMARK(BM_SmaaWeightPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_SmaaBlendPass(benchmark::State &state) {
  run(state, [](VkCommandBuffer) {
    pass("smaa_blend.frag", {view(tex_backend(g_full.get())), view(post_image(POST_SMAA_WEIGHTS, 1920, 1080))},
         POST_SMAA_RESULT, kSmaaPush, false);
  }, false);
}
BENCHMARK(BM_SmaaBlendPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_EasuPass(benchmark::State &state) {
  run(state, [](VkCommandBuffer) {
    const float push[8] = {0.5f, 0.5f, 0.5f * 0.5f - 0.5f, 0.5f * 0.5f - 0.5f, 960, 540, 0, 0};
    pass("easu.frag", {view(tex_backend(g_half.get()))}, POST_EASU, push, false);
  }, false);
}
BENCHMARK(BM_EasuPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_RcasPass(benchmark::State &state) {
  run(state, [](VkCommandBuffer) {
    const float push[8] = {0.8705506f, 0, 0, 0, 1920, 1080, 0, 0};
    pass("rcas.frag", {view(post_image(POST_EASU, 1920, 1080))}, POST_RCAS, push, false);
  }, false);
}
BENCHMARK(BM_RcasPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char *ours : {"BM_PresentDrawSmaa", "BM_PresentDrawFsr1", "BM_PresentDrawSmaaFsr1", "BM_SmaaEdgePass",
                           "BM_SmaaWeightPass", "BM_SmaaBlendPass", "BM_EasuPass", "BM_RcasPass"})
    pairs.push_back({"BM_PlainPresentDraw", ours});
  bench_ratio_main(argc, argv, pairs);
  backend_quit();
  return 0;
}
