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
#include "nvn/vulkan/textures/bc_decode.h"
#include "support/vk_harness.h"

namespace {

struct kind_case {
  int kind;
  VkFormat format;
  const char *name;
};

// The two BC1 kinds need different formats, because the RGB one samples index 3 of a three-colour
// block as opaque black and the RGBA one as transparent.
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

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const kind_case &k, std::ostream *os) { *os << k.name; }

// One device context serves all tests of a suite. GoogleTest counts the TEST_F below and the
// instantiated TEST_P as separate suites, so setup and teardown run for each of them, and ctx_ is
// built anew. The result of vkh_init is kept for each test to assert before it touches the
// context.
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
  // 64 texels are 16 blocks, so 272 blocks give 17 block rows and a height of 68. The division
  // drops an incomplete row, hence the fixtures come in multiples of 16.
  height = uint32_t(blocks.size() / block_bytes / 16 * 4);
  vkh_image img;
  if (!vkh_image_create(vk, format, width, height, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                        img, err))
    return false;
  vkh_buffer out;
  // 16 bytes per texel hold four floats, whatever the format. The && chain stops at the first
  // failure with its message in err, and control still reaches the destroy calls at the end.
  bool ok = vkh_buffer_create(vk, VkDeviceSize(width) * height * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out, err) &&
            vkh_image_upload(vk, img, blocks.data(), blocks.size(), err);
  if (ok) {
    const uint32_t size[2] = {width, height};
    // The group counts round up: 68 rows need 9 groups of 8, where a plain division would give 8
    // and leave the last four rows unwritten. The divisor has to agree with the shader's local
    // size.
    ok = vkh_run_compute(vk, bc_fetch_comp, sizeof bc_fetch_comp, {vkh_sampled_image(img), vkh_storage_buffer(out)},
                         size, sizeof size, (width + 7) / 8, (height + 7) / 8, 1, err);
  }
  if (ok) {
    texels.resize(size_t(width) * height * 4);
    // The copy has to come before the buffer, and with it the mapping, is destroyed.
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

    // The first reading always has a value, so unreadable channels can only come from the device.
    // `ours` is indexed in bytes with tb per texel, `ref` in floats with four per texel.
    const bc_comparison r = bc_compare(
        kc.kind, blocks, width, height,
        [&](uint32_t x, uint32_t y, int c, int *v) {
          *v = bc_decoded_value(kc.kind, &ours[(size_t(y) * width + x) * tb], c);
          return true;
        },
        [&](uint32_t x, uint32_t y, int c, int *v) {
          return bc_sampled_value(kc.kind, ref[(size_t(y) * width + x) * 4 + c], v);
        });
    EXPECT_EQ(r.unreadable + r.beyond, 0u) << "decoder against lavapipe:\n" << r.first;
    // Only the one signed endpoint pair is left out, never a whole image.
    EXPECT_GT(r.compared, size_t(width) * height * 3);
    // For BC4, 320 blocks make 5120 texels, so at most 640 channels may be left out, the share of
    // 40 blocks.
    EXPECT_LE(r.left_out, size_t(width) * height / 8);
  }
  // The list belongs to the shared context, so a message from one kind also fails the kinds that
  // run after it.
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
    // A driver may accept the invalid request all the same, and the buffer must then be destroyed
    // before the device is.
    if (vkCreateBuffer(vk.device, &bci, nullptr, &buf) == VK_SUCCESS) vkDestroyBuffer(vk.device, buf, nullptr);
  };
  // The macro catches the failure, so this test passes only if misuse() raises exactly one
  // non-fatal failure with that text. It watches the current thread only, so the messenger has to
  // report from within the call.
  EXPECT_NONFATAL_FAILURE(misuse(), "VkBufferCreateInfo-usage");
  EXPECT_GT(vk.messages.size(), before);
  // Drops the provoked messages, leaving the context's list as long as it was before.
  vk.messages.resize(before);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, BcAgainstLavapipe, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<kind_case> &i) { return std::string(i.param.name); });

}  // namespace
