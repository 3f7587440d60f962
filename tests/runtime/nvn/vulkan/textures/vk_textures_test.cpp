// Vulkan textures on lavapipe with the validation layer: images of every
// target, scalable render targets, formats decoded on upload, the
// view-format list, initial contents, the retry after a failed creation,
// the once-per-frame and per-level marks, and the switches that keep targets
// unscaled or through level changes (each setting in a process of its own).
#include "nvn/vulkan/textures/vk_textures.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nvn/vulkan/textures/side_scale.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "vk_tex_fixture.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
// Writes nothing, so a settings file saved from this program gets no binding lines from here.
void bind_settings_save(FILE *) {}

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_test_frame = g_present_count;
// The game's level name, as a test sets it.
static std::string g_test_level = "-";
// The pointer goes into g_test_level's own buffer, so it holds only until a test assigns or edits
// that string. A caller that compares names across a change has to keep a copy of the old one.
extern "C" const char *game_level_name(void) { return g_test_level.c_str(); }

namespace {

using namespace vktex;

// Only records carrying this flag turn scalable in these tests: a 1920x1080 2D record with it is
// scaled, while the same record without it keeps its size.
constexpr uint32_t RT = NVN_TEXTURE_FLAG_RENDER_TARGET;

// Creates the image's view of its own type over everything, which the
// validation layer checks against how the image was made (cube views need
// a cube-compatible square image of 6 layers, formats the list allows).
void check_default_view(const vk_texture *b, VkFormat format = VK_FORMAT_UNDEFINED) {
  // The view covers all levels and layers in the image's own view type, so a wrong type, layer
  // count or cube flag shows up here as a layer message or a failed call.
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = b->image;
  vi.viewType = VkImageViewType(b->view_type);
  // VK_FORMAT_UNDEFINED is 0, so a caller that passes no format gets the image's own. The lean
  // test passes the last format of the list instead, to prove that a twin view is allowed.
  vi.format = format ? format : VkFormat(b->format);
  // An image with both depth and stencil is viewed through depth alone, while a stencil-only image
  // keeps its stencil aspect. With depth as 2 and stencil as 4, an aspect of 6 becomes 2 and an
  // aspect of 4 stays 4.
  vi.subresourceRange = {b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT && b->aspect != VK_IMAGE_ASPECT_STENCIL_BIT
                             ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT)
                             : b->aspect,
                         0, b->levels, 0, b->layers};
  VkImageView view = VK_NULL_HANDLE;
  // ASSERT in a void helper leaves the helper only; the calling test is marked failed but carries
  // on with its next line.
  ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &view), VK_SUCCESS);
  vkDestroyImageView(g_vk.dev, view, nullptr);
}

// One row: a description and what its image must come out as. The description is filled in field
// order (target, format, width, height, depth, levels, samples, flags), and fields left off the
// end keep their defaults.
struct target_case {
  const char *name;
  desc d;
  VkImageType type;
  VkExtent3D extent;
  // Values after clamping, not as requested: a description with 0 samples expects 1 here, and a
  // multisampled one expects a single level however many it asked for.
  uint32_t layers, levels, samples;
  VkImageViewType view;
  // Expected for cube targets and for a square 2D array of 6 layers, which could be viewed as a
  // cube. The multisampled 64x64 array of 6 layers expects false, since Vulkan does not allow the
  // cube flag with more than one sample.
  bool cube_compatible;
};

