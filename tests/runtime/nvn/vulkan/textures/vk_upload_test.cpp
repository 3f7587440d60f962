// Texture uploads and change detection on lavapipe with the validation
// layer: textures written into guest memory with the block-linear code (or
// linearly), uploaded, read back by the test's own copy and compared with
// the source texels; BC textures sampled after upload against lavapipe's
// own sampling of the same blocks; ASTC reaching the image decoded; the
// change checks as scripted frame sequences (the budget, the write watch);
// storage outside guest memory or its pool; movie frames.
#include "nvn/vulkan/textures/vk_upload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bc_fixtures.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/astc_decode.h"
#include "nvn/vulkan/textures/bc_decode.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/vk_tex_hash.h"
#include "vk_upload_fixture.h"
#include "support/own_process.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
extern "C" const char *game_level_name(void) { return "-"; }

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_test_frame = g_present_count;

// The slow-frame report's counters: every upload and full hash is seen.
static std::atomic<uint64_t> &g_uploads = g_slow.n_uploads, &g_upload_bytes = g_slow.upload_bytes,
                             &g_full_hashes = g_slow.n_hashes;

// The write watch as a test scripts it: -1 (no watch) unless set.
static int g_watch_answer = -1;
static uint64_t g_watch_asks = 0;
int vk_pages_changed(uint64_t, uint64_t, uint32_t since, uint32_t *out) {
  g_watch_asks++;
  if (g_watch_answer >= 0) *out = since + 1;
  return g_watch_answer;
}

// The GPU conversion of NV12 frames: what it was given.
static std::vector<std::vector<uint8_t>> g_nv12_frames;
void vk_convert_nv12(vk_texture *, const void *bytes, uint32_t, uint32_t height, uint32_t stride,
                     uint32_t chroma_offset) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  g_nv12_frames.emplace_back(p, p + uint64_t{stride} * (height / 2) + chroma_offset);
}

// The render queue, on when a test says so: upload items are kept for the
// test to run.
static bool g_queue_on = false;
static std::deque<rq_item> g_items;
bool rq_on(void) { return g_queue_on; }
uint64_t rq_upload(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  rq_item it{};
  it.kind = RQ_UPLOAD;
  it.texture = texture;
  it.upload_kind = kind;
  it.data = data;
  it.p[0] = p1;
  it.p[1] = p2;
  it.p[2] = p3;
  it.p[3] = p4;
  g_items.push_back(it);
  return g_items.size();
}

// The scripted neighbours take the uploads' hooks, as the write watch, the
// NV12 conversion and the render queue set them where they are linked.
static struct scripted_neighbours {
  scripted_neighbours() {
    vk_upload_pages_changed = vk_pages_changed;
    vk_upload_convert_nv12 = vk_convert_nv12;
    vk_render_thread = rq_on;
    vk_upload_enqueue = rq_upload;
  }
} g_scripted_neighbours;

