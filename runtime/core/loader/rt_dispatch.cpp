/*
 * Resolves guest program addresses to host functions and host addresses back to names.
 * dispatch_init must first fill the module tables. After that rt_dispatch probes the calling
 * thread's cache, and a miss goes through dispatch_slow, which tries stubs, then overrides, then
 * the tables, and caches only what the tables yield. The reverse lookup sorts the first two
 * modules' functions by host address on first use and shares that index between threads under a
 * lock.
 */
#include "rt_dispatch.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gamelib.h"
#include "hle_registry.h"
#include "loader.h"
#include "core/fatal/rt_fatal.h"
#include "rt_guest_call.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(dlog, "[dispatch] ");

// The host module symbol lookup of the platform layer; dladdr stands in when
// the runtime is linked without it.
const char *plat_symbol(const void *addr, uint64_t *offset_out) __attribute__((weak));

std::atomic<int> g_rt_unwind{0};
void (*g_rt_unwind_hook)(void) = nullptr;

extern "C" void rt_unwind_point(void) {
  // The acquire load keeps the hook from being read ahead of the flag.
  if (__builtin_expect(g_rt_unwind.load(std::memory_order_acquire) != 0, 0) && g_rt_unwind_hook) g_rt_unwind_hook();
}

namespace {

struct dispatch_table {
  // Borrowed from the game library's module record. The addresses must ascend, since both the
  // binary search and the lo/hi bounds rely on it.
  const uint64_t *addrs;
  const guest_fn *fns;
  uint64_t count;
  uint64_t lo, hi;
};

dispatch_table tables[CORVGAME_MAX_MODULES];
uint32_t ntables = 0;

guest_fn table_lookup(uint64_t a) {
  for (uint32_t t = 0; t < ntables; t++) {
    const dispatch_table &tb = tables[t];
    if (a < tb.lo || a > tb.hi) continue;
    const uint64_t *end = tb.addrs + tb.count;
    const uint64_t *p = std::lower_bound(tb.addrs, end, a);
    if (p != end && *p == a) return tb.fns[p - tb.addrs];
  }
  return nullptr;
}

struct host_name_rec {
  uintptr_t host;
  uint64_t guest;
};
host_name_rec *name_index = nullptr;
uint64_t name_count = 0;
std::mutex name_lock;

thread_local char host_name_buf[32];

// The miss path in a frame of its own: rt_dispatch's hit path then needs
// none and stays a probe and a jump.
__attribute__((noinline)) void dispatch_miss(guest_context *ctx) {
  guest_fn f = dispatch_slow(ctx);
  [[clang::musttail]] return f(ctx);
}

}  // namespace

// Exported for the game library, which probes it inline (rt_dispatch_fast).
extern "C" {
// 4096 entries of 16 bytes, 64 KiB per thread. Being thread-local, it is probed and filled without
// a lock.
__thread dcache_entry dcache[DCACHE_SIZE] __attribute__((tls_model("initial-exec")));
}

extern "C" void dispatch_init(void) {
  const corvgame_tables_t *t = gamelib_tables();
  // Cleared first, so that lookups find nothing when the library has no tables.
  ntables = 0;
  if (!t) return;
  uint32_t n = t->module_count < CORVGAME_MAX_MODULES ? t->module_count : CORVGAME_MAX_MODULES;
  for (uint32_t m = 0; m < n; m++) {
    const corvgame_module &mod = t->modules[m];
    dispatch_table &tb = tables[m];
    tb.addrs = mod.addrs;
    tb.fns = mod.fns;
    tb.count = mod.count ? *mod.count : 0;
    // An empty module gets lo 1 and hi 0, a range that excludes every address, so table_lookup
    // skips it without touching its arrays.
    tb.lo = tb.count ? mod.addrs[0] : 1;
    tb.hi = tb.count ? mod.addrs[tb.count - 1] : 0;
  }
  ntables = n;
}

extern "C" guest_fn dispatch_lookup(uint64_t addr) { return table_lookup(addr); }

extern "C" guest_fn dispatch_slow(guest_context *ctx) {
  const uint64_t a = ctx->pc;
  if ((a >> 20) == (GUEST_HLE_STUB_BASE >> 20)) {
    // Stubs are never cached, so each dispatch to one comes through here and can leave the guest
    // thread during a reboot.
    rt_unwind_point();
    // Stubs lie 16 bytes apart: base + 0x20 is slot 2. An index past the last slot falls through
    // to the lookups below.
    uint64_t i = (a - GUEST_HLE_STUB_BASE) >> 4;
    if (i < hle_slot_count()) {
      const hle_slot *s = hle_slot_at(static_cast<uint32_t>(i));
      if (s->fn) return s->fn;
      hle_set_unimpl_pc(a);
      return hle_unimplemented;
    }
  }
  // Overrides win over the tables and stay out of the cache. An address a thread has already
  // cached no longer gets here, so an override has to be registered before its address is first
  // dispatched.
  for (uint32_t i = 0, n = hle_override_count(); i < n; i++) {
    const hle_override_entry *o = hle_override_at(i);
    if (o->addr == a) return o->fn;
  }
  guest_fn f = table_lookup(a);
  if (!f) {
    // x30 identifies the caller; 0 means host code called through guest_call_fast.
    uint64_t lr = ctx->x[30], off = 0;
    const char *sym = loader_symbol_at(lr, &off);
    rt_fatal_msg("no function at %llx (lr=%llx %s+%llx)\n", (unsigned long long)a, (unsigned long long)lr,
                 sym ? sym : "?", (unsigned long long)off);
    rt_fatal_trace();
  }
  dcache[dcache_index(a)] = {a, f};
  return f;
}

