// Descriptor pools and the set cache on lavapipe, with pools that keep a
// conforming driver's budget (vk_record_interpose.h). The program runs with
// the recorder on and off and with the batching and recycling switches (see
// CMakeLists.txt); each test reads which it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "vk_record_device.h"
#include "vk_record_interpose.h"
#include "support/own_process.h"

namespace {

// Pool sets used by one test each, so the tests stay apart when they share a
// process.
enum : int32_t {
  kSlotGrowth = 1,
  kSlotRecycle,
  kSlotChanged,
  kSlotExhaust,
  kSlotBigLayout,
  kSlotLayouts768,
  kSlotLayouts769,
  kSlotLayouts1025,
  kSlotHandles,
  kSlotBind,
  kSlotWrites,
  kSlotWriteKinds,
  kSlotPoolSizes,
};

VkDescriptorSetLayout make_layout(VkDevice dev, std::vector<VkDescriptorSetLayoutBinding> bindings) {
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = uint32_t(bindings.size());
  ci.pBindings = bindings.data();
  VkDescriptorSetLayout l = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &ci, nullptr, &l), VK_SUCCESS);
  return l;
}

VkDescriptorSetLayoutBinding binding(uint32_t n, VkDescriptorType type, uint32_t count) {
  return {n, type, count, VK_SHADER_STAGE_ALL, nullptr};
}

// A set the thread that runs packets has allocated: the placeholder's
// resolved set once the recorder has run the allocation.
uint64_t real_set(int32_t slot, VkDescriptorSetLayout layout) {
  const uint64_t h = rec_alloc_set(slot, layout);
  if (!rec_on()) return h;
  rec_drain();
  return rec_set_resolve(h);
}
void reset(int32_t slot) {
  rec_reset_pools(slot);
  rec_drain();
}
rec_stats take() {
  rec_drain();
  rec_stats st{};
  rec_stats_take(&st);
  return st;
}

TEST(SetCache, BatchesGrowPerLayout) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
  take();
  // Fresh sets made by each of ten requests for one new layout.
  const uint64_t batched[] = {1, 1, 2, 0, 4, 0, 0, 0, 8, 0};
  std::set<uint64_t> seen;
  for (int i = 0; i < 10; i++) {
    const uint64_t s = real_set(kSlotGrowth, l);
    EXPECT_TRUE(seen.insert(s).second) << "request " << i + 1 << " got a set already handed out";
    const rec_stats st = take();
    EXPECT_EQ(st.set_allocs, 1u);
    EXPECT_EQ(st.sets_fresh, rec_set_batch() ? batched[i] : 1) << "request " << i + 1;
    EXPECT_EQ(st.set_calls, st.sets_fresh ? 1u : 0u) << "request " << i + 1;
  }
}

// After the slot's reset the same sets come back, per layout, in the same
// order; a layout that differs in one binding is another layout and gets its
// own sets.
TEST(SetCache, ResetHandsTheSameSetsBackAndAChangedBindingMisses) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout a =
      make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
                              binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2)});
  VkDescriptorSetLayout a2 =
      make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1),
                              binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3)});
  std::vector<uint64_t> first;
  for (int i = 0; i < 5; i++) first.push_back(real_set(kSlotRecycle, a));
  take();
  reset(kSlotRecycle);
  rec_stats st = take();
  EXPECT_EQ(st.pool_resets, rec_set_recycle() ? 0u : 1u);
  std::vector<uint64_t> again;
  for (int i = 0; i < 5; i++) again.push_back(real_set(kSlotRecycle, a));
  st = take();
  if (rec_set_recycle()) {
    EXPECT_EQ(again, first) << "recycled sets come back in their order";
    EXPECT_EQ(st.sets_fresh, 0u) << "equal layouts are served from the cache";
  } else {
    EXPECT_EQ(st.sets_fresh, rec_set_batch() ? 8u : 5u) << "without recycling the pools start over";
  }
  const uint64_t other = real_set(kSlotRecycle, a2);
  st = take();
  EXPECT_EQ(st.sets_fresh, 1u) << "one changed binding is a cache miss";
  EXPECT_EQ(std::count(again.begin(), again.end(), other), 0);
}

// A full pool makes the pool set move to a new one; at the next reset every
// pool it used is reset and the cache starts over.
// A slot's pools, once made, stay for the process: the case counts the pools
// it makes, so it runs in a process of its own.
TEST(SetPools, ExhaustionMovesToANewPoolAndForcesAFullReset) {
  REC_NEED_DEVICE();
  testsupport::in_own_process([&] {
    // 32 storage images a set: 32 sets fill a pool's 1024.
    VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 32)});
    int created = 0;
    {
      std::lock_guard<std::mutex> hold(fake().mu);
      created = fake().pools_created;
    }
    std::set<uint64_t> seen;
    for (int i = 0; i < 40; i++) seen.insert(real_set(kSlotExhaust, l));
    EXPECT_EQ(seen.size(), 40u);
    take();
    int resets_before;
    {
      std::lock_guard<std::mutex> hold(fake().mu);
      EXPECT_EQ(fake().pools_created - created, 2) << "the 33rd set needed a second pool";
      resets_before = fake().pool_resets;
    }
    reset(kSlotExhaust);
    rec_stats st = take();
    EXPECT_EQ(st.pool_resets, 2u);
    {
      std::lock_guard<std::mutex> hold(fake().mu);
      EXPECT_EQ(fake().pool_resets - resets_before, 2);
    }
    real_set(kSlotExhaust, l);
    st = take();
    EXPECT_EQ(st.sets_fresh, 1u) << "after a full reset the cache starts over";
    // A pool set that stayed in its first pool is recycled, not reset.
    reset(kSlotExhaust);
    st = take();
    EXPECT_EQ(st.pool_resets, rec_set_recycle() ? 0u : 1u);
  });
}