namespace {

using namespace vkup;

bool env_on(const char *name) {
  const char *e = getenv(name);
  return e && *e && atoi(e) != 0;
}
const bool k_cpu_bc = env_on("CORVHOST_VK_CPU_BC");
const bool k_every_byte = env_on("CORVHOST_TEX_FULLHASH");

class Upload : public UploadDevice {
 protected:
  void SetUp() override {
    UploadDevice::SetUp();
    g_uploads = g_upload_bytes = g_full_hashes = 0;
    g_watch_answer = -1;
    g_queue_on = false;
  }
  void TearDown() override {
    for (rq_item &it : g_items) free(it.data);
    g_items.clear();
    g_nv12_frames.clear();
    UploadDevice::TearDown();
  }
  // One frame of use: every texture checked, the work submitted.
  static void frame(uint64_t f, const std::vector<texture_host *> &ts) {
    g_test_frame = f;
    for (texture_host *t : ts) vk_tex(t, 0);
    renderer_flush();
  }
};

// ---- round trips ----------------------------------------------------------

struct trip {
  const char *name;
  desc d;
  uint64_t stride;  // linear rows; 0: block-linear
  uint32_t aspect;
  enum { same, widened, untouched } expect;
};

// Every level of every layer goes into guest memory as random texels (laid
// out by the block-linear code, or in rows `stride` apart); the test's own
// copy of each image level must give the texels back: the same bytes, RGB8
// widened with alpha 255, and nothing at all for depth-stencil images.
TEST_F(Upload, TexelsWrittenInGuestMemoryReachTheImage) {
  const trip trips[] = {
      {"RGBA8 2D, 3 levels", {NVN_TARGET_2D, 37, 40, 24, 1, 3}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"R8 2D of odd size, 4 levels", {NVN_TARGET_2D, 1, 37, 19, 1, 4}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"RGBA16F 2D array of 3 layers, 2 levels", {NVN_TARGET_2D_ARRAY, 41, 20, 12, 3, 2}, 0,
       VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"RGBA32F 2D, 2 levels", {NVN_TARGET_2D, 46, 9, 7, 1, 2}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"RG8 cube, 2 levels", {NVN_TARGET_CUBEMAP, 13, 16, 16, 1, 2}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"RGBA8 3D 16x8x5, 2 levels", {NVN_TARGET_3D, 37, 16, 8, 5, 2}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"R32 1D array of 4 layers", {NVN_TARGET_1D_ARRAY, 10, 64, 4, 1, 1}, 0, VK_IMAGE_ASPECT_COLOR_BIT,
       trip::same},
      {"RGBA8 1D, 3 levels", {NVN_TARGET_1D, 37, 50, 1, 1, 3}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"BC1 2D 36x20, 3 levels", {NVN_TARGET_2D, 65, 36, 20, 1, 3}, 0, VK_IMAGE_ASPECT_COLOR_BIT, trip::same},
      {"BC7 2D array of 2 layers", {NVN_TARGET_2D_ARRAY, 77, 24, 16, 2, 1}, 0, VK_IMAGE_ASPECT_COLOR_BIT,
       trip::same},
      {"RGB8 widened to four bytes", {NVN_TARGET_2D, 25, 21, 11, 1, 2}, 0, VK_IMAGE_ASPECT_COLOR_BIT,
       trip::widened},
      {"RGBA8 linear, rows 192 bytes apart", {NVN_TARGET_2D, 37, 30, 10, 1, 1}, 192, VK_IMAGE_ASPECT_COLOR_BIT,
       trip::same},
      {"D16 depth", {NVN_TARGET_2D, 50, 24, 10, 1, 1}, 0, VK_IMAGE_ASPECT_DEPTH_BIT, trip::same},
      {"D24S8 is never copied", {NVN_TARGET_2D, 53, 24, 10, 1, 1}, 0, VK_IMAGE_ASPECT_DEPTH_BIT, trip::untouched},
  };
  std::mt19937 rng(21);
  for (const trip &c : trips) {
    SCOPED_TRACE(c.name);
    auto t = make_guest(c.d, c.stride);
    const tegra_layout &l = t->layout;
    const format_info &row = *l.format;
    std::vector<std::vector<std::vector<uint8_t>>> src(l.layers);
    for (uint32_t i = 0; i < l.layers; i++) {
      for (uint32_t n = 0; n < l.levels; n++) {
        tegra_level_rec lv{};
        tegra_level(&lv, &l, n);
        src[i].push_back(random_bytes(rng, size_t(lv.blocks_wide) * row.bytes_per_block * lv.blocks_high * lv.depth));
        write_level(t.get(), i, n, src[i][n]);
      }
    }
    const uint64_t uploads = g_uploads;
    const vk_texture *r = vk_tex(t.get(), 0);
    ASSERT_TRUE(r && r->uploaded);
    EXPECT_EQ(g_uploads, uploads + 1);
    const bool decoded = r->bc_kind != 0;
    const uint32_t image_layers = r->view_type == VK_IMAGE_VIEW_TYPE_3D ? 1 : r->layers;
    ASSERT_EQ(image_layers, l.layers);
    for (uint32_t i = 0; i < l.layers; i++) {
      for (uint32_t n = 0; n < l.levels; n++) {
        SCOPED_TRACE("layer " + std::to_string(i) + " level " + std::to_string(n));
        tegra_level_rec lv{};
        tegra_level(&lv, &l, n);
        std::vector<uint8_t> want = src[i][n];
        std::vector<uint8_t> got;
        if (decoded) {
          // Decoded on the processor (CORVHOST_VK_CPU_BC): the decoder's texels.
          want.assign(size_t(lv.width) * lv.height * 4, 0);
          ASSERT_TRUE(bc_decode(r->bc_kind, src[i][n].data(), src[i][n].size(), lv.width, lv.height, want.data()));
          got = read_level(r, c.aspect, n, i, 4);
        } else if (c.expect == trip::widened) {
          want.clear();
          for (size_t k = 0; k < src[i][n].size(); k += 3)
            want.insert(want.end(), {src[i][n][k], src[i][n][k + 1], src[i][n][k + 2], 255});
          got = read_level(r, c.aspect, n, i, 4);
        } else if (c.expect == trip::untouched) {
          got = read_level(r, c.aspect, n, i, 4);
          want.assign(got.size(), 0);  // cleared to depth 0.0 when made
        } else {
          got = read_level(r, c.aspect, n, i, row.bytes_per_block, row.block_width, row.block_height);
        }
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got, want);
      }
    }
  }
}

