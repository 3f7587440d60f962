// Views and samplers on lavapipe with the validation layer: every component
// swizzle sampled through its view, aspects of depth and stencil images, the
// dimension rules, format reinterpretation, the view cache and its
// eviction, storage views, placeholders, and samplers of every filter,
// address and compare mode, with the nearest twin that integer textures
// need.
#include "nvn/vulkan/textures/vk_views.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/textures/vk_samplers.h"
#include "uint_fetch.comp.h"
#include "vk_upload_fixture.h"
#include "support/own_process.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
extern "C" const char *game_level_name(void) { return "-"; }

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_test_frame = g_present_count;

namespace {

using namespace vkup;

class Views : public UploadDevice {};

// What the cache says a view is.
struct view_facts {
  VkImageViewType type;
  VkFormat format;
  uint32_t base_level, levels, base_layer, layers, aspect;
  VkComponentSwizzle swizzle[4];
};

bool facts_of(VkImageView v, view_facts *out) {
  for (const view_entry &e : view_tab) {
    if (!e.record || e.view != v) continue;
    out->type = VkImageViewType(e.key1 & 0xFF);
    out->format = VkFormat((e.key1 >> 8) & 0xFFFFFFFF);
    out->base_level = (e.key1 >> 40) & 0xFF;
    out->levels = (e.key1 >> 48) & 0xFF;
    out->aspect = uint32_t(e.key1 >> 56);
    out->base_layer = e.key2 & 0xFFFF;
    out->layers = (e.key2 >> 16) & 0xFFFF;
    for (int k = 0; k < 4; k++) out->swizzle[k] = VkComponentSwizzle((e.key2 >> (32 + 8 * k)) & 0xFF);
    return true;
  }
  return false;
}

nvn_texture_view view_desc(uint32_t mask) {
  nvn_texture_view d{};
  d.set_mask = mask;
  return d;
}

// One RGBA8 texel (10, 20, 30, 40) seen through every code on every
// component, from the view description and from the texture's own swizzle:
// codes 0 to 5 give zero, one, R, G, B, A, larger codes the component's own
// channel; all four codes 0 is the identity. A format whose alpha reads as
// one turns every A into one.
TEST_F(Views, EveryComponentSwizzleSamplesAsItSays) {
  const uint8_t texel[4] = {10, 20, 30, 40};
  auto make_one = [&](uint32_t format) {
    tex_ptr t = make_guest({NVN_TARGET_2D, format, 1, 1});
    std::memcpy(reinterpret_cast<void *>(t->guest_addr), texel, 4);
    return t;
  };
  tex_ptr t = make_one(37), a1 = make_one(109);
  auto value = [&](uint8_t code, int component, bool alpha_one) -> float {
    if (code == 0) return 0;
    if (code == 1) return 1;
    const int ch = code <= 5 ? code - 2 : component;
    if (ch == 3 && alpha_one) return 1;
    return texel[ch] / 255.0f;
  };
  for (const bool from_view : {true, false}) {
    for (int component = 0; component < 4; component++) {
      for (uint8_t code = 0; code <= 7; code++) {
        SCOPED_TRACE(std::string(from_view ? "view" : "texture") + " swizzle, component " +
                     std::to_string(component) + " code " + std::to_string(code));
        uint8_t codes[4] = {2, 3, 4, 5};
        codes[component] = code;
        for (texture_host *tex : {t.get(), a1.get()}) {
          nvn_texture_view d = view_desc(NVN_VIEW_SET_SWIZZLE);
          std::memcpy(d.swizzle, codes, 4);
          if (!from_view) std::memcpy(tex->swizzle, codes, 4);
          const VkImageView v = vk_view(tex, &d, from_view, 0, 1);
          ASSERT_NE(v, VK_NULL_HANDLE);
          const std::vector<float> got = sample_view(v, 1, 1);
          const bool alpha_one = tex == a1.get();
          for (int k = 0; k < 4; k++) {
            const float want = value(codes[k], k, alpha_one);
            EXPECT_NEAR(got[k], want, 1e-6) << "component " << k << (alpha_one ? " (alpha one)" : "");
          }
        }
      }
    }
  }
  // All four codes 0: the identity (alpha one for the alpha-one format).
  for (texture_host *tex : {t.get(), a1.get()}) {
    std::memset(tex->swizzle, 0, 4);
    const std::vector<float> got = sample_view(vk_view(tex, nullptr, 0, 0, 1), 1, 1);
    EXPECT_NEAR(got[0], 10 / 255.0f, 1e-6);
    EXPECT_NEAR(got[3], tex == a1.get() ? 1.0f : 40 / 255.0f, 1e-6);
  }
}

// Sampled views of depth formats show depth (a D16 texel of 0x8000 reads
// 0.5), of stencil formats stencil, with the identity swizzle whatever the
// texture says; attachment views keep the image's whole aspect.
TEST_F(Views, DepthAndStencilViewsTakeTheirAspects) {
  struct aspect_case {
    uint32_t nvn;
    uint32_t sampled, attachment;
  };
  const aspect_case cases[] = {
      {50, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_DEPTH_BIT},
      {51, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_DEPTH_BIT},
      {53, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
      {54, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
      {49, VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_ASPECT_STENCIL_BIT},
  };
  for (const aspect_case &c : cases) {
    SCOPED_TRACE("nvn format " + std::to_string(c.nvn));
    tex_ptr t = make_guest({NVN_TARGET_2D, c.nvn, 4, 4});
    const uint8_t odd[4] = {5, 4, 3, 2};
    std::memcpy(t->swizzle, odd, 4);
    if (c.nvn == 50) {
      const uint16_t half = 0x8000;
      for (int i = 0; i < 16; i++) std::memcpy(reinterpret_cast<uint8_t *>(t->guest_addr) + i * 2, &half, 2);
    }
    view_facts f{};
    const VkImageView s = vk_view(t.get(), nullptr, 0, 0, 1);
    ASSERT_TRUE(facts_of(s, &f));
    EXPECT_EQ(f.aspect, c.sampled);
    for (VkComponentSwizzle sw : f.swizzle) EXPECT_EQ(sw, VK_COMPONENT_SWIZZLE_IDENTITY);
    if (c.nvn == 50) EXPECT_NEAR(sample_view(s, 4, 4)[0], 32768 / 65535.0f, 1e-6);
    const VkImageView a = vk_view(t.get(), nullptr, 0, 1, 1);
    ASSERT_TRUE(facts_of(a, &f));
    EXPECT_EQ(f.aspect, c.attachment);
    EXPECT_EQ(f.type, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_TRUE(t->backend->gpu_owned) << "an attachment is written by the GPU";
  }
}

struct type_case {
  const char *name;
  desc d;
  uint32_t mask;
  uint16_t base_level, level_count, first_layer, layer_count;
  uint32_t code;
  bool placeholder;
  VkImageViewType type;
  uint32_t base, levels, first, layers;
};

// The dimension rules, and level and layer ranges clamped to the image.
TEST_F(Views, ViewsFollowTheDimensionRules) {
  const uint32_t LV = NVN_VIEW_SET_LEVELS, LY = NVN_VIEW_SET_LAYERS;
  const type_case cases[] = {
      {"2D as itself", {NVN_TARGET_2D, 37, 32, 32, 1, 6}, 0, 0, 0, 0, 0, 1, false, VK_IMAGE_VIEW_TYPE_2D, 0, 6, 0, 1},
      {"2D as a 2D array: one layer", {NVN_TARGET_2D, 37, 16, 8}, 0, 0, 0, 0, 0, 4, false,
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, 0, 1},
      {"square 6-layer 2D array as a cube", {NVN_TARGET_2D_ARRAY, 37, 16, 16, 6}, 0, 0, 0, 0, 0, 3, false,
       VK_IMAGE_VIEW_TYPE_CUBE, 0, 1, 0, 6},
      {"square 8-layer 2D array from layer 2 as a cube", {NVN_TARGET_2D_ARRAY, 37, 16, 16, 8}, LY, 0, 0, 2, 0, 3,
       false, VK_IMAGE_VIEW_TYPE_CUBE, 0, 1, 2, 6},
      {"square 8-layer 2D array from layer 4 as a cube: from 0", {NVN_TARGET_2D_ARRAY, 37, 16, 16, 8}, LY, 0, 0, 4,
       0, 3, false, VK_IMAGE_VIEW_TYPE_CUBE, 0, 1, 0, 6},
      {"non-square 6-layer 2D array as a cube", {NVN_TARGET_2D_ARRAY, 37, 16, 8, 6}, 0, 0, 0, 0, 0, 3, true,
       VK_IMAGE_VIEW_TYPE_CUBE, 0, 0, 0, 0},
      {"cube as a 2D array", {NVN_TARGET_CUBEMAP, 37, 8, 8}, 0, 0, 0, 0, 0, 4, false, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
       0, 1, 0, 6},
      {"cube face 3 as 2D", {NVN_TARGET_CUBEMAP, 37, 8, 8}, LY, 0, 0, 3, 1, 1, false, VK_IMAGE_VIEW_TYPE_2D, 0, 1,
       3, 1},
      {"2D array layer 2 as 2D", {NVN_TARGET_2D_ARRAY, 37, 8, 8, 4}, LY, 0, 0, 2, 0, 1, false,
       VK_IMAGE_VIEW_TYPE_2D, 0, 1, 2, 1},
      {"1D as a 1D array", {NVN_TARGET_1D, 37, 64, 1}, 0, 0, 0, 0, 0, 6, false, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 0, 1,
       0, 1},
      {"3D as 2D: the placeholder", {NVN_TARGET_3D, 37, 8, 8, 4}, 0, 0, 0, 0, 0, 1, true, VK_IMAGE_VIEW_TYPE_2D, 0,
       0, 0, 0},
      {"multisampled: the placeholder", {NVN_TARGET_2D_MULTISAMPLE, 37, 8, 8, 1, 1, 4}, 0, 0, 0, 0, 0, 1, true,
       VK_IMAGE_VIEW_TYPE_2D, 0, 0, 0, 0},
      {"levels from 2, count 0, of 5", {NVN_TARGET_2D, 37, 16, 16, 1, 5}, LV, 2, 0, 0, 0, 1, false,
       VK_IMAGE_VIEW_TYPE_2D, 2, 3, 0, 1},
      {"levels from 9 of 5: the last", {NVN_TARGET_2D, 37, 16, 16, 1, 5}, LV, 9, 0, 0, 0, 1, false,
       VK_IMAGE_VIEW_TYPE_2D, 4, 1, 0, 1},
      {"levels 1 to 7 of 5: to the end", {NVN_TARGET_2D, 37, 16, 16, 1, 5}, LV, 1, 7, 0, 0, 1, false,
       VK_IMAGE_VIEW_TYPE_2D, 1, 4, 0, 1},
      {"layers from 1, count 0, of 4", {NVN_TARGET_2D_ARRAY, 37, 8, 8, 4}, LY, 0, 0, 1, 0, 4, false,
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, 1, 3},
      {"layers 2 and 3 of 4", {NVN_TARGET_2D_ARRAY, 37, 8, 8, 4}, LY, 0, 0, 2, 9, 4, false,
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, 2, 2},
      {"cube array, 8 layers asked: whole cubes", {NVN_TARGET_CUBEMAP_ARRAY, 37, 8, 8, 12}, LY, 0, 0, 0, 8, 5, false,
       VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 0, 1, 0, 6},
      {"3D as itself", {NVN_TARGET_3D, 37, 8, 8, 4, 2}, 0, 0, 0, 0, 0, 2, false, VK_IMAGE_VIEW_TYPE_3D, 0, 2, 0, 1},
  };
  for (const type_case &c : cases) {
    SCOPED_TRACE(c.name);
    tex_ptr t = make_guest(c.d);
    nvn_texture_view d = view_desc(c.mask);
    d.base_level = c.base_level;
    d.level_count = c.level_count;
    d.first_layer = c.first_layer;
    d.layer_count = c.layer_count;
    testing::internal::CaptureStderr();
    const VkImageView v = vk_view(t.get(), &d, c.mask != 0, 0, c.code);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(v, VK_NULL_HANDLE);
    if (c.placeholder) {
      EXPECT_EQ(v, vk_dummy_view(c.code));
      continue;
    }
    view_facts f{};
    ASSERT_TRUE(facts_of(v, &f));
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.base_level, c.base);
    EXPECT_EQ(f.levels, c.levels);
    EXPECT_EQ(f.base_layer, c.first);
    EXPECT_EQ(f.layers, c.layers);
    EXPECT_EQ(log.find("[tex] "), std::string::npos) << log;
    EXPECT_TRUE(tex_lines(log).empty()) << log;
  }
}

// A texture that cannot be seen as the binding asks is logged (the first
// 30 times); a 3D image has no attachment view.
TEST_F(Views, AMismatchIsLoggedAndThreeDHasNoAttachmentView) {
  tex_ptr t = make_guest({NVN_TARGET_3D, 37, 8, 8, 4});
  testing::internal::CaptureStderr();
  vk_view(t.get(), nullptr, 0, 0, 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tex] type mismatch: want 1 have 2 (8x8x4 target 2 fmt 0x25 layers 1)\n"), std::string::npos)
      << log;
  EXPECT_EQ(vk_view(t.get(), nullptr, 0, 1, 1), VK_NULL_HANDLE);
  // An attachment of one layer of an array: a 2D view of that layer.
  tex_ptr a = make_guest({NVN_TARGET_2D_ARRAY, 37, 8, 8, 4, 3});
  nvn_texture_view d = view_desc(NVN_VIEW_SET_LAYERS | NVN_VIEW_SET_LEVELS);
  d.first_layer = 2;
  d.base_level = 1;
  view_facts f{};
  ASSERT_TRUE(facts_of(vk_view(a.get(), &d, 1, 1, 4), &f));
  EXPECT_EQ(f.type, VK_IMAGE_VIEW_TYPE_2D);
  EXPECT_EQ(f.base_layer, 2u);
  EXPECT_EQ(f.layers, 1u);
  EXPECT_EQ(f.base_level, 1u);
  EXPECT_EQ(f.levels, 1u);
}

// Another format of the same texel size is allowed, as is the other member
// of a BC UNORM/SRGB pair; anything else keeps the texture's own format,
// and the first refusal says so once.
// The refused view is logged once in a process: the case runs in a process
// of its own.
TEST_F(Views, ViewsReinterpretFormatsOfTheSameSize) {
  testsupport::in_own_process([] {
    if (getenv("CORVHOST_VK_CPU_BC")) GTEST_SKIP() << "BC textures are decoded here";
    struct fmt_case {
      uint32_t texture, view;
      VkFormat want;
    };
    const fmt_case cases[] = {
        {37, 11, VK_FORMAT_R32_UINT},                // RGBA8 as R32_UINT: both 4 bytes
        {37, 41, VK_FORMAT_R8G8B8A8_UNORM},          // as RGBA16F (8 bytes): refused
        {65, 69, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},     // BC1 UNORM as BC1 SRGB
        {65, 68, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},    // as BC3: refused
        {41, 23, VK_FORMAT_R32G32_UINT},             // RGBA16F as RG32UI: both 8 bytes
    };
    testing::internal::CaptureStderr();
    for (const fmt_case &c : cases) {
      SCOPED_TRACE("nvn " + std::to_string(c.texture) + " as " + std::to_string(c.view));
      tex_ptr t = make_guest({NVN_TARGET_2D, c.texture, 16, 16});
      nvn_texture_view d = view_desc(NVN_VIEW_SET_FORMAT);
      d.format = int32_t(c.view);
      view_facts f{};
      ASSERT_TRUE(facts_of(vk_view(t.get(), &d, 1, 0, 1), &f));
      EXPECT_EQ(f.format, c.want);
    }
    const std::vector<std::string> lines = tex_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vk] texture 16x16 fmt 0x25 (vk 37) can't be viewed as nvn 0x29 (vk 97): its own format "
                        "instead (logged once)\n");
  });
}

// An image made with a view-format list (lean devices) is viewed only in
// the formats of the list.
TEST_F(Views, ALeanImageIsViewedOnlyInItsListedFormats) {
  g_vk.lean = 1;
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 8, 8});
  vk_texture *b = tex_backend(t.get());
  ASSERT_EQ(b->view_format_count, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vk_view_format(b, VK_FORMAT_R8G8B8A8_SRGB), VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(vk_view_format(b, VK_FORMAT_R32_UINT), VK_FORMAT_R8G8B8A8_UNORM);
  view_facts f{};
  ASSERT_TRUE(facts_of(vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32_UINT, 0, 1, 0, 1, {},
                                     VK_IMAGE_ASPECT_COLOR_BIT),
                       &f));
  EXPECT_EQ(f.format, VK_FORMAT_R8G8B8A8_UNORM);
  const std::vector<std::string> lines = tex_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[vk] lean usage: view format 98 of an image of format 37 refused (its own instead)\n");
  EXPECT_EQ(vk_view_format(nullptr, VK_FORMAT_R32_UINT), VK_FORMAT_R32_UINT);
}