// Makes one image per row and checks both the create info that noting_create caught and the fields
// tex_backend stored, so the request and the runtime's own record of it cannot drift apart.
TEST_F(TexDevice, ImagesOfEveryTarget) {
  // Levels are capped at the full mip chain of the largest side: 100x60 asking for 12 gets 7 (100,
  // 50, 25, 12, 6, 3, 1). A 3D image counts its depth, so 4x4x64 also gets 7, while a 1D image
  // ignores its height, so 256 gets 9. Sizes and layer counts of 0 become 1, except that a cube
  // array without a depth gets 6 layers.
  const target_case cases[] = {
      {"1D", {NVN_TARGET_1D, 37, 256, 5, 1, 20}, VK_IMAGE_TYPE_1D, {256, 1, 1}, 1, 9, 1, VK_IMAGE_VIEW_TYPE_1D, false},
      {"1D array (layers from the height)", {NVN_TARGET_1D_ARRAY, 37, 64, 4, 1, 3}, VK_IMAGE_TYPE_1D, {64, 1, 1}, 4,
       3, 1, VK_IMAGE_VIEW_TYPE_1D_ARRAY, false},
      {"1D array of one layer", {NVN_TARGET_1D_ARRAY, 37, 64, 0, 1, 1}, VK_IMAGE_TYPE_1D, {64, 1, 1}, 1, 1, 1,
       VK_IMAGE_VIEW_TYPE_1D, false},
      {"2D", {NVN_TARGET_2D, 37, 100, 60, 1, 3}, VK_IMAGE_TYPE_2D, {100, 60, 1}, 1, 3, 1, VK_IMAGE_VIEW_TYPE_2D,
       false},
      {"2D, more levels than the size allows", {NVN_TARGET_2D, 37, 100, 60, 1, 12}, VK_IMAGE_TYPE_2D, {100, 60, 1},
       1, 7, 1, VK_IMAGE_VIEW_TYPE_2D, false},
      {"2D 1x1 with levels", {NVN_TARGET_2D, 37, 1, 1, 1, 8}, VK_IMAGE_TYPE_2D, {1, 1, 1}, 1, 1, 1,
       VK_IMAGE_VIEW_TYPE_2D, false},
      {"2D without a size", {NVN_TARGET_2D, 37, 0, 0, 0, 1}, VK_IMAGE_TYPE_2D, {1, 1, 1}, 1, 1, 1,
       VK_IMAGE_VIEW_TYPE_2D, false},
      {"rectangle", {NVN_TARGET_RECTANGLE, 37, 40, 30, 1, 1}, VK_IMAGE_TYPE_2D, {40, 30, 1}, 1, 1, 1,
       VK_IMAGE_VIEW_TYPE_2D, false},
      {"2D array, square, 6 layers", {NVN_TARGET_2D_ARRAY, 37, 64, 64, 6, 1}, VK_IMAGE_TYPE_2D, {64, 64, 1}, 6, 1,
       1, VK_IMAGE_VIEW_TYPE_2D_ARRAY, true},
      {"2D array, not square", {NVN_TARGET_2D_ARRAY, 37, 64, 32, 6, 1}, VK_IMAGE_TYPE_2D, {64, 32, 1}, 6, 1, 1,
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, false},
      {"2D array of one layer", {NVN_TARGET_2D_ARRAY, 37, 16, 16, 1, 1}, VK_IMAGE_TYPE_2D, {16, 16, 1}, 1, 1, 1,
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, false},
      {"3D", {NVN_TARGET_3D, 37, 32, 16, 8, 10}, VK_IMAGE_TYPE_3D, {32, 16, 8}, 1, 6, 1, VK_IMAGE_VIEW_TYPE_3D,
       false},
      {"3D whose depth sets the levels", {NVN_TARGET_3D, 37, 4, 4, 64, 10}, VK_IMAGE_TYPE_3D, {4, 4, 64}, 1, 7, 1,
       VK_IMAGE_VIEW_TYPE_3D, false},
      {"cube", {NVN_TARGET_CUBEMAP, 37, 64, 64, 1, 7}, VK_IMAGE_TYPE_2D, {64, 64, 1}, 6, 7, 1,
       VK_IMAGE_VIEW_TYPE_CUBE, true},
      {"cube array", {NVN_TARGET_CUBEMAP_ARRAY, 37, 32, 32, 12, 1}, VK_IMAGE_TYPE_2D, {32, 32, 1}, 12, 1, 1,
       VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, true},
      {"cube array without a depth", {NVN_TARGET_CUBEMAP_ARRAY, 37, 32, 32, 0, 1}, VK_IMAGE_TYPE_2D, {32, 32, 1}, 6,
       1, 1, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, true},
      {"multisample 4x render target", {NVN_TARGET_2D_MULTISAMPLE, 37, 256, 256, 1, 5, 4, RT}, VK_IMAGE_TYPE_2D,
       {256, 256, 1}, 1, 1, 4, VK_IMAGE_VIEW_TYPE_2D, false},
      {"multisample 4x array", {NVN_TARGET_2D_MULTISAMPLE_ARRAY, 37, 64, 64, 6, 3, 4, RT}, VK_IMAGE_TYPE_2D,
       {64, 64, 1}, 6, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY, false},
      {"multisample 4x depth", {NVN_TARGET_2D_MULTISAMPLE, 51, 128, 128, 1, 4, 4, RT}, VK_IMAGE_TYPE_2D,
       {128, 128, 1}, 1, 1, 4, VK_IMAGE_VIEW_TYPE_2D, false},
  };
  // Holds the records so that their number can be compared with the live counts at the end.
  // Dropping a handle early would not release its image; tex_keep would just move the record to
  // g_listed_at_end.
  std::vector<tex_handle> keep;
  for (const target_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per row, so that the size check and g_created[0] below speak of this row's image
    // alone.
    g_created.clear();
    keep.push_back(make(c.d));
    // The first call on a record makes its Vulkan side. The ASSERTs that follow guard the
    // dereferences after them and also show that one creation was enough, with no retry as another
    // format.
    const vk_texture *b = tex_backend(keep.back().get());
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->image, VK_NULL_HANDLE);
    ASSERT_EQ(g_created.size(), 1u);
    const VkImageCreateInfo &ci = g_created[0].ci;
    EXPECT_EQ(ci.imageType, c.type);
    EXPECT_EQ(ci.extent.width, c.extent.width);
    EXPECT_EQ(ci.extent.height, c.extent.height);
    EXPECT_EQ(ci.extent.depth, c.extent.depth);
    EXPECT_EQ(ci.arrayLayers, c.layers);
    EXPECT_EQ(ci.mipLevels, c.levels);
    EXPECT_EQ(uint32_t(ci.samples), c.samples);
    EXPECT_EQ((ci.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0, c.cube_compatible);
    EXPECT_EQ(ci.tiling, VK_IMAGE_TILING_OPTIMAL);
    EXPECT_EQ(ci.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(g_created[0].usage, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE);
    EXPECT_EQ(g_created[0].flags, 0u);
    EXPECT_EQ(b->width, c.extent.width);
    EXPECT_EQ(b->height, c.extent.height);
    EXPECT_EQ(b->depth, c.extent.depth);
    EXPECT_EQ(b->layers, c.layers);
    EXPECT_EQ(b->levels, c.levels);
    EXPECT_EQ(b->samples, c.samples);
    EXPECT_EQ(b->view_type, uint32_t(c.view));
    // Holds for the render target rows too: each of them is multisampled, and a multisampled
    // target is not scaled.
    EXPECT_EQ(b->scalable, 0);
    check_default_view(b);
  }
  // TearDown requires g_nlive to be 0 after each test, so nothing from an earlier test is counted
  // here. No row is made twice, hence one live entry and one live image for each record.
  EXPECT_EQ(g_nlive, int32_t(keep.size()));
  EXPECT_EQ(g_vk_tex_live, uint32_t(keep.size()));
  // Every image goes into GENERAL (and depth is cleared) on the GPU without
  // a message from the layer.
  run();
}

// One NVN format with the flags asked for, and the exact usage, create flags and aspect its image
// must have. The usage and create fields are compared whole, so an extra bit fails as surely as a
// missing one.
struct usage_case {
  uint32_t nvn;
  uint32_t flags;
  VkFormat format;
  uint32_t aspect;
  VkImageUsageFlags usage;
  VkImageCreateFlags create;
  // True only where storage was asked for and also granted: 37 gets it, while 65 and 50 ask with
  // the same flag and do not.
  bool storage;
};

// Runs with g_vk.lean at 0, where colour images are mutable without a list of view formats. The
// lean test below covers the other setting.
TEST_F(TexDevice, UsageFlagsAndAspectsByFormat) {
  constexpr VkImageUsageFlags base =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // Block-compressed images get the plain base usage, as they cannot be rendered to. Row 65 shows
  // this even though it asks for image access.
  constexpr VkImageUsageFlags color = base | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  constexpr VkImageUsageFlags depth = base | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // Expected on every colour row, the compressed one included, and on no depth or stencil row. A
  // storage image also gets EXTENDED_USAGE, which lets a view leave out a usage its own format
  // lacks, such as storage on an sRGB view.
  constexpr VkImageCreateFlags mutable_format = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  const usage_case cases[] = {
      {37, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, color, mutable_format, false},
      {37, NVN_TEXTURE_FLAG_IMAGE, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
       color | VK_IMAGE_USAGE_STORAGE_BIT, mutable_format | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT, true},
      {65, NVN_TEXTURE_FLAG_IMAGE, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, base, mutable_format,
       false},
      {49, 0, VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, depth, 0, false},
      {50, NVN_TEXTURE_FLAG_IMAGE, VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, depth, 0, false},
      {52, 0, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, depth, 0, false},
      {53, 0, depth24_stencil8(), VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, depth, 0, false},
      {54, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, depth, 0,
       false},
  };
  std::vector<tex_handle> keep;
  for (const usage_case &c : cases) {
    SCOPED_TRACE("NVN format " + std::to_string(c.nvn));
    g_created.clear();
    keep.push_back(make({NVN_TARGET_2D, c.nvn, 32, 32, 1, 1, 0, c.flags}));
    const vk_texture *b = tex_backend(keep.back().get());
    ASSERT_EQ(g_created.size(), 1u);
    EXPECT_EQ(g_created[0].ci.format, c.format);
    EXPECT_EQ(g_created[0].ci.usage, c.usage);
    EXPECT_EQ(g_created[0].ci.flags, c.create);
    EXPECT_EQ(b->format, uint32_t(c.format));
    EXPECT_EQ(b->aspect, c.aspect);
    EXPECT_EQ(b->storage, c.storage);
    // Zero means no list was kept, so a mutable image here is not tied to particular view formats.
    EXPECT_EQ(b->view_format_count, 0);
    check_default_view(b);
  }
  run();
}

TEST_F(TexDevice, LeanUsageListsTheFormatsAnImageMayBeViewedAs) {
  // Must be set before the first tex_backend call, because create flags and the format list are
  // settled when the image is made. TearDown puts it back to 0.
  g_vk.lean = 1;
  // Each list starts with the image's own format, followed by its sRGB or UNORM twin where there
  // is one: 109 gives UNORM then sRGB, and 56 the reverse. The order matters, since the lists are
  // compared element by element.
  const struct {
    uint32_t nvn;
    std::vector<VkFormat> list;
  } cases[] = {
      {109, {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB}},
      {56, {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM}},
      {153, {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}},
      {70, {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}},
      {68, {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK}},
      {77, {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK}},
      {41, {VK_FORMAT_R16G16B16A16_SFLOAT}},
      {75, {VK_FORMAT_BC5_UNORM_BLOCK}},
  };
  std::vector<tex_handle> keep;
  for (const auto &c : cases) {
    SCOPED_TRACE("NVN format " + std::to_string(c.nvn));
    g_created.clear();
    keep.push_back(make({NVN_TARGET_2D, c.nvn, 16, 16}));
    const vk_texture *b = tex_backend(keep.back().get());
    ASSERT_EQ(g_created.size(), 1u);
    // A format without a twin needs no other view, so its image is neither mutable nor given a
    // chained list. The record still names its own format, which is why view_format_count is 1 and
    // not 0 for 41 and 75.
    const bool twin = c.list.size() == 2;
    // noting_create copied this list out of the pNext chain at the call, as the chained structures
    // need not outlive it.
    EXPECT_EQ(g_created[0].view_formats, twin ? c.list : std::vector<VkFormat>{});
    EXPECT_EQ((g_created[0].ci.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0, twin);
    // An ASSERT, because the loop below indexes view_formats by the expected list's length.
    ASSERT_EQ(b->view_format_count, c.list.size());
    for (size_t i = 0; i < c.list.size(); i++) EXPECT_EQ(b->view_formats[i], uint32_t(c.list[i]));
    // The layer refuses views in formats the list leaves out.
    check_default_view(b, c.list.back());
  }
  // Depth images list nothing.
  keep.push_back(make({NVN_TARGET_2D, 51, 16, 16}));
  EXPECT_EQ(tex_backend(keep.back().get())->view_format_count, 0);
  run();
}

// Pins down which targets follow the output scale: a 2D render target with at most one sample, at
// least 32 wide, and with a width to height ratio strictly between 1.74 and 1.81. 32x18 (1.778)
// and 1741x1000 (1.741) pass, while exactly 1.74 and 1.81 do not.
TEST_F(TexDevice, ScalableRenderTargets) {
  const struct {
    desc d;
    bool scalable;
  } cases[] = {
      {{NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 0, RT}, true},
      {{NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 1, RT}, true},
      {{NVN_TARGET_2D, 37, 32, 18, 1, 1, 0, RT}, true},
      {{NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 0, 0}, false},   // not a render target
      {{NVN_TARGET_2D, 37, 1920, 1200, 1, 1, 0, RT}, false},  // 1.6
      {{NVN_TARGET_2D, 37, 32, 16, 1, 1, 0, RT}, false},      // 2.0
      {{NVN_TARGET_2D, 37, 31, 18, 1, 1, 0, RT}, false},      // narrower than 32
      {{NVN_TARGET_2D, 37, 28, 16, 1, 1, 0, RT}, false},      // 1.75 but narrower than 32
      {{NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 4, RT}, false},  // multisampled
      {{NVN_TARGET_2D_ARRAY, 37, 1920, 1080, 1, 1, 0, RT}, false},
      {{NVN_TARGET_2D, 37, 1740, 1000, 1, 1, 0, RT}, false},  // exactly 1.74
      {{NVN_TARGET_2D, 37, 1810, 1000, 1, 1, 0, RT}, false},  // exactly 1.81
      {{NVN_TARGET_2D, 37, 1741, 1000, 1, 1, 0, RT}, true},
  };
  // Two separate scales: the first sizes the image, the second says how much is drawn. At 0.5 and
  // 0.25 x 0.5, a 1920x1080 target gets a 960x540 image of which 480x540 is drawn.
  renderer_set_alloc_scale(0.5f, 0.5f);
  renderer_set_scale(0.25f, 0.5f);
  std::vector<tex_handle> keep;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.d.width) + "x" + std::to_string(c.d.height));
    keep.push_back(make(c.d));
    const vk_texture *b = tex_backend(keep.back().get());
    EXPECT_EQ(b->scalable, c.scalable);
    EXPECT_EQ(b->shadow, 0);
    float x, y;
    // Answers relative to the game's size, not the image's. An unscaled texture answers 1 x 1
    // whatever the global scales are.
    renderer_texture_scale(keep.back().get(), &x, &y);
    if (c.scalable) {
      // lroundf rounds halves away from zero: a width of 1741 gives 870.5 and so 871, and 32x18
      // gives 16x9.
      EXPECT_EQ(b->width, uint32_t(lroundf(c.d.width * 0.5f)));
      EXPECT_EQ(b->height, uint32_t(lroundf(c.d.height * 0.5f)));
      EXPECT_EQ(b->alloc_x, 0.5f);
      EXPECT_EQ(x, 0.25f);
      EXPECT_EQ(y, 0.5f);
      // The drawn part of the image that was really made, which is the render scale over the
      // allocation scale: 0.25 / 0.5 = 0.5 across and 0.5 / 0.5 = 1 down.
      renderer_texture_fraction(keep.back().get(), &x, &y);
      EXPECT_EQ(x, 0.5f);
      EXPECT_EQ(y, 1.0f);
    } else {
      EXPECT_EQ(b->width, c.d.width);
      EXPECT_EQ(x, 1.0f);
      EXPECT_EQ(y, 1.0f);
    }
  }
  float x = 0, y = 0;
  // A null record is answered like an unscaled texture, so callers need not check for one first.
  renderer_texture_scale(nullptr, &x, &y);
  EXPECT_EQ(x, 1.0f);
  renderer_get_scale(&x, &y);
  EXPECT_EQ(x, 0.25f);
  EXPECT_EQ(y, 0.5f);
  run();
}

