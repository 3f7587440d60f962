// The fast storage buffer's write-back (see vk_gfast.h). A component of its
// own: only programs with compute dispatch write back the pending regions of
// the dispatch that filled the buffer.
#include <vulkan/vulkan.h>

#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gfast.h"
#include "nvn/vulkan/exec/vk_gmem.h"

void gfast_finish(VkCommandBuffer cmd, uint64_t code, uint32_t stamp, const gfast_region back[GMAP_ENTRIES],
                  const uint16_t slots[GMAP_ENTRIES], int count) {
  if (count <= 0) return;
  // The shader's stores (and its store flags) must land before they are
  // copied out of the fast buffer.
  vk_barrier_ex(cmd, false);
  VkDescriptorBufferInfo fast{};
  gfast_info(&fast);
  const int n = count < GMAP_ENTRIES ? count : GMAP_ENTRIES;
  gfr_note(cmd, fast.buffer, code, stamp, slots, n);
  // Only the used bytes go back: the rest of each 256-byte block belongs to
  // whatever else lives there, which the CPU may have changed meanwhile.
  VkBufferCopy regions[GMAP_ENTRIES];
  uint32_t k = 0;
  for (int i = 0; i < n; i++)
    if (back[i].length) regions[k++] = {back[i].buf_offset, back[i].heap_offset, back[i].length};
  gmem_copy(cmd, fast.buffer, regions, k, 1);
  // The next dispatch (or the CPU after the fence) reads the heap.
  vk_barrier_ex(cmd, false);
}
