/* The header compiles as C, with its static checks, and reports its offsets. */
#include <stddef.h>

#include "cpu.h"

size_t cpu_layout_c_offset_v0(void) { return offsetof(guest_context, v); }
size_t cpu_layout_c_offset_owner(void) { return offsetof(guest_context, owner); }
size_t cpu_layout_c_size(void) { return sizeof(guest_context); }