extern "C" void rt_dispatch(guest_context *ctx) {
  const uint64_t a = ctx->pc;
  const dcache_entry &e = dcache[dcache_index(a)];
  const guest_fn f = e.fn;
  if (__builtin_expect(e.addr == a, 1) && __builtin_expect(f != nullptr, 1)) [[clang::musttail]] return f(ctx);
  [[clang::musttail]] return dispatch_miss(ctx);
}

// For callers outside the runtime (tools, tests, C); the runtime's own call
// sites inline guest_call_fast instead.
extern "C" void guest_call(guest_context *ctx, uint64_t addr) { guest_call_fast(ctx, addr); }

extern "C" void rt_udf(guest_context *, uint64_t pc) {
  rt_fatal_msg("undefined instruction / trap at %llx\n", (unsigned long long)pc);
  rt_fatal_trace();
}

extern "C" void rt_brk(guest_context *, uint32_t imm, uint64_t pc) {
  rt_fatal_msg("brk #%u at %llx\n", imm, (unsigned long long)pc);
  rt_fatal_trace();
}

extern "C" const char *rt_host_fn_name(const void *host_addr, uint64_t *offset_out) {
  host_name_rec *idx;
  uint64_t count;
  {
    std::lock_guard<std::mutex> g(name_lock);
    if (!name_index) {
      uint64_t n = 0;
      // Must cover the same modules as the fill loop below, as this sum sizes the array. With no
      // functions nothing is stored, so a later call tries again.
      for (uint32_t t = 0; t < ntables && t < 2; t++) n += tables[t].count;
      if (n == 0) return nullptr;
      auto *recs = static_cast<host_name_rec *>(malloc(n * sizeof(host_name_rec)));
      if (!recs) return nullptr;
      uint64_t k = 0;
      for (uint32_t t = 0; t < ntables && t < 2; t++)
        for (uint64_t i = 0; i < tables[t].count; i++)
          recs[k++] = {reinterpret_cast<uintptr_t>(tables[t].fns[i]), tables[t].addrs[i]};
      std::sort(recs, recs + n, [](const host_name_rec &a, const host_name_rec &b) { return a.host < b.host; });
      name_index = recs;
      name_count = n;
    }
    // Once published the index is neither changed nor freed, so the search can run outside the
    // lock.
    idx = name_index;
    count = name_count;
  }
  const uintptr_t h = reinterpret_cast<uintptr_t>(host_addr);
  const host_name_rec *const begin = idx, *const end = idx + count;
  // Finds the first function starting after h; the one before it is the candidate. With starts
  // 0x1000 and 0x1800, h = 0x1850 steps back to 0x1800, offset 0x50.
  const host_name_rec *p =
      std::upper_bound(begin, end, h, [](uintptr_t v, const host_name_rec &r) { return v < r.host; });
  if (p == begin) return nullptr;
  --p;
  // Function sizes are not recorded, so a distance over 1 MiB is taken to be outside translated
  // code.
  if (h - p->host > 0x100000) return nullptr;
  snprintf(host_name_buf, sizeof host_name_buf, "f_%llx", (unsigned long long)p->guest);
  if (offset_out) *offset_out = h - p->host;
  return host_name_buf;
}

extern "C" const char *rt_host_sym(const void *host_addr, uint64_t *offset_out) {
  if (const char *n = rt_host_fn_name(host_addr, offset_out)) return n;
  // A weak symbol's address is null when nothing defines it.
  if (plat_symbol) return plat_symbol(host_addr, offset_out);
  Dl_info info;
  if (dladdr(host_addr, &info) && info.dli_sname) {
    if (offset_out)
      *offset_out = reinterpret_cast<uintptr_t>(host_addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return info.dli_sname;
  }
  return nullptr;
}

extern "C" const char *host_sym(const void *host_addr, uint64_t *offset_out) {
  return rt_host_sym(host_addr, offset_out);
}

namespace {
// The fatal path names translated functions in its backtraces.
struct fatal_names {
  fatal_names() { rt_fatal_name_hook = rt_host_fn_name; }
} g_fatal_names;
}  // namespace