// A view is made once per record and parameters; destroying the image sends
// the image and each of its views to deferred destruction; a view that
// finds all its probe entries taken evicts the entry after them.
TEST_F(Views, TheCacheKeepsViewsUntilTheirImageGoes) {
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 16, 16, 1, 3});
  vk_texture *b = tex_backend(t.get());
  const uint64_t made = prof_views_created.load();
  const VkImageView v1 = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 3, 0, 1, {},
                                       VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 3, 0, 1, {},
                          VK_IMAGE_ASPECT_COLOR_BIT),
            v1);
  const VkImageView v2 = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 1, 2, 0, 1, {},
                                       VK_IMAGE_ASPECT_COLOR_BIT);
  const VkComponentMapping bgra{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                VK_COMPONENT_SWIZZLE_A};
  const VkImageView v3 = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 3, 0, 1, bgra,
                                       VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_NE(v2, v1);
  EXPECT_NE(v3, v1);
  EXPECT_EQ(prof_views_created.load() - made, 3u);
  EXPECT_EQ(b->view_count, 3u);

  // Three cached views and the image: four dead entries.
  run();
  vk_collect_dead();
  const int32_t dead = vk_dead_count();
  const uint32_t gen = vk_view_gen;
  destroy_image(b);
  EXPECT_EQ(vk_dead_count() - dead, 4);
  EXPECT_GT(vk_view_gen, gen);
  EXPECT_EQ(b->view_count, 0u);
  view_facts f{};
  EXPECT_FALSE(facts_of(v1, &f));

  // Eviction: a new image, its view's first entry found, then that entry
  // and the fifteen after it (and one more) taken by views of another
  // record. Asking again finds all sixteen taken and evicts the seventeenth.
  create_image(t.get(), b);
  const VkImageView v = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, {},
                                      VK_IMAGE_ASPECT_COLOR_BIT);
  uint32_t slot = 0;
  while (view_tab[slot].view != v) slot++;
  vk_views_forget(b);
  tex_ptr other = make_guest({NVN_TARGET_2D, 37, 4, 4});
  vk_texture *o = tex_backend(other.get());
  std::vector<uint32_t> taken;
  for (uint32_t i = 0; i <= VIEW_PROBES; i++) {
    const uint32_t at = (slot + i) % VIEW_TAB_SIZE;
    if (view_tab[at].record) continue;  // someone else's already
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = o->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView fake = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &fake), VK_SUCCESS);
    view_tab[at] = view_entry{o, 0xFFFF0000u + i, i, fake};
    o->view_count++;
    taken.push_back(at);
  }
  const uint32_t last = (slot + VIEW_PROBES) % VIEW_TAB_SIZE;
  const VkImageView evicted = view_tab[last].view;
  vk_texture *evicted_of = view_tab[last].record;
  const uint32_t evicted_count = evicted_of->view_count;
  const int32_t dead2 = vk_dead_count();
  const uint32_t gen2 = vk_view_gen;
  const VkImageView again = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, {},
                                          VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(view_tab[last].view, again);
  EXPECT_EQ(view_tab[last].record, b);
  EXPECT_EQ(vk_dead_count() - dead2, 1) << "the evicted view waits for the GPU";
  EXPECT_EQ(vk_view_gen, gen2 + 1);
  EXPECT_EQ(evicted_of->view_count, evicted_count - 1);
  (void)evicted;
  run();
}

