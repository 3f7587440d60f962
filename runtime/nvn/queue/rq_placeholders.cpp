// Stand-ins for the neighbours of the render queue that are built later: the
// back end's upload path. Each is weak, so the real function replaces it as soon
// as its component is linked. None of this is the system's behaviour.
#include <cstdint>
#include <cstdlib>

#include "nvn/queue/rq_queue.h"

// Stands in for the back end's uploads until they exist: the pixels are freed
// as the real upload frees them.
__attribute__((weak)) void backend_upload_now(texture_host *, int32_t, void *data, int32_t, int32_t, int32_t,
                                              int32_t) {
  free(data);
}

