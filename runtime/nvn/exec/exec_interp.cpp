// What the executor hands frame interpolation (see exec_interp.h).
#include "nvn/exec/exec_interp.h"

bool (*g_interp_list_hook)(uint64_t handle) = nullptr;
void (*g_interp_draw_hook)(uint64_t key, int depth_only) = nullptr;
const void *(*g_interp_cbuf_hook)(int kind, int ignored, int slot, const void *data, uint32_t size,
                                  uint32_t used) = nullptr;
void (*g_interp_reset_hook)(void) = nullptr;
