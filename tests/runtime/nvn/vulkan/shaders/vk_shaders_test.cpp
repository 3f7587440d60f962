// Built-in shaders, modules and set layouts on lavapipe under the validation
// layer: the present shader copies texels exactly, the NV12 shader matches
// libswscale's limited-range BT.601 conversion, the depth upsampler and the
// clear shaders write what they are given, reflected set layouts satisfy the
// validation layer when pipelines are made from them, and the table's rules
// (reuse, the 64-entry limit, fatal names) hold.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <deque>
#include <cstring>
#include <random>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "spirv_test_util.h"
#include "support/vk_harness.h"
#include "ui/toolkit/plastic_glsl.h"
#include "support/vkh_pipeline.h"

using namespace spirv_t;

namespace {

vkh_context g_ctx;

// One device for the whole program; g_vk points at it as the runtime's device
// start-up would.
class device_env : public testing::Environment {
 public:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(g_ctx, err)) << err;
    g_vk.instance = g_ctx.instance;
    g_vk.phys = g_ctx.physical;
    g_vk.dev = g_ctx.device;
    g_vk.queue = g_ctx.queue;
    g_vk.family = g_ctx.queue_family;
    g_vk.props = g_ctx.properties;
    vk_shaders_init();
  }
  void TearDown() override {
    vk_shaders_shutdown();
    vkh_shutdown(g_ctx);
    g_vk = vk_context{};
  }
};
[[maybe_unused]] const auto *g_env = testing::AddGlobalTestEnvironment(new device_env);

class Builtins : public testing::Test {
 protected:
  data_root root{"builtins"};
  std::string err;
  std::deque<vkh_image> images;  // stable references

  void TearDown() override {
    for (auto &i : images) vkh_image_destroy(g_ctx, i);
  }
  vkh_image &image(VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    images.emplace_back();
    EXPECT_TRUE(vkh_image_create(g_ctx, f, w, h, usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                 images.back(), err))
        << err;
    return images.back();
  }
  template <typename T>
  void upload(vkh_image &img, const std::vector<T> &data) {
    ASSERT_TRUE(vkh_image_upload(g_ctx, img, data.data(), data.size() * sizeof(T), err)) << err;
  }
  template <typename T>
  std::vector<T> download(vkh_image &img, size_t count) {
    std::vector<T> out(count);
    EXPECT_TRUE(vkh_image_download(g_ctx, img, out.data(), count * sizeof(T), err)) << err;
    return out;
  }
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// ---- sources and reflection ---------------------------------------------------------------

std::vector<std::string> every_builtin() {
  const char *names[32];
  size_t n = vk_builtin_file_names(names, 32);
  EXPECT_LE(n, 32u);
  std::vector<std::string> out(names, names + n);
  for (const char *generated : {"clear.frag.none", "clear.frag.f0", "clear.frag.i3", "clear.frag.u7"})
    out.push_back(generated);
  return out;
}

TEST_F(Builtins, EveryBuiltinCompilesValidatesAndReflectsAsSpirvCross) {
  for (const std::string &name : every_builtin()) {
    SCOPED_TRACE(name);
    char buf[256];
    int stage = -1;
    const char *text = vk_builtin_source(name.c_str(), buf, sizeof buf, &stage);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(stage, name.ends_with(".vert") ? VK_SPIRV_VERTEX : VK_SPIRV_FRAGMENT);
    EXPECT_TRUE(std::string(text).starts_with("#version 450\n"));
    auto words = compile(text, stage, name.c_str());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(validate(words).code, 0) << validate(words).err;
    EXPECT_EQ(our_bindings(words), reference_bindings(words));
  }
}

TEST_F(Builtins, ClearShaderTextFollowsItsName) {
  char buf[256];
  int stage = -1;
  const char *t = vk_builtin_source("clear.frag.u2", buf, sizeof buf, &stage);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t,
               "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n"
               "layout(location = 2) out uvec4 o;\nvoid main() { o = floatBitsToUint(pc.c); }\n");
  for (const char *bad : {"clear.frag.x1", "clear.frag.f", "clear.frag.f1x", "clear.frag.", "clear.frag.f1234567890",
                          "present.frag.x", "nope.frag", "easu.vert", "smaa_edge"})
    EXPECT_EQ(vk_builtin_source(bad, buf, sizeof buf, &stage), nullptr) << bad;
}

