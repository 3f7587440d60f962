#include "kernel_objects.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "kernel_thread.h"
#include "core/loader/loader.h"
#include "platform/plat_mem.h"
#include "core/loader/rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(elog, "[evt] ")

// Adaptive: a thread that finds the lock taken spins a little before it
// sleeps, since the kernel calls hold it only briefly and guest threads that
// share a mutex take it on every hand-off.
pthread_mutex_t g_klock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

namespace {

std::array<kobject *, KHANDLE_SLOTS> handles;

// The one place a guest's handle value becomes a table slot: nullptr for a
// value that names no slot. Should the bound ever be wrong, the process stops
// here rather than read or clear the memory after the table, which a test
// could not see.
kobject **handle_slot(uint32_t handle) {
  if (handle <= KHANDLE_BASE || handle - KHANDLE_BASE >= handles.size()) return nullptr;
  const uint32_t i = handle - KHANDLE_BASE;
  if (i >= handles.size()) abort();
  return &handles[i];
}

// The region table and the heap size have a lock of their own: the memory
// calls change them while other guest threads query or map memory, and a
// query must never see the table half shifted. It may be taken inside
// g_klock, never the other way round, and never across a guest call.
pthread_mutex_t region_lock = PTHREAD_MUTEX_INITIALIZER;
kregion regions[KREGION_MAX];
int nregions = 0;
// Written under region_lock with the table; read without it, because the draw
// path asks for it for every vertex stream it binds in place.
std::atomic<uint64_t> heap_size{0};

bool prof_svc() {
  static int v = -1;
  if (v < 0) {
    const char *e = getenv("CORVHOST_PROF_SVC");
    v = (e && *e) ? 1 : 0;
  }
  return v == 1;
}

// Caller holds region_lock; unlocks before the fatal path.
void region_insert_locked(uint64_t base, uint64_t size, uint32_t type, uint32_t perm) {
  if (nregions >= KREGION_MAX) {
    pthread_mutex_unlock(&region_lock);
    rt_fatal_msg("too many regions\n");
    rt_fatal_trace();
  }
  plat_commit(base, size);
  int at = nregions;
  while (at > 0 && regions[at - 1].base > base) at--;
  memmove(&regions[at + 1], &regions[at], (nregions - at) * sizeof(kregion));
  regions[at] = {base, size, type, perm};
  nregions++;
}

void region_remove_locked(uint64_t base) {
  for (int i = 0; i < nregions; i++) {
    if (regions[i].base != base) continue;
    memmove(&regions[i], &regions[i + 1], (nregions - i - 1) * sizeof(kregion));
    nregions--;
    return;
  }
}

template <class T>
T *new_object(uint32_t kind) {
  T *o = static_cast<T *>(calloc(1, sizeof(T)));
  if (!o) {
    rt_fatal_msg("out of memory for a kernel object\n");
    rt_fatal_trace();
  }
  o->kind = kind;
  return o;
}

}  // namespace

uint32_t kernel_new_handle(kobject *obj) {
  pthread_mutex_lock(&g_klock);
  for (uint32_t slot = 1; slot < KHANDLE_SLOTS; slot++) {
    if (handles[slot]) continue;
    handles[slot] = obj;
    obj->handle_count++;
    pthread_mutex_unlock(&g_klock);
    return KHANDLE_BASE + slot;
  }
  pthread_mutex_unlock(&g_klock);
  rt_fatal_msg("out of handles\n");
  rt_fatal_trace();
}

kobject *handle_get(uint32_t handle) {
  if (handle == KHANDLE_CURRENT_THREAD) return kernel_current_thread();
  kobject **slot = handle_slot(handle);
  return slot ? *slot : nullptr;
}

void kernel_close_handle_locked(uint32_t handle) {
  kobject **at = handle_slot(handle);
  if (!at || !*at) return;
  kobject *&slot = *at;
  if (slot->handle_count) slot->handle_count--;
  slot = nullptr;
}

void kernel_signal(kobject *obj) {
  obj->signalled = 1;
  kthread_wake_syncwaiters();
}

kevent *kernel_create_event(void) { return new_object<kevent>(KOBJ_EVENT); }

kevent *kernel_create_event_pair(uint32_t *writable, uint32_t *readable) {
  kevent *e = new_object<kevent>(KOBJ_EVENT);
  uint32_t w = kernel_new_handle(e), r = kernel_new_handle(e);
  if (writable) *writable = w;
  if (readable) *readable = r;
  if (prof_svc()) {
    uint64_t off = 0;
    const char *sym = rt_host_sym(__builtin_return_address(0), &off);
    elog("hle w=%x r=%x from %s\n", w, r, sym ? sym : "?");
  }
  return e;
}

