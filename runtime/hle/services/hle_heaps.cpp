// The SDK's memory heaps, wrapped: the game's own heap code still runs, but
// unit heaps get a larger host block and failed allocations are reported.
// Also the two C++ runtime throws, which end the process with a readable
// report because guest exceptions cannot be unwound.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/loader/hle_registry.h"
#include "core/loader/loader.h"
#include "core/loader/rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"

// Wraps the SDK's heap functions: a wrapper reads the arguments it needs from the guest registers,
// run_sdk executes the game's own code on the same context, and the result is then read from x0.
// Unit heaps are moved to a larger mmap block, recorded in g_unit so that destruction or a reset
// can unmap it. Failed allocations pass through report_failure, which logs a remembered caller
// once. The two throw hooks print the guest's frames and end through rt_fatal_trace.
RT_LOG_DEFINE(hlog, "[heaps] ");
RT_LOG_DEFINE(olog, "[oor] ");
RT_LOG_DEFINE(tlog, "[throw] ");

namespace {

struct sdk_fn {
  const char *name;
  // Guest address found by run_sdk on first use; 0 means not looked up yet.
  std::atomic<uint64_t> addr{0};
};

sdk_fn g_create_unit{"_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE"};
sdk_fn g_destroy_unit{"_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE"};
sdk_fn g_alloc_unit{"_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE"};
sdk_fn g_create_frame{"_ZN2nn4lmem15CreateFrameHeapEPvmi"};
sdk_fn g_alloc_frame{"_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi"};
sdk_fn g_std_init{"_ZN2nn3mem17StandardAllocator10InitializeEPvm"};
sdk_fn g_std_init_b{"_ZN2nn3mem17StandardAllocator10InitializeEPvmb"};
sdk_fn g_std_alloc{"_ZN2nn3mem17StandardAllocator8AllocateEm"};
sdk_fn g_std_alloc_a{"_ZN2nn3mem17StandardAllocator8AllocateEmm"};

// Runs the game's own implementation on the caller's context; answers the
// caller's LR for the reports.
uint64_t run_sdk(guest_context *ctx, sdk_fn &f) {
  // The guest call may overwrite x30, so the caller's return address is kept here and put back
  // afterwards.
  uint64_t lr = ctx->x[30];
  // Relaxed order is enough: threads that both see 0 look up the same name and store the address,
  // and no other data depends on it.
  uint64_t a = f.addr.load(std::memory_order_relaxed);
  if (!a) {
    a = loader_find_symbol(f.name);
    if (!a) {
      rt_fatal_msg("heaps: no SDK implementation of %s\n", f.name);
      rt_fatal_trace();
    }
    f.addr.store(a, std::memory_order_relaxed);
  }
  guest_call_fast(ctx, a);
  ctx->x[30] = lr;
  return lr;
}

int unit_factor() {
  static const int factor = [] {
    const char *v = getenv("CORVHOST_UNIT_HEAP_SCALE");
    // Unset gives 4; 0, 1, negative and non-numeric values give 1, which switches the enlargement
    // off.
    int f = v ? atoi(v) : 4;
    return f < 2 ? 1 : f;
  }();
  return factor;
}

// Each function looks the switch up once, at its first call.
#define HEAP_LOG_ON()                                                     \
  ([] {                                                                   \
    static const bool on = getenv("CORVHOST_LOG_HEAPS") != nullptr;      \
    return on;                                                            \
  }())

struct unit_block {
  // The value x0 must hold at destruction for this block to be found.
  uint64_t handle;
  void *block;
  uint64_t size;
};
enum { UNIT_BLOCKS = 256, REPORTED_CALLERS = 64 };

std::mutex g_unit_lock;
unit_block g_unit[UNIT_BLOCKS];

std::mutex g_report_lock;
uint64_t g_reported[REPORTED_CALLERS];
int g_nreported = 0;

// Logs an allocation failure once per return address, so a game that retries in a loop does not
// flood the log. Once 64 callers are stored, further ones are not remembered and log at each
// failure.
void report_failure(const char *what, uint64_t size, uint64_t lr) {
  {
    std::lock_guard<std::mutex> g(g_report_lock);
    for (int i = 0; i < g_nreported; i++)
      if (g_reported[i] == lr) return;
    if (g_nreported < REPORTED_CALLERS) g_reported[g_nreported++] = lr;
  }
  hlog("%s FAILED (size %#llx) from lr %llx\n", what, (unsigned long long)size, (unsigned long long)lr);
}

}  // namespace