// What a new pool holds; without set reuse the pipeline layouts use no
// dynamic uniform buffers, and plain ones take their place.
TEST(SetPools, NewPoolSizes) {
  REC_NEED_DEVICE();
  const char *no_reuse = getenv("CORVHOST_VK_NO_SET_REUSE");
  const bool reuse = !(no_reuse && *no_reuse);
  real_set(kSlotPoolSizes, make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 1)}));
  std::map<VkDescriptorType, uint32_t> want = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, reuse ? 8192u : 32768u}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768},          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024}};
  if (reuse) want[VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC] = 16384;
  std::lock_guard<std::mutex> hold(fake().mu);
  std::map<VkDescriptorType, uint32_t> got;
  for (const auto &s : fake().last_pool_sizes) got[s.type] += s.descriptorCount;
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake().last_pool_max_sets, 8192u);
}

// A layout so large that one set fills a whole pool: a batch never fits an
// empty pool, so it falls back to one set there instead of running through
// every pool. Sixteen such sets fit, in new pools and again in the same pools
// once a full reset emptied them; the seventeenth is fatal.
TEST(SetPools, BatchTooLargeForAFreshPoolFallsBackToOneSet) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024)});
  for (const char *pools : {"the first sixteen", "sixteen after a full reset"}) {
    SCOPED_TRACE(pools);
    std::set<uint64_t> seen;
    for (int i = 0; i < 16; i++) seen.insert(real_set(kSlotBigLayout, l));
    EXPECT_EQ(seen.size(), 16u);
    // Sixteen pools used: the reset is a full one. It also leaves the slot
    // as a later case finds it.
    reset(kSlotBigLayout);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 17; i++) real_set(kSlotBigLayout, l);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "FATAL: descriptor pools exhausted\n");
}

// Many layouts in one frame: up to 768 the sets are recycled, from 769 on the
// pool set is reset in full; the 1025th layout no longer fits the cache and
// is served without it.
// A slot's cache keeps the layouts of an earlier round: the case runs in a
// process of its own.
TEST(SetCache, ManyLayoutsInOneFrame) {
  REC_NEED_DEVICE();
  if (!rec_set_recycle()) GTEST_SKIP() << "without recycling every reset is a full one";
  testsupport::in_own_process([&] {
    struct layouts_case {
      int32_t slot;
      int layouts;
      bool full_reset;
    };
    const layouts_case cases[] = {{kSlotLayouts768, 768, false},
                                  {kSlotLayouts769, 769, true},
                                  {kSlotLayouts1025, 1025, true}};
    std::vector<VkDescriptorSetLayout> ls;
    for (int i = 0; i < 1025; i++)
      ls.push_back(make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)}));
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.layouts) + " layouts");
      std::vector<uint64_t> handles;
      for (int i = 0; i < c.layouts; i++) handles.push_back(rec_alloc_set(c.slot, ls[i]));
      take();
      std::set<uint64_t> sets;
      for (uint64_t h : handles) sets.insert(rec_set_resolve(h));
      EXPECT_EQ(sets.size(), size_t(c.layouts));
      EXPECT_EQ(sets.count(0), 0u);
      reset(c.slot);
      rec_stats st = take();
      EXPECT_EQ(st.pool_resets > 0, c.full_reset);
      real_set(c.slot, ls[0]);
      st = take();
      EXPECT_EQ(st.sets_fresh, c.full_reset ? 1u : 0u);
    }
  });
}

TEST(SetHandles, PlaceholdersWithTheRecorderOnRealSetsWithItOff) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
  const uint64_t a = rec_alloc_set(kSlotHandles, l), b = rec_alloc_set(kSlotHandles, l);
  rec_drain();
  if (rec_on()) {
    EXPECT_EQ(a >> 48, 0xD5EDu);
    EXPECT_EQ(b >> 48, 0xD5EDu);
    EXPECT_EQ((b & 0xFFFFFFFFu) - (a & 0xFFFFFFFFu), 1u) << "numbered in allocation order";
    EXPECT_NE(rec_set_resolve(a), rec_set_resolve(b));
    EXPECT_FALSE(rec_set_is_placeholder(rec_set_resolve(a)));
  } else {
    EXPECT_FALSE(rec_set_is_placeholder(a));
    EXPECT_EQ(rec_set_resolve(a), a);
  }
}

