// The decoders against the texels that lavapipe samples from the same blocks
// in the native BC formats (validation layer on).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bc_fetch.comp.h"
#include "bc_fixtures.h"
#include "nvn/vulkan/bc_decode.h"
#include "support/vk_harness.h"

namespace {

struct kind_case {
  int kind;
  VkFormat format;
  const char *name;
};

const kind_case kKinds[] = {
    {BC_KIND_BC1, VK_FORMAT_BC1_RGB_UNORM_BLOCK, "bc1"},
    {BC_KIND_BC1_ALPHA, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, "bc1_alpha"},
    {BC_KIND_BC2, VK_FORMAT_BC2_UNORM_BLOCK, "bc2"},
    {BC_KIND_BC3, VK_FORMAT_BC3_UNORM_BLOCK, "bc3"},
    {BC_KIND_BC4_UNORM, VK_FORMAT_BC4_UNORM_BLOCK, "bc4_unorm"},
    {BC_KIND_BC4_SNORM, VK_FORMAT_BC4_SNORM_BLOCK, "bc4_snorm"},
    {BC_KIND_BC5_UNORM, VK_FORMAT_BC5_UNORM_BLOCK, "bc5_unorm"},
    {BC_KIND_BC5_SNORM, VK_FORMAT_BC5_SNORM_BLOCK, "bc5_snorm"},
    {BC_KIND_BC6H_UFLOAT, VK_FORMAT_BC6H_UFLOAT_BLOCK, "bc6h_ufloat"},
    {BC_KIND_BC6H_SFLOAT, VK_FORMAT_BC6H_SFLOAT_BLOCK, "bc6h_sfloat"},
    {BC_KIND_BC7, VK_FORMAT_BC7_UNORM_BLOCK, "bc7"},
};

void PrintTo(const kind_case &k, std::ostream *os) { *os << k.name; }

// Half-float bits of a float that came from a half; false when the value is
// not exactly a half (the device would then not have decoded to halves).
bool exact_half_bits(float f, uint16_t &out) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000);
  const int exp = int((u >> 23) & 0xFF);
  const uint32_t man = u & 0x7FFFFF;
  if (exp == 0xFF) {
    out = uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
    return true;
  }
  if (exp == 0) {
    out = sign;
    return man == 0;
  }
  const int e = exp - 127 + 15;
  if (e >= 31) return false;
  if (e <= 0) {
    const uint32_t full = man | 0x800000;
    const int shift = 126 - exp;
    if (shift > 24) return false;
    out = uint16_t(sign | (full >> shift));
    return (full & ((1u << shift) - 1)) == 0;
  }
  out = uint16_t(sign | (e << 10) | (man >> 13));
  return (man & 0x1FFF) == 0;
}

// How far lavapipe may be from the decoder on one channel block: 1 in the
// eight-value mode; 2 in the six-value mode and with a signed -128 endpoint,
// where lavapipe itself departs from the rounded formulas. -1 for the signed
// pair 0x81, 0x80: lavapipe compares the raw bytes (-127 > -128) and takes
// the eight-value mode, where reading -128 as -127 makes both endpoints equal
// and so the six-value mode. That pair is checked against the hand-computed
// table only.
int channel_tolerance(const uint8_t *blk, bool is_signed) {
  if (!is_signed) return blk[0] > blk[1] ? 1 : 2;
  int s0 = int8_t(blk[0]), s1 = int8_t(blk[1]);
  if (s0 == -127 && s1 == -128) return -1;
  const bool m128 = s0 == -128 || s1 == -128;
  if (s0 == -128) s0 = -127;
  if (s1 == -128) s1 = -127;
  return s0 > s1 && !m128 ? 1 : 2;
}

class BcAgainstLavapipe : public ::testing::TestWithParam<kind_case> {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new vkh_context;
    ok_ = vkh_init(*ctx_, init_error_);
  }
  static void TearDownTestSuite() {
    vkh_shutdown(*ctx_);
    delete ctx_;
    ctx_ = nullptr;
  }
  static vkh_context *ctx_;
  static bool ok_;
  static std::string init_error_;
};
vkh_context *BcAgainstLavapipe::ctx_ = nullptr;
bool BcAgainstLavapipe::ok_ = false;
std::string BcAgainstLavapipe::init_error_;

// Samples `blocks` on the device as a 64-texel-wide image of `format`.
bool sample_on_device(vkh_context &vk, VkFormat format, const std::vector<uint8_t> &blocks, size_t block_bytes,
                      uint32_t &width, uint32_t &height, std::vector<float> &texels, std::string &err) {
  width = 64;
  height = uint32_t(blocks.size() / block_bytes / 16 * 4);
  vkh_image img;
  if (!vkh_image_create(vk, format, width, height, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                        img, err))
    return false;
  vkh_buffer out;
  bool ok = vkh_buffer_create(vk, VkDeviceSize(width) * height * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out, err) &&
            vkh_image_upload(vk, img, blocks.data(), blocks.size(), err);
  if (ok) {
    const uint32_t size[2] = {width, height};
    ok = vkh_run_compute(vk, bc_fetch_comp, sizeof bc_fetch_comp, {vkh_sampled_image(img), vkh_storage_buffer(out)},
                         size, sizeof size, (width + 7) / 8, (height + 7) / 8, 1, err);
  }
  if (ok) {
    texels.resize(size_t(width) * height * 4);
    std::memcpy(texels.data(), out.mapped, texels.size() * sizeof(float));
  }
  vkh_buffer_destroy(vk, out);
  vkh_image_destroy(vk, img);
  return ok;
}