void heap_create_unit(guest_context *ctx) {
  // Read now because the enlargement replaces x0 and x1 and the SDK call may change the rest; the
  // log line wants the size the game asked for.
  const uint64_t size = ctx->x[1], unit = ctx->x[2], head = ctx->x[5];
  const int factor = unit_factor();
  void *block = nullptr;
  uint64_t block_size = 0;
  // An enlargement that would not fit 64 bits is skipped: the game keeps
  // its own memory.
  if (factor > 1 && unit != 0 && size <= UINT64_MAX / static_cast<uint64_t>(factor)) {
    block_size = size * static_cast<uint64_t>(factor);
    // A zero size skips mmap, which rejects empty mappings, and the heap keeps its own memory.
    void *m = block_size ? mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                         : MAP_FAILED;
    if (m != MAP_FAILED) {
      block = m;
      // The SDK builds the heap in the new block: 0x4000 bytes at factor 4 become 0x10000, while
      // the unit size stays the same, so more units fit. A failed mmap leaves both registers as
      // the game set them.
      ctx->x[0] = reinterpret_cast<uint64_t>(m);
      ctx->x[1] = block_size;
    }
  }
  const uint64_t lr = run_sdk(ctx, g_create_unit);
  const uint64_t result = ctx->x[0];
  if (block) {
    std::lock_guard<std::mutex> g(g_unit_lock);
    for (unit_block &u : g_unit)
      if (!u.block) {
        // Keyed by the handle returned, or by the head argument when the result is null.
        u = {result ? result : head, block, block_size};
        break;
      }
  }
  if (HEAP_LOG_ON())
    hlog("unit heap %#llx bytes, unit %#llx (%llu units, x%d) from lr %llx -> %llx\n", (unsigned long long)size,
         (unsigned long long)unit, (unsigned long long)(unit ? size / unit : 0), block ? factor : 1,
         (unsigned long long)lr, (unsigned long long)result);
}

void heap_destroy_unit(guest_context *ctx) {
  // Saved first, since the call may replace x0.
  const uint64_t handle = ctx->x[0];
  // Unmapping waits until the SDK's destroy has finished, because that code may still touch the
  // heap's memory.
  run_sdk(ctx, g_destroy_unit);
  std::lock_guard<std::mutex> g(g_unit_lock);
  for (unit_block &u : g_unit)
    if (u.block && u.handle == handle) {
      munmap(u.block, u.size);
      u = {};
      break;
    }
}

void heap_alloc_unit(guest_context *ctx) {
  const uint64_t handle = ctx->x[0];
  const uint64_t lr = run_sdk(ctx, g_alloc_unit);
  if (!ctx->x[0]) report_failure("unit heap allocation", handle, lr);
}

