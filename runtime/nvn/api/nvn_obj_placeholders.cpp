// Weak stand-ins for the neighbours of the NVN device, queues, pools,
// programs and windows (see nvn_obj_placeholders.h).
#include "nvn/api/nvn_obj_placeholders.h"

__attribute__((weak)) void backend_pool_written(uint64_t, uint64_t) {}
