// Texture content hashes (see vk_tex_hash.h).
#include "nvn/vulkan/textures/vk_tex_hash.h"

#include <cstring>
#include <initializer_list>

namespace {

// Both multipliers are odd, so multiplying by them modulo 2^64 is reversible and loses nothing of
// the state.
constexpr uint64_t P = 0x100000001b3ull;
constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
constexpr uint64_t C1 = 0xc2b2ae3d27d4eb4full, C2 = 0x165667b19e3779f9ull, C3 = 0x27d4eb2f165667c5ull;

// Little-endian word at p (the host is little-endian).
inline uint64_t word(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t mix(uint64_t x) { return (x ^ (x >> 29)) * K; }

// Multiplication carries changes only towards higher bits; the shift brings them back down for the
// next round.
inline uint64_t lane(uint64_t l, uint64_t w) {
  l = (l ^ w) * P;
  return l ^ (l >> 29);
}

inline uint64_t tail(uint64_t h, const uint8_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * P;
  return h;
}

}  // namespace

// Takes whole 64-byte blocks, one word per chain, then the rest byte by byte: 150 bytes are two
// blocks and a tail of 22. The length seeds the first chain.
uint64_t tex_hash_full(const void *data, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Eight independent chains keep the multiplier busy: memory, not the
  // arithmetic, bounds the speed.
  uint64_t l0 = n ^ K, l1 = C1, l2 = C2, l3 = C3, l4 = 0x85ebca77c2b2ae63ull, l5 = 0xff51afd7ed558ccdull,
           l6 = 0xc4ceb9fe1a85ec53ull, l7 = 0x94d049bb133111ebull;
  const uint64_t blocks = n / 64;
  for (uint64_t b = 0; b < blocks; b++, p += 64) {
    l0 = lane(l0, word(p));
    l1 = lane(l1, word(p + 8));
    l2 = lane(l2, word(p + 16));
    l3 = lane(l3, word(p + 24));
    l4 = lane(l4, word(p + 32));
    l5 = lane(l5, word(p + 40));
    l6 = lane(l6, word(p + 48));
    l7 = lane(l7, word(p + 56));
  }
  uint64_t h = l0 * K;
  // The chains are folded in one after another, so exchanging two of them changes the result.
  for (const uint64_t l : {l1, l2, l3, l4, l5, l6, l7}) {
    h = (h ^ l ^ (h >> 32)) * K;
    h ^= h >> 32;
  }
  h = tail(h, p, n % 64);
  return h ^ (h >> 31);
}

// Above 65536 bytes, reads one word every n / 4096 bytes, dealt in turn to four chains. For
// 1048576 bytes that is a word every 256 bytes, 4096 words in all; a change between them goes
// unnoticed.
uint64_t tex_hash_sample(const void *data, uint64_t n) {
  if (n <= 65536) return tex_hash_full(data, n);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint64_t a = n >> 12;
  uint64_t d = n ^ 0x14650fb0739d0383ull, c = C1, b_ = C2, a_ = C3;
  uint64_t at = 0;
  for (; at + 3 * a + 8 <= n; at += 4 * a) {
    d = (d ^ word(p + at)) * P;
    c = (c ^ word(p + at + a)) * P;
    b_ = (b_ ^ word(p + at + 2 * a)) * P;
    a_ = (a_ ^ word(p + at + 3 * a)) * P;
  }
  // Strides left over from the rounds of four go to one chain. Near the end, fewer than eight
  // bytes are taken singly, so nothing past n is read.
  for (; at < n; at += a) {
    if (at + 8 <= n)
      d = (d ^ word(p + at)) * P;
    else
      d = tail(d, p + at, n - at);
  }
  c ^= mix(d);
  b_ ^= mix(c);
  a_ ^= mix(b_);
  return a_ ^ (a_ >> 31);
}

// Uses four chains and 32-byte blocks, so its values must not be compared with those of
// tex_hash_full.
uint64_t hash_full(const void *data, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t l0 = n ^ K, l1 = C1, l2 = C2, l3 = C3;
  const uint64_t blocks = n / 32;
  for (uint64_t b = 0; b < blocks; b++, p += 32) {
    l0 = lane(l0, word(p));
    l1 = lane(l1, word(p + 8));
    l2 = lane(l2, word(p + 16));
    l3 = lane(l3, word(p + 24));
  }
  uint64_t h = l0 ^ (l1 * K) ^ (l2 * C1) ^ (l3 * C2);
  h = tail(h, p, n % 32);
  return h ^ (h >> 31);
}

uint64_t tex_hash_sample_bytes(const void *data, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Up to 4096 bytes each byte counts; 10000 bytes give a step of 2 and 5000 bytes read.
  const uint64_t step = n <= 4096 ? 1 : n >> 12;
  uint64_t d = 0x14650fb0739d0383ull;
  for (uint64_t x = 0; x < n; x += step) d = (d ^ p[x]) * P;
  return d ^ n;
}
