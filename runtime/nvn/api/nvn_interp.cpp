// What the NVN objects tell frame interpolation (see nvn_interp.h).
#include "nvn/api/nvn_interp.h"

void (*g_nvn_free_begin_hook)(int kind, uint64_t bytes) = nullptr;
void (*g_nvn_free_end_hook)(void) = nullptr;