kshared_memory *kernel_create_shared_memory(uint64_t size, kshared_map_fn map_cb, uint32_t *handle) {
  kshared_memory *s = new_object<kshared_memory>(KOBJ_SHARED_MEMORY);
  s->size = size;
  s->map_cb = map_cb;
  uint32_t h = kernel_new_handle(s);
  if (handle) *handle = h;
  return s;
}

ktransfer_memory *kernel_create_transfer_memory(uint64_t addr, uint64_t size, uint32_t *handle) {
  ktransfer_memory *t = new_object<ktransfer_memory>(KOBJ_TRANSFER_MEMORY);
  t->addr = addr;
  t->size = size;
  uint32_t h = kernel_new_handle(t);
  if (handle) *handle = h;
  return t;
}

uint64_t kernel_heap_size(void) { return heap_size.load(std::memory_order_acquire); }

bool kernel_set_heap_size(uint64_t size) {
  if (size > GUEST_HEAP_MAX) return false;
  pthread_mutex_lock(&region_lock);
  heap_size.store(size, std::memory_order_release);
  region_remove_locked(GUEST_HEAP_BASE);
  if (size) region_insert_locked(GUEST_HEAP_BASE, size, KMEM_HEAP, KPERM_RW);
  pthread_mutex_unlock(&region_lock);
  return true;
}

extern "C" int kernel_data_regions(uint64_t *bases, uint64_t *sizes, int max) {
  int n = 0;
  pthread_mutex_lock(&region_lock);
  for (int i = 0; i < nregions && n < max; i++) {
    const kregion &r = regions[i];
    if (!(r.perm & KPERM_W) || r.type == KMEM_STACK || r.type == KMEM_THREAD_LOCAL) continue;
    bases[n] = r.base;
    sizes[n] = r.size;
    n++;
  }
  pthread_mutex_unlock(&region_lock);
  return n;
}

void region_add(uint64_t base, uint64_t size, uint32_t type, uint32_t perm) {
  pthread_mutex_lock(&region_lock);
  region_insert_locked(base, size, type, perm);
  pthread_mutex_unlock(&region_lock);
}

void region_remove(uint64_t base) {
  pthread_mutex_lock(&region_lock);
  region_remove_locked(base);
  pthread_mutex_unlock(&region_lock);
}

kregion region_query(uint64_t addr) {
  kregion out{0, 0, 0, 0};
  pthread_mutex_lock(&region_lock);
  uint64_t gap_base = 0, gap_end = 0x8000000000ull;
  bool found = false;
  for (int i = 0; i < nregions; i++) {
    const kregion &r = regions[i];
    if (addr >= r.base && addr - r.base < r.size) {
      out = r;
      found = true;
      break;
    }
  }
  if (!found) {
    for (int i = 0; i < nregions; i++) {
      const kregion &r = regions[i];
      if (r.base <= addr) {
        gap_base = r.base + r.size;
      } else {
        gap_end = r.base;
        break;
      }
    }
    out = {gap_base, gap_end - gap_base, 0, 0};
  }
  pthread_mutex_unlock(&region_lock);
  return out;
}

int region_snapshot(kregion *out, int max) {
  pthread_mutex_lock(&region_lock);
  int n = nregions < max ? nregions : max;
  memcpy(out, regions, n * sizeof(kregion));
  pthread_mutex_unlock(&region_lock);
  return n;
}

void kernel_init(void) {
  region_add(GUEST_TLS_BASE, GUEST_TLS_COMMIT, KMEM_THREAD_LOCAL, KPERM_RW);
  for (int m = 0; m < g_nmodules; m++) {
    const guest_module &g = g_modules[m];
    const uint64_t text = g.base + g.text_off, ro = g.base + g.ro_off, data = g.base + g.data_off;
    region_add(text, ro - text, KMEM_CODE, KPERM_RX);
    region_add(ro, data - ro, KMEM_CODE, KPERM_R);
    region_add(data, g.base + g.image_size - data, KMEM_DATA, KPERM_RW);
  }
}

void kernel_reset(void) {
  pthread_mutex_lock(&g_klock);
  kthread_free_all();
  handles.fill(nullptr);
  pthread_mutex_lock(&region_lock);
  nregions = 0;
  heap_size.store(0, std::memory_order_release);
  pthread_mutex_unlock(&region_lock);
  pthread_mutex_unlock(&g_klock);
}
