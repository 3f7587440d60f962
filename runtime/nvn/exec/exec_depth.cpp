// The depth-buffer dump of debug frames (see exec_debug.h).
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "nvn/exec/exec_debug.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(dlog, "[vk] ")

void debug_save_depth(vk_texture *t, const char *path) {
  // The format is fixed because the code below reads each depth texel as one 32-bit float.
  if (!t || !t->image || !(t->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) || t->format != VK_FORMAT_D32_SFLOAT_S8_UINT ||
      !path)
    return;
  const uint32_t w = t->width, h = t->height;
  if (!w || !h) return;
  // Vulkan does not allow an image-to-buffer copy inside a render pass, so an open one ends before
  // the command buffer is fetched.
  vk_end_pass();
  const VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  const uint64_t bytes = uint64_t(w) * h * 4;
  const vk_slice rb = vk_readback(bytes);
  // Row length and image height stay zero, which Vulkan takes as tightly packed rows, matching the
  // w * h floats read back.
  VkBufferImageCopy region{};
  region.bufferOffset = rb.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  rec_CmdCopyImageToBuffer(cb, t->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
  // The copy is only recorded until this flush, so it must come before the read.
  renderer_flush();
  std::vector<float> depth(size_t(w) * h);
  if (!vk_readback_read(depth.data(), bytes)) return;
  float lo = depth[0], hi = depth[0];
  for (float v : depth) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fprintf(f, "P5 %u %u 255\n", w, h);
  std::vector<uint8_t> grey(depth.size());
  // With lo 0.25 and hi 0.75, a depth of 0.5 gives 127.5, stored as 127. A flat buffer has hi
  // equal to lo and is written black, avoiding a division by zero.
  for (size_t i = 0; i < depth.size(); i++)
    grey[i] = hi > lo ? uint8_t(double(depth[i] - lo) / double(hi - lo) * 255.0) : 0;
  fwrite(grey.data(), 1, grey.size(), f);
  fclose(f);
  dlog("saved %s (%ux%u depth %.6f..%.6f)\n", path, w, h, double(lo), double(hi));
}