// ---- present -----------------------------------------------------------------------------------

// The present pass samples with the linear sampler; at the texel centres a
// same-size or cropped copy must reproduce every texel exactly, opaque.
TEST_F(Builtins, PresentCopiesTexelsExactly) {
  const uint32_t N = 16;
  auto src_px = random_bytes(N * N * 4, 7);
  vkh_image &src = image(VK_FORMAT_R8G8B8A8_UNORM, N, N, VK_IMAGE_USAGE_SAMPLED_BIT);
  upload(src, src_px);
  auto texel = [&](uint32_t x, uint32_t y) { return &src_px[(y * N + x) * 4]; };
  struct present_case {
    const char *what;
    float a[4], crop[4];
    uint32_t size;
    // Which source texel lands on output pixel (x, y).
    std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)> from;
  } cases[] = {
      {"copy", {0, 0, 0, 0}, {0, 0, 1, 1}, N, [](uint32_t x, uint32_t y) { return std::pair{x, y}; }},
      {"flipped", {1, 0, 0, 0}, {0, 0, 1, 1}, N, [&](uint32_t x, uint32_t y) { return std::pair{x, N - 1 - y}; }},
      {"quarter turn", {0, 1, 0, 0}, {0, 0, 1, 1}, N, [&](uint32_t x, uint32_t y) { return std::pair{y, N - 1 - x}; }},
      {"three quarter turns", {0, 3, 0, 0}, {0, 0, 1, 1}, N,
       [&](uint32_t x, uint32_t y) { return std::pair{N - 1 - y, x}; }},
      {"cropped", {0, 0, 0, 0}, {0.25f, 0.5f, 0.5f, 0.5f}, N / 2,
       [](uint32_t x, uint32_t y) { return std::pair{4 + x, 8 + y}; }},
      {"cropped and flipped", {1, 0, 0, 0}, {0.25f, 0.5f, 0.5f, 0.5f}, N / 2,
       [&](uint32_t x, uint32_t y) { return std::pair{4 + x, N - 1 - y}; }},
  };
  VkShaderModule vs = vk_builtin_shader("present.vert"), fs = vk_builtin_shader("present.frag");
  ASSERT_TRUE(vs && fs);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vkh_image &dst = image(VK_FORMAT_R8G8B8A8_UNORM, c.size, c.size, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    float push[12] = {c.a[0], c.a[1], c.a[2], c.a[3], c.crop[0], c.crop[1], c.crop[2], c.crop[3], 0, 0, 0, 0};
    vkh_draw_info d;
    d.vertex = vs;
    d.fragment = fs;
    d.bindings = {vkh_sampled_image(src)};
    d.filter = VK_FILTER_LINEAR;
    d.push = push;
    d.push_bytes = sizeof push;
    d.push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    d.colors = {&dst};
    ASSERT_TRUE(vkh_draw(g_ctx, d, err)) << err;
    auto out = download<uint8_t>(dst, c.size * c.size * 4);
    int wrong = 0;
    for (uint32_t y = 0; y < c.size; y++)
      for (uint32_t x = 0; x < c.size; x++) {
        auto [sx, sy] = c.from(x, y);
        const uint8_t *o = &out[(y * c.size + x) * 4], *s = texel(sx, sy);
        if (o[0] != s[0] || o[1] != s[1] || o[2] != s[2] || o[3] != 255) wrong++;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// ---- NV12 ----------------------------------------------------------------------------------------

// Chroma is upsampled bilinearly on the GPU and by replication in libswscale,
// so the frame's chroma comes in blocks of 4 x 4 samples and only pixels whose
// chroma neighbourhood is uniform are compared. Luma is random over all byte
// values (those outside the limited range must clamp); chroma stays in its
// legal range 16..240, ends included, where libswscale's exact path is right
// to 1 step (outside it, that path wraps around).
TEST_F(Builtins, Nv12MatchesSwscaleWithinTwoSteps) {
  const int W = 64, H = 32, CW = W / 2, CH = H / 2;
  std::vector<uint8_t> y = random_bytes(size_t(W) * H, 11);
  std::vector<uint8_t> uv(size_t(CW) * CH * 2);
  std::mt19937 rng(12);
  auto put_block = [&](int bx, int by, uint8_t u, uint8_t v) {
    for (int j = by; j < by + 4; j++)
      for (int i = bx; i < bx + 4; i++) {
        uv[(j * CW + i) * 2] = u;
        uv[(j * CW + i) * 2 + 1] = v;
      }
  };
  for (int by = 0; by < CH; by += 4)
    for (int bx = 0; bx < CW; bx += 4) put_block(bx, by, uint8_t(16 + rng() % 225), uint8_t(16 + rng() % 225));
  // The corners of the chroma range saturate most channels.
  const uint8_t corners[][2] = {{16, 16}, {240, 240}, {16, 240}, {240, 16}};
  for (int k = 0; k < 4; k++) put_block(4 * k, 0, corners[k][0], corners[k][1]);

  // Reference: libswscale, NV12 to RGBA, BT.601 limited range in, full range out.
  std::vector<uint8_t> nv12(y);
  nv12.insert(nv12.end(), uv.begin(), uv.end());
  std::vector<uint8_t> ref(size_t(W) * H * 4);
  // Its exact path; the fast table path is itself up to 3 steps off.
  SwsContext *sws = sws_getContext(W, H, AV_PIX_FMT_NV12, W, H, AV_PIX_FMT_RGBA,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  const int *coef = sws_getCoefficients(SWS_CS_ITU601);
  ASSERT_GE(sws_setColorspaceDetails(sws, coef, 0, coef, 1, 0, 1 << 16, 1 << 16), 0);
  const uint8_t *planes[2] = {nv12.data(), nv12.data() + W * H};
  const int strides[2] = {W, W};
  uint8_t *dst_planes[1] = {ref.data()};
  const int dst_strides[1] = {W * 4};
  ASSERT_EQ(sws_scale(sws, planes, strides, 0, H, dst_planes, dst_strides), H);
  sws_freeContext(sws);

  vkh_image &ty = image(VK_FORMAT_R8_UNORM, W, H, VK_IMAGE_USAGE_SAMPLED_BIT);
  vkh_image &tuv = image(VK_FORMAT_R8G8_UNORM, CW, CH, VK_IMAGE_USAGE_SAMPLED_BIT);
  vkh_image &dst = image(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  upload(ty, y);
  upload(tuv, uv);
  vkh_draw_info d;
  d.vertex = vk_builtin_shader("nv12.vert");
  d.fragment = vk_builtin_shader("nv12.frag");
  d.bindings = {vkh_sampled_image(ty), vkh_sampled_image(tuv)};
  d.filter = VK_FILTER_LINEAR;
  d.colors = {&dst};
  ASSERT_TRUE(vkh_draw(g_ctx, d, err)) << err;
  auto out = download<uint8_t>(dst, size_t(W) * H * 4);

  auto chroma = [&](int i, int j) {
    i = std::clamp(i, 0, CW - 1);
    j = std::clamp(j, 0, CH - 1);
    return std::pair{uv[(j * CW + i) * 2], uv[(j * CW + i) * 2 + 1]};
  };
  int compared = 0, worst = 0, clamped = 0;
  for (int py = 0; py < H; py++)
    for (int px = 0; px < W; px++) {
      // The four chroma samples that a bilinear fetch at this pixel blends.
      int i0 = int(std::floor((px + 0.5) / 2 - 0.5)), j0 = int(std::floor((py + 0.5) / 2 - 0.5));
      auto c = chroma(i0, j0);
      if (chroma(i0 + 1, j0) != c || chroma(i0, j0 + 1) != c || chroma(i0 + 1, j0 + 1) != c) continue;
      compared++;
      const uint8_t *o = &out[(py * W + px) * 4], *r = &ref[(py * W + px) * 4];
      for (int k = 0; k < 3; k++) {
        worst = std::max(worst, std::abs(int(o[k]) - int(r[k])));
        if (r[k] == 0 || r[k] == 255) clamped++;
      }
      EXPECT_EQ(o[3], 255);
    }
  EXPECT_GT(compared, W * H / 4);
  EXPECT_GT(clamped, 100) << "some channels should reach the ends of the range";
  EXPECT_LE(worst, 2);
}

// ---- depth upsampling and clears -------------------------------------------------------------------

TEST_F(Builtins, DepthUpsampleMixesTheFourTexelsInsideTheSourceRectangle) {
  auto run = [&](vkh_image &src, vkh_image &dst, const float (&push)[8], VkRect2D area) {
    vkh_draw_info d;
    d.vertex = vk_builtin_shader("post.vert");
    d.fragment = vk_builtin_shader("depthup.frag");
    d.bindings = {vkh_sampled_image(src)};
    d.push = push;
    d.push_bytes = sizeof push;
    d.depth = &dst;
    d.area = area;
    ASSERT_TRUE(vkh_draw(g_ctx, d, err)) << err;
  };
  const VkImageUsageFlags as_source = VK_IMAGE_USAGE_SAMPLED_BIT, as_target = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  {
    SCOPED_TRACE("same size: an exact copy");
    std::vector<float> values(64);
    std::mt19937 rng(3);
    for (auto &v : values) v = float(rng() % 1000) / 1000.0f;
    vkh_image &src = image(VK_FORMAT_D32_SFLOAT, 8, 8, as_source);
    vkh_image &dst = image(VK_FORMAT_D32_SFLOAT, 8, 8, as_target);
    upload(src, values);
    run(src, dst, {0, 0, 1, 1, 0, 0, 7, 7}, {});
    EXPECT_EQ(download<float>(dst, 64), values);
  }
  {
    SCOPED_TRACE("twice the size: a ramp stays a ramp, held at the edges");
    auto ramp = [](float x, float y) { return (x + 4 * y) / 16.0f; };
    std::vector<float> values;
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) values.push_back(ramp(float(i), float(j)));
    vkh_image &src = image(VK_FORMAT_D32_SFLOAT, 4, 4, as_source);
    vkh_image &dst = image(VK_FORMAT_D32_SFLOAT, 8, 8, as_target);
    upload(src, values);
    run(src, dst, {0, 0, 0.5f, 0.5f, 0, 0, 3, 3}, {});
    auto out = download<float>(dst, 64);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        float sx = std::clamp(x * 0.5f - 0.25f, 0.0f, 3.0f), sy = std::clamp(y * 0.5f - 0.25f, 0.0f, 3.0f);
        EXPECT_NEAR(out[y * 8 + x], ramp(sx, sy), 1e-6) << x << "," << y;
      }
  }
  {
    SCOPED_TRACE("a rectangle of the source onto a rectangle of the destination");
    std::vector<float> values(64);
    for (int i = 0; i < 64; i++) values[i] = float(i) / 64.0f;
    vkh_image &src = image(VK_FORMAT_D32_SFLOAT, 8, 8, as_source);
    vkh_image &dst = image(VK_FORMAT_D32_SFLOAT, 8, 8, as_target);
    upload(src, values);
    upload(dst, std::vector<float>(64, 1.0f));
    run(src, dst, {1, 2, 1, 1, 2, 3, 5, 6}, {{1, 2}, {4, 4}});
    auto out = download<float>(dst, 64);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        bool inside = x >= 1 && x < 5 && y >= 2 && y < 6;
        float want = inside ? values[(y + 1) * 8 + (x + 1)] : 1.0f;
        EXPECT_EQ(out[y * 8 + x], want) << x << "," << y;
      }
  }
}

// Each clear shader writes the push constant's bits at its own location, and
// the clear triangle sits at depth d.x.
TEST_F(Builtins, ClearShadersWriteTheirValueAtTheirLocation) {
  const float c[4] = {1.5f, -2.0f, 0.0f, 3.25f};
  const float push[8] = {c[0], c[1], c[2], c[3], 0.375f, 0, 0, 0};
  uint32_t bits[4];
  memcpy(bits, c, sizeof bits);
  struct clear_case {
    const char *name;
    VkFormat format;
    uint32_t location;
  } cases[] = {
      {"clear.frag.f0", VK_FORMAT_R32G32B32A32_SFLOAT, 0},
      {"clear.frag.i1", VK_FORMAT_R32G32B32A32_SINT, 1},
      {"clear.frag.u2", VK_FORMAT_R32G32B32A32_UINT, 2},
  };
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  for (auto &cc : cases) {
    SCOPED_TRACE(cc.name);
    // Like the clear pipelines, only the cleared target's components are
    // written; the others must keep what they hold.
    std::vector<vkh_image *> targets;
    std::vector<VkColorComponentFlags> masks;
    for (uint32_t i = 0; i <= cc.location; i++) {
      vkh_image &t = image(cc.format, 4, 4, usage);
      upload(t, std::vector<uint32_t>(64, 0xDEADBEEF));
      targets.push_back(&t);
      masks.push_back(i == cc.location ? 0xFu : 0u);
    }
    vkh_image &depth = image(VK_FORMAT_D32_SFLOAT, 4, 4, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    vkh_draw_info d;
    d.vertex = vk_builtin_shader("clear.vert");
    d.fragment = vk_builtin_shader(cc.name);
    d.push = push;
    d.push_bytes = sizeof push;
    d.push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    d.colors = targets;
    d.write_masks = masks;
    d.depth = &depth;
    ASSERT_TRUE(vkh_draw(g_ctx, d, err)) << err;
    for (uint32_t i = 0; i <= cc.location; i++) {
      auto got = download<uint32_t>(*targets[i], 64);
      for (int p = 0; p < 16; p++)
        for (int k = 0; k < 4; k++)
          ASSERT_EQ(got[p * 4 + k], i == cc.location ? bits[k] : 0xDEADBEEFu) << "target " << i << " pixel " << p;
    }
    EXPECT_EQ(download<float>(depth, 16), std::vector<float>(16, 0.375f));
  }
}

// ---- modules and set layouts -------------------------------------------------------------------------

// Layouts made from the reflected bindings of each stage's own set are what
// the validation layer checks the shaders against when the pipelines are made.
TEST_F(Builtins, ReflectedSetLayoutsSatisfyPipelineCreation) {
  auto vs_words = compile(program("vs_transform.vert"), VK_SPIRV_VERTEX, "vs");
  auto fs_words = compile(program("fs_material.frag"), VK_SPIRV_FRAGMENT, "fs");
  auto cs_words = compile(program("cs_heap.comp"), VK_SPIRV_COMPUTE, "cs");
  ASSERT_FALSE(vs_words.empty() || fs_words.empty() || cs_words.empty());
  refl_binding b[96];
  size_t n = vk_reflect(vs_words.data(), vs_words.size(), b, 96);
  n += vk_reflect(fs_words.data(), fs_words.size(), b + n, 96 - n);
  VkDescriptorSetLayout sets[2] = {vk_set_layout(b, n, 0, VK_SHADER_STAGE_VERTEX_BIT),
                                   vk_set_layout(b, n, 1, VK_SHADER_STAGE_FRAGMENT_BIT)};
  ASSERT_TRUE(sets[0] && sets[1]);
  VkPushConstantRange push[2] = {{VK_SHADER_STAGE_VERTEX_BIT, 0, 16}, {VK_SHADER_STAGE_FRAGMENT_BIT, 64, 32}};
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 2;
  plci.pSetLayouts = sets;
  plci.pushConstantRangeCount = 2;
  plci.pPushConstantRanges = push;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreatePipelineLayout(g_ctx.device, &plci, nullptr, &layout), VK_SUCCESS);
  VkShaderModule vs = vk_module(vs_words.data(), vs_words.size());
  VkShaderModule fs = vk_module(fs_words.data(), fs_words.size());
  ASSERT_TRUE(vs && fs);

  vkh_pipeline_info pi;
  pi.vertex = vs;
  pi.fragment = fs;
  pi.layout = layout;
  pi.vertex_bindings = {{0, 48, VK_VERTEX_INPUT_RATE_VERTEX}};
  pi.vertex_attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                          {1, 0, VK_FORMAT_R32G32B32A32_UINT, 16},
                          {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32}};
  pi.colors = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT};
  VkPipeline pipe = VK_NULL_HANDLE;
  EXPECT_EQ(vkh_graphics_pipeline(g_ctx.device, pi, pipe), VK_SUCCESS);

  // The compute program: its own set 0 and the guest-heap chunk set 1.
  size_t m = vk_reflect(cs_words.data(), cs_words.size(), b, 96);
  VkDescriptorSetLayout cs_sets[2] = {vk_set_layout(b, m, 0, VK_SHADER_STAGE_COMPUTE_BIT),
                                      vk_set_layout(b, m, 1, VK_SHADER_STAGE_COMPUTE_BIT)};
  plci.pSetLayouts = cs_sets;
  plci.pushConstantRangeCount = 0;
  VkPipelineLayout cs_layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreatePipelineLayout(g_ctx.device, &plci, nullptr, &cs_layout), VK_SUCCESS);
  VkShaderModule cs = vk_module(cs_words.data(), cs_words.size());
  VkComputePipelineCreateInfo cci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cci.stage.module = cs;
  cci.stage.pName = "main";
  cci.layout = cs_layout;
  VkPipeline cs_pipe = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateComputePipelines(g_ctx.device, VK_NULL_HANDLE, 1, &cci, nullptr, &cs_pipe), VK_SUCCESS);

  VkDevice dev = g_ctx.device;
  vkDestroyPipeline(dev, cs_pipe, nullptr);
  vkDestroyPipeline(dev, pipe, nullptr);
  vkDestroyShaderModule(dev, cs, nullptr);
  vkDestroyShaderModule(dev, vs, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  vkDestroyPipelineLayout(dev, cs_layout, nullptr);
  vkDestroyPipelineLayout(dev, layout, nullptr);
  for (VkDescriptorSetLayout l : {sets[0], sets[1], cs_sets[0], cs_sets[1]}) vkDestroyDescriptorSetLayout(dev, l, nullptr);
}