// ---- BC: software decoding against native sampling -------------------------

struct bc_case {
  uint32_t nvn;
  int kind;
  VkFormat format;
  const char *name;
};

// The same BC blocks uploaded through the runtime (natively, or decoded on
// the processor with CORVHOST_VK_CPU_BC) and sampled through the runtime's
// own view give lavapipe's texels for the blocks uploaded natively by the
// test: exactly when native, within the decoders' known tolerances when
// decoded.
TEST_F(Upload, BcTexturesSampleAsLavapipeSamplesTheirBlocks) {
  const bc_case cases[] = {
      {65, BC_KIND_BC1_ALPHA, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, "BC1"},
      {67, BC_KIND_BC2, VK_FORMAT_BC2_UNORM_BLOCK, "BC2"},
      {68, BC_KIND_BC3, VK_FORMAT_BC3_UNORM_BLOCK, "BC3"},
      {73, BC_KIND_BC4_UNORM, VK_FORMAT_BC4_UNORM_BLOCK, "BC4"},
      {74, BC_KIND_BC4_SNORM, VK_FORMAT_BC4_SNORM_BLOCK, "BC4 signed"},
      {75, BC_KIND_BC5_UNORM, VK_FORMAT_BC5_UNORM_BLOCK, "BC5"},
      {80, BC_KIND_BC6H_UFLOAT, VK_FORMAT_BC6H_UFLOAT_BLOCK, "BC6H unsigned"},
      {79, BC_KIND_BC6H_SFLOAT, VK_FORMAT_BC6H_SFLOAT_BLOCK, "BC6H signed"},
      {77, BC_KIND_BC7, VK_FORMAT_BC7_UNORM_BLOCK, "BC7"},
  };
  vkh_context &vk = tex_dev().vk;
  for (const bc_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> blocks = bc_fixture_blocks(c.kind, 3);
    const size_t bb = bc_block_bytes(c.kind);
    const uint32_t width = 64, height = uint32_t(blocks.size() / bb / 16 * 4);

    // Lavapipe's texels of the blocks, uploaded by the test.
    std::string err;
    vkh_image native;
    ASSERT_TRUE(vkh_image_create(vk, c.format, width, height,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, native, err))
        << err;
    ASSERT_TRUE(vkh_image_upload(vk, native, blocks.data(), blocks.size(), err)) << err;
    const std::vector<float> ref = sample_view(native.view, width, height);
    vkh_image_destroy(vk, native);

    // The runtime's texture of the same blocks in guest memory.
    auto t = make_guest({NVN_TARGET_2D, c.nvn, width, height});
    write_level(t.get(), 0, 0, blocks);
    const VkImageView view = vk_view(t.get(), nullptr, 0, 0, 1);
    ASSERT_NE(view, VK_NULL_HANDLE);
    const vk_texture *r = t->backend;
    EXPECT_EQ(r->bc_kind != 0, k_cpu_bc);
    const std::vector<float> got = sample_view(view, width, height);

    if (!k_cpu_bc) {
      // The same blocks on the same device: the very same floats.
      ASSERT_EQ(got.size(), ref.size());
      size_t differ = 0;
      for (size_t i = 0; i < got.size(); i++) differ += std::memcmp(&got[i], &ref[i], 4) != 0;
      EXPECT_EQ(differ, 0u) << "channels of " << got.size() << " differ from lavapipe's own upload";
    } else {
      const auto decoded = [&](uint32_t x, uint32_t y, int ch, int *v) {
        return bc_sampled_value(c.kind, got[(size_t(y) * width + x) * 4 + ch], v);
      };
      const auto native = [&](uint32_t x, uint32_t y, int ch, int *v) {
        return bc_sampled_value(c.kind, ref[(size_t(y) * width + x) * 4 + ch], v);
      };
      const bc_comparison cmp = bc_compare(c.kind, blocks, width, height, decoded, native);
      EXPECT_EQ(cmp.unreadable + cmp.beyond, 0u) << "decoded against native:\n" << cmp.first;
      EXPECT_GT(cmp.compared, size_t(width) * height * 3);
    }
    backend_texture_destroyed(t.get());
  }
}