// A change of allocation scale takes effect at the next tex_backend call, which swaps the image
// inside the same vk_texture. The pointer b therefore stays good throughout, but an image handle
// or size read from it earlier does not.
TEST_F(TexDevice, ScaledTargetIsRecreatedWhenTheAllocationScaleChanges) {
  auto t = make({NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 0, RT});
  vk_texture *b = tex_backend(t.get());
  EXPECT_EQ(b->width, 1920u);
  // Copied out because b->image is overwritten on recreation. The old image is still waiting on
  // the dead list when the two are compared, so its handle has not been given out again.
  const VkImage first = b->image;
  const uint64_t bytes = g_vk_tex_live_bytes;
  run();

  // Unchanged scale: the same image.
  EXPECT_EQ(tex_backend(t.get()), b);
  EXPECT_EQ(b->image, first);

  renderer_set_alloc_scale(0.5f, 0.5f);
  // Both counters are read after the scale was set and before tex_backend, so the changes checked
  // below come from the recreation and not from the setter.
  const uint32_t gen = vk_view_gen;
  const int32_t dead = vk_dead_count();
  EXPECT_EQ(tex_backend(t.get()), b);
  EXPECT_NE(b->image, first);
  EXPECT_EQ(b->width, 960u);
  EXPECT_EQ(b->height, 540u);
  EXPECT_GT(vk_view_gen, gen);                // its views were dropped
  EXPECT_EQ(vk_dead_count(), dead + 1);       // the old image waits for the GPU
  // The replaced image leaves the live count and bytes at once, although its memory is held until
  // the GPU is done with it. A quarter of the texels remain, so the bytes must fall.
  EXPECT_EQ(g_vk_tex_live, 1u);
  EXPECT_LT(g_vk_tex_live_bytes, bytes);
  EXPECT_EQ(g_nlive, 1);

  // 1920 * 0.0001 is 0.192 and 1080 * 0.0001 is 0.108; both round to 0, which Vulkan does not
  // accept as an extent, so each side is raised to 1.
  renderer_set_alloc_scale(0.0001f, 0.0001f);
  tex_backend(t.get());
  EXPECT_EQ(b->width, 1u);
  EXPECT_EQ(b->height, 1u);
  run();
}

