// What the texture tests share: the runtime's device on lavapipe with the
// validation layer and the failing messenger, NVN texture records made from a
// short description, the create infos the texture code hands the allocator,
// the allocator's live allocation count, and a gate that holds the next
// submission of the ring on the GPU until the test opens it from the host.
#pragma once

#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvn/records/nvn_formats.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "support/vkh_runtime.h"

namespace vktex {

// An NVN texture description as the game builds one.
struct desc {
  uint32_t target = NVN_TARGET_2D;
  uint32_t format = 37;  // no Vulkan format of its own: RGBA8
  uint32_t width = 1, height = 1, depth = 1;
  uint32_t levels = 1;
  uint32_t samples = 0;
  uint32_t flags = 0;
};

// Records the reboot path must still find. A test may end with textures
// on the live list, which the fixture's reset releases after the test body
// has dropped its handles; the reset reads every listed record, so such a
// record is kept until then (freeing it with the handle left the list
// naming freed memory, and the reset freed whatever that memory came to
// hold). A record without a Vulkan side goes at once.
inline std::vector<texture_host *> g_listed_at_end;
struct tex_keep {
  void operator()(texture_host *t) const {
    if (t->backend)
      g_listed_at_end.push_back(t);
    else
      delete t;
  }
};
using tex_handle = std::unique_ptr<texture_host, tex_keep>;

inline tex_handle make(const desc &d) {
  tex_handle t(new texture_host());
  t->target = d.target;
  t->format = d.format;
  t->width = d.width;
  t->height = d.height;
  t->depth = d.depth;
  t->levels = d.levels ? d.levels : 1;
  t->samples = d.samples;
  t->flags = d.flags;
  t->layout.width = d.width;
  t->layout.height = d.height;
  t->layout.depth = d.depth;
  t->layout.levels = t->levels;
  t->layout.format = nvn_format_info(d.format);
  return t;
}

// What the texture code last asked the allocator for.
struct created {
  VkImageCreateInfo ci;
  std::vector<VkFormat> view_formats;  // from a chained format list
  VmaMemoryUsage usage;
  VmaAllocationCreateFlags flags;
};
inline std::vector<created> g_created;
inline int g_fail_next = 0;  // creations to fail with VK_ERROR_OUT_OF_DEVICE_MEMORY

inline VkResult noting_create(const VkImageCreateInfo *ci, const VmaAllocationCreateInfo *ai, VkImage *image,
                              VmaAllocation *alloc, VmaAllocationInfo *info) {
  created c{*ci, {}, ai->usage, ai->flags};
  c.ci.pNext = nullptr;
  for (auto *p = static_cast<const VkBaseInStructure *>(ci->pNext); p; p = p->pNext) {
    if (p->sType == VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO) {
      auto *fl = reinterpret_cast<const VkImageFormatListCreateInfo *>(p);
      c.view_formats.assign(fl->pViewFormats, fl->pViewFormats + fl->viewFormatCount);
    }
  }
  g_created.push_back(c);
  if (g_fail_next > 0) {
    g_fail_next--;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  return vmaCreateImage(g_vk.vma, ci, ai, image, alloc, info);
}

// The allocator's allocations now, over every heap.
inline uint32_t live_allocations() {
  vk_mem_heap heaps[VK_MAX_MEMORY_HEAPS];
  const uint32_t n = vk_mem_heaps(heaps, VK_MAX_MEMORY_HEAPS);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += heaps[i].ours_allocations;
  return sum;
}

// The lines of a captured log that come from the texture code ("[vk] "),
// in order; other threads (the recorder's start, for one) may write lines
// of their own meanwhile.
inline std::vector<std::string> vk_lines(const std::string &log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at + 1);
    if (line.rfind("[vk] ", 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

inline uint64_t timeline_value() {
  uint64_t v = 0;
  EXPECT_EQ(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v), VK_SUCCESS);
  return v;
}

// Holds the ring's next submission on the GPU. submit() first queues,
// through the recorder, a submission whose one command (a barrier) waits for
// a timeline semaphore that only the host signals, then submits the ring's
// current slot. A submission's timeline signal comes after every command
// submitted before it, so until open() the timeline stays below the held
// submission's number, whatever the driver runs early.
class gpu_gate {
 public:
  explicit gpu_gate(VkCommandPool pool) : pool_(pool) {
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &ti;
    EXPECT_EQ(vkCreateSemaphore(g_vk.dev, &si, nullptr, &gate_), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    EXPECT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb_), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(cb_, &bi), VK_SUCCESS);
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb_, &dep);
    EXPECT_EQ(vkEndCommandBuffer(cb_), VK_SUCCESS);
  }
  ~gpu_gate() {
    open();
    renderer_sync();
    vkFreeCommandBuffers(g_vk.dev, pool_, 1, &cb_);
    vkDestroySemaphore(g_vk.dev, gate_, nullptr);
  }
  // Submits the ring's current slot behind the gate; returns its number.
  uint64_t submit() {
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = gate_;
    wait.value = 1;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = cb_;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    rec_QueueSubmit2(&si, renderer_issued_seq());
    const uint64_t n = vk_pending_seq();
    renderer_submit();
    EXPECT_EQ(renderer_issued_seq(), n);
    return n;
  }
  void open() {
    if (opened_) return;
    VkSemaphoreSignalInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    si.semaphore = gate_;
    si.value = 1;
    EXPECT_EQ(vkSignalSemaphore(g_vk.dev, &si), VK_SUCCESS);
    opened_ = true;
  }

 private:
  VkCommandPool pool_;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  VkSemaphore gate_ = VK_NULL_HANDLE;
  bool opened_ = false;
};

// The runtime's device, made once per test program as in a run (the
// recorder started as CORVHOST_VK_RECORDER decides; like the runtime, the
// program never tears it down). Each test ends with the reboot path, which
// must release every texture and leave the allocator holding what it held
// when the test began.
struct tex_device {
  vkh_context vk;
  std::string error, log;
  bool ok = false;
};

inline tex_device &tex_dev() {
  static tex_device *d = [] {
    auto *t = new tex_device;
    testing::internal::CaptureStderr();
    t->ok = vkh_runtime_init(t->vk, t->error);
    if (t->ok) rec_init(0);
    t->log = testing::internal::GetCapturedStderr();
    return t;
  }();
  return *d;
}

class TexDevice : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ok_ = true;
    g_created.clear();
    g_fail_next = 0;
    g_tex_image_create_fn = noting_create;
    baseline_ = live_allocations();
  }
  void TearDown() override {
    if (!ok_) return;
    testing::internal::CaptureStderr();
    vk_textures_reset();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_nlive, 0);
    for (texture_host *t : g_listed_at_end) {
      EXPECT_EQ(t->backend, nullptr) << "the reset left a record its Vulkan side";
      delete t;
    }
    g_listed_at_end.clear();
    EXPECT_EQ(vk_dead_count(), 0);
    EXPECT_EQ(live_allocations(), baseline_);
    g_tex_image_create_fn = nullptr;
    vk_format_facts_use(nullptr);
    renderer_set_scale(1, 1);
    renderer_set_alloc_scale(1, 1);
    g_vk.lean = 0;
    g_vk.no_frame_clear = 0;
  }
  // Runs everything recorded so far on the GPU and waits for it.
  void run() { renderer_flush(); }
  VkCommandPool pool() { return tex_dev().vk.command_pool; }

  bool ok_ = false;
  uint32_t baseline_ = 0;
};

