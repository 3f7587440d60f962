// Movie frames and texture saving on lavapipe with the validation layer:
// an NV12 frame converted into RGBA and BGRA game textures matches
// libswscale's limited-range BT.601 conversion within 2 steps, fills only
// what the target holds, and remakes its plane images for a new size; a
// saved texture is a PNG whose pixels the test reads back, flipped as the
// window origin and the path say, cut to the part a scaled target drew.
extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/vulkan/textures/vk_nv12.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/textures/vk_tex_save.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "core/data/rt_png.h"
#include "support/test_tmp.h"
#include "vk_tex_fixture.h"

// Empty bodies: a settings load or save that reaches these does nothing, so no run reads or writes
// a settings file.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
// The game's level name, for the texture code's level marks.
extern "C" const char *game_level_name(void) { return "-"; }
// The game's window origin, as a test sets it (0 lower-left).
// The game's window origin, as the device's entry point sets it: 1 unless a
// test says otherwise.
static struct origin_start {
  // Runs during static initialisation, before main, so the first test already finds 1. Tests that
  // change the origin rely on MovieVk::TearDown to put it back.
  origin_start() { g_nvn_window_origin = 1; }
} g_origin_start;

namespace {

using namespace vktex;

constexpr uint32_t kRgba8 = 37, kBgra8 = 153, kRgba8Srgb = 56, kDepth32 = 52;

// Copies level 0, layer 0 of the image into the readback buffer and waits for the bytes. Sized for
// four bytes a texel, so it fits only 8-bit four-channel colour formats. The image must be in the
// GENERAL layout.
std::vector<uint8_t> read_image(const vk_texture *b) {
  const uint64_t n = uint64_t(b->width) * b->height * 4;
  const VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  const vk_slice rb = vk_readback(n);
  // Row length and image height stay zero, which Vulkan reads as tightly packed rows. That is why
  // callers index the result with the image width alone.
  VkBufferImageCopy r{};
  r.bufferOffset = rb.offset;
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.imageExtent = {b->width, b->height, 1};
  rec_CmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
  // Until this flush the copy is only recorded, so reading the buffer any earlier would miss it.
  renderer_flush();
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(vk_readback_read(out.data(), n));
  return out;
}

// Fills level 0 from tightly packed texels, which must hold width x height x 4 bytes. Nothing is
// submitted here: the copy stays in the current command buffer, and later work such as
// read_image's copy is recorded behind it.
void write_image(const vk_texture *b, const std::vector<uint8_t> &texels) {
  const VkCommandBuffer cb = vk_cmd();
  const vk_slice s = vk_transient_copy(texels.data(), texels.size(), 16);
  vk_full_barrier(cb);
  VkBufferImageCopy r{};
  r.bufferOffset = s.offset;
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.imageExtent = {b->width, b->height, 1};
  rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  // The barrier before the copy orders it after earlier use of the image; this one makes the new
  // texels visible to whatever is recorded next.
  vk_full_barrier(cb);
}

// An NV12 frame: random luma over every byte value, chroma in uniform 4 x 4
// blocks within its legal range, rows `stride` bytes apart.
struct nv12 {
  uint32_t w, h, stride;
  std::vector<uint8_t> bytes;  // luma, then chroma at stride x h
  // The same size, stride and seed give the same frame again, so a failure can be repeated. Width
  // and height are expected to be even and the stride at least the width, since chroma is stored
  // as w / 2 two-byte pairs in h / 2 rows.
  nv12(uint32_t w_, uint32_t h_, uint32_t stride_, uint32_t seed) : w(w_), h(h_), stride(stride_) {
    // For 64 x 32 at stride 80 this is 2560 luma bytes plus 1280 chroma bytes. The 16 bytes past
    // each row's end stay 0, so a reader that ignores the stride picks up wrong values.
    bytes.assign(size_t(stride) * h + size_t(stride) * (h / 2), 0);
    std::mt19937 rng(seed);
    // Luma also takes values outside the limited range of 16 to 235, so the conversion has to
    // clamp. The saturated count in the first test depends on this.
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) bytes[y * stride + x] = uint8_t(rng());
    for (uint32_t by = 0; by < h / 2; by += 4)
      for (uint32_t bx = 0; bx < w / 2; bx += 4) {
        // rng() % 225 gives 0 to 224, so both values lie in 16 to 240.
        const uint8_t u = uint8_t(16 + rng() % 225), v = uint8_t(16 + rng() % 225);
        // The minimums cut off a block that would run past the plane when the chroma size is not a
        // multiple of 4.
        for (uint32_t j = by; j < std::min(by + 4, h / 2); j++)
          for (uint32_t i = bx; i < std::min(bx + 4, w / 2); i++) {
            bytes[size_t(stride) * h + j * stride + 2 * i] = u;
            bytes[size_t(stride) * h + j * stride + 2 * i + 1] = v;
          }
      }
  }
  uint32_t uv_offset() const { return stride * h; }
  // libswscale's exact path: NV12 to RGBA, BT.601 limited range in, full range out.
  std::vector<uint8_t> reference() const {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    SwsContext *sws = sws_getContext(int(w), int(h), AV_PIX_FMT_NV12, int(w), int(h), AV_PIX_FMT_RGBA,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int *coef = sws_getCoefficients(SWS_CS_ITU601);
    // Source range 0 is limited and destination range 1 is full. Brightness 0 with contrast and
    // saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leaves the colours otherwise
    // unadjusted.
    sws_setColorspaceDetails(sws, coef, 0, coef, 1, 0, 1 << 16, 1 << 16);
    const uint8_t *planes[4] = {bytes.data(), bytes.data() + uv_offset(), nullptr, nullptr};
    const int strides[4] = {int(stride), int(stride), 0, 0};
    uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dst_strides[4] = {int(w) * 4, 0, 0, 0};
    sws_scale(sws, planes, strides, 0, int(h), dst, dst_strides);
    sws_freeContext(sws);
    return out;
  }
  // Whether the four chroma pairs a bilinear fetch at the pixel blends are alike.
  bool uniform_chroma(uint32_t px, uint32_t py) const {
    // Pixels where chroma changes are left out of the comparisons, because there the result
    // depends on how chroma is filtered and not only on the colour conversion. Inside a 4 x 4
    // chroma block the filter has no influence.
    const int cw = int(w / 2), ch = int(h / 2);
    auto at = [&](int i, int j) {
      // Clamping repeats the edge pair, so a fetch that reaches outside the plane blends the edge
      // with itself.
      i = std::clamp(i, 0, cw - 1);
      j = std::clamp(j, 0, ch - 1);
      const uint8_t *c = &bytes[uv_offset() + size_t(j) * stride + size_t(i) * 2];
      // Packs U and V into one integer, so a single comparison covers both.
      return c[0] | c[1] << 8;
    };
    // Maps the pixel centre to chroma texels. Pixel 3 gives 1.25, so columns 1 and 2 of one block:
    // uniform. Pixel 8 gives 3.75, so columns 3 and 4, across a block edge. Pixel 0 gives -0.25,
    // which floor takes to -1 and the clamp to 0; a plain cast would give 0 and pull in column 1.
    const int i0 = int(std::floor((px + 0.5) / 2 - 0.5)), j0 = int(std::floor((py + 0.5) / 2 - 0.5));
    const int c = at(i0, j0);
    return at(i0 + 1, j0) == c && at(i0, j0 + 1) == c && at(i0 + 1, j0 + 1) == c;
  }
};

struct MovieVk : TexDevice {
  // Textures stay listed until the reboot in TearDown releases them.
  std::vector<tex_handle> textures;
  // The handle goes to the back of the list, so a test that needs the host side takes
  // textures.back() right after this call.
  vk_texture *texture(const desc &d) {
    textures.push_back(make(d));
    return tex_backend(textures.back().get());
  }
  // The transient ring and the readback buffer are made on first use and
  // kept for the process; they are made before the allocation count is taken.
  void SetUp() override {
    TexDevice::SetUp();
    // The base set-up did not succeed, so there is nothing to warm up or count.
    if (!ok_) return;
    vk_transient(16, 16);
    vk_readback(16);
    renderer_flush();
    baseline_ = live_allocations();
  }
  void TearDown() override {
    testing::internal::CaptureStderr();
    // The plane images outlive a conversion, so they are let go here, ahead of the base class's
    // own teardown.
    vk_nv12_release();
    renderer_flush();
    testing::internal::GetCapturedStderr();
    g_nvn_window_origin = 1;
    TexDevice::TearDown();
  }
};

TEST_F(MovieVk, FramesBecomeRgbaOrBgraWithinTwoStepsOfLibswscale) {
  struct row {
    uint32_t format;
    bool bgra;
    uint32_t stride;
  } rows[] = {{kRgba8, false, 64}, {kBgra8, true, 64}, {kRgba8Srgb, false, 80}};
  // The stride of 80 in the last row checks that padding is skipped. The sRGB row is held to the
  // same reference bytes, so the converted values must be stored without a further gamma encoding.
  for (const row &r : rows) {
    SCOPED_TRACE(r.format);
    const nv12 f(64, 32, r.stride, 11 + r.format);
    vk_texture *b = texture({NVN_TARGET_2D, r.format, 64, 32, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
    ASSERT_NE(b, nullptr);
    testing::internal::CaptureStderr();
    vk_convert_nv12(b, f.bytes.data(), f.w, f.h, f.stride, f.uv_offset());
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> out = read_image(b), ref = f.reference();
    int compared = 0, worst = 0, saturated = 0;
    for (uint32_t y = 0; y < f.h; y++)
      for (uint32_t x = 0; x < f.w; x++) {
        const uint8_t *o = &out[(y * f.w + x) * 4], *s = &ref[(y * f.w + x) * 4];
        EXPECT_EQ(o[3], 255);
        if (!f.uniform_chroma(x, y)) continue;
        compared++;
        for (int k = 0; k < 3; k++) {
          // The reference is RGBA. In a BGRA image red is byte 2 and blue byte 0, so channel k is
          // read from byte 2 - k.
          const int got = o[r.bgra ? 2 - k : k];
          worst = std::max(worst, std::abs(got - int(s[k])));
          saturated += s[k] == 0 || s[k] == 255;
        }
      }
    // Guards against a comparison that skips nearly everything. At 64 x 32 at least 50 columns and
    // 26 rows avoid block edges, so 1300 pixels or more count against the 512 asked for.
    EXPECT_GT(compared, int(f.w * f.h / 4));
    EXPECT_GT(saturated, 50);
    EXPECT_LE(worst, 2);
  }
}

TEST_F(MovieVk, AFrameHandedToTheUploadIsConvertedAtTheTexturesNextUse) {
  // The path a decoded frame takes: the movie player hands the NV12 bytes
  // over, and the texture's next use converts them on the GPU.
  const nv12 f(64, 32, 66, 21);
  vk_texture *b = texture({NVN_TARGET_2D, kRgba8, 64, 32, 1, 1, 0, 0});
  texture_host *t = textures.back().get();
  // Known zeros first, so an image the conversion never reached cannot pass for the frame.
  write_image(b, std::vector<uint8_t>(64 * 32 * 4, 0));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(renderer_upload_nv12(t, f.bytes.data(), f.w, f.h, f.stride, f.uv_offset()));
  // This lookup is the next use that triggers the conversion. It has to come before read_image,
  // which copies the image directly and would see the zeros.
  ASSERT_EQ(vk_tex(t, 0), b);
  testing::internal::GetCapturedStderr();
  const std::vector<uint8_t> out = read_image(b), ref = f.reference();
  int compared = 0, worst = 0;
  for (uint32_t y = 0; y < f.h; y++)
    for (uint32_t x = 0; x < f.w; x++)
      if (f.uniform_chroma(x, y)) {
        compared++;
        for (int k = 0; k < 3; k++)
          worst = std::max(worst, std::abs(int(out[(y * f.w + x) * 4 + k]) - int(ref[(y * f.w + x) * 4 + k])));
      }
  EXPECT_GT(compared, int(f.w * f.h / 4));
  EXPECT_LE(worst, 2);
}

TEST_F(MovieVk, AFrameFillsOnlyWhatTheTargetHolds) {
  // Smaller than the target: the rest of the target keeps its contents.
  const nv12 f(32, 16, 32, 3);
  vk_texture *b = texture({NVN_TARGET_2D, kRgba8, 48, 24, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  write_image(b, std::vector<uint8_t>(48 * 24 * 4, 0x5A));
  testing::internal::CaptureStderr();
  vk_convert_nv12(b, f.bytes.data(), f.w, f.h, f.stride, f.uv_offset());
  testing::internal::GetCapturedStderr();
  const std::vector<uint8_t> out = read_image(b), ref = f.reference();
  int kept = 0, outside = 0, drawn_wrong = 0;
  for (uint32_t y = 0; y < 24; y++)
    for (uint32_t x = 0; x < 48; x++) {
      const uint8_t *o = &out[(y * 48 + x) * 4];
      if (x >= 32 || y >= 16) {
        outside++;
        kept += o[0] == 0x5A && o[1] == 0x5A && o[2] == 0x5A && o[3] == 0x5A;
      } else if (f.uniform_chroma(x, y)) {
        // The reference has the frame's 32-texel rows, while the output is indexed by the target's
        // 48.
        for (int k = 0; k < 3; k++) drawn_wrong += std::abs(int(o[k]) - int(ref[(y * 32 + x) * 4 + k])) > 2;
      }
    }
  EXPECT_EQ(kept, outside);
  EXPECT_EQ(drawn_wrong, 0);

  // Larger than the target: the whole frame is drawn into the target's size.
  nv12 flat(64, 32, 64, 5);
  // One luma value and neutral chroma make every pixel the same grey, so the result does not
  // depend on how the frame is filtered down to 16 x 8.
  std::fill(flat.bytes.begin(), flat.bytes.begin() + 64 * 32, uint8_t(180));
  std::fill(flat.bytes.begin() + 64 * 32, flat.bytes.end(), uint8_t(128));
  vk_texture *s = texture({NVN_TARGET_2D, kRgba8, 16, 8, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  vk_convert_nv12(s, flat.bytes.data(), 64, 32, 64, 64 * 32);
  const std::vector<uint8_t> so = read_image(s);
  // 164 x 255 / 219 = 190.96, so 191. Only the red byte of each texel is checked against it.
  const int grey = int(std::lround((180 - 16) * 255.0 / 219.0));
  for (size_t i = 0; i < so.size(); i += 4) ASSERT_LE(std::abs(int(so[i]) - grey), 1) << i;
}

TEST_F(MovieVk, ANewFrameSizeRemakesBothPlanes) {
  vk_texture *b = texture({NVN_TARGET_2D, kRgba8, 1280, 720, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  const nv12 a(64, 32, 64, 1), big(1280, 720, 1280, 2);
  testing::internal::CaptureStderr();
  vk_convert_nv12(b, a.bytes.data(), 64, 32, 64, a.uv_offset());
  const VkImage first_y = vk_nv12_planes(0)->image, first_uv = vk_nv12_planes(1)->image;
  EXPECT_EQ(vk_nv12_planes(0)->width, 64u);
  EXPECT_EQ(vk_nv12_planes(1)->width, 32u);
  EXPECT_EQ(vk_nv12_planes(1)->height, 16u);
  vk_convert_nv12(b, a.bytes.data(), 64, 32, 64, a.uv_offset());
  EXPECT_EQ(vk_nv12_planes(0)->image, first_y) << "the same size keeps its planes";
  // Both counters are read just before the large frame, so what follows measures that conversion
  // alone: the dead count as a starting value, the transient count by taking and dropping what
  // came before.
  const int dead = vk_dead_count();
  vk_transient_stats_take();
  vk_convert_nv12(b, big.bytes.data(), 1280, 720, 1280, big.uv_offset());
  // 1280 x 360 + 921600 = 1382400 bytes for the whole frame.
  EXPECT_EQ(vk_transient_stats_take(), 1382400u) << "stride x height / 2 + the chroma offset";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(vk_nv12_planes(0)->image, first_y);
  EXPECT_NE(vk_nv12_planes(1)->image, first_uv);
  EXPECT_EQ(vk_nv12_planes(0)->width, 1280u);
  EXPECT_EQ(vk_nv12_planes(0)->height, 720u);
  EXPECT_EQ(vk_nv12_planes(1)->width, 640u);
  EXPECT_EQ(vk_nv12_planes(1)->height, 360u);
  EXPECT_GE(vk_dead_count(), dead + 2) << "the old planes wait for the GPU";
  const std::vector<uint8_t> out = read_image(b), ref = big.reference();
  int worst = 0;
  // Steps of 7 and 5 keep the 720p comparison short, and since neither shares a factor with the
  // 8-pixel chroma blocks, the samples still land on every position within a block.
  for (uint32_t y = 0; y < 720; y += 7)
    for (uint32_t x = 0; x < 1280; x += 5)
      if (big.uniform_chroma(x, y))
        for (int k = 0; k < 3; k++)
          worst = std::max(worst, std::abs(int(out[(y * 1280 + x) * 4 + k]) - int(ref[(y * 1280 + x) * 4 + k])));
  EXPECT_LE(worst, 2);
  size_t lines = 0;
  for (size_t at = log.find("[movie] video frames converted to RGBA on the GPU\n"); at != std::string::npos;
       at = log.find("[movie] video frames converted to RGBA on the GPU\n", at + 1))
    lines++;
  // Three conversions ran under the capture. For the count to hold after other tests in the same
  // process, the once-only state has to start afresh for each test.
  EXPECT_EQ(lines, 1u) << "once, at the first frame";
}

// ---- saving ----

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t *q = &p[(y * w + x) * 4];
      q[0] = uint8_t(x * 7 + y);
      // 11 is odd, so y * 11 differs for any two rows of an image up to 256 rows high, and a
      // flipped or shifted row cannot match by chance.
      q[1] = uint8_t(y * 11);
      q[2] = uint8_t(x ^ y);
      q[3] = 255;
    }
  return p;
}

TEST_F(MovieVk, ASavedTextureIsAPngOfItsPixelsFlippedAsTheOriginSays) {
  test_tmp_dir dir("movie_vk_");
  vk_texture *b = texture({NVN_TARGET_2D, kRgba8Srgb, 40, 24, 1, 1, 0, 0});
  const std::vector<uint8_t> texels = pattern(40, 24);
  write_image(b, texels);
  struct row {
    uint32_t origin;
    const char *name;
    bool flipped;
  } rows[] = {{0, "shot.png", true}, {0, "window_shot.png", false}, {1, "shot.png", false}, {0, "frame_00001.png", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " origin " << r.origin);
    g_nvn_window_origin = r.origin;
    // The origin is part of the file name so that the two shot.png rows write separate files.
    const std::string path = dir.path + "/" + std::to_string(r.origin) + r.name;
    testing::internal::CaptureStderr();
    renderer_save_texture_tex(b, path.c_str());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("saved " + path + " (40x24)"), std::string::npos) << log;
    std::vector<uint8_t> png;
    int w = 0, h = 0;
    ASSERT_TRUE(rt_png_load(path.c_str(), png, w, h));
    ASSERT_EQ(w, 40);
    ASSERT_EQ(h, 24);
    int wrong = 0;
    for (int y = 0; y < h; y++) {
      const int sy = r.flipped ? h - 1 - y : y;
      wrong += memcmp(&png[size_t(y) * w * 4], &texels[size_t(sy) * w * 4], size_t(w) * 4) != 0;
    }
    EXPECT_EQ(wrong, 0) << "rows differ";
  }
}

TEST_F(MovieVk, AScaledTargetSavesThePartItDrew) {
  test_tmp_dir dir("movie_vk_");
  vk_texture *b = texture({NVN_TARGET_2D, kRgba8, 64, 32, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  write_image(b, pattern(b->width, b->height));
  const std::vector<uint8_t> all = read_image(b);
  // The scales are set by hand on a texture of fixed size: 0.5 drawn out of 1.0 allocated means 32
  // x 16 of the 64 x 32 texels hold the picture.
  b->scalable = 1;
  b->render_x = b->render_y = 0.5f;
  b->alloc_x = b->alloc_y = 1.0f;
  const std::string path = dir.path + "/half.png";
  testing::internal::CaptureStderr();
  renderer_save_texture_tex(b, path.c_str());
  testing::internal::GetCapturedStderr();
  std::vector<uint8_t> png;
  int w = 0, h = 0;
  ASSERT_TRUE(rt_png_load(path.c_str(), png, w, h));
  ASSERT_EQ(w, int(b->width / 2));
  ASSERT_EQ(h, int(b->height / 2));
  int wrong = 0;
  // PNG rows are w texels long but the image's rows are b->width, so each side steps by its own
  // width. The origin is 1 here, so no flip is expected.
  for (int y = 0; y < h; y++)
    wrong += memcmp(&png[size_t(y) * w * 4], &all[size_t(y) * b->width * 4], size_t(w) * 4) != 0;
  EXPECT_EQ(wrong, 0) << "the top-left quarter, texel for texel";
  b->scalable = 0;
}

TEST_F(MovieVk, NothingIsWrittenWithoutAColourImage) {
  test_tmp_dir dir("movie_vk_");
  renderer_save_texture_tex(texture({NVN_TARGET_2D, kDepth32, 16, 16, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET}),
                            (dir.path + "/d.png").c_str());
  renderer_save_texture_tex(nullptr, (dir.path + "/n.png").c_str());
  // An empty folder shows that neither the depth texture nor the null one left even an unfinished
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(MovieSave, WhatASaveWritesFollowsTheTextureAndThePath) {
  vk_texture t{};
  // A made-up non-null handle: the decision is tested without a device, from the fields alone, so
  // it must not pass the image to Vulkan.
  t.image = reinterpret_cast<VkImage>(uintptr_t(1));
  t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  t.width = 101;
  t.height = 50;
  // Left, top, width and height as fractions of the texture. Only the frame capture row uses it:
  // half of 101 x 50 comes out as 50 x 25, the odd column dropped, whereas the scaled target
  // rounds 50.5 up to 51.
  const float crop[4] = {0.25f, 0.5f, 0.5f, 0.5f};
  struct row {
    const char *what, *path;
    uint8_t scalable;
    float rx, ax;
    bool lower_left;
    unsigned w, h;
    float rect0, rect2;
    bool flip;
  } rows[] = {
      {"plain", "a.png", 0, 1, 1, true, 101, 50, 0, 1, true},
      {"window capture", "window.png", 0, 1, 1, true, 101, 50, 0, 1, false},
      {"upper-left origin", "a.png", 0, 1, 1, false, 101, 50, 0, 1, false},
      {"frame capture takes the crop", "frame_00003.png", 0, 1, 1, true, 50, 25, 0.25f, 0.5f, true},
      // round(0.5 x 101 / 1) = 51 of 101 columns, 25 of 50 rows.
      {"scaled target", "a.png", 1, 0.5f, 1, true, 51, 25, 0, 51.0f / 101, true},
      {"equal scales", "a.png", 1, 0.7f, 0.7f, true, 101, 50, 0, 1, true},
      {"no allocation scale", "a.png", 1, 0.5f, 0, true, 101, 50, 0, 1, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    t.scalable = r.scalable;
    t.render_x = t.render_y = r.rx;
    t.alloc_x = t.alloc_y = r.ax;
    const vk_save_plan p = vk_save_decide(&t, r.path, crop, r.lower_left);
    ASSERT_TRUE(p.save);
    EXPECT_EQ(p.width, r.w);
    EXPECT_EQ(p.height, r.h);
    EXPECT_FLOAT_EQ(p.rect[0], r.rect0);
    EXPECT_FLOAT_EQ(p.rect[2], r.rect2);
    EXPECT_EQ(p.flip, r.flip);
  }
  // 0.001 x 101 columns comes to less than one texel, so there is nothing to save.
  const float empty[4] = {0, 0, 0.001f, 1};
  // The last table row left the texture scalable; this puts it back to a plain one.
  t.scalable = 0;
  EXPECT_FALSE(vk_save_decide(&t, "frame_1.png", empty, true).save) << "an empty region";
  t.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  EXPECT_FALSE(vk_save_decide(&t, "a.png", crop, true).save);
  EXPECT_FALSE(vk_save_decide(nullptr, "a.png", crop, true).save);
}

}  // namespace