TEST_F(TexDevice, ShadowMapAndAmbientOcclusionKeepScalesOfTheirOwn) {
  renderer_set_alloc_scale(0.5f, 0.5f);
  renderer_set_scale(0.5f, 0.5f);
  // Format 53 appears here in four roles, so the format alone does not decide: a square render
  // target is the shadow map, 480x270 goes with ambient occlusion, 1920x1080 is an ordinary scaled
  // target, and without the render target flag the square one is not scaled at all.
  auto shadow = make({NVN_TARGET_2D, 53, 2048, 2048, 1, 1, 0, RT});
  auto not_shadow = make({NVN_TARGET_2D, 53, 2048, 2048, 1, 1, 0, 0});
  auto ao = make({NVN_TARGET_2D, 1, 1920, 1080, 1, 1, 0, RT});
  auto ao_depth = make({NVN_TARGET_2D, 53, 480, 270, 1, 1, 0, RT});
  auto wide_depth = make({NVN_TARGET_2D, 53, 1920, 1080, 1, 1, 0, RT});

  const vk_texture *s = tex_backend(shadow.get());
  EXPECT_TRUE(s->shadow && s->scalable && !s->ao);
  // The expected scale comes from output_scale_shadow() and not from the 0.5 set above. Its render
  // scale equals its allocation scale, so the whole image is drawn.
  EXPECT_EQ(s->alloc_x, output_scale_shadow());
  EXPECT_EQ(s->render_x, s->alloc_x);
  EXPECT_EQ(s->width, uint32_t(lroundf(2048 * output_scale_shadow())));
  EXPECT_FALSE(tex_backend(not_shadow.get())->scalable);

  const vk_texture *a = tex_backend(ao.get());
  EXPECT_TRUE(a->ao && a->scalable && !a->shadow);
  // Unlike the shadow map's, this scale is worked out from the output scale, given here as 0.5.
  EXPECT_EQ(a->alloc_x, output_scale_ao(0.5f));
  EXPECT_EQ(a->render_y, a->alloc_y);
  EXPECT_TRUE(tex_backend(ao_depth.get())->ao);
  const vk_texture *w = tex_backend(wide_depth.get());
  EXPECT_TRUE(w->scalable && !w->ao);
  EXPECT_EQ(w->width, 960u);

  // Marking them GPU-written moves only the ordinary target to the render
  // scale.
  renderer_set_scale(0.25f, 0.25f);
  // Marking returns the texture's Vulkan side and refreshes its render scale. The ordinary target
  // moves from 0.5 to 0.25 while its image stays 960 wide; the other two must still draw over all
  // of theirs.
  EXPECT_EQ(renderer_mark_gpu_owned(wide_depth.get())->render_x, 0.25f);
  EXPECT_EQ(renderer_mark_gpu_owned(ao.get())->render_x, a->alloc_x);
  EXPECT_EQ(renderer_mark_gpu_owned(shadow.get())->render_x, s->alloc_x);
  EXPECT_TRUE(renderer_is_gpu_owned(shadow.get()));
  run();
}