// Lavapipe cannot sample ASTC: the texels reach an RGBA8 image decoded
// (UNORM and sRGB, footprints that divide the size and ones that do not,
// with levels).
TEST_F(Upload, AstcTexturesReachTheImageDecoded) {
  struct astc_case {
    uint32_t nvn, bw, bh;
    bool srgb;
    uint32_t w, h, levels;
  };
  const astc_case cases[] = {
      {121, 4, 4, false, 32, 16, 3}, {125, 6, 6, false, 40, 20, 2}, {134, 12, 12, false, 30, 26, 1},
      {139, 6, 6, true, 36, 36, 2},  {148, 12, 12, true, 24, 12, 1},
  };
  std::mt19937 rng(5);
  for (const astc_case &c : cases) {
    SCOPED_TRACE("ASTC " + std::to_string(c.bw) + "x" + std::to_string(c.bh) + (c.srgb ? " sRGB" : ""));
    auto t = make_guest({NVN_TARGET_2D, c.nvn, c.w, c.h, 1, c.levels});
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t n = 0; n < c.levels; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &t->layout, n);
      // Void-extent blocks of random colours, and random bits (mostly error
      // blocks, which decode to magenta).
      std::vector<uint8_t> b(size_t(lv.blocks_wide) * lv.blocks_high * 16);
      for (size_t k = 0; k < b.size(); k += 16) {
        const std::vector<uint8_t> bits = random_bytes(rng, 16);
        std::memcpy(&b[k], bits.data(), 16);
        if ((k / 16) % 3 != 2) {
          const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
          std::memcpy(&b[k], head, 8);
        }
      }
      write_level(t.get(), 0, n, b);
      blocks.push_back(b);
    }
    const vk_texture *r = vk_tex(t.get(), 0);
    ASSERT_EQ(r->astc_bw, c.bw);
    ASSERT_EQ(r->format, uint32_t(c.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM));
    for (uint32_t n = 0; n < c.levels; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &t->layout, n);
      std::vector<uint8_t> want(size_t(lv.width) * lv.height * 4);
      ASSERT_TRUE(astc_decode_ldr(blocks[n].data(), blocks[n].size(), lv.width, lv.height, c.bw, c.bh, c.srgb,
                                  want.data()));
      EXPECT_EQ(read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, n, 0, 4), want) << "level " << n;
    }
    backend_texture_destroyed(t.get());
  }
}

// ---- change detection ------------------------------------------------------

uint32_t phase_of(const texture_host *t) { return uint32_t(reinterpret_cast<uintptr_t>(t->backend) >> 6) & 7; }
// The first frame from `from` on which a static texture of this phase is
// checked.
uint64_t check_frame(uint32_t phase, uint64_t from) {
  while ((phase + from) % 8 != 0) from++;
  return from;
}

uint32_t texel_at(const vk_texture *r, uint32_t x, uint32_t y) {
  const std::vector<uint8_t> img = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  uint32_t v;
  std::memcpy(&v, &img[(size_t(y) * r->width + x) * 4], 4);
  return v;
}

// Writes texel (x, y) of level 0 of an RGBA8 block-linear texture.
void write_texel(const texture_host *t, uint32_t x, uint32_t y, uint32_t v) {
  tegra_level_rec lv{};
  uint8_t *at = level_at(t, 0, 0, &lv);
  // One texel through the block-linear code: a 1 x 1 swizzle of the GOB
  // that holds it would need its own offset; deswizzle, change, swizzle.
  std::vector<uint8_t> packed(size_t(lv.blocks_wide) * 4 * lv.blocks_high);
  ASSERT_TRUE(tegra_deswizzle(at, tegra_level_span(lv.blocks_wide, lv.blocks_high, 1, 4, lv.block_height_log2,
                                                   lv.block_depth_log2),
                              packed.data(), lv.blocks_wide, lv.blocks_high, 1, 4, lv.block_height_log2,
                              lv.block_depth_log2));
  std::memcpy(&packed[(size_t(y) * lv.blocks_wide + x) * 4], &v, 4);
  tegra_swizzle(packed.data(), at, lv.blocks_wide, lv.blocks_high, 1, 4, lv.block_height_log2, lv.block_depth_log2);
}

