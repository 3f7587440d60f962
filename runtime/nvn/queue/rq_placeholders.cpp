// Stand-ins for the neighbours of the render queue that are built later: the
// back end's present and upload paths, the frame slots and the pool hooks.
// Each is weak, so the real function replaces it as soon
// as its component is linked. None of this is the system's behaviour.
#include <cstdint>
#include <cstdlib>

#include "nvn/queue/rq_queue.h"

// Stands in for the back end's present until it exists: nothing is shown.
__attribute__((weak)) void backend_present_now(texture_host *, uint64_t) {}

// Stands in for the back end's uploads until they exist: the pixels are freed
// as the real upload frees them.
__attribute__((weak)) void backend_upload_now(texture_host *, int32_t, void *data, int32_t, int32_t, int32_t,
                                              int32_t) {
  free(data);
}

// Stand in for the back end's pool hooks, which have no effect in the Vulkan back end.
__attribute__((weak)) int backend_pool_push(void) { return 0; }
__attribute__((weak)) void backend_pool_pop(void) {}

