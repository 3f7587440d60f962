// NVN format numbers to Vulkan formats, and the few facts about Vulkan
// formats that texture creation and views consult: what the device can do
// with a format in optimal tiling, the packed depth-stencil format it can
// use, the texel size that decides whether one format may be viewed as
// another, and whether a depth format can be sampled with comparison.
//
//   const uint64_t f = fmt_of(nvn);          // VkFormat in bits 0..31, flags above
//   if (f & FMT_WIDEN3) ...                  // three-byte texels, widened to four on upload
//   VkFormat img = vk_image_format(nvn, &aspect);
//
// The device's format features are read once, for every core format, the
// first time any of them is asked for; a test may hand in its own table
// instead (vk_format_facts_use), which stands for a device with other
// capabilities.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct texture_host;

// Flags of fmt_of above the Vulkan format.
constexpr uint64_t FMT_WIDEN3 = 1ull << 32;     // source texels have 3 bytes; alpha 255 on upload
constexpr uint64_t FMT_ALPHA_ONE = 1ull << 40;  // alpha (and anything that selects it) reads as one

// The Vulkan format of an NVN format and its flags. Numbers without a
// Vulkan format of their own (and 0) give R8G8B8A8_UNORM without flags.
uint64_t fmt_of(uint32_t nvn);
// Bits 0..31 of fmt_of.
VkFormat vk_format(uint32_t nvn);
// Bit 40 of fmt_of: views read alpha as one.
bool vk_format_alpha_one(uint32_t nvn);
bool renderer_format_alpha_one(uint32_t nvn);

// NVN formats 49 to 54: stencil, depth and depth-stencil.
bool renderer_format_is_depth(uint32_t nvn);
// NVN formats 49, 53 and 54.
bool renderer_format_has_stencil(uint32_t nvn);

// The packed depth-stencil format NVN format 53 becomes: D24_UNORM_S8_UINT
// when the device can sample, attach, blit and copy it in optimal tiling
// and CORVHOST_VK_D24 does not say 0, else D32_SFLOAT_S8_UINT. Chosen and
// logged once.
VkFormat depth24_stencil8(void);

// Aspect bits of Vulkan (colour 1, depth 2, stencil 4) that an NVN format's
// image has.
uint32_t vk_nvn_aspect(uint32_t nvn);

// The format of an image for an NVN format when the device can sample it
// and copy into it, else R8G8B8A8_UNORM; writes the format's aspect to
// *aspect when given.
VkFormat vk_image_format(uint32_t nvn, uint32_t *aspect);

// Bytes of one texel for view reinterpretation; 0 for formats that may not
// be reinterpreted by size (three-byte, block-compressed, depth and others).
uint32_t vk_color_bytes(VkFormat f);

// Whether the device samples a depth format with comparison (optimal tiling).
bool vk_format_depth_compare(VkFormat f);
// False without a texture, without its Vulkan record or for a record without
// a depth aspect; else vk_format_depth_compare of the record's format.
bool vk_tex_depth_compare(const texture_host *t);

// Block-compressed formats. The BC kind is the software decoder's numbering
// (bc_decode.h): 1 BC1 opaque, 2 BC1 with alpha, 3 BC2, 4 BC3, 5/6 BC4
// unsigned/signed, 7/8 BC5 unsigned/signed, 9/10 BC6H unsigned/signed, 11
// BC7; 0 for any other format.
int vk_bc_kind(VkFormat f);
bool vk_format_is_bc(VkFormat f);
bool vk_format_is_astc(VkFormat f);
bool vk_format_is_srgb_bc(VkFormat f);

// What the device supports for every core format in optimal tiling (the
// 64-bit feature flags of the format-properties-3 query).
enum { VK_FORMAT_FACTS_COUNT = VK_FORMAT_ASTC_12x12_SRGB_BLOCK + 1 };
struct vk_format_facts {
  VkFormatFeatureFlags2 optimal[VK_FORMAT_FACTS_COUNT];
};
// Reads the table from a physical device.
void vk_format_facts_gather(VkPhysicalDevice phys, vk_format_facts *out);
// Optimal-tiling features of a format: from the table in use (g_vk.phys's,
// gathered on first use), or queried directly for formats beyond the core
// range.
VkFormatFeatureFlags2 vk_format_features(VkFormat f);
// Whether a format can be sampled and copied into (optimal tiling).
bool vk_format_usable(VkFormat f);
// Uses `facts` in place of the device's answers from now on (null: the
// device's again) and forgets the chosen depth-stencil format, so the next
// question decides afresh. For tests, before anything else runs; the table
// must outlive its use.
void vk_format_facts_use(const vk_format_facts *facts);