// A static texture is checked one frame in eight: a changed texel reaches
// the image on its next check, after which the texture is dynamic and each
// change reaches the image in the very next frame. An unchanged texture is
// never uploaded again, and is fully hashed only every 120 frames.
TEST_F(Upload, ChangedTexelsAreUploadedAndUnchangedTexturesAreNot) {
  auto t = make_guest({NVN_TARGET_2D, 37, 64, 64});
  write_texel(t.get(), 5, 7, 0x11223344);
  frame(0, {t.get()});
  const vk_texture *r = t->backend;
  ASSERT_TRUE(r->uploaded);
  EXPECT_EQ(texel_at(r, 5, 7), 0x11223344u);
  EXPECT_EQ(g_uploads, 1u);
  const uint32_t phase = phase_of(t.get());

  // Unchanged for 300 frames: checked in one frame of eight, never uploaded.
  const uint64_t checks0 = prof_tex_checks.load(), full0 = g_full_hashes;
  for (uint64_t f = 1; f <= 300; f++) frame(f, {t.get()});
  EXPECT_EQ(g_uploads, 1u);
  EXPECT_FALSE(r->dynamic);
  uint64_t want_checks = 0;
  for (uint64_t f = 1; f <= 300; f++) want_checks += (phase + f) % 8 == 0;
  EXPECT_EQ(prof_tex_checks.load() - checks0, want_checks);
  // The budgeted full hash comes once in 120 frames: on the first check
  // frame from 120 on and 120 frames later (every check, when asked to).
  EXPECT_EQ(g_full_hashes - full0, k_every_byte ? want_checks : 2u);

  // One texel changes: it arrives on the next check frame, not before.
  write_texel(t.get(), 5, 7, 0x55667788);
  const uint64_t due = check_frame(phase, 301);
  for (uint64_t f = 301; f < due; f++) {
    frame(f, {t.get()});
    ASSERT_EQ(g_uploads, 1u) << "frame " << f;
  }
  frame(due, {t.get()});
  EXPECT_EQ(g_uploads, 2u);
  EXPECT_EQ(texel_at(r, 5, 7), 0x55667788u);
  EXPECT_TRUE(r->dynamic);

  // Dynamic now: a change is uploaded in the next frame, and a frame
  // without a change uploads nothing.
  write_texel(t.get(), 60, 61, 0x99AABBCC);
  frame(due + 1, {t.get()});
  EXPECT_EQ(g_uploads, 3u);
  EXPECT_EQ(texel_at(r, 60, 61), 0x99AABBCCu);
  frame(due + 2, {t.get()});
  EXPECT_EQ(g_uploads, 3u);
  // Checked once per frame however often it is used.
  const uint64_t checks = prof_tex_checks.load();
  g_test_frame = due + 3;
  for (int k = 0; k < 5; k++) vk_tex(t.get(), 0);
  EXPECT_EQ(prof_tex_checks.load() - checks, 1u);
  // An interpolation replay runs the last frame's work again: no checks.
  write_texel(t.get(), 1, 2, 0x01020304);
  g_interp_replaying = 1;
  frame(due + 4, {t.get()});
  g_interp_replaying = 0;
  EXPECT_EQ(g_uploads, 3u);
  frame(due + 5, {t.get()});
  EXPECT_EQ(g_uploads, 4u);
  run();
}

// A dynamic texture changed in two frames of one submission is uploaded
// twice into one image: the second copy must follow the first (without the
// barrier between them the validation layer reports the write after
// write), and the image ends with the second frame's texels.
TEST_F(Upload, TwoUploadsIntoOneImageInOneSubmissionLandInOrder) {
  auto t = make_guest({NVN_TARGET_2D, 37, 64, 64});
  write_texel(t.get(), 5, 7, 0x11223344);
  frame(0, {t.get()});
  const vk_texture *r = t->backend;
  ASSERT_TRUE(r->uploaded);
  // A change on a check frame makes it dynamic.
  const uint32_t phase = phase_of(t.get());
  write_texel(t.get(), 5, 7, 0x55667788);
  const uint64_t due = check_frame(phase, 1);
  for (uint64_t f = 1; f <= due; f++) frame(f, {t.get()});
  ASSERT_TRUE(r->dynamic);
  const uint64_t uploads = g_uploads;
  write_texel(t.get(), 5, 7, 0x0A0B0C0D);
  g_test_frame = due + 1;
  vk_tex(t.get(), 0);
  write_texel(t.get(), 5, 7, 0x01020304);
  g_test_frame = due + 2;
  vk_tex(t.get(), 0);
  renderer_flush();
  EXPECT_EQ(g_uploads, uploads + 2);
  EXPECT_EQ(texel_at(r, 5, 7), 0x01020304u);
  run();
}

