// The fast storage buffer's write-back (see vk_gfast.h). A component of its
// own: it reads the pending regions of the dispatch that filled the buffer,
// which only programs with compute dispatch have.
#include <vulkan/vulkan.h>

#include "nvn/api/nvn_program.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gfast.h"
#include "nvn/vulkan/exec/vk_gmem.h"

void gfast_finish(VkCommandBuffer cmd) {
  if (gfast_n <= 0) return;
  // The shader's stores (and its store flags) must land before they are
  // copied out of the fast buffer.
  vk_barrier_ex(cmd, false);
  VkDescriptorBufferInfo fast{};
  gfast_info(&fast);
  const uint64_t code = st.program ? st.program->stages[NVN_STAGE_COMPUTE].code : 0;
  const int n = gfast_n < GMAP_ENTRIES ? gfast_n : GMAP_ENTRIES;
  gfr_note(cmd, fast.buffer, code, gfast_stamp, gfast_slots, n);
  // Only the used bytes go back: the rest of each 256-byte block belongs to
  // whatever else lives there, which the CPU may have changed meanwhile.
  VkBufferCopy regions[GMAP_ENTRIES];
  uint32_t k = 0;
  for (int i = 0; i < n; i++)
    if (gfast_back[i].length) regions[k++] = {gfast_back[i].buf_offset, gfast_back[i].heap_offset, gfast_back[i].length};
  gmem_copy(cmd, fast.buffer, regions, k, 1);
  // The next dispatch (or the CPU after the fence) reads the heap.
  vk_barrier_ex(cmd, false);
  gfast_n = 0;
}
