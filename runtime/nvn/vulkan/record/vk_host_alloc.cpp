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
constexpr size_t kSlab = 64 * 1024;  // also the slabs' alignment: a block finds its slab by its address
constexpr size_t kSlabHead = 64;     // the slab's own record, on a line of its own
constexpr size_t kMaxSmall = 8192;   // blocks up to this size, header included, come from the slabs
constexpr uint32_t kSmall = 0, kLarge = 1;

// In front of every block: where it comes from and the size asked for, which
// bounds what a reallocation copies. A large block also keeps the offset back
// to what aligned_alloc returned (the header sits just before the user's
// pointer, whatever the alignment).
struct header {
  uint32_t kind;
  uint32_t size_lo;  // the size asked for, low and high words
  uint32_t size_hi;
  uint32_t back;     // large blocks: bytes from the raw allocation to the user's pointer
};
static_assert(sizeof(header) == kHeader);

// A slab's record: its blocks still in use, and the next slab on the free
// list. Only this line is touched when a block is freed.
struct slab {
  uint32_t live;
  uint32_t on_free_list;
  slab *next;
};
static_assert(sizeof(slab) <= kSlabHead);

size_t asked_of(const header *h) { return size_t(uint64_t(h->size_lo) | uint64_t(h->size_hi) << 32); }
void set_asked(header *h, size_t n) {
  h->size_lo = uint32_t(n);
  h->size_hi = uint32_t(uint64_t(n) >> 32);
}

// The bytes a small block takes in its slab, header included.
size_t block_bytes(size_t size) { return (size + kHeader + 15) & ~size_t(15); }

header *header_of(void *p) { return reinterpret_cast<header *>(static_cast<char *>(p) - kHeader); }
const header *header_of(const void *p) {
  return reinterpret_cast<const header *>(static_cast<const char *>(p) - kHeader);
}

slab *slab_of(void *p) { return reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kSlab - 1)); }

}  // namespace

// Small blocks are cut one after another from the current slab; a free only
// counts the slab's live blocks down, and a slab whose blocks are all free
// is cut again from its start. The driver frees a command buffer's blocks
// together when the buffer is reset, so whole slabs come free together:
// allocating writes the slab in order and freeing touches one line per slab,
// instead of following a free list through blocks spread over the slabs,
// each one a cache miss.
struct vk_host_alloc {
  VkAllocationCallbacks cb{};
  slab *cur = nullptr;  // the slab blocks are cut from
  char *bump = nullptr;
  char *bump_end = nullptr;
  slab *free_slabs = nullptr;
  std::vector<void *> slabs;

  bool next_slab(void) {
    slab *s = free_slabs;
    if (s) {
      free_slabs = s->next;
      s->on_free_list = 0;
    } else {
      void *m = aligned_alloc(kSlab, kSlab);
      if (!m) return false;
      slabs.push_back(m);
      POISON(static_cast<char *>(m) + kSlabHead, kSlab - kSlabHead);
      s = static_cast<slab *>(m);
      s->live = 0;
      s->on_free_list = 0;
    }
    s->next = nullptr;
    cur = s;
    bump = reinterpret_cast<char *>(s) + kSlabHead;
    bump_end = reinterpret_cast<char *>(s) + kSlab;
    return true;
  }

  void *small(size_t size) {
    const size_t bytes = block_bytes(size);
    if (!cur || size_t(bump_end - bump) < bytes) {
      // The old slab's tail stays unused until its blocks are all free.
      if (cur && cur->live == 0) {
        bump = reinterpret_cast<char *>(cur) + kSlabHead;
      } else if (!next_slab()) {
        return nullptr;
      }
    }
    char *block = bump;
    bump += bytes;
    cur->live++;
    UNPOISON(block, kHeader + size);
    header *h = reinterpret_cast<header *>(block);
    h->kind = kSmall;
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
    h->kind = kLarge;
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
    if (h->kind == kLarge) {
      free(static_cast<char *>(p) - h->back);
      return;
    }
    POISON(reinterpret_cast<char *>(h), kHeader + asked_of(h));
    slab *s = slab_of(p);
    if (--s->live == 0) {
      if (s == cur) {
        // Emptied while in use: cut again from its start.
        bump = reinterpret_cast<char *>(s) + kSlabHead;
      } else if (!s->on_free_list) {
        s->on_free_list = 1;
        s->next = free_slabs;
        free_slabs = s;
      }
    }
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
    if (h->kind == kSmall && size <= vk_host_alloc_usable(p) && alignment <= kHeader) {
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
  if (h->kind == kLarge) return asked_of(h);
  return block_bytes(asked_of(h)) - kHeader;
}
