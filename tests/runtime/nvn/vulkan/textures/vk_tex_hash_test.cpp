// Texture content hashes: the full hashes see every byte (and the length),
// the sampled hash equals the full one for small textures and otherwise
// reads exactly its ~4096 spread words, and the byte-wise pair gives other
// values than the fast pair.
#include "nvn/vulkan/textures/vk_tex_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

using hash_fn = uint64_t (*)(const void *, uint64_t);

struct named_hash {
  const char *name;
  hash_fn fn;
};
const named_hash k_full[] = {{"tex_hash_full", tex_hash_full}, {"hash_full", hash_full}};

// Whole blocks, tails of every length and large sizes: flipping any one
// byte changes the hash.
TEST(TexHash, FullHashesSeeEveryByte) {
  std::vector<uint64_t> sizes;
  for (uint64_t n = 1; n <= 200; n++) sizes.push_back(n);
  sizes.insert(sizes.end(), {4096, 4096 + 13, 65536, 65537, 1000003});
  std::mt19937 rng(11);
  for (const named_hash &h : k_full) {
    for (uint64_t n : sizes) {
      SCOPED_TRACE(std::string(h.name) + " size " + std::to_string(n));
      std::vector<uint8_t> v = random_bytes(n, uint32_t(n));
      const uint64_t base = h.fn(v.data(), n);
      const int probes = n <= 200 ? int(n) : 300;
      for (int k = 0; k < probes; k++) {
        const uint64_t at = n <= 200 ? uint64_t(k) : rng() % n;
        v[at] ^= uint8_t(1u << (k % 8));
        ASSERT_NE(h.fn(v.data(), n), base) << "byte " << at;
        v[at] ^= uint8_t(1u << (k % 8));
      }
    }
  }
}

// Zero bytes of different lengths hash differently, so a texture that grows
// or shrinks over the same memory is seen to change.
TEST(TexHash, TheLengthCounts) {
  const std::vector<uint8_t> zeros(70000, 0);
  for (const hash_fn fn : {tex_hash_full, hash_full, tex_hash_sample, tex_hash_sample_bytes}) {
    std::set<uint64_t> seen;
    for (uint64_t n : {0, 1, 8, 63, 64, 65, 4096, 65536, 65544, 70000}) seen.insert(fn(zeros.data(), n));
    EXPECT_EQ(seen.size(), 10u);
  }
}

// Up to 64 KiB the sample is the full hash; above, it reads about 4096
// words spread evenly, and a change anywhere else goes unseen until the
// next full hash.
TEST(TexHash, SampleReadsItsSpreadWordsOnly) {
  for (uint64_t n : {1, 100, 4096, 65536}) {
    const std::vector<uint8_t> v = random_bytes(n, 5);
    EXPECT_EQ(tex_hash_sample(v.data(), n), tex_hash_full(v.data(), n)) << n;
  }
  // 1 MiB + 40: words 256 bytes apart, then the tail bytes.
  const uint64_t n = (1u << 20) + 40;
  std::vector<uint8_t> v = random_bytes(n, 6);
  const uint64_t base = tex_hash_sample(v.data(), n);
  uint64_t seen = 0, off_grid = 0;
  for (uint64_t at = 0; at < n; at += 8) {
    const uint64_t len = std::min<uint64_t>(8, n - at);
    for (uint64_t i = 0; i < len; i++) v[at + i] ^= 0xA5;
    const bool changed = tex_hash_sample(v.data(), n) != base;
    for (uint64_t i = 0; i < len; i++) v[at + i] ^= 0xA5;
    if (!changed) continue;
    seen++;
    if (at % 256 != 0 && at < (n >> 12) * 4096) off_grid++;
  }
  EXPECT_GE(seen, 4096u);
  EXPECT_LE(seen, 4100u);
  EXPECT_EQ(off_grid, 0u) << "a word between the sampled ones was read";
  // The word at byte 8 lies between two samples.
  v[8] ^= 1;
  EXPECT_EQ(tex_hash_sample(v.data(), n), base);
  EXPECT_NE(tex_hash_full(v.data(), n), tex_hash_full(random_bytes(n, 6).data(), n));
}

// The byte-wise sample reads every byte of small textures and one byte in
// n >> 12 of large ones; the byte-wise pair differs from the fast pair.
TEST(TexHash, ByteWiseHashesAreTheirOwn) {
  std::vector<uint8_t> small = random_bytes(4096, 7);
  const uint64_t s0 = tex_hash_sample_bytes(small.data(), small.size());
  for (size_t at : {0, 1, 2047, 4095}) {
    small[at] ^= 1;
    EXPECT_NE(tex_hash_sample_bytes(small.data(), small.size()), s0) << at;
    small[at] ^= 1;
  }
  std::vector<uint8_t> big = random_bytes(1u << 20, 8);
  const uint64_t b0 = tex_hash_sample_bytes(big.data(), big.size());
  big[256] ^= 1;
  EXPECT_NE(tex_hash_sample_bytes(big.data(), big.size()), b0);
  big[256] ^= 1;
  big[257] ^= 1;
  EXPECT_EQ(tex_hash_sample_bytes(big.data(), big.size()), b0);

  for (uint64_t n : {17, 4096, 100000}) {
    const std::vector<uint8_t> v = random_bytes(n, 9);
    EXPECT_NE(hash_full(v.data(), n), tex_hash_full(v.data(), n)) << n;
    EXPECT_NE(tex_hash_sample_bytes(v.data(), n), tex_hash_sample(v.data(), n)) << n;
  }
}

}  // namespace