TEST_F(Builtins, ModulesFromWordsAndText) {
  EXPECT_EQ(vk_module(nullptr, 0), VK_NULL_HANDLE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vk_compile_glsl("#version 450\nvoid main() { nope(); }\n", VK_SPIRV_FRAGMENT, "ui.frag"),
            VK_NULL_HANDLE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ui.frag: GLSL compile failed"), std::string::npos);
  VkShaderModule m = vk_compile_glsl("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n",
                                     VK_SPIRV_FRAGMENT, "ui.frag");
  EXPECT_NE(m, VK_NULL_HANDLE);
  vkDestroyShaderModule(g_ctx.device, m, nullptr);
}

// ---- SPIR-V compiled at build time ------------------------------------------------------------

// Every name the passes ask for: the files, and the clear shaders of colour
// targets 0 to 7 of each kind and of none.
std::vector<std::string> every_requested_builtin() {
  const char *names[32];
  size_t n = vk_builtin_file_names(names, 32);
  std::vector<std::string> out(names, names + n);
  out.push_back("clear.frag.none");
  for (char kind : {'f', 'i', 'u'})
    for (int loc = 0; loc < 8; loc++) out.push_back(std::string("clear.frag.") + kind + std::to_string(loc));
  return out;
}

// The instructions of a module that say what it does: the header without
// its generator word, and no source, name, line or processing notes, which
// the two front ends of one compiler write differently.
std::vector<uint32_t> without_debug(const std::vector<uint32_t> &w) {
  if (w.size() < 5) return w;
  std::vector<uint32_t> out(w.begin(), w.begin() + 5);
  out[2] = 0;
  for (size_t i = 5; i < w.size();) {
    const uint32_t count = w[i] >> 16, op = w[i] & 0xFFFFu;
    if (count == 0 || count > w.size() - i) return w;
    const bool debug = (op >= 2 && op <= 8) || op == 330;  // OpSourceContinued..OpLine, OpModuleProcessed
    if (!debug) out.insert(out.end(), w.begin() + long(i), w.begin() + long(i + count));
    i += count;
  }
  return out;
}

// The embedded words must be what compiling the runtime's own text of the
// built-in gives (the generator word aside: another front end of the same
// compiler wrote them), so the build-time text and the run-time text cannot
// drift apart; the optimised ones must validate and make modules too.
TEST_F(Builtins, EveryRequestedBuiltinIsEmbeddedAsItsRunTimeCompile) {
  for (const std::string &name : every_requested_builtin()) {
    SCOPED_TRACE(name);
    size_t n = 0, n_opt = 0;
    const uint32_t *plain = vk_builtin_spirv(name.c_str(), false, &n);
    const uint32_t *opt = vk_builtin_spirv(name.c_str(), true, &n_opt);
    ASSERT_TRUE(plain && opt);
    ASSERT_GT(n, 5u);
    ASSERT_GT(n_opt, 5u);
    std::vector<uint32_t> embedded(plain, plain + n), optimised(opt, opt + n_opt);
    char buf[256];
    int stage = -1;
    const char *text = vk_builtin_source(name.c_str(), buf, sizeof buf, &stage);
    ASSERT_NE(text, nullptr);
    if (stage == VK_SPIRV_VERTEX) vk_spirv_no_contraction(embedded);
    EXPECT_EQ(without_debug(compile(text, stage, name.c_str())), without_debug(embedded));
    EXPECT_EQ(validate(optimised).code, 0) << validate(optimised).err;
    for (const auto *words : {&embedded, &optimised}) {
      VkShaderModule m = vk_module(words->data(), words->size());
      EXPECT_NE(m, VK_NULL_HANDLE);
      vkDestroyShaderModule(g_ctx.device, m, nullptr);
    }
  }
  size_t a = 0, b = 0;
  EXPECT_EQ(vk_builtin_spirv("clear.frag.u007", false, &a), vk_builtin_spirv("clear.frag.u7", false, &b));
  EXPECT_EQ(a, b);
  for (const char *absent : {"clear.frag.f8", "clear.frag.x1", "nope.frag", "present.frag.x", (const char *)nullptr})
    EXPECT_EQ(vk_builtin_spirv(absent, false, &a), nullptr) << (absent ? absent : "null");
}

// Every compile at run time leaves its result in the data root's cache
// folder, so an empty folder after every built-in was made means no
// compiler ran; one compile of a text afterwards shows it would be seen.
TEST_F(Builtins, MakingTheBuiltinsRunsNoCompiler) {
  vk_shaders_shutdown();
  for (const std::string &name : every_requested_builtin())
    EXPECT_NE(vk_builtin_shader(name.c_str()), VK_NULL_HANDLE) << name;
  EXPECT_TRUE(root.cache_files().empty());
  VkShaderModule m = vk_compile_glsl("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n",
                                     VK_SPIRV_FRAGMENT, "ui.frag");
  EXPECT_NE(m, VK_NULL_HANDLE);
  vkDestroyShaderModule(g_ctx.device, m, nullptr);
  EXPECT_EQ(root.cache_files().size(), 1u);
}

// The plastic look's shaders are assembled by the UI side and compiled when
// the runtime is built: each embedded variant is what compiling the text the
// UI side assembles gives, and making their modules runs no compiler.
TEST_F(Builtins, PlasticShadersAreEmbeddedAsTheirRunTimeCompile) {
  const std::string vert = plastic_vert_glsl(), frag = plastic_frag_glsl();
  const struct {
    const char *name;
    const char *text;
    int stage;
  } shaders[] = {{"plastic.vert", vert.c_str(), VK_SPIRV_VERTEX},
                 {"plastic.frag", frag.c_str(), VK_SPIRV_FRAGMENT},
                 {"plastic_bg.frag", plastic_bg_glsl(), VK_SPIRV_FRAGMENT}};
  vk_shaders_shutdown();
  for (const auto &s : shaders) EXPECT_NE(vk_builtin_shader(s.name), VK_NULL_HANDLE) << s.name;
  EXPECT_TRUE(root.cache_files().empty());
  for (const auto &s : shaders) {
    SCOPED_TRACE(s.name);
    for (bool optimised : {false, true}) {
      size_t n = 0;
      const uint32_t *words = vk_builtin_spirv(s.name, optimised, &n);
      ASSERT_NE(words, nullptr);
      std::vector<uint32_t> embedded(words, words + n);
      EXPECT_EQ(validate(embedded).code, 0) << validate(embedded).err;
      if (s.stage == VK_SPIRV_VERTEX) vk_spirv_no_contraction(embedded);
      if (!optimised) EXPECT_EQ(without_debug(embedded), without_debug(compile(s.text, s.stage, s.name)));
    }
  }
}

// ---- the table ------------------------------------------------------------------------------------------

TEST_F(Builtins, TableKeepsSixtyFourNamesAndCompilesLaterOnesEachTime) {
  EXPECT_EQ(vk_builtin_shader("post.vert"), vk_builtin_shader("post.vert"));
  // Distinct clear shaders fill the table; whatever earlier tests kept, the
  // names asked for here first get their kept module back, then, once the
  // table is full, a new module on every request.
  // Leading zeros give more distinct names of valid clear shaders than
  // there are locations.
  std::vector<std::string> names;
  for (const char *zeros : {"", "0", "00"})
    for (char kind : {'f', 'i', 'u'})
      for (int loc = 0; loc < 8; loc++) names.push_back(std::string("clear.frag.") + kind + zeros + std::to_string(loc));
  size_t kept = 0, fresh = 0;
  std::vector<VkShaderModule> unkept;
  for (const std::string &n : names) {
    VkShaderModule a = vk_builtin_shader(n.c_str()), b = vk_builtin_shader(n.c_str());
    ASSERT_TRUE(a && b) << n;
    if (a == b) {
      EXPECT_EQ(fresh, 0u) << n << " was kept after the table was full";
      kept++;
    } else {
      fresh++;
      unkept.push_back(a);
      unkept.push_back(b);
    }
  }
  EXPECT_LE(kept, 64u);
  EXPECT_GT(fresh, 0u);
  for (VkShaderModule m : unkept) vkDestroyShaderModule(g_ctx.device, m, nullptr);
  // A full table would hand later cases modules of their own, which they
  // take for kept ones and leave to the device's end.
  vk_shaders_shutdown();
}

// No scratch data root here: the child ends through the fatal path, which
// runs no destructors, and none of these names gets as far as the cache.
TEST(BuiltinsDeathTest, UnknownAndBrokenNamesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(vk_builtin_shader("nope.frag"), testing::ExitedWithCode(3), "FATAL: no built-in shader nope.frag\n");
  EXPECT_EXIT(vk_builtin_shader("clear.frag.f99"), testing::ExitedWithCode(3),
              "FATAL: built-in shader clear.frag.f99 failed to compile\n");
}

}  // namespace
