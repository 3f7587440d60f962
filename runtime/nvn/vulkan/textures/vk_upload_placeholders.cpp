// Weak stand-ins for the texture uploads' neighbours (see vk_upload_placeholders.h).
#include "nvn/vulkan/textures/vk_upload_placeholders.h"

#include "nvn/queue/rq_queue.h"

// Link-time fallbacks under which page queries answer unknown, NV12 frames are ignored, and an
// upload item is applied synchronously on the calling thread.
__attribute__((weak)) int vk_pages_changed(uint64_t, uint64_t, uint32_t, uint32_t *) { return -1; }
__attribute__((weak)) int pages_seen_runs(uint64_t, uint64_t, uint32_t, pt_run *, int) { return -1; }

__attribute__((weak)) void vk_convert_nv12(vk_texture *, const void *, uint32_t, uint32_t, uint32_t, uint32_t) {}

__attribute__((weak)) bool rq_on(void) { return false; }
__attribute__((weak)) uint64_t rq_upload(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2,
                                         int32_t p3, int32_t p4) {
  // Ownership of `data` passes on to backend_upload_now, so nothing is freed here.
  backend_upload_now(texture, kind, data, p1, p2, p3, p4);
  return 0;
}
