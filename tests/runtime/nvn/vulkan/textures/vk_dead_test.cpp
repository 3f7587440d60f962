// Deferred destruction under a GPU gate, and the end of textures' Vulkan
// side: when the game destroys one, and at a reboot. The validation layer
// reports any object destroyed while a submission that uses it is still
// pending, and any object left behind when the device goes.
#include "nvn/vulkan/textures/vk_dead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/interp/interp_frame.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "vk_tex_fixture.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

// The game-state hook the level check reads.
extern "C" const char *game_level_name(void) { return "-"; }

// Frame interpolation, as far as destruction tells it anything: the times
// it was told since the test began.
static uint64_t g_interp_base = 0;
static int interp_told(void) { return int(interp_texture_destroyed_count() - g_interp_base); }

// Copy aliases: which textures had theirs dropped, and the resets.
static std::vector<texture_host *> g_alias_dropped;
static int g_alias_resets = 0;
// The executor's alias hooks, as the executor sets them.
static const bool g_alias_hooks_set = [] {
  g_alias_texture_destroyed_hook = [](texture_host *t) { g_alias_dropped.push_back(t); };
  g_alias_reset_hook = [] { g_alias_resets++; };
  return true;
}();

namespace {

using namespace vktex;


// Records a clear of the texture's image into the current slot: work that
// uses it in the submission being recorded. A full barrier after it keeps
// it apart from whatever follows.
void use(const vk_texture *b) {
  const VkClearColorValue c{{0.5f, 0.5f, 0.5f, 1.0f}};
  const VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  rec_CmdClearColorImage(vk_cmd(), b->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
  vk_full_barrier(vk_cmd());
}

// An image destroyed while the submission that uses it is being recorded
// is tagged with that submission and outlives it on the GPU.
TEST_F(TexDevice, ImageDestroyedBeforeItsSubmissionLivesUntilTheGpuFinishesIt) {
  auto t = make({NVN_TARGET_2D, 37, 256, 256});
  const vk_texture *b = tex_backend(t.get());
  use(b);
  const uint64_t n = vk_pending_seq();
  const uint32_t with_image = live_allocations();
  ASSERT_EQ(with_image, baseline_ + 1);

  backend_texture_destroyed(t.get());
  EXPECT_EQ(t->backend, nullptr);
  ASSERT_EQ(vk_dead_count(), 1);
  EXPECT_EQ(g_vk_tex_live, 0u);
  EXPECT_EQ(g_vk_tex_live_bytes, 0u);

  gpu_gate gate(pool());
  EXPECT_EQ(gate.submit(), n);  // collects after submitting: the GPU is held
  EXPECT_LT(timeline_value(), n);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 1);
  EXPECT_EQ(live_allocations(), with_image);

  gate.open();
  wait_why = "test";
  vk_wait_seq(n);
  EXPECT_GE(timeline_value(), n);
  vk_collect_dead();  // the first collection after the timeline reached n
  EXPECT_EQ(vk_dead_count(), 0);
  EXPECT_EQ(live_allocations(), baseline_);
}

// An image destroyed while its submission is already in flight is tagged
// with the next one: it stays even after its own submission completes,
// until the one after it does.
TEST_F(TexDevice, ImageDestroyedWhileItsSubmissionRunsWaitsForTheNextOne) {
  auto t = make({NVN_TARGET_2D, 37, 128, 128});
  const vk_texture *b = tex_backend(t.get());
  use(b);
  gpu_gate first(pool());
  const uint64_t n = first.submit();
  backend_texture_destroyed(t.get());  // submission n may still use it
  EXPECT_EQ(vk_dead_count(), 1);
  first.open();
  wait_why = "test";
  vk_wait_seq(n);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 1);  // tagged n + 1, which has not run
  EXPECT_EQ(live_allocations(), baseline_ + 1);

  vk_cmd();
  gpu_gate second(pool());
  EXPECT_EQ(second.submit(), n + 1);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 1);
  second.open();
  vk_wait_seq(n + 1);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 0);
  EXPECT_EQ(live_allocations(), baseline_);
}

// Views, buffers with their memory and images, deferred over several
// submissions, each go when their own submission has finished; the layer
// reports any of them destroyed early or never.
TEST_F(TexDevice, EveryKindOfObjectGoesWithItsOwnSubmission) {
  auto t = make({NVN_TARGET_2D, 37, 64, 64});
  vk_texture *b = tex_backend(t.get());
  auto make_view = [&] {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = b->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VkFormat(b->format);
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &v), VK_SUCCESS);
    return v;
  };
  auto make_buffer = [](VkBuffer *buf, VkDeviceMemory *mem) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(vkCreateBuffer(g_vk.dev, &bi, nullptr, buf), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, *buf, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(__builtin_ctz(req.memoryTypeBits));
    ASSERT_EQ(vkAllocateMemory(g_vk.dev, &ai, nullptr, mem), VK_SUCCESS);
    ASSERT_EQ(vkBindBufferMemory(g_vk.dev, *buf, *mem, 0), VK_SUCCESS);
  };
  auto fill = [&](VkBuffer buf) {
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {32, 32, 1};
    rec_CmdCopyImageToBuffer(vk_cmd(), b->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &region);
    vk_full_barrier(vk_cmd());
  };

  // Submission n: a view and a buffer used, then deferred while recorded.
  const VkImageView v1 = make_view();
  VkBuffer buf1;
  VkDeviceMemory mem1;
  make_buffer(&buf1, &mem1);
  fill(buf1);
  use(b);
  const uint64_t n = vk_pending_seq();
  EXPECT_EQ(vk_defer_view(v1), n);
  EXPECT_EQ(vk_defer_buffer(buf1, mem1), n);
  gpu_gate g1(pool());
  g1.submit();

  // Submission n + 1: another buffer, and the texture's image itself.
  VkBuffer buf2;
  VkDeviceMemory mem2;
  make_buffer(&buf2, &mem2);
  fill(buf2);
  EXPECT_EQ(vk_defer_buffer(buf2, mem2), n + 1);
  destroy_image(b);
  EXPECT_EQ(b->image, VK_NULL_HANDLE);
  EXPECT_EQ(b->alloc, nullptr);
  EXPECT_EQ(vk_dead_count(), 4);
  gpu_gate g2(pool());
  g2.submit();

  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 4);
  g1.open();
  vk_wait_seq(n);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 2);  // n + 1's two stay
  g2.open();
  vk_wait_seq(n + 1);
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 0);
  // The record stays without an image; the texture still lists it.
  EXPECT_EQ(t->backend, b);
  EXPECT_EQ(g_nlive, 1);
}