// Storage views: one level (the description's base, clamped) and every
// layer of a storage image of the asked type; none for other images.
TEST_F(Views, StorageViewsShowOneLevelOfEveryLayer) {
  tex_ptr s = make_guest({NVN_TARGET_2D_ARRAY, 37, 16, 16, 3, 4, 0, NVN_TEXTURE_FLAG_IMAGE});
  nvn_texture_view d = view_desc(NVN_VIEW_SET_LEVELS);
  d.base_level = 2;
  view_facts f{};
  ASSERT_TRUE(facts_of(vk_storage_view(s.get(), &d, 1, 4), &f));
  EXPECT_EQ(f.type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_EQ(f.base_level, 2u);
  EXPECT_EQ(f.levels, 1u);
  EXPECT_EQ(f.layers, 3u);
  EXPECT_TRUE(s->backend->gpu_owned);
  d.base_level = 12;
  ASSERT_TRUE(facts_of(vk_storage_view(s.get(), &d, 1, 4), &f));
  EXPECT_EQ(f.base_level, 3u);
  EXPECT_EQ(vk_storage_view(s.get(), &d, 1, 1), VK_NULL_HANDLE) << "2D asked of a 2D array";
  tex_ptr plain = make_guest({NVN_TARGET_2D, 37, 16, 16});
  EXPECT_EQ(vk_storage_view(plain.get(), nullptr, 0, 1), VK_NULL_HANDLE);
}

// Placeholders sample as cleared: colour 0, depth 1.0; the colour
// attachment placeholder grows to the largest size asked and is remade for
// another sample count, its old views going to deferred destruction.
// The placeholders are made and grown once for a process: the case runs in a
// process of its own.
TEST_F(Views, PlaceholdersAreClearedAndGrow) {
  testsupport::in_own_process([this] {
    const std::vector<float> c = sample_view(vk_dummy_view(1), 1, 1);
    for (int k = 0; k < 4; k++) EXPECT_EQ(c[k], 0.0f);
    EXPECT_EQ(sample_view(vk_dummy_depth_view(1), 1, 1)[0], 1.0f);
    EXPECT_EQ(vk_dummy_view(42), vk_dummy_view(1));
    EXPECT_EQ(vk_dummy_depth_view(2), vk_dummy_view(2));
    for (uint32_t code = 0; code < 7; code++) {
      EXPECT_NE(vk_dummy_view(code), VK_NULL_HANDLE);
      EXPECT_NE(vk_dummy_depth_view(code), VK_NULL_HANDLE);
    }

    const VkImageView a = vk_dummy_color_view(16, 16, 1);
    EXPECT_EQ(vk_dummy_color_view(8, 8, 1), a);
    const uint32_t gen = vk_view_gen;
    const int32_t dead = vk_dead_count();
    testing::internal::CaptureStderr();
    const VkImageView b = vk_dummy_color_view(32, 8, 1);
    const std::vector<std::string> lines = tex_lines(testing::internal::GetCapturedStderr());
    EXPECT_NE(b, a);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vk] placeholder color attachment 32x16 (samples 1) for passes without one\n");
    EXPECT_GT(vk_view_gen, gen);
    EXPECT_EQ(vk_dead_count() - dead, 2) << "its view and its image";
    EXPECT_EQ(vk_dummy_color_view(32, 16, 1), b);
    EXPECT_NE(vk_dummy_color_view(16, 16, 4), b);
    run();
  });
}

