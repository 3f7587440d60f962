// The SMAA and FSR 1 post passes on lavapipe, in a window on a private Xvfb,
// with the validation layer (synchronization validation on; any message
// fails the test):
// - every post built-in is the published source it includes, passes
//   spirv-val and builds its pipeline;
// - the uploaded SMAA tables are byte for byte the reference headers' tables;
// - EASU, RCAS and SMAA's luma edge detection on test images equal CPU models
//   of the published algorithms (written here) within the stated tolerance;
// - window captures of a synthetic scene with SMAA, FSR 1 (a half-size game
//   image) and both differ from the plain draw at edges and equal it in flat
//   areas; the present shader's sharpening equals RCAS over the EASU result;
// - a stencil image the device refuses leaves one frame without the stencil.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "runtime/nvn/present/present_test_util.h"
#include "core/data/settings.h"
#define VELL_SPIRV_PROGRAMS ""  // no fixture programs here
#include "runtime/nvn/vulkan/shaders/spirv_test_util.h"
#include "runtime/nvn/vulkan/textures/vk_tex_fixture.h"
#include "support/test_tmp.h"
#include "support/vk_harness.h"
#include "vk_window_fixture.h"
#include "support/own_process.h"

extern "C" void hle_nvnDeviceSetWindowOriginMode(guest_context *ctx);

// While set, the device reports no stencil format as a depth-stencil
// attachment (the program's definition takes the loader's place).
static bool g_no_stencil_formats = false;
extern "C" VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice phys, VkFormat format,
                                                                          VkFormatProperties *out) {
  static auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
      dlsym(RTLD_NEXT, "vkGetPhysicalDeviceFormatProperties"));
  next(phys, format, out);
  if (g_no_stencil_formats && (format == VK_FORMAT_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
                               format == VK_FORMAT_D32_SFLOAT_S8_UINT))
    out->optimalTilingFeatures &= ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
}