void heap_create_frame(guest_context *ctx) {
  const uint64_t size = ctx->x[1];
  const uint64_t lr = run_sdk(ctx, g_create_frame);
  if (HEAP_LOG_ON()) hlog("frame heap %#llx bytes from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void heap_alloc_frame(guest_context *ctx) {
  const uint64_t size = ctx->x[1];
  const uint64_t lr = run_sdk(ctx, g_alloc_frame);
  if (!ctx->x[0]) report_failure("frame heap allocation", size, lr);
}

void heap_std_init(guest_context *ctx) {
  const uint64_t size = ctx->x[2];
  const uint64_t lr = run_sdk(ctx, g_std_init);
  if (HEAP_LOG_ON())
    hlog("standard allocator %#llx bytes from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void heap_std_init_b(guest_context *ctx) {
  const uint64_t size = ctx->x[2];
  const uint64_t lr = run_sdk(ctx, g_std_init_b);
  if (HEAP_LOG_ON())
    hlog("standard allocator %#llx bytes (b) from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void heap_std_alloc(guest_context *ctx) {
  const uint64_t size = ctx->x[1];
  const uint64_t lr = run_sdk(ctx, g_std_alloc);
  // A null answer to a zero-byte request is not counted as a failure.
  if (!ctx->x[0] && size != 0) report_failure("standard allocation", size, lr);
}

void heap_std_alloc_a(guest_context *ctx) {
  const uint64_t size = ctx->x[1];
  const uint64_t lr = run_sdk(ctx, g_std_alloc_a);
  if (!ctx->x[0] && size != 0) report_failure("standard allocation", size, lr);
}

// Unmaps the blocks of heaps that were not destroyed and empties the table for the next run.
void heaps_reset(void) {
  std::lock_guard<std::mutex> g(g_unit_lock);
  for (unit_block &u : g_unit) {
    if (u.block) munmap(u.block, u.size);
    u = {};
  }
}

namespace {

// The order matters: a < GUEST_HI holds before GUEST_HI - a is computed, so the subtraction cannot
// wrap, and a + n, which could, is not formed.
bool in_guest(uint64_t a, uint64_t n) { return a >= GUEST_LO && a < GUEST_HI && n <= GUEST_HI - a; }

// Walks the guest frame records from x29: {previous x29, return address}.
template <typename F>
void frame_chain(const guest_context *ctx, F &&line) {
  uint64_t fp = ctx->x[29];
  // Stops after 12 frames or at a null, misaligned or out-of-range pointer, so a damaged or
  // circular chain still ends.
  for (int i = 0; i < 12 && fp && (fp & 7) == 0 && in_guest(fp, 16); i++) {
    const uint64_t *rec = static_cast<const uint64_t *>(guest_ptr(fp));
    line(i, rec[1]);
    fp = rec[0];
  }
}

}  // namespace

void rt_vector_oor(guest_context *ctx) {
  olog("vector::at out of range: lr %llx\n", (unsigned long long)ctx->x[30]);
  frame_chain(ctx, [](int i, uint64_t ret) { olog("  frame %d ret %llx\n", i, (unsigned long long)ret); });
  olog("regs x0 %llx x1 %llx x2 %llx x8 %llx x9 %llx x19 %llx x20 %llx x21 %llx\n", (unsigned long long)ctx->x[0],
       (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[2], (unsigned long long)ctx->x[8],
       (unsigned long long)ctx->x[9], (unsigned long long)ctx->x[19], (unsigned long long)ctx->x[20],
       (unsigned long long)ctx->x[21]);
  rt_fatal_msg("vector::at out of range (see [oor] lines)\n");
  rt_fatal_trace();
}

void rt_cxa_throw(guest_context *ctx) {
  const uint64_t info = ctx->x[1];
  const char *type = "?";
  // std::type_info: {vtable, name}; the name pointer's top bit is a flag.
  if (in_guest(info, 16)) {
    // The second word of the record is the name pointer; bit 63 is cleared before the range check
    // so that the address itself is tested.
    uint64_t name = static_cast<const uint64_t *>(guest_ptr(info))[1] & ~(1ull << 63);
    if (in_guest(name, 1)) type = static_cast<const char *>(guest_ptr(name));
  }
  const unsigned long long lr = ctx->x[30];
  // At most 80 characters are printed, which bounds a long name; "?" remains when the type record
  // or its name lies outside guest memory.
  tlog("uncaught C++ exception %.80s thrown at %llx\n", type, lr);
  frame_chain(ctx, [](int i, uint64_t ret) { tlog("  frame %d ret %llx\n", i, (unsigned long long)ret); });
  rt_fatal_msg("uncaught C++ exception %.80s thrown at %llx (see [throw] lines)\n", type, lr);
  rt_fatal_trace();
}

HLE_IMPL("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", heap_create_unit);
HLE_IMPL("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", heap_destroy_unit);
HLE_IMPL("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", heap_alloc_unit);
HLE_IMPL("_ZN2nn4lmem15CreateFrameHeapEPvmi", heap_create_frame);
HLE_IMPL("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", heap_alloc_frame);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvm", heap_std_init);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvmb", heap_std_init_b);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEm", heap_std_alloc);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEmm", heap_std_alloc_a);
HLE_IMPL("_ZNKSt3__120__vector_base_commonILb1EE20__throw_out_of_rangeEv", rt_vector_oor);
HLE_IMPL("__cxa_throw", rt_cxa_throw);
RT_RESET_HOOK(heaps_reset, RESET_HEAPS);
