// Content hashes of game textures, for change detection: a full hash of
// every byte, and a sampled hash that reads about 4096 words spread over
// the texture, so that a large static texture costs little to check.
//
//   if (tex_hash_sample(p, n) != b->sample_hash) ... // maybe changed: hash fully
//
// The byte-wise pair (hash_full and tex_hash_sample_bytes) is the slower
// older form, still selectable for comparison; it gives other values.
#pragma once

#include <cstdint>

// Eight multiply-xor lanes over whole 64-byte blocks, then the tail bytes.
uint64_t tex_hash_full(const void *data, uint64_t n);
// tex_hash_full for n <= 65,536. Larger: four lanes over words at
// intervals of n >> 12 bytes, about 4096 words in all, plus the tail.
uint64_t tex_hash_sample(const void *data, uint64_t n);
// Four lanes over whole 32-byte blocks, then the tail bytes.
uint64_t hash_full(const void *data, uint64_t n);
// One byte every max(n >> 12, 1) bytes (every byte up to 4096 bytes).
uint64_t tex_hash_sample_bytes(const void *data, uint64_t n);