// While above 0, creations of stencil attachment images are answered with
// VK_ERROR_OUT_OF_DEVICE_MEMORY without reaching the driver (one per count),
// as a device out of memory answers them; `g_refused_stencil_images` counts
// the answers.
static std::atomic<int> g_refuse_stencil_images{0};
static std::atomic<int> g_refused_stencil_images{0};
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo *ci,
                                                        const VkAllocationCallbacks *alloc, VkImage *out) {
  static auto next = reinterpret_cast<PFN_vkCreateImage>(dlsym(RTLD_NEXT, "vkCreateImage"));
  const bool stencil = ci->format == VK_FORMAT_S8_UINT || ci->format == VK_FORMAT_D24_UNORM_S8_UINT ||
                       ci->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  if (stencil && (ci->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
    int left = g_refuse_stencil_images.load();
    while (left > 0 && !g_refuse_stencil_images.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      g_refused_stencil_images++;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
  }
  return next(device, ci, alloc, out);
}

namespace {

// ---------------------------------------------------------------------------
// Images and the CPU models.

struct image {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // RGBA8
  image() = default;
  image(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_ * 4, 0) {}
  uint8_t *at(int x, int y) { return &px[(size_t(y) * w + x) * 4]; }
  const uint8_t *at(int x, int y) const { return &px[(size_t(y) * w + x) * 4]; }
  // Channel c of the texel at (x, y), clamped into [0, lw) x [0, lh).
  float f(int x, int y, int c, int lw, int lh) const {
    x = std::clamp(x, 0, lw - 1);
    y = std::clamp(y, 0, lh - 1);
    return at(x, y)[c] / 255.0f;
  }
};

float bits(uint32_t u) { return std::bit_cast<float>(u); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
// The published filters' cheap reciprocals.
float rcp_lo(float a) { return bits(0x7ef07ebbu - bits(a)); }
float rcp_med(float a) {
  const float b = bits(0x7ef19fffu - bits(a));
  return b * (-b * a + 2.0f);
}
float rsq_lo(float a) { return bits(0x5f347d74u - (bits(a) >> 1)); }
float sat(float v) { return std::clamp(v, 0.0f, 1.0f); }
uint8_t unorm(float v) { return uint8_t(std::lround(sat(v) * 255.0f)); }
float fsr_luma(float r, float g, float b) { return b * 0.5f + (r * 0.5f + g); }

// EASU: the output pixel (x, y) maps to the source position
// p = (x + 0.5) * region / out - 0.5; the 12 texels around floor(p) (b c /
// e f g h / i j k l / n o) give a luma gradient from four bilinearly
// weighted crosses, which shapes a Lanczos-like kernel (stretched along the
// edge, its negative lobe weaker where the gradient is strong); the result
// is limited to the range of the inner four texels.
image easu_model(const image &src, int rw, int rh, int ow, int oh) {
  image out(ow, oh);
  const float sx = float(rw) / float(ow), sy = float(rh) / float(oh);
  const float ox = 0.5f * float(rw) / float(ow) - 0.5f, oy = 0.5f * float(rh) / float(oh) - 0.5f;
  for (int y = 0; y < oh; y++) {
    for (int x = 0; x < ow; x++) {
      float ppx = float(x) * sx + ox, ppy = float(y) * sy + oy;
      const float fx = std::floor(ppx), fy = std::floor(ppy);
      ppx -= fx;
      ppy -= fy;
      const int ix = int(fx), iy = int(fy);
      // Taps by name, as offsets from f.
      struct tap {
        int dx, dy;
      };
      const tap T[12] = {{0, -1}, {1, -1}, {-1, 1}, {0, 1}, {0, 0}, {-1, 0},
                         {1, 1},  {2, 1},  {2, 0},  {1, 0}, {1, 2}, {0, 2}};
      enum { B, C, I, J, F, E, K, L, H, G, O, N };
      float c[12][3], l[12];
      for (int t = 0; t < 12; t++) {
        for (int ch = 0; ch < 3; ch++) c[t][ch] = src.f(ix + T[t].dx, iy + T[t].dy, ch, rw, rh);
        l[t] = fsr_luma(c[t][0], c[t][1], c[t][2]);
      }
      float dirx = 0, diry = 0, len = 0;
      auto cross = [&](float w, float la, float lb, float lc, float ld, float le) {
        const float dc = ld - lc, cb = lc - lb;
        float lenx = rcp_lo(std::max(std::fabs(dc), std::fabs(cb)));
        const float dx = ld - lb;
        dirx += dx * w;
        lenx = sat(std::fabs(dx) * lenx);
        len += lenx * lenx * w;
        const float ec = le - lc, ca = lc - la;
        float leny = rcp_lo(std::max(std::fabs(ec), std::fabs(ca)));
        const float dy = le - la;
        diry += dy * w;
        leny = sat(std::fabs(dy) * leny);
        len += leny * leny * w;
      };
      cross((1 - ppx) * (1 - ppy), l[B], l[E], l[F], l[G], l[J]);
      cross(ppx * (1 - ppy), l[C], l[F], l[G], l[H], l[K]);
      cross((1 - ppx) * ppy, l[F], l[I], l[J], l[K], l[N]);
      cross(ppx * ppy, l[G], l[J], l[K], l[L], l[O]);
      float dirr = dirx * dirx + diry * diry;
      const bool zero = dirr < 1.0f / 32768.0f;
      dirr = zero ? 1.0f : rsq_lo(dirr);
      if (zero) dirx = 1.0f;
      dirx *= dirr;
      diry *= dirr;
      len = len * 0.5f;
      len *= len;
      const float stretch = (dirx * dirx + diry * diry) * rcp_lo(std::max(std::fabs(dirx), std::fabs(diry)));
      const float len2x = 1.0f + (stretch - 1.0f) * len, len2y = 1.0f + -0.5f * len;
      const float lob = 0.5f + float((1.0 / 4.0 - 0.04) - 0.5) * len;
      const float clp = rcp_lo(lob);
      float acc[3] = {0, 0, 0}, aw = 0;
      for (int t = 0; t < 12; t++) {
        const float offx = float(T[t].dx) - ppx, offy = float(T[t].dy) - ppy;
        float vx = offx * dirx + offy * diry;
        float vy = offx * -diry + offy * dirx;
        vx *= len2x;
        vy *= len2y;
        const float d2 = std::min(vx * vx + vy * vy, clp);
        float wb = 2.0f / 5.0f * d2 - 1.0f;
        float wa = lob * d2 - 1.0f;
        wb *= wb;
        wa *= wa;
        wb = 25.0f / 16.0f * wb - (25.0f / 16.0f - 1.0f);
        const float w = wb * wa;
        for (int ch = 0; ch < 3; ch++) acc[ch] += c[t][ch] * w;
        aw += w;
      }
      uint8_t *o = out.at(x, y);
      for (int ch = 0; ch < 3; ch++) {
        const float lo = std::min({c[F][ch], c[G][ch], c[J][ch], c[K][ch]});
        const float hi = std::max({c[F][ch], c[G][ch], c[J][ch], c[K][ch]});
        o[ch] = unorm(std::min(hi, std::max(lo, acc[ch] * (1.0f / aw))));
      }
      o[3] = 255;
    }
  }
  return out;
}

// RCAS: each pixel is sharpened against its 4 neighbours with the largest
// negative lobe that keeps every channel inside [0, 1] (capped at
// 1/4 - 1/16), scaled by the sharpness factor. NaNs of flat black or white
// crosses lose to the other operand of min and max, as on the GPU.
image rcas_model(const image &src, float sharpness) {
  image out(src.w, src.h);
  const float limit = 0.25f - 1.0f / 16.0f;
  for (int y = 0; y < src.h; y++) {
    for (int x = 0; x < src.w; x++) {
      float b[3], d[3], e[3], f[3], h[3];
      for (int ch = 0; ch < 3; ch++) {
        b[ch] = src.f(x, y - 1, ch, src.w, src.h);
        d[ch] = src.f(x - 1, y, ch, src.w, src.h);
        e[ch] = src.f(x, y, ch, src.w, src.h);
        f[ch] = src.f(x + 1, y, ch, src.w, src.h);
        h[ch] = src.f(x, y + 1, ch, src.w, src.h);
      }
      float lobe = -INFINITY;
      for (int ch = 0; ch < 3; ch++) {
        const float mn4 = std::fmin(std::fmin(b[ch], std::fmin(d[ch], f[ch])), h[ch]);
        const float mx4 = std::fmax(std::fmax(b[ch], std::fmax(d[ch], f[ch])), h[ch]);
        const float hit_min = std::fmin(mn4, e[ch]) * (1.0f / (4.0f * mx4));
        const float hit_max = (1.0f - std::fmax(mx4, e[ch])) * (1.0f / (4.0f * mn4 - 4.0f));
        lobe = std::fmax(lobe, std::fmax(-hit_min, hit_max));
      }
      lobe = std::fmax(-limit, std::fmin(lobe, 0.0f)) * sharpness;
      const float rcp = rcp_med(4.0f * lobe + 1.0f);
      uint8_t *o = out.at(x, y);
      for (int ch = 0; ch < 3; ch++) o[ch] = unorm((lobe * b[ch] + lobe * d[ch] + lobe * h[ch] + lobe * f[ch] + e[ch]) * rcp);
      o[3] = 255;
    }
  }
  return out;
}

// SMAA luma edge detection (threshold 0.1 of the high preset, local
// contrast adaptation factor 2): a left (red) or top (green) edge where the
// luma step to that neighbour reaches the threshold and is at least half of
// the largest step around (left, top, right, bottom, and the next steps left
// and up). Pixels without an edge keep the cleared 0.
image smaa_edges_model(const image &src) {
  image out(src.w, src.h);
  auto luma = [&](int x, int y) {
    return 0.2126f * src.f(x, y, 0, src.w, src.h) + 0.7152f * src.f(x, y, 1, src.w, src.h) +
           0.0722f * src.f(x, y, 2, src.w, src.h);
  };
  for (int y = 0; y < src.h; y++) {
    for (int x = 0; x < src.w; x++) {
      const float L = luma(x, y), left = luma(x - 1, y), top = luma(x, y - 1);
      const float dl = std::fabs(L - left), dt = std::fabs(L - top);
      bool el = dl >= 0.1f, et = dt >= 0.1f;
      if (!el && !et) continue;
      float mx = std::max({dl, dt, std::fabs(L - luma(x + 1, y)), std::fabs(L - luma(x, y + 1)),
                           std::fabs(left - luma(x - 2, y)), std::fabs(top - luma(x, y - 2))});
      el = el && mx <= 2.0f * dl;
      et = et && mx <= 2.0f * dt;
      out.at(x, y)[0] = el ? 255 : 0;
      out.at(x, y)[1] = et ? 255 : 0;
    }
  }
  return out;
}

// The largest channel difference (RGB) between two images, and where.
struct diff_report {
  int worst = 0, x = -1, y = -1, over = 0;
};
diff_report compare(const image &a, const image &b, int tolerance, int w = -1, int h = -1) {
  diff_report r;
  if (w < 0) w = a.w;
  if (h < 0) h = a.h;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++) {
        const int d = std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
        if (d > tolerance) r.over++;
        if (d > r.worst) r = {d, x, y, r.over};
      }
  return r;
}

// A test scene: a grey gradient background with a dark disc, a thin bright
// diagonal line, a coloured rectangle and a noisy patch.
image scene(int w, int h, uint32_t seed) {
  image im(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t *p = im.at(x, y);
      const uint8_t g = uint8_t(60 + 120 * x / std::max(1, w - 1));
      p[0] = p[1] = p[2] = g;
      const float dx = x - w * 0.35f, dy = y - h * 0.5f;
      if (dx * dx + dy * dy < (h * 0.3f) * (h * 0.3f)) p[0] = 20, p[1] = 30, p[2] = 40;
      if (std::abs(x - 2 * y) <= 0) p[0] = p[1] = p[2] = 250;
      if (x > w * 0.7f && x < w * 0.9f && y > h * 0.15f && y < h * 0.45f) p[0] = 220, p[1] = 60, p[2] = 30;
      if (x > w * 0.65f && y > h * 0.65f) p[0] = uint8_t(rng()), p[1] = uint8_t(rng()), p[2] = uint8_t(rng());
      p[3] = 255;
    }
  return im;
}

// ---------------------------------------------------------------------------
// The fixture: one window, device and swapchain per test program.


class Post : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string err = window_start("1280x800");
    ASSERT_TRUE(err.empty()) << err;
    // The game's image is shown upright.
    guest_context ctx{};
    ctx.x[1] = 1;
    hle_nvnDeviceSetWindowOriginMode(&ctx);
    window_end_with_program();
  }
  void SetUp() override {
    dir_ = test_tmp_make("post-");
    ASSERT_FALSE(dir_.empty());
    g_settings.antialias = 0;
    g_settings.upscaler = 0;
  }
  void TearDown() override {
    window_release_textures();
    g_settings.antialias = 0;
    g_settings.upscaler = 0;
    remove_tree(dir_);
  }
  static void remove_tree(const std::string &dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  // A colour texture holding `im`, uploaded and finished on the GPU.
  vktex::tex_handle texture(const image &im) {
    rq_drain();
    vktex::desc d;
    d.width = uint32_t(im.w);
    d.height = uint32_t(im.h);
    auto t = vktex::make(d);
    vk_texture *b = tex_backend(t.get());
    EXPECT_NE(b, nullptr);
    const vk_slice s = vk_transient_copy(im.px.data(), im.px.size(), 16);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy region{};
    region.bufferOffset = s.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {uint32_t(im.w), uint32_t(im.h), 1};
    rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    vk_full_barrier(cb);
    renderer_flush();
    return t;
  }
  // The bytes of a colour image (texel size `texel`), read back after the
  // work recorded so far.
  std::vector<uint8_t> read(VkImage img, uint32_t w, uint32_t h, uint32_t texel) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(window_read(img, w, h, texel, out));
    return out;
  }
  image read_image(vk_texture *t) {
    image im(int(t->width), int(t->height));
    im.px = read(t->image, t->width, t->height, 4);
    return im;
  }
  VkImageView view_of(texture_host *t) {
    static const VkComponentMapping identity = {};
    return vk_image_view(tex_backend(t), VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, identity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
  }

  image present_shot(texture_host *t, const char *name) { return window_present_shot<image>(dir_, t, name); }
  std::string dir_;
};

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The bytes of a table in a reference header: every 0x.. literal after the
// array's name, up to its closing brace.
std::vector<uint8_t> header_table(const std::string &path, const char *array) {
  const std::string text = slurp(path);
  std::vector<uint8_t> out;
  size_t p = text.find(array);
  if (p == std::string::npos) return out;
  p = text.find('{', p);
  const size_t end = text.find('}', p);
  while ((p = text.find("0x", p)) != std::string::npos && p < end) {
    out.push_back(uint8_t(strtoul(text.c_str() + p, nullptr, 16)));
    p += 2;
  }
  return out;
}

const char *const kPostBuiltins[] = {"smaa_edge.frag", "smaa_weight.frag", "smaa_blend.frag",
                                     "easu.frag",      "rcas.frag",        "present_rcas.frag"};

// ---------------------------------------------------------------------------
// Built-ins and tables.

TEST_F(Post, BuiltinsAreThePublishedSourcesAndValidate) {
  const std::string smaa = slurp(VELL_POST_REF_DIR "/smaa.h");
  const std::string ffx_a = slurp(VELL_POST_REF_DIR "/ffx_a.h");
  const std::string fsr1 = slurp(VELL_POST_REF_DIR "/ffx_fsr1.h");
  ASSERT_GT(smaa.size(), 50000u);
  const std::string smaa_prefix =
      "#version 450\nlayout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n#define SMAA_RT_METRICS pc.a\n"
      "#define SMAA_GLSL_4\n#define SMAA_PRESET_HIGH\n";
  spirv_t::data_root root("post");
  for (const char *name : kPostBuiltins) {
    SCOPED_TRACE(name);
    char buf[256];
    int stage = -1;
    const char *text = vk_builtin_source(name, buf, sizeof buf, &stage);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(stage, VK_SPIRV_FRAGMENT);
    const std::string s(text);
    if (s.starts_with("#version 450\nlayout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n#define SMAA")) {
      EXPECT_TRUE(s.starts_with(smaa_prefix + smaa)) << "the prefix, then the reference source as it is";
    } else {
      EXPECT_NE(s.find(ffx_a), std::string::npos);
      EXPECT_NE(s.find(fsr1), std::string::npos);
      EXPECT_LT(s.find(ffx_a), s.find(fsr1));
    }
    for (const char *line : {"\n#include \"smaa.h\"\n", "\n#include \"ffx_a.h\"\n", "\n#include \"ffx_fsr1.h\"\n"})
      EXPECT_EQ(s.find(line), std::string::npos) << line;
    size_t n = 0;
    uint32_t *words = vk_glsl_to_spirv(text, stage, name, &n);
    ASSERT_NE(words, nullptr);
    const std::vector<uint32_t> w(words, words + n);
    free(words);
    const auto v = spirv_t::validate(w);
    EXPECT_EQ(v.code, 0) << v.err << v.out;
  }
  // Every pipeline: the post passes (with either stencil mode where SMAA
  // uses one) and the present pipeline that sharpens; the validation layer
  // reports any fault in them.
  rq_drain();
  vk_texture *out = post_image(POST_RCAS, 16, 16);
  const VkImageView in[3] = {smaa_lut(0), smaa_lut(0), smaa_lut(1)};
  const float push[8] = {1.0f / 16, 1.0f / 16, 16, 16, 16, 16, 0, 0};
  for (const char *name : kPostBuiltins) {
    if (strcmp(name, "present_rcas.frag") == 0) continue;
    post_pass_ex(vk_cmd(), name, in, 3, out, push, true, nullptr, 0);
  }
  EXPECT_NE(present_pipeline_ex(VkFormat(g_vk.sc_format), true), VK_NULL_HANDLE);
  EXPECT_NE(present_pipeline_ex(VkFormat(g_vk.sc_format), true), present_pipeline_ex(VkFormat(g_vk.sc_format), false));
  renderer_flush();
  rq_drain();
}

TEST_F(Post, SmaaTablesAreTheReferenceBytes) {
  const auto area = header_table(VELL_POST_REF_DIR "/AreaTex.h", "areaTexBytes[]");
  const auto search = header_table(VELL_POST_REF_DIR "/SearchTex.h", "searchTexBytes[]");
  ASSERT_EQ(area.size(), 179200u);
  ASSERT_EQ(search.size(), 1024u);
  ASSERT_EQ(smaa_area_tex_size, 179200u);
  ASSERT_EQ(smaa_search_tex_size, 1024u);
  rq_drain();
  ASSERT_NE(smaa_lut(0), VK_NULL_HANDLE);
  ASSERT_NE(smaa_lut(1), VK_NULL_HANDLE);
  EXPECT_EQ(smaa_lut(2), VK_NULL_HANDLE);
  vk_texture *a = smaa_lut_texture(0), *s = smaa_lut_texture(1);
  ASSERT_TRUE(a && s);
  EXPECT_EQ(a->format, uint32_t(VK_FORMAT_R8G8_UNORM));
  EXPECT_EQ(s->format, uint32_t(VK_FORMAT_R8_UNORM));
  EXPECT_TRUE(read(a->image, 160, 560, 2) == area) << "area table";
  EXPECT_TRUE(read(s->image, 64, 16, 1) == search) << "search table";
}

// ---------------------------------------------------------------------------
// The passes against their CPU models.

// EASU on a 40 x 30 texture whose drawn region is its top-left 32 x 24,
// upscaled to 56 x 42: within 2 of 255 per channel (the GPU may fuse
// multiplies and adds and runs its own rounding), and nothing of the
// undrawn texels (bright magenta) leaks in.
TEST_F(Post, EasuMatchesTheModel) {
  image src = scene(40, 30, 7);
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++)
      if (x >= 32 || y >= 24) {
        uint8_t *p = src.at(x, y);
        p[0] = 255, p[1] = 0, p[2] = 255;
      }
  auto t = texture(src);
  const int rw = 32, rh = 24, D = 56, E = 42;
  vk_texture *out = post_image(POST_EASU, D, E);
  const float push[8] = {float(rw) / D, float(rh) / E, 0.5f * rw / D - 0.5f, 0.5f * rh / E - 0.5f, rw, rh, 0, 0};
  const VkImageView in = view_of(t.get());
  post_pass_ex(vk_cmd(), "easu.frag", &in, 1, out, push, false, nullptr, 0);
  const image gpu = read_image(out);
  const image cpu = easu_model(src, rw, rh, D, E);
  const diff_report r = compare(gpu, cpu, 2);
  EXPECT_EQ(r.over, 0) << "worst " << r.worst << " at " << r.x << "," << r.y;
  int magenta = 0;
  for (int y = 0; y < E; y++)
    for (int x = 0; x < D; x++)
      if (gpu.at(x, y)[0] > 240 && gpu.at(x, y)[1] < 15 && gpu.at(x, y)[2] > 240) magenta++;
  EXPECT_EQ(magenta, 0);
}

// RCAS with the sharpness of the separate pass, on a scene that has flat
// black and white crosses too: within 1 of 255.
TEST_F(Post, RcasMatchesTheModel) {
  image src = scene(48, 32, 11);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 6; x++) {
      uint8_t *p = src.at(x, y);
      p[0] = p[1] = p[2] = 0;
      p = src.at(47 - x, y);
      p[0] = p[1] = p[2] = 255;
    }
  auto t = texture(src);
  vk_texture *out = post_image(POST_RCAS, 48, 32);
  const float push[8] = {0.8705506f, 0, 0, 0, 48, 32, 0, 0};
  const VkImageView in = view_of(t.get());
  post_pass_ex(vk_cmd(), "rcas.frag", &in, 1, out, push, false, nullptr, 0);
  const image gpu = read_image(out);
  const diff_report r = compare(gpu, rcas_model(src, 0.8705506f), 1);
  EXPECT_EQ(r.over, 0) << "worst " << r.worst << " at " << r.x << "," << r.y;
  // Sharpening changed the picture (the check is not of a copy).
  EXPECT_GT(compare(gpu, src, 8).over, 0);
}