// A bind that mixes placeholders and real sets replaces only the
// placeholders.
TEST(SetHandles, MixedBindPassesRealSetsUnchanged) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
  const uint64_t p = rec_alloc_set(kSlotBind, l);
  const uint64_t r = real_set(kSlotBind, l);
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = g_vk.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb;
  ASSERT_EQ(vkAllocateCommandBuffers(vk.device, &ai, &cb), VK_SUCCESS);
  rec_BeginCommandBuffer(cb);
  VkDescriptorSet sets[3] = {reinterpret_cast<VkDescriptorSet>(r), reinterpret_cast<VkDescriptorSet>(p),
                             reinterpret_cast<VkDescriptorSet>(r)};
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 3, sets, 0, nullptr);
  rec_EndCommandBuffer(cb);
  rec_drain();
  std::lock_guard<std::mutex> hold(fake().mu);
  const std::vector<uint64_t> want = {r, rec_set_resolve(p), r};
  EXPECT_EQ(fake().bound_sets, want);
  EXPECT_FALSE(rec_set_is_placeholder(fake().bound_sets[1]));
}

// With the recorder on each write must carry one descriptor; off, the
// writes go to the driver as they are.
TEST(SetWrites, SeveralDescriptorsInOneWrite) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2)});
  vkh_buffer ub;
  std::string err;
  ASSERT_TRUE(vkh_buffer_create(vk, 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, ub, err)) << err;
  const uint64_t set = real_set(kSlotWrites, l);
  VkDescriptorBufferInfo infos[2] = {{ub.buffer, 0, 16}, {ub.buffer, 256, 16}};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = reinterpret_cast<VkDescriptorSet>(set);
  w.descriptorCount = 2;
  w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w.pBufferInfo = infos;
  if (!rec_on()) {
    rec_UpdateDescriptorSets(1, &w);
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(rec_UpdateDescriptorSets(1, &w), ::testing::ExitedWithCode(3),
              "FATAL: \\[vk\\] recorder: a descriptor write of 2 descriptors\n");
}

// Image and buffer writes each reach the driver with their own info, and a
// placeholder destination as the set it stands for.
TEST(SetWrites, ImageAndBufferInfosReachTheirSets) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 1),
                                                    binding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
  vkh_buffer ub;
  std::string err;
  ASSERT_TRUE(vkh_buffer_create(vk, 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, ub, err)) << err;
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkSampler sampler;
  ASSERT_EQ(vkCreateSampler(vk.device, &sci, nullptr, &sampler), VK_SUCCESS);
  const uint64_t set = rec_alloc_set(kSlotWriteKinds, l);
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().writes.clear();
  }
  auto *image = new VkDescriptorImageInfo{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  auto *buffer = new VkDescriptorBufferInfo{ub.buffer, 256, 32};
  auto *w = new VkWriteDescriptorSet[2]{{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
  for (int i = 0; i < 2; i++) {
    w[i].dstSet = reinterpret_cast<VkDescriptorSet>(set);
    w[i].dstBinding = uint32_t(i);
    w[i].descriptorCount = 1;
  }
  w[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  w[0].pImageInfo = image;
  w[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w[1].pBufferInfo = buffer;
  rec_UpdateDescriptorSets(2, w);
  delete[] w;
  delete image;
  delete buffer;
  rec_drain();
  std::lock_guard<std::mutex> hold(fake().mu);
  ASSERT_EQ(fake().writes.size(), 2u);
  const auto &wi = fake().writes[0], &wb = fake().writes[1];
  EXPECT_EQ(wi.set, rec_set_resolve(set));
  EXPECT_EQ(wb.set, rec_set_resolve(set));
  EXPECT_FALSE(rec_set_is_placeholder(wi.set));
  EXPECT_EQ(wi.type, VK_DESCRIPTOR_TYPE_SAMPLER);
  EXPECT_EQ(wi.image.sampler, sampler);
  EXPECT_EQ(wb.binding, 1u);
  EXPECT_EQ(wb.buffer.buffer, ub.buffer);
  EXPECT_EQ(wb.buffer.offset, 256u);
  EXPECT_EQ(wb.buffer.range, 32u);
}

// A set from the driver that carries the placeholder tag would be taken for a
// placeholder and replaced; it stops the process instead.
TEST(SetHandles, DriverSetWithThePlaceholderTagIsFatal) {
  REC_NEED_DEVICE();
  VkDescriptorSetLayout l = make_layout(vk.device, {binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          std::lock_guard<std::mutex> hold(fake().mu);
          fake().tagged_set = 0xD5ED000000001230ull;
        }
        real_set(kSlotHandles, l);
        _exit(0);
      },
      ::testing::ExitedWithCode(3),
      "FATAL: \\[vk\\] the driver returned descriptor set 0xd5ed000000001230, whose top 16 bits are the placeholder "
      "tag 0xd5ed\n");
}

}  // namespace