// ---- samplers ----------------------------------------------------------------

nvn_sampler_state state_of(uint32_t min, uint32_t mag, uint32_t wrap) {
  nvn_sampler_state s{};
  s.min_filter = min;
  s.mag_filter = mag;
  s.wrap_s = s.wrap_t = s.wrap_r = wrap;
  s.compare_func = 4;
  s.max_lod = 1000;
  s.max_anisotropy = 1;
  return s;
}

// The create info of a state, by the rules of each field.
TEST(Samplers, StatesBecomeTheirSamplers) {
  const uint8_t keep_mirror = g_vk.mirror_clamp, keep_aniso = g_vk.anisotropy, keep_border = g_vk.border_color;
  g_vk.mirror_clamp = g_vk.anisotropy = g_vk.border_color = 1;
  vk_sampler_desc d;
  struct filter_case {
    uint32_t min, mag;
    VkFilter min_f, mag_f;
    VkSamplerMipmapMode mip;
    float max_lod;  // for min LOD 0 and max 1000
  };
  const filter_case filters[] = {
      {0, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.25f},
      {1, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.25f},
      {2, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 1000},
      {3, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 1000},
      {4, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, 1000},
      {5, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 1000},
  };
  for (const filter_case &c : filters) {
    SCOPED_TRACE("min " + std::to_string(c.min));
    vk_sampler_info(state_of(c.min, c.mag, 0), false, &d);
    EXPECT_EQ(d.info.minFilter, c.min_f);
    EXPECT_EQ(d.info.magFilter, c.mag_f);
    EXPECT_EQ(d.info.mipmapMode, c.mip);
    EXPECT_EQ(d.info.maxLod, c.max_lod);
    vk_sampler_info(state_of(c.min, c.mag, 0), true, &d);
    EXPECT_EQ(d.info.minFilter, VK_FILTER_NEAREST);
    EXPECT_EQ(d.info.magFilter, VK_FILTER_NEAREST);
    EXPECT_EQ(d.info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  }
  const VkSamplerAddressMode modes[8] = {
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,        VK_SAMPLER_ADDRESS_MODE_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
      VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
  for (uint32_t w = 0; w < 10; w++) {
    nvn_sampler_state s = state_of(0, 0, 1);
    s.wrap_t = w;
    vk_sampler_info(s, false, &d);
    EXPECT_EQ(d.info.addressModeV, w < 8 ? modes[w] : VK_SAMPLER_ADDRESS_MODE_REPEAT) << "wrap " << w;
    EXPECT_EQ(d.info.addressModeU, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  }
  g_vk.mirror_clamp = 0;
  vk_sampler_info(state_of(0, 0, 3), false, &d);
  EXPECT_EQ(d.info.addressModeW, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT) << "without mirror-clamp support";

  // LOD: code 1 samples level 0 only; code 5 caps the maximum at 1000.
  nvn_sampler_state s = state_of(1, 1, 0);
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.info.minLod, 0.0f);
  EXPECT_EQ(d.info.maxLod, 0.25f);
  s = state_of(5, 1, 0);
  s.min_lod = 2;
  s.max_lod = 5000;
  s.lod_bias = 1.5f;
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.info.minLod, 2.0f);
  EXPECT_EQ(d.info.maxLod, 1000.0f);
  EXPECT_EQ(d.info.mipLodBias, 1.5f);
  s.max_lod = 1;  // below the minimum
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.info.maxLod, 2.0f);
  // The game's floats may be anything: no NaN reaches Vulkan.
  s.min_lod = s.max_lod = s.lod_bias = s.max_anisotropy = NAN;
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.info.minLod, 0.0f);
  EXPECT_EQ(d.info.maxLod, 1000.0f);
  EXPECT_EQ(d.info.mipLodBias, 0.0f);
  EXPECT_FALSE(d.info.anisotropyEnable);

  // Anisotropy: above 1, capped at 16, never for the twin or without support.
  s = state_of(5, 1, 0);
  s.max_anisotropy = 32;
  vk_sampler_info(s, false, &d);
  EXPECT_TRUE(d.info.anisotropyEnable);
  EXPECT_EQ(d.info.maxAnisotropy, 16.0f);
  vk_sampler_info(s, true, &d);
  EXPECT_FALSE(d.info.anisotropyEnable);
  g_vk.anisotropy = 0;
  vk_sampler_info(s, false, &d);
  EXPECT_FALSE(d.info.anisotropyEnable);
  g_vk.anisotropy = 1;
  s.max_anisotropy = 1;
  vk_sampler_info(s, false, &d);
  EXPECT_FALSE(d.info.anisotropyEnable);

  // Comparison: function n is operation n - 1, others always.
  for (uint32_t fn = 0; fn <= 9; fn++) {
    s = state_of(0, 0, 0);
    s.compare_mode = 1;
    s.compare_func = fn;
    vk_sampler_info(s, false, &d);
    EXPECT_TRUE(d.info.compareEnable);
    EXPECT_EQ(d.info.compareOp, fn >= 1 && fn <= 8 ? VkCompareOp(fn - 1) : VK_COMPARE_OP_ALWAYS) << fn;
  }
  setenv("CORVHOST_NO_SHADOW", "1", 1);
  s.compare_func = 2;
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.info.compareOp, VK_COMPARE_OP_ALWAYS);
  unsetenv("CORVHOST_NO_SHADOW");
  s.compare_mode = 0;
  vk_sampler_info(s, false, &d);
  EXPECT_FALSE(d.info.compareEnable);

  // Border colours, only with a clamp-to-border axis.
  struct border_case {
    float c[4];
    VkBorderColor with, without;
  };
  const border_case borders[] = {
      {{0, 0, 0, 0}, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
      {{0, 0, 0, 1}, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
      {{1, 1, 1, 1}, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
      {{0.5f, 0, 0, 1}, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
  };
  for (const border_case &b : borders) {
    for (const uint8_t custom : {1, 0}) {
      g_vk.border_color = custom;
      s = state_of(0, 0, 5);
      std::memcpy(s.border_color, b.c, sizeof b.c);
      vk_sampler_info(s, false, &d);
      EXPECT_EQ(d.info.borderColor, custom ? b.with : b.without);
      EXPECT_EQ(d.custom_border, custom && b.with == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
      if (d.custom_border) {
        EXPECT_EQ(d.border.customBorderColor.float32[0], 0.5f);
        EXPECT_EQ(d.border.format, VK_FORMAT_UNDEFINED);
      }
    }
  }
  s = state_of(0, 0, 0);
  s.border_color[0] = 0.5f;
  vk_sampler_info(s, false, &d);
  EXPECT_EQ(d.custom_border, 0) << "no border without a clamp-to-border axis";
  g_vk.mirror_clamp = keep_mirror;
  g_vk.anisotropy = keep_aniso;
  g_vk.border_color = keep_border;
}

// Every filter, address and compare mode makes a sampler the layer accepts
// (the harness fails the test on any message); one state gives one
// sampler; a slot keeps its sampler and its nearest twin side by side,
// however many slots there are.
TEST_F(Views, SamplersOfEveryModeAndTheirTwins) {
  std::vector<VkSampler> made;
  for (uint32_t min = 0; min <= 5; min++)
    for (uint32_t mag = 0; mag <= 1; mag++)
      for (uint32_t wrap = 0; wrap <= 7; wrap++)
        for (uint32_t cmp = 0; cmp <= 8; cmp++) {
          nvn_sampler_state s = state_of(min, mag, wrap);
          s.compare_mode = cmp ? 1 : 0;
          s.compare_func = cmp;
          s.max_anisotropy = wrap == 1 ? 8.0f : 1.0f;
          s.border_color[0] = wrap == 4 ? 0.25f : 0.0f;
          s.border_color[3] = 1;
          made.push_back(make_sampler(&s, 0));
          EXPECT_EQ(make_sampler(&s, 0), made.back()) << "made again";
          EXPECT_NE(make_sampler(&s, 1), made.back()) << "the twin is its own sampler";
        }
  EXPECT_NE(vk_default_sampler(0), vk_default_sampler(1));
  EXPECT_EQ(vk_default_sampler(7), vk_default_sampler(1));

  // 1100 slots: more than any table of twins would hold, each gets its own.
  std::vector<sampler_slot> slots(1100);
  for (size_t i = 0; i < slots.size(); i++) {
    slots[i].state = state_of(5, 1, 1);
    slots[i].state.lod_bias = float(i) / 256.0f;
  }
  for (sampler_slot &slot : slots) {
    const VkSampler s = vk_sampler(&slot);
    const VkSampler n = vk_sampler_nearest(&slot);
    EXPECT_EQ(slot.sampler, s);
    EXPECT_EQ(slot.nearest, n);
    ASSERT_NE(n, s);
    EXPECT_EQ(vk_sampler_nearest(&slot), n);
  }
  // A slot registered again (both handles cleared) with a state seen
  // before gets the same samplers.
  sampler_slot again{slots[7].state, VK_NULL_HANDLE, VK_NULL_HANDLE};
  EXPECT_EQ(vk_sampler(&again), slots[7].sampler);
  EXPECT_EQ(vk_sampler_nearest(&again), slots[7].nearest);
}

// An integer texture cannot be filtered linearly: sampled with its slot's
// nearest twin the layer is silent; with the linear sampler itself it
// reports the misuse (which also shows the check can fail).
TEST_F(Views, IntegerTexturesTakeTheNearestTwin) {
  tex_ptr t = make_guest({NVN_TARGET_2D, 11, 4, 4});  // R32_UINT
  std::vector<uint8_t> texels_in(64);
  for (uint32_t i = 0; i < 16; i++) std::memcpy(&texels_in[i * 4], &i, 4);
  write_level(t.get(), 0, 0, texels_in);
  const VkImageView v = vk_view(t.get(), nullptr, 0, 0, 1);
  sampler_slot slot{state_of(5, 1, 0), VK_NULL_HANDLE, VK_NULL_HANDLE};
  renderer_flush();
  vkh_context &vk = tex_dev().vk;
  vkh_image img;
  img.view = v;
  img.width = img.height = 4;
  vkh_buffer out;
  std::string err;
  ASSERT_TRUE(vkh_buffer_create(vk, 16 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out, err)) << err;
  const uint32_t size[2] = {4, 4};
  auto fetch = [&](VkSampler s) {
    EXPECT_TRUE(vkh_run_compute(vk, uint_fetch_comp, sizeof uint_fetch_comp,
                                {vkh_sampled_image(img, s), vkh_storage_buffer(out)}, size, sizeof size, 1, 1, 1, err))
        << err;
  };
  fetch(vk_sampler_nearest(&slot));
  const uint32_t *texels = static_cast<const uint32_t *>(out.mapped);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(texels[i * 4], i);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(fetch(vk_sampler(&slot)), "Validation Error");
  vkh_buffer_destroy(vk, out);
}

}  // namespace
