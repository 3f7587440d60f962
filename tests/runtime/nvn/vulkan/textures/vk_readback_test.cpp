// Readbacks and pass barriers on the runtime's device: images uploaded
// through the transient ring and read back through the readback buffer
// hold the uploaded bytes; a scripted upload-draw-readback sequence with the
// ring's barriers has no hazard for synchronization validation, and the same
// sequence without a barrier is reported.
#include "nvn/vulkan/textures/vk_readback.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "platform/plat_mem.h"
#include "runtime/nvn/vulkan/submit/vk_submit_fixture.h"
#include "sub_copy.frag.h"
#include "sub_copy.vert.h"
#include "support/vkh_pipeline.h"

namespace {

constexpr uint64_t kMB = 1048576;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    v[i] = (uint8_t)(x >> 24);
  }
  return v;
}

VkImageAspectFlags aspect_of(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

class Readback : public testing::Test {
 protected:
  void SetUp() override { SUB_NEED_DEVICE(); }
  void TearDown() override {
    if (!sub_device().ok) return;
    queue_quiet();
    for (vkh_image &i : images_) vkh_image_destroy(sub_device().vk, i);
  }
  vkh_image &image(VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    queue_quiet();  // the harness makes its images on the queue itself
    images_.emplace_back();
    std::string err;
    EXPECT_TRUE(vkh_image_create(sub_device().vk, f, w, h, usage, images_.back(), err)) << err;
    return images_.back();
  }
  // Records a copy of `bytes` (tightly packed) into the image: in the upload
  // buffer, or in the main one.
  static void upload(const vkh_image &img, const std::vector<uint8_t> &bytes, bool in_upload_buffer) {
    const vk_slice s = vk_transient_copy(bytes.data(), bytes.size(), 16);
    VkBufferImageCopy r{};
    r.bufferOffset = s.offset;
    r.imageSubresource = {aspect_of(img.format), 0, 0, 1};
    r.imageExtent = {img.width, img.height, 1};
    rec_CmdCopyBufferToImage(in_upload_buffer ? vk_upload_cmd() : vk_cmd(), s.buffer, img.image,
                             VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  }
  // The test's own copy of the image into the readback buffer, at `at`.
  static void read_into_readback(const vkh_image &img, uint64_t size, uint64_t at = 0) {
    const vk_slice rb = vk_readback(at + size);
    VkBufferImageCopy r{};
    r.bufferOffset = at;
    r.imageSubresource = {aspect_of(img.format), 0, 0, 1};
    r.imageExtent = {img.width, img.height, 1};
    rec_CmdCopyImageToBuffer(vk_cmd(), img.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
  }
  std::deque<vkh_image> images_;  // references stay valid as it grows
};

struct image_row {
  const char *name;
  VkFormat format;
  uint32_t width, height;
  size_t bytes;
};

TEST_F(Readback, ImagesHoldTheUploadedBytes) {
  const image_row rows[] = {
      {"R8G8B8A8", VK_FORMAT_R8G8B8A8_UNORM, 32, 16, 32 * 16 * 4},
      {"BC1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 32, 32, 8 * 8 * 8},
      {"BC7", VK_FORMAT_BC7_UNORM_BLOCK, 16, 32, 4 * 8 * 16},
      {"D16", VK_FORMAT_D16_UNORM, 24, 8, 24 * 8 * 2},
      {"D32", VK_FORMAT_D32_SFLOAT, 16, 16, 16 * 16 * 4},
  };
  uint32_t seed = 1;
  for (const image_row &r : rows) {
    SCOPED_TRACE(r.name);
    vkh_image &img = image(r.format, r.width, r.height,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    std::vector<uint8_t> bytes = pattern(r.bytes, seed++);
    if (r.format == VK_FORMAT_D32_SFLOAT) {
      // Depth copies of this format take values in [0, 1].
      for (size_t i = 0; i < r.bytes; i += 4) {
        const float f = (float)bytes[i] / 255.0f;
        std::memcpy(&bytes[i], &f, 4);
      }
    }
    // Then, with the GPU busy: a second readback, and a submission whose
    // upload overwrites the image that readback still reads.
    const std::vector<uint8_t> second(bytes.rbegin(), bytes.rend());
    upload(img, bytes, true);
    read_into_readback(img, r.bytes, 0);
    renderer_flush();
    read_into_readback(img, r.bytes, r.bytes);
    renderer_submit();
    upload(img, second, true);
    read_into_readback(img, r.bytes, 2 * r.bytes);
    renderer_flush();
    std::vector<uint8_t> back(3 * r.bytes, 0);
    ASSERT_TRUE(vk_readback_read(back.data(), back.size()));
    const auto part = [&](int i) {
      return std::vector<uint8_t>(back.begin() + (long)(i * r.bytes), back.begin() + (long)((i + 1) * r.bytes));
    };
    EXPECT_EQ(part(0), bytes);
    EXPECT_EQ(part(1), bytes);
    EXPECT_EQ(part(2), second);
  }
}

TEST_F(Readback, TheBufferGrowsIn16MBSteps) {
  queue_quiet();
  vk_readback_destroy();  // the buffer earlier cases grew
  EXPECT_EQ(vk_readback_capacity(), 0u);
  const vk_slice a = vk_readback(20 * kMB);
  EXPECT_EQ(vk_readback_capacity(), 32 * kMB);
  EXPECT_EQ(a.offset, 0u);
  a.host[32 * kMB - 1] = 1;  // mapped to its end
  const vk_slice b = vk_readback(10 * kMB);
  EXPECT_EQ(b.buffer, a.buffer);
  EXPECT_EQ(vk_readback_capacity(), 32 * kMB);
  const vk_slice c = vk_readback(32 * kMB + 1);
  EXPECT_EQ(vk_readback_capacity(), 48 * kMB);
  EXPECT_NE(c.host, nullptr);
  std::vector<uint8_t> out(16);
  EXPECT_FALSE(vk_readback_read(out.data(), 48 * kMB + 1));
}

TEST_F(Readback, AGuestTargetMustLieInsideGuestMemory) {
  ASSERT_TRUE(g_guest_reserved);
  const vk_slice rb = vk_readback(256);
  for (int i = 0; i < 256; i++) rb.host[i] = (uint8_t)i;
  uint8_t *guest = reinterpret_cast<uint8_t *>(GUEST_HEAP_BASE + 0x20000);
  std::memset(guest, 0, 256);
  EXPECT_TRUE(vk_readback_to_guest(GUEST_HEAP_BASE + 0x20000, 256, "texture readback"));
  EXPECT_EQ(guest[255], 255);

  uint8_t host[64];
  std::memset(host, 0xEE, sizeof host);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vk_readback_to_guest(reinterpret_cast<uint64_t>(host), sizeof host, "texture readback"));
  EXPECT_FALSE(vk_readback_to_guest(g_hi - 16, 64, "texture readback"));
  const std::string log = testing::internal::GetCapturedStderr();
  for (uint8_t b : host) ASSERT_EQ(b, 0xEE) << "host memory was written";
  EXPECT_NE(log.find("[vk] texture readback at "), std::string::npos) << log;
  EXPECT_NE(log.find("lies outside guest memory: skipped\n"), std::string::npos) << log;
}

// A textured draw that copies a texture into a target: the pipeline, its
// layout and a sampler.
struct copy_draw {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;

  void create(VkFormat format) {
    VkDevice dev = g_vk.dev;
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT};
    VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 1;
    dl.pBindings = &b;
    ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &dl, nullptr, &set_layout), VK_SUCCESS);
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &set_layout;
    ASSERT_EQ(vkCreatePipelineLayout(dev, &pl, nullptr, &layout), VK_SUCCESS);
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ASSERT_EQ(vkCreateSampler(dev, &si, nullptr, &sampler), VK_SUCCESS);

    vkh_pipeline_info pi;
    pi.vertex = vkh_shader_module(dev, sub_copy_vert, sizeof sub_copy_vert);
    pi.fragment = vkh_shader_module(dev, sub_copy_frag, sizeof sub_copy_frag);
    ASSERT_TRUE(pi.vertex && pi.fragment);
    pi.layout = layout;
    vkh_vec2_stream(pi);
    pi.colors = {format};
    ASSERT_EQ(vkh_graphics_pipeline(dev, pi, pipeline), VK_SUCCESS);
    vkDestroyShaderModule(dev, pi.vertex, nullptr);
    vkDestroyShaderModule(dev, pi.fragment, nullptr);
  }
  void destroy() {
    vkDestroyPipeline(g_vk.dev, pipeline, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    vkDestroySampler(g_vk.dev, sampler, nullptr);
    // The set layout stays: the ring's descriptor pools remember it.
  }

  // Records the draw of `tex` into `target` as the executor would: a pass
  // barrier, the pass, the draw, and a full barrier after it.
  void record(const vkh_image &tex, const vkh_image &target) {
    VkCommandBuffer cb = vk_cmd();
    const VkDescriptorSet set = vk_alloc_set(set_layout);
    VkDescriptorImageInfo ii{sampler, tex.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    rec_UpdateDescriptorSets(1, &w);
    const float tri[6] = {-1, -1, 3, -1, -1, 3};
    const vk_slice v = vk_transient_copy(tri, sizeof tri, 16);

    vk_barrier_ex(cb, true);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = target.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {target.width, target.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rec_CmdBeginRendering(cb, &ri);
    rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport view{0, 0, (float)target.width, (float)target.height, 0, 1};
    rec_CmdSetViewport(cb, 0, 1, &view);
    rec_CmdSetScissor(cb, 0, 1, &ri.renderArea);
    rec_CmdBindVertexBuffers(cb, 0, 1, &v.buffer, &v.offset);
    rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    rec_CmdDraw(cb, 3, 1, 0, 0);
    rec_CmdEndRendering(cb);
    vk_full_barrier(cb);
  }
};

// Frames of upload, draw and readback with the ring's barriers: the target
// holds each frame's texture, and synchronization validation (whose reports
// fail the test) finds no hazard, also where a frame overwrites what the one
// before still read.
TEST_F(Readback, UploadDrawReadbackHasNoHazard) {
  const uint32_t w = 32, h = 32;
  const size_t size = w * h * 4;
  vkh_image &tex = image(VK_FORMAT_R8G8B8A8_UNORM, w, h, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  vkh_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  copy_draw draw;
  draw.create(VK_FORMAT_R8G8B8A8_UNORM);
  // Three frames in flight at once; the third draws again without an
  // upload, so only the pass barrier stands between its draw and the second
  // frame's readback.
  std::vector<uint8_t> frames[3];
  for (uint32_t frame = 0; frame < 3; frame++) {
    frames[frame] = frame < 2 ? pattern(size, 100 + frame) : frames[1];
    if (frame < 2) upload(tex, frames[frame], true);
    draw.record(tex, target);
    read_into_readback(target, size, frame * size);
    renderer_submit();
  }
  renderer_flush();
  std::vector<uint8_t> back(3 * size, 0);
  ASSERT_TRUE(vk_readback_read(back.data(), back.size()));
  for (uint32_t frame = 0; frame < 3; frame++)
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + (long)(frame * size), back.begin() + (long)((frame + 1) * size)),
              frames[frame])
        << "frame " << frame;
  queue_quiet();
  draw.destroy();
}

// The check above can fail: an upload read back without a barrier between
// the two copies is reported as a hazard.
TEST_F(Readback, AMissingBarrierIsReported) {
  vkh_image &img =
      image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  const std::vector<uint8_t> bytes = pattern(16 * 16 * 4, 7);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        upload(img, bytes, false);
        read_into_readback(img, bytes.size());
        renderer_flush();
      },
      "SYNC-HAZARD-READ-AFTER-WRITE");
}

}  // namespace
