// Index forms that Vulkan lacks. Quads, triangle fans and polygons become
// triangle-list indices; 8-bit indices are widened to 16 bits. Pure
// functions of their arguments, used by the draw path.
#pragma once

#include <cstdint>

// A newly allocated list of *n 32-bit triangle-list indices with room for one
// index more (so a caller may copy n x 4 + 4 bytes in one piece); the caller
// frees it. Source indices are 8-bit for type 0, 16-bit for type 1, 32-bit
// otherwise; without them (null) index k stands for first + k.
//   mode 7 (quads): each whole group of four (a, b, c, d) gives a, b, c, a,
//     c, d; trailing vertices are dropped.
//   modes 6 (fan) and 9 (polygon), and any other: for count >= 3 the
//     triangles (v0, v(i+1), v(i+2)) for i = 0..count-3.
// A list too long for 32-bit counts, or one that cannot be allocated, gives
// null with *n = 0 (logged).
uint32_t *expand_indices(uint32_t mode, uint32_t count, const void *indices, uint32_t type, uint32_t first,
                         uint32_t *n);

// Widens 8-bit indices to 16 bits; with primitive restart on, 0xFF becomes
// the 16-bit restart value 0xFFFF. Returns the largest index written, not
// counting restart values (0 when there is none).
uint32_t widen_indices8(const uint8_t *src, uint32_t count, bool restart, uint16_t *out);

// The largest of `count` indices of the given type (0 8-bit, 1 16-bit,
// otherwise 32-bit), not counting those equal to `skip` (0 when there is none).
uint32_t max_index(const void *indices, uint32_t count, uint32_t type, uint32_t skip);
