#include "nvn/vulkan/record/vk_host_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Under AddressSanitizer the slabs are poisoned except for the blocks in use
// (up to the size asked for), so an overrun inside a slab is reported as it
// would be for malloc.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_HOST_ALLOC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VK_HOST_ALLOC_ASAN 1
#endif
#ifdef VK_HOST_ALLOC_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kSlab = 64 * 1024;
constexpr size_t kStep = 16;
constexpr size_t kStepClasses = 32;  // blocks of 16 .. 512 bytes
constexpr size_t kPow2Classes = 4;   // 1, 2, 4, 8 KiB
constexpr size_t kClasses = kStepClasses + kPow2Classes;
constexpr size_t kMaxSmall = 8192;
constexpr uint32_t kLarge = 0xffffffffu;

// In front of every block: its class (kLarge for aligned_alloc's) and the
// size asked for, which bounds what a reallocation copies. A large block also
// keeps the offset back to what aligned_alloc returned (the header sits just
// before the user's pointer, whatever the alignment).
struct header {
  uint32_t cls;
  uint32_t size_lo;  // the size asked for, low and high words
  uint32_t size_hi;
  uint32_t back;     // large blocks: bytes from the raw allocation to the user's pointer
};
static_assert(sizeof(header) == kHeader);

struct free_block {
  free_block *next;
};

size_t asked_of(const header *h) { return size_t(uint64_t(h->size_lo) | uint64_t(h->size_hi) << 32); }
void set_asked(header *h, size_t n) {
  h->size_lo = uint32_t(n);
  h->size_hi = uint32_t(uint64_t(n) >> 32);
}

size_t class_bytes(size_t cls) {
  return cls < kStepClasses ? (cls + 1) * kStep : size_t(1024) << (cls - kStepClasses);
}

// The class of a block of `total` bytes (header included), total <= kMaxSmall.
size_t class_of(size_t total) {
  if (total <= kStepClasses * kStep) return (total + kStep - 1) / kStep - 1;
  size_t cls = kStepClasses;
  while (class_bytes(cls) < total) cls++;
  return cls;
}

header *header_of(void *p) { return reinterpret_cast<header *>(static_cast<char *>(p) - kHeader); }
const header *header_of(const void *p) {
  return reinterpret_cast<const header *>(static_cast<const char *>(p) - kHeader);
}

}  // namespace

struct vk_host_alloc {
  VkAllocationCallbacks cb{};
  free_block *free_list[kClasses] = {};
  char *bump = nullptr;  // the unused tail of the newest slab
  char *bump_end = nullptr;
  std::vector<void *> slabs;

  void *small(size_t size) {
    const size_t cls = class_of(size + kHeader);
    char *block;
    if (free_block *f = free_list[cls]) {
      free_list[cls] = f->next;
      block = reinterpret_cast<char *>(f) - kHeader;
    } else {
      const size_t bytes = class_bytes(cls);
      if (size_t(bump_end - bump) < bytes) {
        // The old slab's tail is left unused: it is smaller than this class
        // and taking it apart for smaller classes is not worth the work.
        void *s = aligned_alloc(64, kSlab);
        if (!s) return nullptr;
        slabs.push_back(s);
        POISON(s, kSlab);
        bump = static_cast<char *>(s);
        bump_end = bump + kSlab;
      }
      block = bump;
      bump += bytes;
    }
    UNPOISON(block, kHeader + size);
    header *h = reinterpret_cast<header *>(block);
    h->cls = uint32_t(cls);
    set_asked(h, size);
    return block + kHeader;
  }

  static void *large(size_t size, size_t alignment) {
    const size_t align = alignment < kHeader ? kHeader : alignment;
    const size_t front = align;  // >= kHeader and keeps the user's pointer aligned
    if (size > SIZE_MAX - front - align) return nullptr;
    const size_t total = (front + size + align - 1) / align * align;
    char *raw = static_cast<char *>(aligned_alloc(align, total));
    if (!raw) return nullptr;
    char *user = raw + front;
    POISON(user + size, total - front - size);
    header *h = header_of(user);
    h->cls = kLarge;
    set_asked(h, size);
    h->back = uint32_t(front);
    return user;
  }

  void *alloc(size_t size, size_t alignment) {
    // A zero-sized request still gets a block: the caller would take null
    // for running out of memory.
    if (size == 0) size = 1;
    if (alignment <= kHeader && size <= kMaxSmall - kHeader) return small(size);
    return large(size, alignment);
  }

  void release(void *p) {
    if (!p) return;
    header *h = header_of(p);
    if (h->cls == kLarge) {
      free(static_cast<char *>(p) - h->back);
      return;
    }
    UNPOISON(p, sizeof(free_block));
    free_block *f = static_cast<free_block *>(p);
    f->next = free_list[h->cls];
    free_list[h->cls] = f;
    POISON(static_cast<char *>(p) + sizeof(free_block), class_bytes(h->cls) - kHeader - sizeof(free_block));
  }

  void *realloc(void *p, size_t size, size_t alignment) {
    if (!p) return alloc(size, alignment);
    if (size == 0) {
      release(p);
      return nullptr;
    }
    header *h = header_of(p);
    const size_t old = asked_of(h);
    // A small block already big enough (and aligned enough) stays where it is.
    if (h->cls != kLarge && size <= vk_host_alloc_usable(p) && alignment <= kHeader) {
      UNPOISON(p, size);
      if (size < old) POISON(static_cast<char *>(p) + size, old - size);
      set_asked(h, size);
      return p;
    }
    void *q = alloc(size, alignment);
    if (!q) return nullptr;  // the old block stays valid, as the caller expects
    memcpy(q, p, old < size ? old : size);
    release(p);
    return q;
  }
};

namespace {

void *VKAPI_PTR cb_alloc(void *user, size_t size, size_t alignment, VkSystemAllocationScope) {
  return static_cast<vk_host_alloc *>(user)->alloc(size, alignment);
}
void *VKAPI_PTR cb_realloc(void *user, void *p, size_t size, size_t alignment, VkSystemAllocationScope) {
  return static_cast<vk_host_alloc *>(user)->realloc(p, size, alignment);
}
void VKAPI_PTR cb_free(void *user, void *p) { static_cast<vk_host_alloc *>(user)->release(p); }

}  // namespace

vk_host_alloc *vk_host_alloc_create(void) {
  auto *a = new vk_host_alloc;
  a->cb.pUserData = a;
  a->cb.pfnAllocation = cb_alloc;
  a->cb.pfnReallocation = cb_realloc;
  a->cb.pfnFree = cb_free;
  return a;
}

void vk_host_alloc_destroy(vk_host_alloc *a) {
  if (!a) return;
  for (void *s : a->slabs) free(s);
  delete a;
}

const VkAllocationCallbacks *vk_host_alloc_callbacks(vk_host_alloc *a) { return &a->cb; }

void *vk_host_alloc_alloc(vk_host_alloc *a, size_t size, size_t alignment) { return a->alloc(size, alignment); }
void *vk_host_alloc_realloc(vk_host_alloc *a, void *p, size_t size, size_t alignment) {
  return a->realloc(p, size, alignment);
}
void vk_host_alloc_free(vk_host_alloc *a, void *p) { a->release(p); }

size_t vk_host_alloc_slabs(const vk_host_alloc *a) { return a->slabs.size(); }

size_t vk_host_alloc_usable(const void *p) {
  const header *h = header_of(p);
  if (h->cls == kLarge) return asked_of(h);
  return class_bytes(h->cls) - kHeader;
}
