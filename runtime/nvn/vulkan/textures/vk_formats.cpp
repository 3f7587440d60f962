// NVN formats to Vulkan formats (see vk_formats.h).
#include "nvn/vulkan/textures/vk_formats.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "nvn/records/texture_records.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/rt_log.h"

// Turns NVN format numbers into Vulkan formats and answers what the device can do with them. A
// number goes through fmt_of, which takes two cases from run-time choices and the rest from a
// fixed table, and returns a 64-bit value: the VkFormat in the low half, flags above it.
// Capability questions go through vk_format_features, which reads one shared table gathered from
// the physical device on first use, so g_vk.phys must be set before then. The table pointer and
// the depth24 choice are shared between threads; both are published under g_facts_lock and read
// without it once set. The remaining functions classify a VkFormat or an NVN number by switch or
// range.
RT_LOG_DEFINE(flog, "[vk] ");

namespace {

// Sits above the low 32 bits, so it can be OR-ed onto a VkFormat and is cut off again by the mask
// in vk_format.
constexpr uint64_t A1 = FMT_ALPHA_ONE;

// Formats 1..155; 0 where the number has no format of its own.
uint64_t table_entry(uint32_t n) {
  // 53 and 76 have no case here because fmt_of answers them first, from a device or environment
  // choice. Any other number without a case ends as 0, which can mark a gap because
  // VK_FORMAT_UNDEFINED is also 0.
  switch (n) {
    case 1: return VK_FORMAT_R8_UNORM;
    case 2: return VK_FORMAT_R8_SNORM;
    case 3: return VK_FORMAT_R8_UINT;
    case 4: return VK_FORMAT_R8_SINT;
    case 5: return VK_FORMAT_R16_SFLOAT;
    case 6: return VK_FORMAT_R16_UNORM;
    case 7: return VK_FORMAT_R16_SNORM;
    case 8: return VK_FORMAT_R16_UINT;
    case 9: return VK_FORMAT_R16_SINT;
    case 10: return VK_FORMAT_R32_SFLOAT;
    case 11: return VK_FORMAT_R32_UINT;
    case 12: return VK_FORMAT_R32_SINT;
    case 13: return VK_FORMAT_R8G8_UNORM;
    case 14: return VK_FORMAT_R8G8_SNORM;
    case 15: return VK_FORMAT_R8G8_UINT;
    case 16: return VK_FORMAT_R8G8_SINT;
    case 17: return VK_FORMAT_R16G16_SFLOAT;
    case 18: return VK_FORMAT_R16G16_UNORM;
    case 19: return VK_FORMAT_R16G16_SNORM;
    case 20: return VK_FORMAT_R16G16_UINT;
    case 21: return VK_FORMAT_R16G16_SINT;
    case 22: return VK_FORMAT_R32G32_SFLOAT;
    case 23: return VK_FORMAT_R32G32_UINT;
    case 24: return VK_FORMAT_R32G32_SINT;
    case 25: return VK_FORMAT_R8G8B8A8_UNORM | FMT_WIDEN3 | A1;
    case 38: return VK_FORMAT_R8G8B8A8_SNORM;
    case 39: return VK_FORMAT_R8G8B8A8_UINT;
    case 40: return VK_FORMAT_R8G8B8A8_SINT;
    case 41: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 42: return VK_FORMAT_R16G16B16A16_UNORM;
    case 43: return VK_FORMAT_R16G16B16A16_SNORM;
    case 44: return VK_FORMAT_R16G16B16A16_UINT;
    case 45: return VK_FORMAT_R16G16B16A16_SINT;
    case 46: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 47: return VK_FORMAT_R32G32B32A32_UINT;
    case 48: return VK_FORMAT_R32G32B32A32_SINT;
    case 49: return VK_FORMAT_S8_UINT;
    case 50: return VK_FORMAT_D16_UNORM;
    case 51:
    case 52: return VK_FORMAT_D32_SFLOAT;
    case 54: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    case 55: return VK_FORMAT_R8G8B8A8_SRGB | A1;
    case 56: return VK_FORMAT_R8G8B8A8_SRGB;
    case 57: return VK_FORMAT_R4G4B4A4_UNORM_PACK16;
    case 58:
    case 60: return VK_FORMAT_R5G6B5_UNORM_PACK16;
    case 59:
    case 149:
    case 150:
    case 151: return VK_FORMAT_R5G5B5A1_UNORM_PACK16;
    case 61: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case 62: return VK_FORMAT_A2B10G10R10_UINT_PACK32;
    case 63: return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case 64: return VK_FORMAT_E5B9G9R9_UFLOAT_PACK32;
    case 65:
    case 66: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case 67: return VK_FORMAT_BC2_UNORM_BLOCK;
    case 68: return VK_FORMAT_BC3_UNORM_BLOCK;
    case 69:
    case 70: return VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
    case 71: return VK_FORMAT_BC2_SRGB_BLOCK;
    case 72: return VK_FORMAT_BC3_SRGB_BLOCK;
    case 73: return VK_FORMAT_BC4_UNORM_BLOCK;
    case 74: return VK_FORMAT_BC4_SNORM_BLOCK;
    case 75: return VK_FORMAT_BC5_UNORM_BLOCK;
    case 77: return VK_FORMAT_BC7_UNORM_BLOCK;
    case 78: return VK_FORMAT_BC7_SRGB_BLOCK;
    case 79: return VK_FORMAT_BC6H_SFLOAT_BLOCK;
    case 80: return VK_FORMAT_BC6H_UFLOAT_BLOCK;
    case 109: return VK_FORMAT_R8G8B8A8_UNORM | A1;
    case 113: return VK_FORMAT_R16G16B16A16_SFLOAT | A1;
    case 118: return VK_FORMAT_R32G32B32A32_SFLOAT | A1;
    case 152: return VK_FORMAT_B8G8R8A8_UNORM | A1;
    case 153: return VK_FORMAT_B8G8R8A8_UNORM;
    case 154: return VK_FORMAT_B8G8R8A8_SRGB | A1;
    case 155: return VK_FORMAT_B8G8R8A8_SRGB;
    default: break;
  }
  // The ASTC formats come in Vulkan's order, UNORM then SRGB of each
  // footprint; NVN lists all UNORM footprints, then all SRGB ones.
  if (n >= 121 && n <= 134) return VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * (n - 121);
  // The step of two skips the other encoding of each footprint. For example 122 gives
  // ASTC_4x4_UNORM + 2, which is 5x4 UNORM, and 136 gives ASTC_4x4_SRGB + 2, which is 5x4 SRGB.
  if (n >= 135 && n <= 148) return VK_FORMAT_ASTC_4x4_SRGB_BLOCK + 2 * (n - 135);
  return 0;
}

// Switches read once: -1 unread.
std::atomic<int> g_bc5_unorm{-1};

// Any non-empty value switches this on, even "0". Two threads may both find -1 and read the
// environment, but they store the same answer, so relaxed order is enough and no lock is taken.
bool bc5_unorm(void) {
  int v = g_bc5_unorm.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv("CORVHOST_BC5_UNORM");
    v = e && *e ? 1 : 0;
    g_bc5_unorm.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

// The table in use: the device's (gathered once) or a test's.
std::mutex g_facts_lock;
// Filled by facts() while it holds the lock, and reached by readers only through g_facts.
vk_format_facts g_device_facts;
// Null means no table is in use yet, and the next facts() call gathers the device's.
std::atomic<const vk_format_facts *> g_facts{nullptr};
std::atomic<uint32_t> g_d24{0};  // 0 until chosen

// Double-checked: the acquire load pairs with the release stores, so a thread that sees the
// pointer also sees the filled table. The second load, under the lock, stops a thread that waited
// from gathering again. It takes g_facts_lock, which is not recursive, so it must not be called
// with that lock held.
const vk_format_facts *facts(void) {
  const vk_format_facts *f = g_facts.load(std::memory_order_acquire);
  if (f) return f;
  std::lock_guard<std::mutex> hold(g_facts_lock);
  f = g_facts.load(std::memory_order_relaxed);
  if (!f) {
    vk_format_facts_gather(g_vk.phys, &g_device_facts);
    f = &g_device_facts;
    g_facts.store(f, std::memory_order_release);
  }
  return f;
}

// The 64-bit feature flags come back in the chained VkFormatProperties3, not in p2 itself. Only
// optimal tiling is reported; linear images and buffers are not covered.
VkFormatFeatureFlags2 query_features(VkPhysicalDevice phys, VkFormat f) {
  VkFormatProperties3 p3{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  VkFormatProperties2 p2{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2};
  p2.pNext = &p3;
  vkGetPhysicalDeviceFormatProperties2(phys, f, &p2);
  return p3.optimalTilingFeatures;
}

}  // namespace

// The array is indexed by the format's own number, so entry f describes VkFormat(f). The undefined
// format is given no features without asking the driver.
void vk_format_facts_gather(VkPhysicalDevice phys, vk_format_facts *out) {
  for (uint32_t f = 0; f < VK_FORMAT_FACTS_COUNT; f++)
    out->optimal[f] = f == VK_FORMAT_UNDEFINED ? 0 : query_features(phys, VkFormat(f));
}

// Formats numbered past the table, such as those from extensions with their very large values, are
// asked of the driver on every call. A table set by vk_format_facts_use therefore has no effect on
// them.
VkFormatFeatureFlags2 vk_format_features(VkFormat f) {
  if (uint32_t(f) < VK_FORMAT_FACTS_COUNT) return facts()->optimal[f];
  return query_features(g_vk.phys, f);
}

// Both bits are required: the image must be sampled by shaders and filled by copies. A format with
// only one of them counts as unusable.
bool vk_format_usable(VkFormat f) {
  constexpr VkFormatFeatureFlags2 need =
      VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;
  return (vk_format_features(f) & need) == need;
}

// Keeps the pointer and copies nothing, so the table must outlive its use. Passing null goes back
// to the device: the next facts() call gathers its table anew.
void vk_format_facts_use(const vk_format_facts *table) {
  std::lock_guard<std::mutex> hold(g_facts_lock);
  g_facts.store(table, std::memory_order_release);
  // The depth24 choice was derived from the previous table, so it is dropped and made again on the
  // next request.
  g_d24.store(0, std::memory_order_relaxed);
}

// Makes the choice once and keeps it, since images and views made at different times must agree on
// the format. Zero can stand for "not chosen" because neither candidate is VK_FORMAT_UNDEFINED.
VkFormat depth24_stencil8(void) {
  uint32_t v = g_d24.load(std::memory_order_acquire);
  if (v) return VkFormat(v);
  // Sampled, depth-stencil attachment, blit source and destination,
  // transfer source and destination: what the back end does with depth.
  constexpr VkFormatFeatureFlags2 need = 0xCE01;
  // Asked before the lock is taken: vk_format_features may enter facts(), which locks the same
  // mutex, and asking under the lock would deadlock.
  const VkFormatFeatureFlags2 have = vk_format_features(VK_FORMAT_D24_UNORM_S8_UINT);
  std::lock_guard<std::mutex> hold(g_facts_lock);
  // Another thread may have chosen while this one waited; its answer is kept, and the choice is
  // logged once.
  v = g_d24.load(std::memory_order_relaxed);
  if (v) return VkFormat(v);
  const char *env = getenv("CORVHOST_VK_D24");
  // The variable can only turn D24 off. "0" does so, and so does text that is not a number, since
  // atoi gives 0 for it; "1" leaves the decision to the device's features.
  const bool forced_off = env && *env && atoi(env) == 0;
  const VkFormat f =
      (have & need) == need && !forced_off ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
  flog("depth24 stencil8: %s\n", f == VK_FORMAT_D24_UNORM_S8_UINT ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT");
  g_d24.store(uint32_t(f), std::memory_order_release);
  return f;
}

// Numbers above 155 and gaps in the table become plain R8G8B8A8_UNORM with no flags, so callers
// always get a real format. For example, 26 has no entry and takes this path.
uint64_t fmt_of(uint32_t nvn) {
  if (nvn == 53) return depth24_stencil8();
  if (nvn == 76) return bc5_unorm() ? VK_FORMAT_BC5_UNORM_BLOCK : VK_FORMAT_BC5_SNORM_BLOCK;
  const uint64_t e = nvn <= 155 ? table_entry(nvn) : 0;
  return e ? e : uint64_t(VK_FORMAT_R8G8B8A8_UNORM);
}

// The mask removes the flags. The result is not checked against the device; vk_image_format does
// that.
VkFormat vk_format(uint32_t nvn) { return VkFormat(fmt_of(nvn) & 0xFFFFFFFFu); }
bool vk_format_alpha_one(uint32_t nvn) { return (fmt_of(nvn) & FMT_ALPHA_ONE) != 0; }
bool renderer_format_alpha_one(uint32_t nvn) { return vk_format_alpha_one(nvn); }
// The range includes 49, which is stencil only, so true here does not mean that the format has a
// depth aspect; vk_nvn_aspect tells them apart.
bool renderer_format_is_depth(uint32_t nvn) { return nvn >= 49 && nvn <= 54; }
bool renderer_format_has_stencil(uint32_t nvn) { return nvn == 49 || nvn == 53 || nvn == 54; }

uint32_t vk_nvn_aspect(uint32_t nvn) {
  if (nvn == 49) return VK_IMAGE_ASPECT_STENCIL_BIT;
  if (nvn == 53 || nvn == 54) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  if (nvn >= 50 && nvn <= 52) return VK_IMAGE_ASPECT_DEPTH_BIT;
  return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Falls back to R8G8B8A8_UNORM when the device cannot sample the format or copy into it. An ASTC
// number on a device without ASTC takes this path, so the image's texel size can differ from that
// of the game's data. `aspect` may be null.
VkFormat vk_image_format(uint32_t nvn, uint32_t *aspect) {
  const VkFormat f = vk_format(nvn);
  if (aspect) *aspect = vk_nvn_aspect(nvn);
  return vk_format_usable(f) ? f : VK_FORMAT_R8G8B8A8_UNORM;
}

// Bytes per texel of an uncompressed colour format. Block-compressed, depth and stencil formats,
// and any not listed, give 0, so a caller must test for that before dividing by the result or
// sizing a copy with it.
uint32_t vk_color_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SNORM:
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8_SRGB: return 1;
    case VK_FORMAT_R4G4B4A4_UNORM_PACK16:
    case VK_FORMAT_B4G4R4A4_UNORM_PACK16:
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
    case VK_FORMAT_B5G6R5_UNORM_PACK16:
    case VK_FORMAT_R5G5B5A1_UNORM_PACK16:
    case VK_FORMAT_B5G5R5A1_UNORM_PACK16:
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_SNORM:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8_SRGB:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16_SFLOAT: return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SNORM:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
    case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32: return 4;
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R16G16B16A16_SNORM:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32_SFLOAT: return 8;
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
    default: return 0;
  }
}

bool vk_format_depth_compare(VkFormat f) {
  return (vk_format_features(f) & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT) != 0;
}

// Answers false for a null texture or one with no Vulkan record. The aspect test comes first, so
// colour and stencil-only images are refused without looking at the format's features. It uses the
// format stored in the record, not one worked out again from the NVN number.
bool vk_tex_depth_compare(const texture_host *t) {
  if (!t || !t->backend) return false;
  const vk_texture *b = t->backend;
  if (!(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return false;
  return vk_format_depth_compare(VkFormat(b->format));
}

// UNORM and SRGB variants share a number, because they differ only in how decoded colours are
// read, not in how blocks are decoded. Signed and unsigned variants have their own numbers, as do
// BC1 with and without alpha. 0 is kept for "not BC", which vk_format_is_bc relies on.
int vk_bc_kind(VkFormat f) {
  switch (f) {
    case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK: return 1;
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK: return 2;
    case VK_FORMAT_BC2_UNORM_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK: return 3;
    case VK_FORMAT_BC3_UNORM_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK: return 4;
    case VK_FORMAT_BC4_UNORM_BLOCK: return 5;
    case VK_FORMAT_BC4_SNORM_BLOCK: return 6;
    case VK_FORMAT_BC5_UNORM_BLOCK: return 7;
    case VK_FORMAT_BC5_SNORM_BLOCK: return 8;
    case VK_FORMAT_BC6H_UFLOAT_BLOCK: return 9;
    case VK_FORMAT_BC6H_SFLOAT_BLOCK: return 10;
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK: return 11;
    default: return 0;
  }
}

bool vk_format_is_bc(VkFormat f) { return vk_bc_kind(f) != 0; }

// Works as a range because Vulkan numbers these formats without gaps, UNORM and SRGB alternating.
// The floating-point ASTC formats have extension numbers far outside it and give false.
bool vk_format_is_astc(VkFormat f) {
  return f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}

// BC4, BC5 and BC6H are absent because Vulkan defines no sRGB form of them.
bool vk_format_is_srgb_bc(VkFormat f) {
  switch (f) {
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK: return true;
    default: return false;
  }
}
