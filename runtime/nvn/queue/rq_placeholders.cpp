// Stand-ins for the neighbours of the render queue that are built later: the
// back end's present path and the frame slots. Each is weak, so the real
// function replaces it as soon as its component is linked. None of this is
// the system's behaviour.
#include <cstdint>
#include <cstdlib>

#include "nvn/queue/rq_queue.h"

// Stands in for the back end's present until it exists: nothing is shown.
__attribute__((weak)) void backend_present_now(texture_host *, uint64_t) {}

// Stands in for the frame slots until they exist: no game frame was presented.
__attribute__((weak)) uint64_t renderer_present_count(void) { return 0; }
