// The write watch on a guest range: a thread keeps the 16 KiB block that
// holds the range inaccessible; every access faults into rt_fault_watch,
// which names the code that touched the range, opens the block again and
// lets the access repeat. The thread closes the block again within 100 us.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/loader/loader.h"
#include "platform/plat_mem.h"
#include "rt_diag.h"
#include "core/loader/rt_dispatch.h"
#include "core/frames/rt_display.h"
#include "platform/rt_log.h"

// Reports which host code touches a chosen guest range by making its block fault. watch_arm
// publishes the range and starts one thread, which closes the block over and over; rt_fault_watch
// logs an access and opens it again. Accesses made while the block is open pass unseen, so the log
// is a sample and not a full trace. Setting g_watch_stop makes the thread leave its loop and
// reopen the block as its last step.
RT_LOG_DEFINE(wlog, "[watch] ")

uint64_t g_watch_lo = 0, g_watch_hi = 0;
int32_t g_watch_stop = 0;
uint64_t g_fault_lr = 0;

namespace {

constexpr uint64_t k_block = 16 * 1024;
constexpr int k_hit_log_max = 4000;
constexpr int k_keys_max = 64;

uint64_t watch_page = 0;
std::atomic<rt_fault_watch_fn> g_watch_hook{nullptr};
std::atomic<bool> g_thread_started{false};

// Hit bookkeeping, shared by faulting threads.
std::atomic_flag g_hit_lock = ATOMIC_FLAG_INIT;
uint64_t hits = 0;
// Starts at values no real frame or pc is expected to have, so the first hit counts as new.
uint64_t last_frame = ~0ull, last_pc = ~0ull;
char keys[k_keys_max][48];
int nkeys = 0;

void *watch_thread(void *) {
  int r = plat_protect(watch_page, k_block, 0);
  wlog("page %llx protect -> %d\n", (unsigned long long)watch_page, r);
  const struct timespec step = {0, 100 * 1000};
  while (!__atomic_load_n(&g_watch_stop, __ATOMIC_ACQUIRE)) {
    nanosleep(&step, nullptr);
    // Repeated every round without asking whether a fault has opened the block in the meantime.
    plat_protect(watch_page, k_block, 0);
  }
  plat_protect(watch_page, k_block, 2);
  wlog("page %llx released\n", (unsigned long long)watch_page);
  return nullptr;
}

const char *pc_symbol(uint64_t pc) {
  uint64_t off = 0;
  const char *s = rt_host_sym(reinterpret_cast<const void *>(pc), &off);
  return s ? s : "?";
}

}  // namespace

extern "C" void watch_arm(void) {
  // A non-zero g_watch_lo also means armed, which makes the later per-frame calls return at once.
  if (__atomic_load_n(&g_watch_lo, __ATOMIC_ACQUIRE)) return;
  const char *v = getenv("CORVHOST_WATCH_ADDR");
  if (!v || !*v) return;
  char *end;
  unsigned long long lo = strtoull(v, &end, 16), hi = lo;
  if (end == v || lo == 0) return;
  if (*end == ',') {
    char *end2;
    unsigned long long h = strtoull(end + 1, &end2, 16);
    if (end2 != end + 1) hi = h;
  }
  // The end and the block are stored before the release store of g_watch_lo, so a faulting thread
  // that sees a non-zero start also sees both of them.
  g_watch_hi = hi;
  // Rounds down to 16 KiB: 0x12345678 gives 0x12344000. Only this one block is protected.
  watch_page = lo & ~(k_block - 1);
  __atomic_store_n(&g_watch_lo, lo, __ATOMIC_RELEASE);
  bool expected = false;
  if (g_thread_started.compare_exchange_strong(expected, true)) {
    pthread_t t;
    if (pthread_create(&t, nullptr, watch_thread, nullptr) == 0)
      pthread_detach(t);
    else
      wlog("cannot start the watch thread\n");
  }
}

extern "C" void rt_fault_watch_hook(rt_fault_watch_fn fn) { g_watch_hook.store(fn, std::memory_order_release); }

extern "C" bool rt_fault_watch(uint64_t address, uint64_t pc) {
  if (rt_fault_watch_fn hook = g_watch_hook.load(std::memory_order_acquire))
    if (hook(address, pc)) return true;
  const uint64_t lo = __atomic_load_n(&g_watch_lo, __ATOMIC_ACQUIRE);
  // False tells the caller that the fault is not the watch's.
  if (!lo || address < watch_page || address - watch_page >= k_block) return false;

  // A neighbour of the range in the same block also faults; it skips the logging but still needs
  // the block opened below.
  if (address >= lo && address < g_watch_hi) {
    const uint64_t off = address - lo;
    const uint64_t frame = renderer_present_count();
    const char *sym = pc_symbol(pc);
    // Spins on an atomic flag because this runs while a fault is being handled, and a pthread
    // mutex may not be locked in a signal handler.
    while (g_hit_lock.test_and_set(std::memory_order_acquire)) {
    }
    // Successive hits from one pc in one frame give a single line, so a loop over the range does
    // not flood the log.
    if (frame != last_frame || pc != last_pc) {
      last_frame = frame;
      last_pc = pc;
      if (hits++ < (uint64_t)k_hit_log_max) {
        uint64_t lr_off = 0;
        const char *lr_sym = loader_symbol_at(g_fault_lr, &lr_off);
        wlog("frame %llu +%#llx pc %s lr %s+%llx\n", (unsigned long long)frame, (unsigned long long)off, sym,
             lr_sym ? lr_sym : "?", (unsigned long long)(lr_sym ? lr_off : 0));
      }
    }
    char key[48];
    // Both ends lie in one block, so the offset has at most four hex digits and the key needs at
    // most 36 + 1 + 4 + 1 = 42 of its 48 bytes.
    snprintf(key, sizeof key, "%.36s+%llx", sym, (unsigned long long)off);
    bool known = false;
    for (int i = 0; i < nkeys && !known; i++) known = strcmp(keys[i], key) == 0;
    // Each symbol and offset pair is announced once; when the 64 keys are used up, new pairs go
    // unannounced.
    if (!known && nkeys < k_keys_max) {
      memcpy(keys[nkeys++], key, sizeof key);
      wlog("+%#llx by %s\n", (unsigned long long)off, sym);
    }
    g_hit_lock.clear(std::memory_order_release);
  }
  // Must come before returning true, or the repeated access would fault again at once.
  plat_protect(watch_page, k_block, 2);
  return true;
}