TEST_F(TexDevice, DestroyedTexturesLeaveTheLiveListAndTheWindow) {
  g_interp_base = interp_texture_destroyed_count();
  g_alias_dropped.clear();
  std::vector<tex_handle> t;
  for (int i = 0; i < 4; i++) {
    t.push_back(make({NVN_TARGET_2D, 37, 16u + i, 16}));
    tex_backend(t.back().get());
    EXPECT_EQ(t.back()->backend->live_index, i + 1);
  }
  EXPECT_EQ(g_vk_tex_live, 4u);
  g_vk_shown = t[1].get();
  const uint32_t gen = vk_view_gen;

  backend_texture_destroyed(t[1].get());
  EXPECT_EQ(g_vk_shown, nullptr);
  EXPECT_EQ(interp_told(), 1);
  EXPECT_EQ(g_alias_dropped, std::vector<texture_host *>{t[1].get()});
  EXPECT_GT(vk_view_gen, gen);
  EXPECT_EQ(t[1]->backend, nullptr);
  // The last listed texture moved into the freed place.
  ASSERT_EQ(g_nlive, 3);
  EXPECT_EQ(g_live[0], t[0].get());
  EXPECT_EQ(g_live[1], t[3].get());
  EXPECT_EQ(g_live[2], t[2].get());
  for (int i = 0; i < g_nlive; i++) EXPECT_EQ(g_live[i]->backend->live_index, i + 1);
  EXPECT_EQ(g_vk_tex_live, 3u);

  // The last listed one goes without moving anything.
  g_vk_shown = t[0].get();
  backend_texture_destroyed(t[2].get());
  EXPECT_EQ(g_vk_shown, t[0].get());
  ASSERT_EQ(g_nlive, 2);
  EXPECT_EQ(g_live[1], t[3].get());
  EXPECT_EQ(t[3]->backend->live_index, 2);

  // A texture the back end never used: only the window and interpolation
  // hear of it.
  auto unused = make({NVN_TARGET_2D, 37, 8, 8});
  g_vk_shown = unused.get();
  g_alias_dropped.clear();
  backend_texture_destroyed(unused.get());
  EXPECT_EQ(g_vk_shown, nullptr);
  EXPECT_EQ(interp_told(), 3);
  EXPECT_TRUE(g_alias_dropped.empty());
  EXPECT_EQ(g_nlive, 2);
  backend_texture_destroyed(nullptr);

  run();
  vk_cmd();
  run();
  vk_collect_dead();
  EXPECT_EQ(vk_dead_count(), 0);
  EXPECT_EQ(live_allocations(), baseline_ + 2);
}

// A reboot releases every texture, whatever is still recorded or waiting,
// and leaves the allocator as it was before the first texture.
TEST_F(TexDevice, RebootReleasesEverything) {
  g_alias_resets = 0;
  std::vector<tex_handle> t;
  t.push_back(make({NVN_TARGET_2D, 37, 1920, 1080, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET}));
  t.push_back(make({NVN_TARGET_CUBEMAP, 41, 32, 32, 1, 6}));
  t.push_back(make({NVN_TARGET_2D, 53, 640, 360}));
  t.push_back(make({NVN_TARGET_3D, 37, 16, 16, 16, 5}));
  t.push_back(make({NVN_TARGET_2D, 133, 120, 100}));
  for (auto &x : t) tex_backend(x.get());
  run();
  // One recreated (its old image waits), one more recorded but not
  // submitted, one destroyed by the game before the reboot.
  renderer_set_alloc_scale(0.5f, 0.5f);
  tex_backend(t[0].get());
  use(t[3]->backend);
  backend_texture_destroyed(t[4].get());
  EXPECT_GT(vk_dead_count(), 0);
  EXPECT_GT(g_vk_tex_live_bytes, 0u);

  testing::internal::CaptureStderr();
  vk_textures_reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vk_lines(log), std::vector<std::string>{"[vk] reboot: 4 textures released\n"});
  EXPECT_EQ(g_alias_resets, 1);
  EXPECT_EQ(g_nlive, 0);
  EXPECT_EQ(g_vk_tex_live, 0u);
  EXPECT_EQ(g_vk_tex_live_bytes, 0u);
  EXPECT_EQ(vk_dead_count(), 0);
  EXPECT_EQ(live_allocations(), baseline_);
  for (auto &x : t) EXPECT_EQ(x->backend, nullptr);
  uint32_t count = 1;
  uint64_t bytes = 1;
  vk_live_textures(&count, &bytes);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes, 0u);

  // Textures made after the reboot start a fresh list.
  auto after = make({NVN_TARGET_2D, 37, 8, 8});
  EXPECT_EQ(tex_backend(after.get())->live_index, 1);
}

}  // namespace