// The full-hash budget as a scripted sequence. Six 1 MB textures share a
// check phase, and a 16 MB texture (larger than the whole 4 MB budget)
// comes last; after their first upload one 8-byte word the sample does not
// read changes in each. Only full hashes can see that, so nothing is
// uploaded for 120 frames. On the first check frame after that, four small
// textures are hashed from the budget and one more takes the frame's spare
// allowance; the sixth waits for the next check. The large texture takes
// the spare allowance of its first check frame, or the next one when the
// small textures' frame has spent it.
// The budget and the textures it shares out are the whole process's: the
// case runs in a process of its own.
TEST_F(Upload, TheFullHashBudgetLetsEveryTextureBeHashedInTurn) {
  if (k_every_byte) GTEST_SKIP() << "every check hashes fully here";
  testsupport::in_own_process([&] {
    std::vector<tex_ptr> pool;
    std::vector<texture_host *> small;
    uint32_t phase = 0;
    // Records land at addresses the test does not choose: make textures until
    // six share a phase.
    for (int k = 0; k < 200 && small.size() < 6; k++) {
      pool.push_back(make_guest({NVN_TARGET_2D, 37, 512, 512}));
      texture_host *t = pool.back().get();
      tex_backend(t);
      if (small.empty()) phase = phase_of(t);
      if (phase_of(t) == phase) small.push_back(t);
    }
    ASSERT_EQ(small.size(), 6u);
    auto big = make_guest({NVN_TARGET_2D, 37, 2048, 2048});
    ASSERT_EQ(tegra_total_size(&small[0]->layout), 1u << 20);
    ASSERT_EQ(tegra_total_size(&big->layout), 16u << 20);
    std::vector<texture_host *> all = small;
    all.push_back(big.get());
    frame(0, all);
    for (texture_host *t : all) ASSERT_TRUE(t->backend->uploaded);

    // A word between two sampled ones: byte 8 (samples are n >> 12 apart).
    for (texture_host *t : all) reinterpret_cast<uint8_t *>(t->guest_addr)[8] ^= 0xFF;
    std::vector<uint64_t> seen(all.size(), 0);
    for (uint64_t f = 1; f <= 160; f++) {
      frame(f, all);
      for (size_t i = 0; i < all.size(); i++)
        if (!seen[i] && all[i]->backend->dynamic) seen[i] = f;
    }
    const uint64_t first = check_frame(phase, 120);
    for (int i = 0; i < 5; i++) EXPECT_EQ(seen[i], first) << "small texture " << i;
    EXPECT_EQ(seen[5], first + 8) << "the sixth small texture";
    const uint32_t big_phase = phase_of(big.get());
    uint64_t big_due = check_frame(big_phase, 120);
    if (big_due == first) big_due += 8;
    EXPECT_EQ(seen[6], big_due) << "the large texture";
    // What was seen reached the images.
    EXPECT_EQ(read_level(big->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4)[8],
              reinterpret_cast<uint8_t *>(big->guest_addr)[8]);
  });
}

// With CORVHOST_TEX_FULLHASH every check hashes the whole texture, so a
// word the sample does not read is seen on the texture's next check.
TEST_F(Upload, EveryCheckHashesFullyWhenAskedTo) {
  if (!k_every_byte) GTEST_SKIP() << "CORVHOST_TEX_FULLHASH is not set here";
  auto t = make_guest({NVN_TARGET_2D, 37, 512, 512});
  frame(0, {t.get()});
  reinterpret_cast<uint8_t *>(t->guest_addr)[8] ^= 0xFF;
  const uint64_t due = check_frame(phase_of(t.get()), 1);
  const uint64_t full = g_full_hashes;
  for (uint64_t f = 1; f <= due; f++) frame(f, {t.get()});
  EXPECT_TRUE(t->backend->dynamic);
  EXPECT_EQ(g_full_hashes - full, 1u);
  EXPECT_EQ(g_watch_asks, 0u) << "the write watch is not asked";
}

// The write watch: a range without written pages is not hashed at all while
// its texture is limited (the check is counted as a watch skip), and is
// verified by a full hash once it is due and the budget allows.
TEST_F(Upload, TheWriteWatchSparesHashesButIsVerified) {
  if (k_every_byte) GTEST_SKIP() << "the write watch is not asked here";
  auto t = make_guest({NVN_TARGET_2D, 37, 512, 512});
  frame(0, {t.get()});
  const uint32_t phase = phase_of(t.get());
  // The watch says nothing was written, while something was.
  g_watch_answer = 0;
  reinterpret_cast<uint8_t *>(t->guest_addr)[0] ^= 0xFF;  // a sampled word
  const uint64_t skips = prof_tex_watch_skips.load(), samples = prof_tex_samples.load();
  const uint64_t verify = check_frame(phase, 120);
  for (uint64_t f = 1; f < verify; f++) frame(f, {t.get()});
  uint64_t checks = 0;
  for (uint64_t f = 1; f < verify; f++) checks += (phase + f) % 8 == 0;
  EXPECT_EQ(prof_tex_watch_skips.load() - skips, checks);
  EXPECT_EQ(prof_tex_samples.load(), samples) << "nothing was hashed";
  EXPECT_FALSE(t->backend->dynamic);
  // Due for its full hash: the check goes on and sees the change.
  frame(verify, {t.get()});
  EXPECT_TRUE(t->backend->dynamic);
  EXPECT_EQ(g_uploads, 2u);
  // Written pages are always uploaded (whole here: the scripted watch
  // cannot say which pages were written).
  g_watch_answer = 1;
  reinterpret_cast<uint8_t *>(t->guest_addr)[0] ^= 0xFF;
  frame(verify + 1, {t.get()});
  EXPECT_EQ(g_uploads, 3u);
}

