// Debug aids of the executor: a field-by-field comparison of two pipeline
// keys (the preparation check prints why a prepared pipeline did not match a
// draw), and a greyscale dump of a depth buffer for debug frames.
#pragma once

#include <cstddef>

struct pipeline_key;
struct vk_texture;

// The number of differing fields of two pipeline keys; with `text` given,
// their names and both values (" ncolor 1/2;" ...) while it has room. Keys
// that differ only outside the named fields count (and list) their
// differing bytes instead. The text starts empty.
int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size);

// Writes the depth aspect of level 0 of a D32_SFLOAT_S8_UINT texture as a
// binary greyscale image (PGM), stretched between its smallest and largest
// depth. Anything else, and a file that cannot be written, is skipped.
// Waits for the GPU.
void debug_save_depth(vk_texture *texture, const char *path);