TEST_P(BcAgainstLavapipe, MatchesSampledTexels) {
  ASSERT_TRUE(ok_) << init_error_;
  vkh_context &vk = *ctx_;
  const kind_case kc = GetParam();
  ASSERT_TRUE(vkh_format_features(vk, kc.format) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)
      << kc.name << " is not sampleable on this device";

  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(std::string(kc.name) + " seed " + std::to_string(seed));
    const std::vector<uint8_t> blocks = bc_fixture_blocks(kc.kind, seed);
    const size_t bb = bc_block_bytes(kc.kind);
    uint32_t width = 0, height = 0;
    std::vector<float> ref;
    std::string err;
    ASSERT_TRUE(sample_on_device(vk, kc.format, blocks, bb, width, height, ref, err)) << err;

    const size_t tb = bc_texel_bytes(kc.kind);
    std::vector<uint8_t> ours(size_t(width) * height * tb);
    ASSERT_TRUE(bc_decode(kc.kind, blocks.data(), blocks.size(), width, height, ours.data()));

    const bool is_signed = kc.kind == BC_KIND_BC4_SNORM || kc.kind == BC_KIND_BC5_SNORM;
    int failures = 0, compared = 0, skipped_pairs = 0;
    for (uint32_t y = 0; y < height; y++)
      for (uint32_t x = 0; x < width; x++) {
        const size_t t = size_t(y) * width + x;
        const uint8_t *blk = blocks.data() + ((y / 4) * (width / 4) + x / 4) * bb;
        for (int c = 0; c < 4; c++) {
          const float f = ref[t * 4 + c];
          int mine, theirs, tol;
          if (tb == 8) {
            uint16_t h, m;
            ASSERT_TRUE(exact_half_bits(f, h)) << "texel " << x << "," << y << " channel " << c << ": " << f;
            std::memcpy(&m, &ours[t * 8 + c * 2], 2);
            mine = m;
            theirs = h;
            tol = 0;
          } else if (is_signed) {
            mine = int8_t(ours[t * 4 + c]);
            theirs = int(std::lround(f * 127.0f));
            tol = 0;
            if (c == 0) tol = channel_tolerance(blk, true);
            if (c == 1 && kc.kind == BC_KIND_BC5_SNORM) tol = channel_tolerance(blk + 8, true);
          } else {
            mine = ours[t * 4 + c];
            theirs = int(std::lround(f * 255.0f));
            switch (kc.kind) {
              case BC_KIND_BC1:
              case BC_KIND_BC1_ALPHA:
              case BC_KIND_BC2:
                tol = c < 3 ? 1 : 0;
                break;
              case BC_KIND_BC3:
                tol = c < 3 ? 1 : channel_tolerance(blk, false);
                break;
              case BC_KIND_BC4_UNORM:
                tol = c == 0 ? channel_tolerance(blk, false) : 0;
                break;
              case BC_KIND_BC5_UNORM:
                tol = c == 0 ? channel_tolerance(blk, false) : c == 1 ? channel_tolerance(blk + 8, false) : 0;
                break;
              default:
                tol = 0;
                break;
            }
          }
          if (tol < 0) {
            skipped_pairs++;
            continue;
          }
          compared++;
          if (std::abs(mine - theirs) > tol && failures++ < 12)
            ADD_FAILURE() << "block " << ((y / 4) * (width / 4) + x / 4) << " texel " << (y % 4) * 4 + (x % 4)
                          << " channel " << c << ": decoder " << mine << ", lavapipe " << theirs << " (allowed "
                          << tol << ")";
        }
      }
    EXPECT_EQ(failures, 0);
    // Only the one signed endpoint pair is left out, never a whole image.
    EXPECT_GT(compared, int(width * height * 3));
    EXPECT_LE(skipped_pairs, int(width * height / 8));
  }
  EXPECT_TRUE(vk.messages.empty());
}

// The comparisons above are only as strict as the validation gate: a misuse
// of the API must reach the messenger and fail the running test.
TEST_F(BcAgainstLavapipe, ValidationErrorFailsTheTest) {
  ASSERT_TRUE(ok_) << init_error_;
  vkh_context &vk = *ctx_;
  const size_t before = vk.messages.size();
  auto misuse = [&vk] {
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = 64;
    bci.usage = 0;  // invalid: a buffer needs at least one usage
    VkBuffer buf = VK_NULL_HANDLE;
    if (vkCreateBuffer(vk.device, &bci, nullptr, &buf) == VK_SUCCESS) vkDestroyBuffer(vk.device, buf, nullptr);
  };
  EXPECT_NONFATAL_FAILURE(misuse(), "VkBufferCreateInfo-usage");
  EXPECT_GT(vk.messages.size(), before);
  vk.messages.resize(before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BcAgainstLavapipe, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<kind_case> &i) { return std::string(i.param.name); });

}  // namespace