// ---- guest memory bounds ---------------------------------------------------

// Storage that does not lie wholly inside guest memory, or not inside its
// pool, is never read: the texture is not uploaded and one line says why.
TEST_F(Upload, StorageOutsideGuestMemoryOrItsPoolIsNotRead) {
  ASSERT_TRUE(g_guest_reserved);
  uint8_t host[4096];
  struct bad {
    const char *name;
    uint64_t addr;
    uint32_t w, h;
    const char *line;
  };
  const bad cases[] = {
      {"host memory", reinterpret_cast<uint64_t>(host), 16, 16, "lies outside guest memory: not uploaded"},
      {"the end of guest memory", g_hi - 512, 16, 16, "lies outside guest memory: not uploaded"},
      {"a size too large for 64 bits", GUEST_HEAP_BASE, 0xFFFFFFFFu, 0xFFFFFFFFu,
       "lies outside guest memory: not uploaded"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    tex_ptr t = make_tex(desc{NVN_TARGET_2D, 37, c.w, c.h});
    builder_layout(t.get());
    t->target = NVN_TARGET_2D;
    t->guest_addr = c.addr;
    // The image itself stays small: only the layout is hostile.
    t->width = std::min(c.w, 16u);
    t->height = std::min(c.h, 16u);
    testing::internal::CaptureStderr();
    const vk_texture *r = vk_tex(t.get(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->uploaded);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    backend_texture_destroyed(t.get());
  }

  // A 64 x 64 RGBA8 texture needs 16 KB; its pool ends 4 KB after it starts.
  auto t = make_guest({NVN_TARGET_2D, 37, 64, 64});
  pool_host pool{t->guest_addr - 4096, 8192, 0};
  t->pool = &pool;
  t->pool_base = pool.base;
  t->pool_size = pool.size;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vk_tex(t.get(), 0)->uploaded);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("needs 16384 bytes, more than its pool"), std::string::npos) << log;
  // A pool that ends one byte short of it, then one that holds it exactly.
  t->pool_size = 4096 + 16383;
  g_test_frame = 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vk_tex(t.get(), 0)->uploaded);
  const std::string short_log = testing::internal::GetCapturedStderr();
  EXPECT_NE(short_log.find("needs 16384 bytes, more than its pool"), std::string::npos) << short_log;
  t->pool_size = 4096 + 16384;
  g_test_frame = 2;
  EXPECT_TRUE(vk_tex(t.get(), 0)->uploaded);

  // A linear texture reads its rows `stride` apart, however far that is.
  auto lin = make_guest({NVN_TARGET_2D, 37, 16, 16}, 64);
  lin->stride = g_hi;  // rows far past the end of guest memory
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vk_tex(lin.get(), 0)->uploaded);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("lies outside guest memory"), std::string::npos);
  run();
}

// ---- movie frames ----------------------------------------------------------

