// The command pool's host allocator through the callbacks the driver calls:
// every size class and the large path at every alignment, reallocation in
// both directions, the null and zero cases, and memory reuse across many
// reset-like rounds (what a command buffer beginning again does).
#include "nvn/vulkan/record/vk_host_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct allocator {
  vk_host_alloc *a = vk_host_alloc_create();
  const VkAllocationCallbacks &cb = *vk_host_alloc_callbacks(a);
  ~allocator() { vk_host_alloc_destroy(a); }
  void *alloc(size_t n, size_t al) {
    return cb.pfnAllocation(cb.pUserData, n, al, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  }
  void *realloc(void *p, size_t n, size_t al) {
    return cb.pfnReallocation(cb.pUserData, p, n, al, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  }
  void free(void *p) { cb.pfnFree(cb.pUserData, p); }
};

uint8_t pattern(size_t block, size_t i) { return uint8_t(block * 31 + i * 7 + 1); }

void fill(void *p, size_t n, size_t block) {
  auto *b = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = pattern(block, i);
}

// The index of the first byte that differs from the pattern, or n.
size_t first_bad(const void *p, size_t n, size_t block) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != pattern(block, i)) return i;
  return n;
}

// Sizes on both sides of the step classes, the power-of-two classes and the
// end of the small path, up to a slab.
const size_t kSizes[] = {1,    7,    8,    15,   16,   17,   31,   33,    100,   240,   495,  496,
                         497,  512,  513,  1000, 1008, 1009, 2032, 2100,  4080,  4081,  8176, 8177,
                         8192, 9000, 16384, 40000, 65536};
const size_t kAligns[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

TEST(VkHostAlloc, EveryClassAndAlignmentGivesAlignedBlocksThatDoNotOverlap) {
  allocator al;
  struct live {
    void *p;
    size_t n, align;
  };
  std::vector<live> blocks;
  // Every block is alive at once and written in full, so an overlap, a short
  // block or a header written inside a neighbour shows as a changed pattern.
  for (int round = 0; round < 3; round++)
    for (size_t n : kSizes)
      for (size_t a : kAligns) {
        void *p = al.alloc(n, a);
        ASSERT_NE(p, nullptr) << n << " bytes aligned " << a;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u) << n << " bytes aligned " << a;
        EXPECT_GE(vk_host_alloc_usable(p), n);
        fill(p, n, blocks.size());
        blocks.push_back({p, n, a});
      }
  for (size_t i = 0; i < blocks.size(); i++)
    EXPECT_EQ(first_bad(blocks[i].p, blocks[i].n, i), blocks[i].n)
        << blocks[i].n << " bytes aligned " << blocks[i].align;
  for (const live &b : blocks) al.free(b.p);
}

TEST(VkHostAlloc, ReallocationKeepsTheBytesBothWays) {
  struct row {
    size_t from, to, align;
  };
  // Within a class, across step and power-of-two classes, into and out of
  // the large path, and over-aligned.
  const row rows[] = {
      {8, 12, 8},       {8, 200, 8},        {200, 8, 8},       {500, 600, 8},     {600, 500, 16},
      {1000, 5000, 8},  {5000, 1000, 8},    {100, 20000, 8},   {20000, 100, 8},   {20000, 60000, 16},
      {60000, 20000, 4}, {64, 64, 64},      {64, 3000, 128},   {3000, 64, 256},   {40, 40, 16},
  };
  allocator al;
  for (const row &r : rows) {
    // Neighbours on both sides catch a copy that writes past the new block.
    void *before = al.alloc(r.to, r.align);
    void *p = al.alloc(r.from, r.align);
    void *after = al.alloc(r.to, r.align);
    fill(before, r.to, 1);
    fill(after, r.to, 2);
    fill(p, r.from, 3);
    void *q = al.realloc(p, r.to, r.align);
    ASSERT_NE(q, nullptr) << r.from << " -> " << r.to;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % r.align, 0u) << r.from << " -> " << r.to;
    EXPECT_GE(vk_host_alloc_usable(q), r.to);
    const size_t kept = r.from < r.to ? r.from : r.to;
    EXPECT_EQ(first_bad(q, kept, 3), kept) << r.from << " -> " << r.to;
    // The grown part is the caller's to write.
    fill(q, r.to, 4);
    EXPECT_EQ(first_bad(before, r.to, 1), r.to) << r.from << " -> " << r.to;
    EXPECT_EQ(first_bad(after, r.to, 2), r.to) << r.from << " -> " << r.to;
    EXPECT_EQ(first_bad(q, r.to, 4), r.to);
    al.free(q);
    al.free(before);
    al.free(after);
  }
}

TEST(VkHostAlloc, NullAndZeroAreHandled) {
  allocator al;
  al.free(nullptr);  // a no-op, as the driver may free what it never got
  void *p = al.realloc(nullptr, 40, 8);  // reallocating null allocates
  ASSERT_NE(p, nullptr);
  fill(p, 40, 5);
  EXPECT_EQ(al.realloc(p, 0, 8), nullptr);  // reallocating to zero frees
  void *z = al.alloc(0, 8);  // never null: that would read as out of memory
  EXPECT_NE(z, nullptr);
  al.free(z);
}

TEST(VkHostAlloc, RoundsOfAllocateAndFreeReuseTheSlabs) {
  allocator al;
  // Like a command buffer recording a frame of mixed commands and being reset:
  // every round allocates the same mix and frees it all.
  std::vector<void *> live;
  size_t after_first = 0;
  for (int round = 0; round < 200; round++) {
    for (int i = 0; i < 3000; i++) {
      const size_t n = kSizes[size_t(i * 7 + round) % 20];  // all small classes
      live.push_back(al.alloc(n, 8));
      ASSERT_NE(live.back(), nullptr);
    }
    for (void *p : live) al.free(p);
    live.clear();
    if (round == 0) after_first = vk_host_alloc_slabs(al.a);
  }
  EXPECT_GT(after_first, 0u);
  // The mix shifts between rounds, so a class may need a little more than it
  // had; what must not happen is growth with the number of rounds.
  EXPECT_LE(vk_host_alloc_slabs(al.a), after_first * 2) << "first round " << after_first;
}

}  // namespace
