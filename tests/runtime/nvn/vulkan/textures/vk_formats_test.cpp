// NVN formats to Vulkan formats, checked against the block geometry the
// Vulkan headers publish for each Vulkan format and against what lavapipe
// reports for its formats.
#include "nvn/vulkan/textures/vk_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <vulkan/vulkan_format_traits.hpp>

#include "nvn/records/nvn_formats.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "support/vk_harness.h"

namespace {

using F = vk::Format;

// Every feature a format can have, for a device that supports everything.
constexpr VkFormatFeatureFlags2 kAll = ~VkFormatFeatureFlags2(0);

// Points the format code at a table of made-up device facts for the length of a scope, so a test
// decides which features each format has without a device. The destructor installs null again, so
// no pointer to the dead table stays behind. Declare the guard before the first format lookup that
// should see its facts.
struct facts_guard {
  vk_format_facts facts;
  explicit facts_guard(VkFormatFeatureFlags2 fill = kAll) {
    for (auto &f : facts.optimal) f = fill;
    vk_format_facts_use(&facts);
  }
  ~facts_guard() { vk_format_facts_use(nullptr); }
  // Installs the table again after the edit, although the pointer is unchanged. The depth24
  // stencil8 choice is made once and kept, and the cases that vary it rely on an install letting
  // it be made anew.
  void set(VkFormat f, VkFormatFeatureFlags2 v) {
    facts.optimal[f] = v;
    vk_format_facts_use(&facts);
  }
};

// The numbers that name no Vulkan format of their own: RGBA8 stands in.
const std::set<uint32_t> &unmapped() {
  // Holds 10 single numbers, the 12 from 26 to 37 and the 28 from 81 to 108, 50 in all. 109 also
  // becomes RGBA8 but stays out: its value carries FMT_ALPHA_ONE, so an exact comparison with the
  // bare format would fail.
  static const std::set<uint32_t> s = [] {
    std::set<uint32_t> u = {0, 110, 111, 112, 114, 115, 116, 117, 119, 120};
    for (uint32_t n = 26; n <= 37; n++) u.insert(n);
    for (uint32_t n = 81; n <= 108; n++) u.insert(n);
    return u;
  }();
  return s;
}

// Derives the class from the Vulkan headers alone, so it can check the NVN table independently.
// Compression is tested first, because compressed formats name colour components as well. The rest
// goes by component name: D24_UNORM_S8_UINT has a "D" and an "S" and gives
// FORMAT_CLASS_DEPTH_STENCIL, while D16_UNORM has just the "D".
uint8_t vulkan_class(F f) {
  if (vk::componentsAreCompressed(f)) return FORMAT_CLASS_COMPRESSED;
  bool depth = false, stencil = false;
  for (uint8_t c = 0; c < vk::componentCount(f); c++) {
    depth |= std::strcmp(vk::componentName(f, c), "D") == 0;
    stencil |= std::strcmp(vk::componentName(f, c), "S") == 0;
  }
  if (depth && stencil) return FORMAT_CLASS_DEPTH_STENCIL;
  if (depth) return FORMAT_CLASS_DEPTH;
  if (stencil) return FORMAT_CLASS_STENCIL;
  return FORMAT_CLASS_COLOR;
}

TEST(FormatMapping, EveryTableRowAgreesWithItsVulkanFormat) {
  facts_guard device;  // D24S8 fully supported: NVN 53 stays 4 bytes
  for (uint32_t n = 0; n <= 300; n++) {
    SCOPED_TRACE("NVN format " + std::to_string(n));
    const uint64_t m = fmt_of(n);
    if (n > NVN_FORMAT_LAST || unmapped().count(n)) {
      EXPECT_EQ(m, uint64_t(VK_FORMAT_R8G8B8A8_UNORM));
      continue;
    }
    const F vf = F(uint32_t(m));
    // Read without a null check: the `continue` above has already dropped the numbers that are out
    // of range or have no format of their own.
    const format_info *row = nvn_format_info(n);
    SCOPED_TRACE(vk::to_string(vf));
    const auto extent = vk::blockExtent(vf);
    EXPECT_EQ(extent[0], row->block_width);
    EXPECT_EQ(extent[1], row->block_height);
    EXPECT_EQ(extent[2], 1);
    EXPECT_EQ(vulkan_class(vf), row->cls);
    if (m & FMT_WIDEN3) {
      // Three bytes in game memory, four in the image.
      EXPECT_EQ(row->bytes_per_block, 3);
      EXPECT_EQ(vk::blockSize(vf), 4);
    } else if (n == 54) {
      // The console pads D32 + S8 to eight bytes; Vulkan counts five.
      EXPECT_EQ(row->bytes_per_block, 8);
      EXPECT_EQ(vk::blockSize(vf), 5);
    } else {
      // NVN 76 may name either BC5 format, depending on its switch. Both use 4x4 blocks of 16
      // bytes, so its row holds either way.
      EXPECT_EQ(vk::blockSize(vf), row->bytes_per_block);
    }
    // Colour formats keep sRGB-ness apart: NVN lists every ASTC footprint
    // linear, then every footprint sRGB, which Vulkan interleaves.
    if (n >= 121 && n <= 148)
      EXPECT_EQ(std::string(vk::componentNumericFormat(vf, 0)), n >= 135 ? "SRGB" : "UNORM");
    // vk_format must be fmt_of with the flags cut off. For NVN 25 both flags go and plain
    // R8G8B8A8_UNORM is left.
    EXPECT_EQ(vk_format(n), VkFormat(uint32_t(m)));
  }
}

TEST(FormatMapping, FlagsMarkWidenedTexelsAndAlphaOne) {
  facts_guard device;
  std::set<uint32_t> widened, alpha_one;
  for (uint32_t n = 0; n <= 300; n++) {
    if (fmt_of(n) & FMT_WIDEN3) widened.insert(n);
    if (fmt_of(n) & FMT_ALPHA_ONE) alpha_one.insert(n);
    EXPECT_EQ(vk_format_alpha_one(n), alpha_one.count(n) == 1) << n;
    EXPECT_EQ(renderer_format_alpha_one(n), alpha_one.count(n) == 1) << n;
    // No bit may be set beyond the format and the two known flags. A new flag has to be added to
    // this mask.
    EXPECT_EQ(fmt_of(n) & ~(FMT_WIDEN3 | FMT_ALPHA_ONE | 0xFFFFFFFFull), 0u) << n;
  }
  EXPECT_EQ(widened, (std::set<uint32_t>{25}));
  // Formats without alpha in the console's storage (RGBX and the like).
  EXPECT_EQ(alpha_one, (std::set<uint32_t>{25, 55, 109, 113, 118, 152, 154}));
  EXPECT_EQ(fmt_of(25), VK_FORMAT_R8G8B8A8_UNORM | FMT_WIDEN3 | FMT_ALPHA_ONE);
  EXPECT_EQ(fmt_of(109), VK_FORMAT_R8G8B8A8_UNORM | FMT_ALPHA_ONE);
}

TEST(FormatMapping, DepthAndStencilNumbers) {
  for (uint32_t n = 0; n <= 160; n++) {
    SCOPED_TRACE(n);
    // The range test comes first, so nvn_format_info is not asked about 0 or 156 to 160; those
    // count as colour.
    const uint8_t cls = n >= 1 && n <= 155 ? nvn_format_info(n)->cls : FORMAT_CLASS_COLOR;
    const bool depth_class =
        cls == FORMAT_CLASS_DEPTH || cls == FORMAT_CLASS_STENCIL || cls == FORMAT_CLASS_DEPTH_STENCIL;
    // Stencil alone counts as depth here: for a FORMAT_CLASS_STENCIL row both this and
    // renderer_format_has_stencil must be true.
    EXPECT_EQ(renderer_format_is_depth(n), depth_class);
    EXPECT_EQ(renderer_format_has_stencil(n), cls == FORMAT_CLASS_STENCIL || cls == FORMAT_CLASS_DEPTH_STENCIL);
  }
}

// A BC5 signed texture may be read as unsigned (CORVHOST_BC5_UNORM; this
// program also runs with it set).
TEST(FormatMapping, SignedBc5FollowsItsSwitch) {
  const char *e = getenv("CORVHOST_BC5_UNORM");
  // Any non-empty value turns the switch on, even "0"; an empty one counts as unset. The unsigned
  // format, NVN 75, must not move with it.
  EXPECT_EQ(vk_format(76), e && *e ? VK_FORMAT_BC5_UNORM_BLOCK : VK_FORMAT_BC5_SNORM_BLOCK);
  EXPECT_EQ(vk_format(75), VK_FORMAT_BC5_UNORM_BLOCK);
}

// One device and switch setting with the format NVN 53 must get. d24_features is the complete
// feature set of D24_UNORM_S8_UINT; the other formats keep every feature.
struct d24_case {
  const char *name;
  VkFormatFeatureFlags2 d24_features;
  const char *env;  // CORVHOST_VK_D24, null: unset
  VkFormat want;
};

TEST(FormatMapping, PackedDepthStencilByDeviceAndSwitch) {
  // Several rows below clear one bit of this value. Each such bit must be set here, or its row
  // would only repeat the full-support case.
  constexpr VkFormatFeatureFlags2 full = 0xCE01;
  const d24_case cases[] = {
      {"full support", full, nullptr, VK_FORMAT_D24_UNORM_S8_UINT},
      {"full support, switch 1", full | VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT, "1", VK_FORMAT_D24_UNORM_S8_UINT},
      {"switch empty counts as unset", full, "", VK_FORMAT_D24_UNORM_S8_UINT},
      {"switch 0", full, "0", VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"switch not a number", full, "no", VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"no blit source, switch 1", full & ~VkFormatFeatureFlags2(VK_FORMAT_FEATURE_2_BLIT_SRC_BIT), "1",
       VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"no blit destination", full & ~VkFormatFeatureFlags2(VK_FORMAT_FEATURE_2_BLIT_DST_BIT), nullptr,
       VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"no copies into it", full & ~VkFormatFeatureFlags2(VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT), nullptr,
       VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"not sampled", full & ~VkFormatFeatureFlags2(VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT), nullptr,
       VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"unsupported", 0, nullptr, VK_FORMAT_D32_SFLOAT_S8_UINT},
  };
  for (const d24_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard for each case, so the choice kept from the previous case does not carry over.
    // Facts and switch must both be in place before the first lookup below.
    facts_guard device;
    device.set(VK_FORMAT_D24_UNORM_S8_UINT, c.d24_features);
    if (c.env)
      setenv("CORVHOST_VK_D24", c.env, 1);
    else
      unsetenv("CORVHOST_VK_D24");
    // Capturing starts before the lookup that makes the choice, because that is when the log line
    // is expected.
    testing::internal::CaptureStderr();
    EXPECT_EQ(depth24_stencil8(), c.want);
    EXPECT_EQ(vk_format(53), c.want);
    // Decided once: the switch changing later changes nothing.
    setenv("CORVHOST_VK_D24", "0", 1);
    EXPECT_EQ(fmt_of(53), uint64_t(c.want));
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares the entire captured output, so three lookups must yield exactly one line; choosing
    // again would add a second.
    EXPECT_EQ(log, std::string("[vk] depth24 stencil8: ") +
                       (c.want == VK_FORMAT_D24_UNORM_S8_UINT ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT") + "\n");
  }
  // The loop leaves the switch at "0", which would push a later test's choice to
  // D32_SFLOAT_S8_UINT.
  unsetenv("CORVHOST_VK_D24");
}

TEST(FormatMapping, TexelSizesForReinterpretationAgreeWithVulkan) {
  for (uint32_t i = 1; i < VK_FORMAT_FACTS_COUNT; i++) {
    const VkFormat f = VkFormat(i);
    const uint32_t bytes = vk_color_bytes(f);
    // Zero means the format takes no part in reinterpretation by size.
    if (!bytes) continue;
    SCOPED_TRACE(vk::to_string(F(f)));
    EXPECT_EQ(bytes, vk::blockSize(F(f)));
    EXPECT_EQ(vk::texelsPerBlock(F(f)), 1);
    EXPECT_EQ(vulkan_class(F(f)), FORMAT_CLASS_COLOR);
  }
  // Every uncompressed colour format a texture can have takes part.
  facts_guard device;
  for (uint32_t n = 0; n <= NVN_FORMAT_LAST; n++) {
    const F vf = F(vk_format(n));
    if (vulkan_class(vf) != FORMAT_CLASS_COLOR) continue;
    EXPECT_NE(vk_color_bytes(VkFormat(vf)), 0u) << n << " " << vk::to_string(vf);
  }
  // Three-byte texels and blocks never reinterpret by size.
  EXPECT_EQ(vk_color_bytes(VK_FORMAT_R8G8B8_UNORM), 0u);
  // Vulkan numbers the BC, ETC2, EAC and ASTC blocks consecutively, so this range covers them all.
  for (uint32_t i = VK_FORMAT_BC1_RGB_UNORM_BLOCK; i <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; i++)
    EXPECT_EQ(vk_color_bytes(VkFormat(i)), 0u) << i;
  EXPECT_EQ(vk_color_bytes(VK_FORMAT_D32_SFLOAT), 0u);
}

TEST(FormatMapping, ImageFormatNeedsSamplingAndCopiesInto) {
  facts_guard device;
  device.set(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0);  // a device without BC
  device.set(VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT);  // sampled, not copied into
  device.set(VK_FORMAT_R16G16_UNORM, VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT);         // copied into, not sampled
  uint32_t aspect = 0;
  // 65, 42 and 18 each lose their own format to one of the three limits above and fall back to
  // RGBA8. 67 is the control: its BC2 format has every feature and is kept.
  EXPECT_EQ(vk_image_format(65, &aspect), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(aspect, uint32_t(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(vk_image_format(42, nullptr), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(vk_image_format(18, nullptr), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(vk_image_format(67, nullptr), VK_FORMAT_BC2_UNORM_BLOCK);

  const struct {
    uint32_t nvn;
    uint32_t aspect;
  } aspects[] = {
      {49, VK_IMAGE_ASPECT_STENCIL_BIT},
      {50, VK_IMAGE_ASPECT_DEPTH_BIT},
      {51, VK_IMAGE_ASPECT_DEPTH_BIT},
      {52, VK_IMAGE_ASPECT_DEPTH_BIT},
      {53, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
      {54, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
      {48, VK_IMAGE_ASPECT_COLOR_BIT},
      {55, VK_IMAGE_ASPECT_COLOR_BIT},
      {0, VK_IMAGE_ASPECT_COLOR_BIT},
  };
  for (const auto &a : aspects) {
    // Cleared for each row, since neighbours such as 50, 51 and 52 expect the same aspect and a
    // stale value would pass.
    aspect = 0;
    vk_image_format(a.nvn, &aspect);
    EXPECT_EQ(aspect, a.aspect) << a.nvn;
  }
}

TEST(FormatMapping, DepthComparisonFromTheDeviceAndTheRecord) {
  facts_guard device(VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT);
  device.set(VK_FORMAT_D32_SFLOAT,
             VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT);
  EXPECT_TRUE(vk_format_depth_compare(VK_FORMAT_D32_SFLOAT));
  EXPECT_FALSE(vk_format_depth_compare(VK_FORMAT_D16_UNORM));

  texture_host t{};
  vk_texture b{};
  EXPECT_FALSE(vk_tex_depth_compare(nullptr));
  EXPECT_FALSE(vk_tex_depth_compare(&t));  // no Vulkan record yet
  t.backend = &b;
  b.format = VK_FORMAT_D32_SFLOAT;
  b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;  // a depth texture that fell back to colour
  EXPECT_FALSE(vk_tex_depth_compare(&t));
  b.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  EXPECT_TRUE(vk_tex_depth_compare(&t));
  // The aspect still includes depth, so only the format's missing comparison feature can make this
  // false.
  b.format = VK_FORMAT_D16_UNORM;
  EXPECT_FALSE(vk_tex_depth_compare(&t));
}

TEST(FormatMapping, BlockCompressedKindsFollowTheDecoder) {
  // The sRGB variant shares its linear partner's kind, as with 11 for both BC7 formats, so sRGB
  // has to be asked separately. Signed and unsigned differ: BC4 is 5 or 6.
  const struct {
    VkFormat f;
    int kind;
    bool srgb;
  } rows[] = {
      {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 1, false},  {VK_FORMAT_BC1_RGB_SRGB_BLOCK, 1, true},
      {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 2, false}, {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 2, true},
      {VK_FORMAT_BC2_UNORM_BLOCK, 3, false},      {VK_FORMAT_BC2_SRGB_BLOCK, 3, true},
      {VK_FORMAT_BC3_UNORM_BLOCK, 4, false},      {VK_FORMAT_BC3_SRGB_BLOCK, 4, true},
      {VK_FORMAT_BC4_UNORM_BLOCK, 5, false},      {VK_FORMAT_BC4_SNORM_BLOCK, 6, false},
      {VK_FORMAT_BC5_UNORM_BLOCK, 7, false},      {VK_FORMAT_BC5_SNORM_BLOCK, 8, false},
      {VK_FORMAT_BC6H_UFLOAT_BLOCK, 9, false},    {VK_FORMAT_BC6H_SFLOAT_BLOCK, 10, false},
      {VK_FORMAT_BC7_UNORM_BLOCK, 11, false},     {VK_FORMAT_BC7_SRGB_BLOCK, 11, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(vk::to_string(F(r.f)));
    EXPECT_EQ(vk_bc_kind(r.f), r.kind);
    EXPECT_TRUE(vk_format_is_bc(r.f));
    EXPECT_FALSE(vk_format_is_astc(r.f));
    EXPECT_EQ(vk_format_is_srgb_bc(r.f), r.srgb);
    EXPECT_EQ(std::string(vk::compressionScheme(F(r.f))), "BC");
  }
  // Sweeps the other formats too: ETC2 and EAC blocks, for example, must be neither BC nor ASTC.
  for (uint32_t i = 1; i < VK_FORMAT_FACTS_COUNT; i++) {
    const std::string scheme = vk::compressionScheme(F(i));
    EXPECT_EQ(vk_format_is_astc(VkFormat(i)), scheme == "ASTC LDR") << i;
    EXPECT_EQ(vk_format_is_bc(VkFormat(i)), scheme == "BC") << i;
  }
}

// The table read from lavapipe holds what the plain format query answers
// (the 64-bit flags begin with the 32-bit ones).
TEST(FormatFacts, GatheredTableMatchesTheDriversAnswers) {
  vkh_context vk;
  std::string err;
  ASSERT_TRUE(vkh_init(vk, err)) << err;
  vk_format_facts facts;
  vk_format_facts_gather(vk.physical, &facts);
  EXPECT_EQ(facts.optimal[VK_FORMAT_UNDEFINED], 0u);
  // Starts at 1 because VK_FORMAT_UNDEFINED is not a valid format to query; its slot must simply
  // read zero.
  for (uint32_t i = 1; i < VK_FORMAT_FACTS_COUNT; i++) {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(vk.physical, VkFormat(i), &p);
    EXPECT_EQ(uint32_t(facts.optimal[i]), p.optimalTilingFeatures) << vk::to_string(F(i));
  }
  // Lavapipe samples BC but not ASTC: the situations the texture code
  // handles natively and in software.
  EXPECT_TRUE(facts.optimal[VK_FORMAT_BC7_SRGB_BLOCK] & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT);
  EXPECT_FALSE(facts.optimal[VK_FORMAT_ASTC_4x4_UNORM_BLOCK] & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT);
  vkh_shutdown(vk);
}

}  // namespace
