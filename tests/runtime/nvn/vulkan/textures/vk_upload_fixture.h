// What the upload, view and sampler tests share, on top of the texture
// fixture: textures laid out as the NVN texture builder lays them out with
// their storage in guest memory, the frame number the checks see, the
// test's own copy of any level and layer of an image, and sampling a view
// with a compute shader on the runtime's device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bc_fetch.comp.h"
#include "cpu.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/plat_mem.h"
#include "vk_tex_fixture.h"

// The frame number the change checks see (renderer_exec_frame): the present
// count of the frame state, which the test advances.
extern std::atomic<uint64_t> &g_test_frame;

namespace vkup {

using namespace vktex;

// Guest memory for texture storage: a bump allocator in the game heap.
// Pages never written read as zero.
inline uint64_t g_guest_next = GUEST_HEAP_BASE + 0x1000000;
inline uint64_t guest_alloc(uint64_t bytes) {
  const uint64_t at = g_guest_next;
  g_guest_next = (at + bytes + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

// The layout the texture builder makes: 1D targets are one row high (the
// height counts layers for 1D arrays), layered targets take their layers
// from the depth, cubes have six, and the exponents are the defaults.
inline void builder_layout(texture_host *t) {
  tegra_layout &l = t->layout;
  l.height = t->target == NVN_TARGET_1D || t->target == NVN_TARGET_1D_ARRAY ? 1 : t->height;
  l.depth = 1;
  l.layers = 1;
  if (t->target == NVN_TARGET_3D) l.depth = t->depth;
  if (t->target == NVN_TARGET_1D_ARRAY) l.layers = t->height;
  if (t->target == NVN_TARGET_2D_ARRAY || t->target == NVN_TARGET_2D_MULTISAMPLE_ARRAY ||
      t->target == NVN_TARGET_CUBEMAP_ARRAY)
    l.layers = t->depth;
  if (t->target == NVN_TARGET_CUBEMAP) l.layers = 6;
  if (!l.layers) l.layers = 1;
  tegra_layout_init(&l);
}

// A texture whose Vulkan side goes (as when the game destroys it) before
// its record is freed, so that the live list never names a freed record.
struct tex_release {
  void operator()(texture_host *t) const {
    backend_texture_destroyed(t);
    delete t;
  }
};
using tex_ptr = std::unique_ptr<texture_host, tex_release>;
inline tex_ptr make_tex(const desc &d) { return tex_ptr(make(d).release()); }

// A texture with its storage in guest memory (zeroed), the identity
// swizzle, and for a linear texture rows `stride` bytes apart.
inline tex_ptr make_guest(const desc &d, uint64_t stride = 0) {
  tex_ptr t = make_tex(d);
  builder_layout(t.get());
  const uint8_t identity[4] = {2, 3, 4, 5};
  std::memcpy(t->swizzle, identity, 4);
  uint64_t size = tegra_total_size(&t->layout);
  if (stride) {
    t->flags |= NVN_TEXTURE_FLAG_LINEAR;
    t->stride = stride;
    size = std::max<uint64_t>(size, stride * t->layout.height);
  }
  t->guest_addr = guest_alloc(size);
  std::memset(reinterpret_cast<void *>(t->guest_addr), 0, size);
  return t;
}

// Where level n of layer i lies in the texture's storage.
inline uint8_t *level_at(const texture_host *t, uint32_t layer, uint32_t level, tegra_level_rec *lv) {
  tegra_level(lv, &t->layout, level);
  return reinterpret_cast<uint8_t *>(t->guest_addr + layer * tegra_layer_size(&t->layout) + lv->offset);
}

// Writes packed rows of blocks into one level of one layer, block-linear or
// linear as the texture is laid out.
inline void write_level(const texture_host *t, uint32_t layer, uint32_t level, const std::vector<uint8_t> &packed) {
  tegra_level_rec lv{};
  uint8_t *at = level_at(t, layer, level, &lv);
  const uint32_t bpb = t->layout.format->bytes_per_block;
  if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
    const uint64_t row = uint64_t{lv.blocks_wide} * bpb;
    for (uint32_t y = 0; y < lv.blocks_high; y++) std::memcpy(at + y * t->stride, packed.data() + y * row, row);
  } else {
    tegra_swizzle(packed.data(), at, lv.blocks_wide, lv.blocks_high, lv.depth, bpb, lv.block_height_log2,
                  lv.block_depth_log2);
  }
}

// The texture code's own lines of a captured log: the "[vk] " lines
// without the validation layer's performance advice (copies into images in
// GENERAL) and the transient ring's choice of memory, which come when they
// come.
inline std::vector<std::string> tex_lines(const std::string &log) {
  std::vector<std::string> out;
  for (const std::string &l : vk_lines(log))
    if (l.rfind("[vk] Validation Performance Warning", 0) != 0 && l.rfind("[vk] transient ring", 0) != 0)
      out.push_back(l);
  return out;
}

inline std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// Every texel of a 2D view (level 0 of what it shows) as the device's
// sampler returns it (texelFetch, no filtering), four floats a texel; runs
// everything recorded so far first.
inline std::vector<float> sample_view(VkImageView view, uint32_t width, uint32_t height) {
  renderer_flush();
  vkh_context &vk = tex_dev().vk;
  vkh_image img;
  img.view = view;
  img.width = width;
  img.height = height;
  vkh_buffer out;
  std::string err;
  std::vector<float> texels(size_t(width) * height * 4);
  EXPECT_TRUE(vkh_buffer_create(vk, texels.size() * sizeof(float), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out, err))
      << err;
  const uint32_t size[2] = {width, height};
  EXPECT_TRUE(vkh_run_compute(vk, bc_fetch_comp, sizeof bc_fetch_comp, {vkh_sampled_image(img), vkh_storage_buffer(out)},
                              size, sizeof size, (width + 7) / 8, (height + 7) / 8, 1, err))
      << err;
  std::memcpy(texels.data(), out.mapped, texels.size() * sizeof(float));
  vkh_buffer_destroy(vk, out);
  return texels;
}

// The texture fixture, with the placeholders and the transient ring's
// chunks made before the allocator's count is taken (both stay for the
// process), and the frame number back at 0.
class UploadDevice : public TexDevice {
 protected:
  void SetUp() override {
    TexDevice::SetUp();
    if (!ok_) return;
    static bool warm = false;
    if (!warm) {
      warm = true;
      for (uint32_t code = 0; code < 10; code++) {
        vk_dummy_view(code);
        vk_dummy_depth_view(code);
      }
      vk_dummy_color_view(16, 16, 1);
      vk_dummy_color_view(16, 16, 4);
      // Two chunks, so that a test's uploads always find one the GPU has
      // finished with.
      vk_transient(60u << 20, 64);
      vk_transient(60u << 20, 64);
      renderer_flush();
      g_created.clear();
    }
    g_test_frame = 0;
    baseline_ = live_allocations();
  }
};

}  // namespace vkup