// SMAA's edge pass through the present draw: a synthetic edge image with a
// strong step, a step under the threshold and a weak step right beside a
// strong one (suppressed by the local contrast rule); the edges are exact.
// With the stencil on, the weight pass runs only where edges are, and its
// weights are those of the full pass. A device without a stencil format
// says so once and runs SMAA without it.
TEST_F(Post, SmaaEdgesMatchTheModel) {
  auto edge_image = [](int w) {
    image src(w, 36);
    for (int y = 0; y < 36; y++)
      for (int x = 0; x < w; x++) {
        uint8_t v = 128;
        if (x >= 16) v = 26;             // strong step down at x = 16
        if (x >= 32) v = 128;            // and back up at 32
        if (y >= 20 && x < 16) v = 143;  // a step of 0.06 under the threshold at y = 20
        if (x >= 44) v = 168;            // a weak step of 0.16 at 44 ...
        if (x >= 45) v = 10;             // ... right before a strong one at 45
        if (x >= 50 + y / 4) v = 200;    // a staircase, which gets blending weights
        uint8_t *p = src.at(x, y);
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    return src;
  };
  const image src = edge_image(64);
  const image want = smaa_edges_model(src);
  EXPECT_GT(std::count(want.px.begin(), want.px.end(), 255), 36) << "the fixture has edges";
  EXPECT_EQ(want.at(44, 5)[0], 0) << "the weak step beside the strong one is no edge";
  EXPECT_EQ(want.at(45, 5)[0], 255);
  EXPECT_EQ(want.at(0, 20)[1], 0) << "a step under the threshold is no edge";
  struct run {
    const char *what;
    bool stencil, no_format;
    int width;
  };
  image full_weights;
  log_capture log;
  for (const run &r : {run{"no stencil", false, false, 64}, run{"stencil", true, false, 64},
                       run{"no stencil format", true, true, 66}, run{"no stencil format again", true, true, 64}}) {
    SCOPED_TRACE(r.what);
    const image in = edge_image(r.width);
    const image edges = smaa_edges_model(in);
    auto t = texture(in);
    g_vk.smaa_stencil = r.stencil;
    g_no_stencil_formats = r.no_format;
    g_settings.antialias = 1;
    present_shot(t.get(), "smaa.png");
    g_settings.antialias = 0;
    g_no_stencil_formats = false;
    const image gpu = read_image(post_image(POST_SMAA_EDGES, uint32_t(r.width), 36));
    for (int y = 0; y < 36; y++)
      for (int x = 0; x < r.width; x++)
        for (int c = 0; c < 4; c++)
          ASSERT_EQ(gpu.at(x, y)[c], c < 2 ? edges.at(x, y)[c] : 0) << x << "," << y << " channel " << c;
    const image weights = read_image(post_image(POST_SMAA_WEIGHTS, uint32_t(r.width), 36));
    if (r.width != 64) continue;
    if (full_weights.w == 0)
      full_weights = weights;
    else
      EXPECT_TRUE(weights.px == full_weights.px) << "weights as without the stencil";
    EXPECT_GT(compare(weights, image(64, 36), 0).over, 0) << "the weights are not all 0";
  }
  g_vk.smaa_stencil = 0;
  const std::string &text = log.stop();
  EXPECT_NE(text.find("[vk] SMAA stencil image 64x36 format "), std::string::npos) << text;
  size_t n = 0;
  for (size_t p = 0; (p = text.find("[vk] SMAA stencil: no stencil format, off\n", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 1u) << text;
  EXPECT_EQ(text.find("[vk] SMAA stencil image 66x36"), std::string::npos) << text;
  // The passes took the device for one without stencil formats, for good:
  // they start again as on a new device, which has them.
  ASSERT_EQ(vkDeviceWaitIdle(g_vk.dev), VK_SUCCESS);
  vk_post_reset();
}

// A stencil image the device cannot make leaves that frame's SMAA without
// the stencil (the passes still give the full result, and nothing is
// logged); the next frame tries again and gets one.
// The stencil image, once made, is kept for the process: the case runs in a
// process of its own.
TEST_F(Post, AStencilImageThatCannotBeMadeIsTriedAgainNextFrame) {
  testsupport::in_own_process([this] {
    // The process ends at _exit, past TearDown.
    struct leave {
      std::string dir;
      ~leave() { remove_tree(dir); }
    } leave{dir_};
    // A size no other test gives the stencil image, so this test makes it.
    constexpr int W = 72, H = 40;
    image src(W, H);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        uint8_t v = x < 24 ? 30 : 190;
        if (x >= 48 + y / 4) v = 90;  // a staircase, which gets blending weights
        uint8_t *p = src.at(x, y);
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    const image edges = smaa_edges_model(src);
    auto t = texture(src);
    struct run {
      const char *what;
      bool stencil;
      int refuse;
    };
    image full_weights;
    std::vector<std::string> logs;
    for (const run &r : {run{"without the stencil", false, 0}, run{"creation refused", true, 1},
                         run{"the next frame", true, 0}, run{"and the one after", true, 0}}) {
      SCOPED_TRACE(r.what);
      g_vk.smaa_stencil = r.stencil;
      g_refuse_stencil_images = r.refuse;
      const int refused = g_refused_stencil_images.load();
      g_settings.antialias = 1;
      {
        log_capture log;
        present_shot(t.get(), "smaa.png");
        logs.push_back(log.stop());
      }
      g_settings.antialias = 0;
      g_vk.smaa_stencil = 0;
      EXPECT_EQ(g_refused_stencil_images.load() - refused, r.refuse) << "the runtime asked for the stencil image";
      g_refuse_stencil_images = 0;
      const image gpu = read_image(post_image(POST_SMAA_EDGES, uint32_t(W), uint32_t(H)));
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          for (int c = 0; c < 4; c++)
            ASSERT_EQ(gpu.at(x, y)[c], c < 2 ? edges.at(x, y)[c] : 0) << x << "," << y << " channel " << c;
      const image weights = read_image(post_image(POST_SMAA_WEIGHTS, uint32_t(W), uint32_t(H)));
      if (full_weights.w == 0) {
        full_weights = weights;
        EXPECT_GT(compare(weights, image(W, H), 0).over, 0) << "the weights are not all 0";
      } else {
        EXPECT_TRUE(weights.px == full_weights.px) << "weights as without the stencil";
      }
    }
    ASSERT_EQ(logs.size(), 4u);
    const std::string made = "[vk] SMAA stencil image " + std::to_string(W) + "x" + std::to_string(H) + " format ";
    EXPECT_EQ(count_of(logs[1], "[vk] SMAA stencil"), 0) << "a refused creation says nothing:\n" << logs[1];
    EXPECT_EQ(count_of(logs[2], made), 1) << "made on the frame after the refusal:\n" << logs[2];
    EXPECT_EQ(count_of(logs[3], "[vk] SMAA stencil"), 0) << "and kept:\n" << logs[3];
  });
}

// A source rectangle other than the whole image sharpens in a separate RCAS
// pass: the present draw's EASU result (pushes made by the draw) equals the
// EASU model within 2, its RCAS result the RCAS model over it within 1, and
// the menu is given the cropped rectangle of the upscaled image.
TEST_F(Post, ACropSharpensInItsOwnPass) {
  const image src = scene(160, 90, 9);
  auto t = texture(src);
  rq_drain();
  g_settings.upscaler = 2;
  const float params[8] = {0, 0, 0, 0, 0, 0, 0.5f, 0.5f};
  static const float black[4] = {0, 0, 0, 1};
  ASSERT_TRUE(vk_frame_begin(black));
  // 640 x 360 of the window show half of each axis: the output is 1280 x 720.
  vk_present_draw(vk_frame_cmd(), tex_backend(t.get()), 0, 40, 640, 360, params);
  vk_frame_end(nullptr);
  g_settings.upscaler = 0;
  renderer_flush();
  for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(g_vk_scene_uv[i], params[4 + i]) << i;
  const image easu = read_image(post_image(POST_EASU, 1280, 720));
  const diff_report e = compare(easu, easu_model(src, 160, 90, 1280, 720), 2);
  EXPECT_EQ(e.over, 0) << "EASU: worst " << e.worst << " at " << e.x << "," << e.y;
  const image rcas = read_image(post_image(POST_RCAS, 1280, 720));
  const diff_report r = compare(rcas, rcas_model(easu, 0.8705506f), 1);
  EXPECT_EQ(r.over, 0) << "RCAS: worst " << r.worst << " at " << r.x << "," << r.y;
}

// ---------------------------------------------------------------------------
// Window captures.

// No scene of the test game exists yet: a synthetic one (a flat grey third
// with a dark square, then gradients, a disc, a line, a rectangle and noise)
// is shown in the 1280 x 800 window (image area 1280 x 720 from row 40):
// plain and with SMAA at 640 x 360, and, for FSR 1 at a render scale of
// 0.5, its 320 x 180 half plain (bilinear), with FSR 1 and with both.
TEST_F(Post, CapturesDifferAtEdgesAndAgreeInFlatAreas) {
  const int W = 640, H = 360;
  image full(W, H);
  // Flat areas: the left third is one grey; a dark square sits inside it
  // with hard edges; the right part is the scene.
  const image sc = scene(W, H, 3);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      uint8_t *p = full.at(x, y);
      memcpy(p, sc.at(x, y), 4);
      if (x < W / 3) {
        const bool square = x > 60 && x < 160 && y > 100 && y < 260;
        p[0] = p[1] = p[2] = square ? 30 : 170;
      }
    }
  image half(W / 2, H / 2);
  for (int y = 0; y < H / 2; y++)
    for (int x = 0; x < W / 2; x++) memcpy(half.at(x, y), full.at(2 * x, 2 * y), 4);
  auto tf = texture(full);
  auto th = texture(half);
  // The image area of the 1280 x 800 window: 1280 x 720 from row 40; the
  // window shows everything at twice the game image's (full) size.
  const image plain = present_shot(tf.get(), "plain.png");
  g_settings.antialias = 1;
  const image smaa = present_shot(tf.get(), "smaa.png");
  g_settings.antialias = 0;
  const image plain_half = present_shot(th.get(), "plain-half.png");
  g_settings.upscaler = 2;
  log_capture log;
  const image fsr = present_shot(th.get(), "fsr.png");
  g_settings.antialias = 1;
  const image both = present_shot(th.get(), "both.png");
  const std::string &text = log.stop();
  g_settings.antialias = 0;
  g_settings.upscaler = 0;
  EXPECT_NE(text.find("[post] 320x180 fsr1 -> 1280x720\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[post] 320x180 smaa fsr1 -> 1280x720\n"), std::string::npos) << text;

  auto region_diff = [](const image &a, const image &b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        for (int c = 0; c < 3; c++) n += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c])) > 2;
    return n;
  };
  // Window coordinates of game pixel (gx, gy) of the full image: (2 gx, 40 + 2 gy).
  struct area {
    const char *what;
    int x0, y0, x1, y1;
  };
  const area flat{"flat grey", 2 * 10, 40 + 2 * 10, 2 * 50, 40 + 2 * 90};
  const area inside{"inside the square", 2 * 80, 40 + 2 * 120, 2 * 140, 40 + 2 * 240};
  const area edge{"the square's left edge", 2 * 56, 40 + 2 * 110, 2 * 66, 40 + 2 * 250};
  const area disc{"the scene", 2 * (W / 3), 40, 1280, 40 + 720};
  for (const area &a : {flat, inside}) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(region_diff(plain, smaa, a.x0, a.y0, a.x1, a.y1), 0);
    EXPECT_EQ(region_diff(plain_half, fsr, a.x0, a.y0, a.x1, a.y1), 0);
    EXPECT_EQ(region_diff(plain_half, both, a.x0, a.y0, a.x1, a.y1), 0);
  }
  EXPECT_GT(region_diff(plain_half, fsr, edge.x0, edge.y0, edge.x1, edge.y1), 0) << "FSR 1 at an edge";
  EXPECT_GT(region_diff(plain, smaa, disc.x0, disc.y0, disc.x1, disc.y1), 0) << "SMAA on the scene's edges";
  EXPECT_GT(region_diff(fsr, both, disc.x0, disc.y0, disc.x1, disc.y1), 0) << "SMAA before FSR 1";
  // The letterbox stays black.
  for (const image *s : {&smaa, &fsr, &both}) EXPECT_EQ(s->at(640, 10)[0] + s->at(640, 790)[1], 0);

  // The present shader's sharpening (whole source rectangle) is RCAS over
  // the EASU result: the window's image area equals the model within 1.
  const image easu = read_image(post_image(POST_EASU, 1280, 720));
  const image want = rcas_model(easu, 0.8705506f);
  // The last present (both) left EASU's image holding SMAA's result upscaled.
  image shown_both(1280, 720);
  for (int y = 0; y < 720; y++) memcpy(shown_both.at(0, y), both.at(0, 40 + y), 1280 * 4);
  const diff_report r = compare(shown_both, want, 1);
  EXPECT_EQ(r.over, 0) << "worst " << r.worst << " at " << r.x << "," << r.y;
}

}  // namespace