// The test's own copy of one level of one layer (all slices of a 3D
// image) of one aspect into host memory, after everything recorded so far.
// `bpb` bytes per block of `bw` x `bh` texels.
inline std::vector<uint8_t> read_level(const vk_texture *b, uint32_t aspect, uint32_t level, uint32_t layer,
                                       uint32_t bpb, uint32_t bw = 1, uint32_t bh = 1) {
  const uint32_t w = std::max<uint32_t>(b->width >> level, 1), h = std::max<uint32_t>(b->height >> level, 1);
  const uint32_t d = b->view_type == VK_IMAGE_VIEW_TYPE_3D ? std::max<uint32_t>(b->depth >> level, 1) : 1;
  const VkDeviceSize size = VkDeviceSize((w + bw - 1) / bw) * ((h + bh - 1) / bh) * d * bpb;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO;
  ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  VkBuffer buf;
  VmaAllocation mem;
  VmaAllocationInfo info;
  EXPECT_EQ(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info), VK_SUCCESS);
  const VkCommandBuffer cb = vk_cmd();
  VkBufferImageCopy region{};
  region.imageSubresource = {aspect, level, layer, 1};
  region.imageExtent = {w, h, d};
  rec_CmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &region);
  const VkMemoryBarrier2 mb = vkh_transfer_to_host();
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  rec_CmdPipelineBarrier2(cb, &dep);
  renderer_flush();
  vmaInvalidateAllocation(g_vk.vma, mem, 0, VK_WHOLE_SIZE);
  std::vector<uint8_t> out(size);
  std::memcpy(out.data(), info.pMappedData, size);
  vmaDestroyBuffer(g_vk.vma, buf, mem);
  return out;
}

}  // namespace vktex