// An RGBA frame from the movie thread waits for the texture's next use,
// then reaches the image (rows of `stride` bytes, cut to the image); the
// texture is GPU-owned from then on, so the game's memory never overwrites
// it. Without a render thread the frame is pending at once; with one, the
// upload item carries it to the render thread.
TEST_F(Upload, MovieFramesReachTheImageAtTheNextUse) {
  for (const bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "render queue" : "no render queue");
    g_queue_on = queue;
    auto t = make_guest({NVN_TARGET_2D, 37, 32, 16});
    frame(0, {t.get()});
    vk_texture *r = t->backend;
    // 40 x 20 texels with rows of 192 bytes: more than the image holds.
    std::vector<uint8_t> frame_px(192 * 20);
    for (size_t i = 0; i < frame_px.size(); i++) frame_px[i] = uint8_t(i * 7 + 1);
    renderer_upload_rgba(t.get(), frame_px.data(), 40, 20, 192);
    if (queue) {
      ASSERT_EQ(g_items.size(), 1u);
      EXPECT_EQ(r->pending, nullptr);
      const rq_item it = g_items.front();
      g_items.pop_front();
      EXPECT_EQ(it.upload_kind, 0);
      backend_upload_now(it.texture, it.upload_kind, it.data, it.p[0], it.p[1], it.p[2], it.p[3]);
    }
    EXPECT_NE(r->pending, nullptr);
    EXPECT_TRUE(r->gpu_owned);
    // The game's memory changes too, but the movie owns the texture now.
    write_texel(t.get(), 0, 0, 0xDEADBEEF);
    frame(1, {t.get()});
    EXPECT_EQ(r->pending, nullptr);
    const std::vector<uint8_t> img = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (uint32_t y = 0; y < 16; y++)
      ASSERT_EQ(std::memcmp(&img[y * 32 * 4], &frame_px[y * 192], 32 * 4), 0) << "row " << y;
    // Two frames before one use, and two in one submission: each copy
    // follows the one before (the layer checks the order).
    renderer_upload_rgba(t.get(), frame_px.data(), 32, 16, 128);
    renderer_upload_rgba(t.get(), frame_px.data() + 64, 32, 16, 128);
    for (rq_item &it : g_items)
      backend_upload_now(it.texture, it.upload_kind, it.data, it.p[0], it.p[1], it.p[2], it.p[3]);
    g_items.clear();
    g_test_frame = 2;
    vk_tex(t.get(), 0);
    renderer_upload_rgba(t.get(), frame_px.data() + 128, 32, 16, 128);
    for (rq_item &it : g_items)
      backend_upload_now(it.texture, it.upload_kind, it.data, it.p[0], it.p[1], it.p[2], it.p[3]);
    g_items.clear();
    vk_tex(t.get(), 0);
    const std::vector<uint8_t> last = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    EXPECT_EQ(std::memcmp(last.data(), frame_px.data() + 128, 128), 0);
    EXPECT_EQ(g_uploads, 1u) << "the game's memory was uploaded over the movie";
    backend_texture_destroyed(t.get());
    g_uploads = 0;
  }
}

// NV12 frames are taken only for the four 8-bit RGBA and BGRA formats and
// go to the GPU conversion; others are refused so the player converts them
// itself. A texture without a record drops every frame.
TEST_F(Upload, Nv12FramesAreTakenForByteFormatsOnly) {
  for (const bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "render queue" : "no render queue");
    g_queue_on = queue;
    auto half = make_guest({NVN_TARGET_2D, 41, 32, 16});  // RGBA16F
    auto bgra = make_guest({NVN_TARGET_2D, 155, 32, 16});  // B8G8R8A8_SRGB
    frame(0, {half.get(), bgra.get()});
    std::vector<uint8_t> nv12(64 * 16 + 64 * 8);
    for (size_t i = 0; i < nv12.size(); i++) nv12[i] = uint8_t(i);
    EXPECT_FALSE(renderer_upload_nv12(half.get(), nv12.data(), 32, 16, 64, 64 * 16));
    EXPECT_TRUE(renderer_upload_nv12(bgra.get(), nv12.data(), 32, 16, 64, 64 * 16));
    for (rq_item &it : g_items)
      backend_upload_now(it.texture, it.upload_kind, it.data, it.p[0], it.p[1], it.p[2], it.p[3]);
    g_items.clear();
    EXPECT_EQ(half->backend->pending, nullptr);
    EXPECT_FALSE(half->backend->gpu_owned);
    EXPECT_TRUE(bgra->backend->gpu_owned);
    frame(1, {half.get(), bgra.get()});
    ASSERT_EQ(g_nv12_frames.size(), 1u);
    EXPECT_EQ(g_nv12_frames[0], nv12);
    g_nv12_frames.clear();
    auto none = make_guest({NVN_TARGET_2D, 155, 32, 16});
    EXPECT_TRUE(renderer_upload_nv12(none.get(), nv12.data(), 32, 16, 64, 64 * 16));
    renderer_upload_rgba(none.get(), nv12.data(), 16, 16, 64);
    EXPECT_EQ(none->backend, nullptr);
    EXPECT_TRUE(g_items.empty());
    backend_texture_destroyed(half.get());
    backend_texture_destroyed(bgra.get());
  }
}

// Once bound as an attachment, a texture's game memory is never uploaded
// again, however it changes.
TEST_F(Upload, AttachmentsAreNeverUploadedFromGameMemory) {
  auto t = make_guest({NVN_TARGET_2D, 37, 32, 32});
  frame(0, {t.get()});
  vk_tex(t.get(), 1);
  for (uint64_t f = 1; f <= 40; f++) {
    write_texel(t.get(), 1, 1, uint32_t(f));
    frame(f, {t.get()});
  }
  EXPECT_EQ(g_uploads, 1u);
  EXPECT_EQ(texel_at(t->backend, 1, 1), 0u);
}

}  // namespace