// New depth textures read 0.0 and new scalable colour targets the fill
// colour (CORVHOST_NEW_TARGET_FILL is set for this program), even in memory
// that held something else before.
TEST_F(TexDevice, NewTargetsStartCleared) {
  // Memory holding other values first: a depth texture filled with 1.0 and
  // a colour target filled with 0x11, both released again.
  auto old_depth = make({NVN_TARGET_2D, 51, 64, 36});
  // 64x36 has a ratio of 1.778 and is at least 32 wide, so with the render target flag it counts
  // as scalable. Scales are 1 x 1 here, so the image keeps its full 64x36.
  auto old_color = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  const vk_texture *od = tex_backend(old_depth.get());
  const vk_texture *oc = tex_backend(old_color.get());
  // A precondition: the fill colour is for scalable targets, so the test would prove nothing about
  // it with an ordinary texture.
  ASSERT_TRUE(oc->scalable);
  const VkClearDepthStencilValue one{1.0f, 0};
  const VkImageSubresourceRange drange{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  // 0.0666666 * 255 is 17, or 0x11, in each channel. This differs from every byte of the fill
  // colour expected below, so leftover contents cannot pass for a clear.
  const VkClearColorValue c11{{0.0666666f, 0.0666666f, 0.0666666f, 0.0666666f}};
  const VkImageSubresourceRange crange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  rec_CmdClearDepthStencilImage(vk_cmd(), od->image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &drange);
  rec_CmdClearColorImage(vk_cmd(), oc->image, VK_IMAGE_LAYOUT_GENERAL, &c11, 1, &crange);
  // Taken while the allocations still exist: the handles are of no use once the textures are
  // released, but the memory block and offset are needed for the comparison further down.
  VmaAllocationInfo od_info, oc_info;
  vmaGetAllocationInfo(g_vk.vma, od->alloc, &od_info);
  vmaGetAllocationInfo(g_vk.vma, oc->alloc, &oc_info);
  run();
  backend_texture_destroyed(old_depth.get());
  backend_texture_destroyed(old_color.get());
  // The clears were already submitted by run(), and the releases came after it. Asking for a
  // command buffer gives renderer_flush something to submit, so the timeline can pass the number
  // the releases wait for.
  vk_cmd();
  renderer_flush();  // the submission their release was tagged with
  // Frees what the GPU has finished with. If anything stayed on the dead list its memory would
  // still be taken, and the new textures would land elsewhere.
  vk_collect_dead();
  ASSERT_EQ(vk_dead_count(), 0);

  auto depth = make({NVN_TARGET_2D, 51, 64, 36});
  auto color = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  const vk_texture *d = tex_backend(depth.get());
  const vk_texture *c = tex_backend(color.get());
  VmaAllocationInfo d_info, c_info;
  vmaGetAllocationInfo(g_vk.vma, d->alloc, &d_info);
  vmaGetAllocationInfo(g_vk.vma, c->alloc, &c_info);
  // The allocator gave the same memory out again (in either order), so a
  // missing clear shows.
  ASSERT_EQ(d_info.deviceMemory, od_info.deviceMemory);
  // All four allocations are compared with one block, because offsets are only comparable within
  // the same VkDeviceMemory.
  ASSERT_EQ(c_info.deviceMemory, od_info.deviceMemory);
  ASSERT_EQ(oc_info.deviceMemory, od_info.deviceMemory);
  // Compared as sets because the two new images may take the old places the other way round.
  // Either way each lands on bytes that were filled with something else.
  ASSERT_EQ(std::set<VkDeviceSize>({d_info.offset, c_info.offset}),
            std::set<VkDeviceSize>({od_info.offset, oc_info.offset}));

  // read_level records its copy after the commands tex_backend recorded for the new image, then
  // flushes, so it sees the image as its first user would.
  const std::vector<uint8_t> depths = read_level(d, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
  for (size_t i = 0; i < depths.size(); i += 4) {
    float v;
    // Copied into a float instead of cast, since the bytes come from a uint8_t vector and a cast
    // pointer would break the aliasing rules.
    memcpy(&v, &depths[i], 4);
    ASSERT_EQ(v, 0.0f) << "texel " << i / 4;
  }
  const std::vector<uint8_t> colors = read_level(c, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  // Channels in R, G, B, A order, scaled by 255 and rounded to the nearest: 63.75 gives 64, 127.5
  // gives 128 and 191.25 gives 191.
  const uint8_t want[4] = {64, 128, 191, 255};  // 0.25, 0.5, 0.75, 1
  for (size_t i = 0; i < colors.size(); i += 4)
    ASSERT_EQ(memcmp(&colors[i], want, 4), 0) << "texel " << i / 4 << ": " << int(colors[i]);
}

// ---- Formats decoded on upload --------------------------------------------

struct choice_case {
  uint32_t nvn;
  // The format the image is made in. Where the texture is decoded on upload this is the decoded
  // format, such as RGBA8, and not the compressed one.
  VkFormat format;
  // All zero means the format is used as it is. A nonzero block size means ASTC decoding, a
  // nonzero bc_kind means BC decoding, and fallback is 1 when the data can be neither sampled nor
  // decoded and a plain RGBA8 image takes its place.
  uint8_t astc_bw, astc_bh, astc_srgb, bc_kind, fallback;
};

// Asks the decision function alone and makes no image, so it can run over whole format ranges. The
// answer depends on the format facts in use as well as on the two flags, which force decoding on
// the processor even where the device could sample the format.
void check_choices(const std::vector<choice_case> &cases, bool cpu_astc, bool cpu_bc) {
  for (const choice_case &c : cases) {
    SCOPED_TRACE("NVN format " + std::to_string(c.nvn));
    const vk_tex_format_choice got = vk_tex_choose_format(c.nvn, nvn_format_info(c.nvn), cpu_astc, cpu_bc);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.astc_bw, c.astc_bw);
    EXPECT_EQ(got.astc_bh, c.astc_bh);
    EXPECT_EQ(got.astc_srgb, c.astc_srgb);
    EXPECT_EQ(got.bc_kind, c.bc_kind);
    EXPECT_EQ(got.fallback, c.fallback);
  }
}

// Lavapipe samples BC but not ASTC.
TEST_F(TexDevice, AstcIsDecodedInSoftwareOnLavapipeAndBcIsNative) {
  std::vector<choice_case> astc;
  // 28 formats in two runs of 14: 121 to 134 are linear and 135 to 148 sRGB. The second run must
  // decode to an sRGB image, or its colours would be sampled without the conversion.
  for (uint32_t n = 121; n <= 148; n++) {
    const format_info *row = nvn_format_info(n);
    astc.push_back({n, n >= 135 ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM, row->block_width,
                    row->block_height, uint8_t(n >= 135), 0, 0});
  }
  check_choices(astc, false, false);
  std::vector<choice_case> bc;
  // Here the expected format is simply vk_format(n) with nothing to decode, as the device samples
  // all sixteen itself.
  for (uint32_t n = 65; n <= 80; n++) bc.push_back({n, vk_format(n), 0, 0, 0, 0, 0});
  check_choices(bc, false, false);

  // With CPU decoding of BC forced, every BC format is decoded.
  check_choices({{65, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 2, 0},
                 {69, VK_FORMAT_R8G8B8A8_SRGB, 0, 0, 0, 2, 0},
                 {67, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 3, 0},
                 {72, VK_FORMAT_R8G8B8A8_SRGB, 0, 0, 0, 4, 0},
                 {73, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 5, 0},
                 {74, VK_FORMAT_R8G8B8A8_SNORM, 0, 0, 0, 6, 0},
                 {75, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 7, 0},
                 {77, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 11, 0},
                 {78, VK_FORMAT_R8G8B8A8_SRGB, 0, 0, 0, 11, 0},
                 {79, VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, 0, 10, 0},
                 {80, VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, 0, 9, 0},
                 {37, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 0, 0}},
                false, true);
  // The variable changes how signed format 76 is decoded: when set and not empty it becomes UNORM
  // with kind 7, the kind 75 uses, and otherwise SNORM with kind 8. Reading it here lets the test
  // pass under either setting.
  const char *bc5 = getenv("CORVHOST_BC5_UNORM");
  check_choices({{76, bc5 && *bc5 ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R8G8B8A8_SNORM, 0, 0, 0,
                  uint8_t(bc5 && *bc5 ? 7 : 8), 0}},
                false, true);

  // A texture of each, on the device.
  auto astc_tex = make({NVN_TARGET_2D, 140, 100, 50, 1, 7});
  // Format 140 lies in the sRGB run and has 8x5 blocks. The seven levels requested are the full
  // chain for a width of 100, so none are cut off.
  const vk_texture *a = tex_backend(astc_tex.get());
  EXPECT_EQ(a->format, uint32_t(VK_FORMAT_R8G8B8A8_SRGB));
  EXPECT_EQ(a->astc_bw, 8);
  EXPECT_EQ(a->astc_bh, 5);
  EXPECT_EQ(a->astc_srgb, 1);
  EXPECT_EQ(a->width, 100u);  // texels, not blocks
  EXPECT_EQ(a->levels, 7u);
  auto bc_tex = make({NVN_TARGET_2D, 78, 64, 64, 1, 7});
  const vk_texture *b = tex_backend(bc_tex.get());
  EXPECT_EQ(b->format, uint32_t(VK_FORMAT_BC7_SRGB_BLOCK));
  // Zero because the image is made in BC7 itself and its blocks can be uploaded undecoded.
  EXPECT_EQ(b->bc_kind, 0);
  check_default_view(a);
  check_default_view(b);
  run();
}

// A device that samples ASTC (lavapipe's answers, with ASTC added).
TEST_F(TexDevice, AstcIsNativeWhereTheDeviceHasIt) {
  vk_format_facts facts;
  vk_format_facts_gather(g_vk.phys, &facts);
  // Gives each ASTC format the feature bits BC7 has on this device, so they look as usable as a
  // format that really is sampled. The Vulkan values from 4x4 to 12x12 are contiguous, linear and
  // sRGB in turn, so one loop covers them.
  for (uint32_t f = VK_FORMAT_ASTC_4x4_UNORM_BLOCK; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; f++)
    facts.optimal[f] = facts.optimal[VK_FORMAT_BC7_UNORM_BLOCK];
  vk_format_facts_use(&facts);
  // The same 28 formats with two sets of answers: native expects the ASTC format with no decoding,
  // forced expects exactly what a device without ASTC gives.
  std::vector<choice_case> native, forced;
  for (uint32_t n = 121; n <= 148; n++) {
    const format_info *row = nvn_format_info(n);
    native.push_back({n, vk_format(n), 0, 0, 0, 0, 0});
    forced.push_back({n, n >= 135 ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM, row->block_width,
                      row->block_height, uint8_t(n >= 135), 0, 0});
  }
  check_choices(native, false, false);
  // The context's cpu_astc decision decodes them on the processor anyway.
  check_choices(forced, true, false);
  vk_format_facts_use(nullptr);
}

// A device without BC (lavapipe's answers with the BC formats taken away).
TEST_F(TexDevice, BcWithoutDeviceSupportIsDecodedOnUpload) {
  vk_format_facts facts;
  vk_format_facts_gather(g_vk.phys, &facts);
  // The enum values from BC1 to BC7 are contiguous, so this clears every BC format. Only the
  // optimal-tiling features go, and that alone makes the choice below turn to decoding.
  for (uint32_t f = VK_FORMAT_BC1_RGB_UNORM_BLOCK; f <= VK_FORMAT_BC7_SRGB_BLOCK; f++) facts.optimal[f] = 0;
  vk_format_facts_use(&facts);
  const char *bc5 = getenv("CORVHOST_BC5_UNORM");
  const bool bc5_unorm = bc5 && *bc5;
  check_choices({{66, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 2, 0},
                 {70, VK_FORMAT_R8G8B8A8_SRGB, 0, 0, 0, 2, 0},
                 {71, VK_FORMAT_R8G8B8A8_SRGB, 0, 0, 0, 3, 0},
                 {68, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 0, 4, 0},
                 {76, bc5_unorm ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R8G8B8A8_SNORM, 0, 0, 0,
                  uint8_t(bc5_unorm ? 7 : 8), 0},
                 {79, VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, 0, 10, 0}},
                false, false);
  // A row whose block does not fit the BC kind cannot be decoded.
  const format_info eight_bytes = {8, 4, 4, FORMAT_CLASS_COMPRESSED, {}};
  // Two ways for a row to disagree with BC7's 16 bytes per 4x4 block: the row above has the right
  // shape but 8 bytes, this one has 16 bytes but a 4x8 block.
  const format_info not_4x4 = {16, 4, 8, FORMAT_CLASS_COMPRESSED, {}};
  // The null needs its cast so that all three entries have one pointer type. It stands for a
  // format with no table row and must be handled like the two rows that do not fit.
  for (const format_info *row : {&eight_bytes, &not_4x4, static_cast<const format_info *>(nullptr)}) {
    const vk_tex_format_choice c = vk_tex_choose_format(77, row, false, false);
    EXPECT_EQ(c.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(c.bc_kind, 0);
    EXPECT_EQ(c.fallback, 1);
  }

  // On the device: made as the decoded format, and logged.
  testing::internal::CaptureStderr();
  // 76 is 0x4c, the number the log line must carry beside the Vulkan format the device lacks. The
  // choice is made while stderr is captured, so tex_backend has to be called between the two
  // capture calls.
  auto t = make({NVN_TARGET_2D, 76, 64, 64, 1, 7});
  const vk_texture *b = tex_backend(t.get());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->format, uint32_t(bc5_unorm ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R8G8B8A8_SNORM));
  EXPECT_EQ(b->bc_kind, bc5_unorm ? 7 : 8);
  const std::string line = std::string("[vk] format ") +
                           std::to_string(bc5_unorm ? VK_FORMAT_BC5_UNORM_BLOCK : VK_FORMAT_BC5_SNORM_BLOCK) +
                           " (nvn 0x4c) not supported: decoded on upload\n";
  // The whole list is compared, so exactly one line may come from the texture code. vk_lines drops
  // what other threads wrote meanwhile.
  EXPECT_EQ(vk_lines(log), std::vector<std::string>{line});
  check_default_view(b);
  run();
}

// A depth format the device lacks becomes a plain colour image, not a
// colour format with depth usage (which the device could not make).
TEST_F(TexDevice, MissingDepthFormatBecomesAColourImage) {
  vk_format_facts facts;
  vk_format_facts_gather(g_vk.phys, &facts);
  // S8_UINT is Vulkan format 127 and NVN 49 is 0x31, which are the two numbers in the expected log
  // line.
  facts.optimal[VK_FORMAT_S8_UINT] = 0;
  vk_format_facts_use(&facts);
  testing::internal::CaptureStderr();
  auto t = make({NVN_TARGET_2D, 49, 32, 32, 1, 1, 0, RT});
  g_created.clear();
  const vk_texture *b = tex_backend(t.get());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vk_lines(log), std::vector<std::string>{"[vk] format 127 (nvn 0x31) not supported: RGBA8 instead\n"});
  EXPECT_EQ(b->format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
  // The aspect has to follow the replacement format. Keeping the stencil aspect on an RGBA8 image
  // would make every later view and barrier of it invalid.
  EXPECT_EQ(b->aspect, uint32_t(VK_IMAGE_ASPECT_COLOR_BIT));
  ASSERT_EQ(g_created.size(), 1u);
  EXPECT_FALSE(g_created[0].ci.usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  check_default_view(b);
  run();
}

// ---- A failed creation ------------------------------------------------------

TEST_F(TexDevice, FailedCreationIsRetriedAsAPlainColourImage) {
  g_fail_next = 1;
  testing::internal::CaptureStderr();
  auto t = make({NVN_TARGET_CUBEMAP, 41, 64, 64, 1, 7, 0, NVN_TEXTURE_FLAG_IMAGE});
  const vk_texture *b = tex_backend(t.get());
  const std::string log = testing::internal::GetCapturedStderr();
  // noting_create records a request before it fails it, so both the refused creation and the retry
  // are in the list, in that order.
  ASSERT_EQ(g_created.size(), 2u);
  const VkImageCreateInfo &first = g_created[0].ci;
  const VkImageCreateInfo &retry = g_created[1].ci;
  char want[512];
  // Usage and flags are taken from the refused request, as the message must describe that one and
  // not the retry. -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY, 0x29 is NVN format 41, and 97 is
  // VK_FORMAT_R16G16B16A16_SFLOAT.
  snprintf(want, sizeof want,
           "[vk] image creation failed (-2): nvn fmt 0x29 64x64x1 target 8 - vk format 97, usage %#x, flags %#x, "
           "7 levels, 6 layers, 1 samples\n",
           first.usage, first.flags);
  const std::vector<std::string> lines = vk_lines(log);
  // At least two and not exactly two: the number of memory lines after the failure line is left
  // open, and only the one for heap 0 is checked.
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(lines[1].rfind("[vk] memory (image creation failed) heap 0 ", 0), 0u) << log;
  EXPECT_TRUE(first.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
  EXPECT_TRUE(first.usage & VK_IMAGE_USAGE_STORAGE_BIT);
  EXPECT_EQ(retry.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(retry.usage, VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
  // The retry gives up the original format, storage and cube compatibility but keeps the six
  // layers, so code that addresses layers 0 to 5 still finds them.
  EXPECT_FALSE(retry.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
  EXPECT_TRUE(retry.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
  EXPECT_EQ(retry.arrayLayers, 6u);
  EXPECT_EQ(b->format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(b->storage, 0);
  // Without cube compatibility its own view is a 2D array.
  EXPECT_EQ(b->view_type, uint32_t(VK_IMAGE_VIEW_TYPE_2D_ARRAY));
  check_default_view(b);

  // A depth texture falls back to colour.
  g_fail_next = 1;
  testing::internal::CaptureStderr();
  auto d = make({NVN_TARGET_2D, 50, 32, 32});
  const vk_texture *db = tex_backend(d.get());
  testing::internal::GetCapturedStderr();
  // Depth usage is dropped together with the depth format, so later users must go by the record's
  // aspect and not by the NVN format they asked for.
  EXPECT_EQ(db->aspect, uint32_t(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(db->format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
  check_default_view(db);
  run();
}

TEST_F(TexDevice, SecondFailedCreationIsFatal) {
  // The runtime has other threads, which a plain fork would not carry over. In this style the
  // child starts the program anew and runs this test from the top, so it has a working device of
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t = make({NVN_TARGET_2D, 37, 32, 32});
  // The body runs in the child only. In this process g_fail_next stays 0 and t never gets a Vulkan
  // side, so its handle simply deletes it.
  EXPECT_EXIT(
      {
        g_fail_next = 2;
        tex_backend(t.get());
      },
      testing::ExitedWithCode(3),
      "FATAL: vmaCreateImage\\(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL\\) failed: -2 "
      "\\(runtime/nvn/vulkan/textures/vk_textures:[0-9]+\\)");
}

// ---- Marks ------------------------------------------------------------------

TEST_F(TexDevice, OncePerFrameMarks) {
  // Uneven on purpose: the first-write mark answers only for a target whose two scales differ, and
  // 1 x 0.5 also leaves part of the image undrawn for the frame-clear check further down.
  renderer_set_scale(1.0f, 0.5f);
  auto scaled = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  auto plain = make({NVN_TARGET_2D, 37, 64, 64});
  auto shadow = make({NVN_TARGET_2D, 53, 2048, 2048, 1, 1, 0, RT});
  renderer_mark_gpu_owned(scaled.get());
  tex_backend(plain.get());
  tex_backend(shadow.get());

  g_test_frame = 10;
  // The question itself sets the mark: the first call in a frame answers true and later ones
  // false, so a caller may ask once per frame and must act on a true answer.
  EXPECT_TRUE(renderer_texture_frame_fresh(scaled.get()));
  EXPECT_FALSE(renderer_texture_frame_fresh(scaled.get()));
  // The ordinary texture is not scaled and the shadow map has a scale of its own, so neither is
  // cleared per frame. A record without a Vulkan side and a null pointer also answer false.
  EXPECT_FALSE(renderer_texture_frame_fresh(plain.get()));
  EXPECT_FALSE(renderer_texture_frame_fresh(shadow.get()));
  auto none = make({});
  EXPECT_FALSE(renderer_texture_frame_fresh(none.get()));
  EXPECT_FALSE(renderer_texture_frame_fresh(nullptr));

  // First write: only once presented, only at an uneven scale.
  EXPECT_FALSE(renderer_texture_first_write(scaled.get()));
  EXPECT_FALSE(renderer_texture_presented(scaled.get()));
  renderer_texture_mark_presented(scaled.get());
  EXPECT_TRUE(renderer_texture_presented(scaled.get()));
  // True although the same question was asked earlier in this frame: an answer of false for want
  // of being presented does not use up the frame's mark.
  EXPECT_TRUE(renderer_texture_first_write(scaled.get()));
  EXPECT_FALSE(renderer_texture_first_write(scaled.get()));
  renderer_texture_mark_presented(plain.get());
  EXPECT_FALSE(renderer_texture_first_write(plain.get()));  // 1 x 1
  // Without a Vulkan side there is nowhere to keep the mark, so this does nothing and does not
  // create an image either.
  renderer_texture_mark_presented(none.get());
  EXPECT_FALSE(renderer_texture_presented(none.get()));

  g_test_frame = 11;
  // A new frame number renews both marks, and they are kept apart: asking one does not use up the
  // other. Having been presented carries over from the frame before.
  EXPECT_TRUE(renderer_texture_frame_fresh(scaled.get()));
  EXPECT_TRUE(renderer_texture_first_write(scaled.get()));
  EXPECT_FALSE(renderer_texture_frame_fresh(scaled.get()));

  // Where frame clears are not worth it, a target drawn over its whole
  // image needs none; one drawn smaller still does.
  g_vk.no_frame_clear = 1;
  g_test_frame = 12;
  EXPECT_TRUE(renderer_texture_frame_fresh(scaled.get()));  // drawn at 1 x 0.5
  renderer_set_scale(1.0f, 1.0f);
  // A new global scale reaches an existing target only when it is marked again. Without this call
  // it would still count as drawn at 1 x 0.5.
  renderer_mark_gpu_owned(scaled.get());
  // A frame not asked about yet, so the false below comes from the target being drawn in full and
  // not from a mark already used.
  g_test_frame = 13;
  EXPECT_FALSE(renderer_texture_frame_fresh(scaled.get()));
  g_vk.no_frame_clear = 0;
  // Put back here because TearDown does not touch the present count.
  g_test_frame = 0;
}

TEST_F(TexDevice, LevelChangesClearScaledTargetsOnce) {
  g_test_level = "Title";
  vk_level_change_check();
  // The generation counts up for the whole process, so the checks compare with this starting value
  // and not with fixed numbers. It is read after the first check, which settles the current name.
  const int32_t start = g_level_gen.load();
  auto scaled = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  auto plain = make({NVN_TARGET_2D, 37, 64, 64});
  auto shadow = make({NVN_TARGET_2D, 53, 2048, 2048, 1, 1, 0, RT});
  for (auto *t : {scaled.get(), plain.get(), shadow.get()}) {
    tex_backend(t);
    EXPECT_FALSE(renderer_texture_level_fresh(t));  // the first question only records
  }

  g_test_level = "Town";  // a level that keeps its targets
  vk_level_change_check();
  // The name changed but the generation did not, so no target can become fresh: the decision to
  // clear is made in vk_level_change_check and not per texture.
  EXPECT_EQ(g_level_gen.load(), start);
  EXPECT_FALSE(renderer_texture_level_fresh(scaled.get()));

  g_test_level = "VurizovodAda_02";
  vk_level_change_check();
  vk_level_change_check();  // the same name again changes nothing
  EXPECT_EQ(g_level_gen.load(), start + 1);
  // Made after the change, so there is nothing old in it to clear. Its first question just records
  // the current generation and answers false.
  auto later = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  tex_backend(later.get());
  EXPECT_FALSE(renderer_texture_level_fresh(later.get()));
  // Last asked at generation start, so the step to start + 1 shows once; asking stores the new
  // value and the second call answers false.
  EXPECT_TRUE(renderer_texture_level_fresh(scaled.get()));
  EXPECT_FALSE(renderer_texture_level_fresh(scaled.get()));
  EXPECT_FALSE(renderer_texture_level_fresh(plain.get()));
  EXPECT_FALSE(renderer_texture_level_fresh(shadow.get()));
  EXPECT_FALSE(renderer_texture_level_fresh(nullptr));

  // Names are compared over their first 63 characters.
  g_test_level = std::string("VurizovodAda") + std::string(51, 'x') + "1";
  vk_level_change_check();
  const int32_t long_gen = g_level_gen.load();
  // The prefix has 12 characters and the filler 51, 63 together, so the digit is the 64th.
  // Changing only that digit leaves the compared part equal, and the check sees the same level.
  g_test_level.back() = '2';
  vk_level_change_check();
  EXPECT_EQ(g_level_gen.load(), long_gen);

  // Every change counts with CORVHOST_CLEAR_ALL_LEVELS.
  setenv("CORVHOST_CLEAR_ALL_LEVELS", "1", 1);
  // Not one of the names that count by themselves, so the step to long_gen + 1 is the variable's
  // doing. It is consulted at the check, which is why it can be unset straight after.
  g_test_level = "Harbour";
  vk_level_change_check();
  unsetenv("CORVHOST_CLEAR_ALL_LEVELS");
  EXPECT_EQ(g_level_gen.load(), long_gen + 1);
  // Several changes have passed since this target was last asked about, yet it answers for all of
  // them at once: any difference from the stored generation counts as one clear.
  EXPECT_TRUE(renderer_texture_level_fresh(scaled.get()));
  g_test_level = "-";
}

// CORVHOST_NO_SCALE keeps render targets at the game's size (the shadow map
// keeps its own scale); CORVHOST_KEEP_TARGETS keeps scaled targets through a
// level change. Both are read once, so changing them later in the process
// changes nothing. What this process must see comes from VKTEX_WANT_SCALED
// and VKTEX_WANT_LEVEL_CLEAR (both on when unset), which the switch cases
// below set for the children they run with each setting.
TEST_F(TexDevice, TargetSwitchesHoldForTheWholeProcess) {
  // Only a value starting with 0 turns an expectation off; unset, empty or anything else leaves it
  // on. The test can therefore run in the plain program without these variables.
  auto want = [](const char *name) {
    const char *e = getenv(name);
    return !(e && *e == '0');
  };
  const bool scaled = want("VKTEX_WANT_SCALED"), level_clear = want("VKTEX_WANT_LEVEL_CLEAR");
  // Halving makes the switch visible in the size: 64x36 becomes 32x18 when scaled and stays as it
  // is when not.
  renderer_set_alloc_scale(0.5f, 0.5f);
  g_test_level = "Title";
  vk_level_change_check();
  auto first = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  auto shadow = make({NVN_TARGET_2D, 53, 2048, 2048, 1, 1, 0, RT});
  const vk_texture *b = tex_backend(first.get());
  EXPECT_EQ(b->scalable, scaled);
  EXPECT_EQ(b->width, scaled ? 32u : 64u);
  EXPECT_EQ(b->height, scaled ? 18u : 36u);
  const vk_texture *s = tex_backend(shadow.get());
  EXPECT_TRUE(s->shadow && s->scalable) << "the shadow map scales with or without the switch";
  // Asked before the variables are flipped, both to record the current generation for this target
  // and to have the switches in use by then.
  EXPECT_FALSE(renderer_texture_level_fresh(first.get()));

  // Flipped now, both switches keep what the process read first.
  const char *names[] = {"CORVHOST_NO_SCALE", "CORVHOST_KEEP_TARGETS"};
  std::string saved[2];
  bool had[2];
  // Turns each switch to its opposite: a non-empty value is removed, and an unset or empty one
  // becomes 1. The old value is copied first, because the pointer from getenv may not survive the
  // change, and had[] tells an empty variable from an unset one.
  for (int i = 0; i < 2; i++) {
    const char *e = getenv(names[i]);
    had[i] = e != nullptr;
    if (had[i]) saved[i] = e;
    if (e && *e)
      unsetenv(names[i]);
    else
      setenv(names[i], "1", 1);
  }
  // A fresh record made after the flip: if the variable were read per texture, this one would
  // differ from the first.
  auto second = make({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, RT});
  EXPECT_EQ(tex_backend(second.get())->scalable, scaled);
  EXPECT_FALSE(renderer_texture_level_fresh(second.get()));
  g_test_level = "VurizovodAda_01";
  vk_level_change_check();
  // Both targets recorded their generation before this change, so an answer of false means that
  // the clear is switched off or that the target is not scaled, not that it was a first question.
  EXPECT_EQ(renderer_texture_level_fresh(first.get()), level_clear);
  EXPECT_EQ(renderer_texture_level_fresh(second.get()), level_clear);
  for (int i = 0; i < 2; i++) {
    if (had[i])
      setenv(names[i], saved[i].c_str(), 1);
    else
      unsetenv(names[i]);
  }
  g_test_level = "-";
  run();
}

// Path of the running test program, or an empty string when it cannot be read. readlink does not
// terminate the buffer, so the string is built from the returned length.
std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Each setting in a process of its own: the test above again, told what it
// must see.
TEST(TexSwitches, EachSettingInAProcessOfItsOwn) {
  // What each setting must lead to in the child. CORVHOST_NO_SCALE also turns level_clear off,
  // since only scaled targets are cleared at a level change and none are left.
  const struct {
    std::vector<std::string> env;
    bool scaled, level_clear;
  } cases[] = {
      {{}, true, true},
      {{"CORVHOST_NO_SCALE=1"}, false, false},
      {{"CORVHOST_NO_SCALE=0"}, false, false},  // set is set, whatever its value
      {{"CORVHOST_NO_SCALE="}, true, true},     // empty is unset
      {{"CORVHOST_KEEP_TARGETS=1"}, true, false},
      {{"CORVHOST_KEEP_TARGETS="}, true, true},
      {{"CORVHOST_NO_SCALE=1", "CORVHOST_KEEP_TARGETS=1"}, false, false},
  };
  test_tmp_dir dir("vktex-switch-");
  ASSERT_FALSE(dir.path.empty());
  for (const auto &c : cases) {
    std::vector<std::string> env;
    // Copies this process's environment except for what a case sets itself. A leftover switch or
    // VKTEX_WANT_ entry would appear beside the case's own, and which of the two the child saw
    // would be uncertain. rfind with position 0 is a prefix test; PATH is left out as well.
    for (char **e = environ; *e; e++) {
      const std::string v = *e;
      if (v.rfind("CORVHOST_NO_SCALE=", 0) == 0 || v.rfind("CORVHOST_KEEP_TARGETS=", 0) == 0 ||
          v.rfind("VKTEX_WANT_", 0) == 0 || v.rfind("PATH=", 0) == 0)
        continue;
      env.push_back(v);
    }
    std::string what;
    for (const auto &v : c.env) {
      env.push_back(v);
      what += v + " ";
    }
    // The expectations travel by environment, because the child runs the same compiled test and
    // has no other way to know which case it is.
    env.push_back(std::string("VKTEX_WANT_SCALED=") + (c.scaled ? "1" : "0"));
    env.push_back(std::string("VKTEX_WANT_LEVEL_CLEAR=") + (c.level_clear ? "1" : "0"));
    SCOPED_TRACE(what.empty() ? "no switch" : what);
    // The filter picks the one test above, so the child does not come back into this one and start
    // children of its own.
    const auto r = testsupport::run_child(self_path(), {"--gtest_filter=TexDevice.TargetSwitchesHoldForTheWholeProcess"},
                                          env, dir.path, dir.path, 300);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // An exit code of 0 is not enough: a filter that matches nothing, say after the test is
    // renamed, also exits with 0. The count shows that the test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

}  // namespace
