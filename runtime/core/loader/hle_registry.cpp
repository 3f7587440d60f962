/*
 * Ties guest names and addresses to host functions through fixed arrays whose counts only grow.
 * Implementations and reset hooks come from two linker sections, walked from start symbol to stop
 * symbol. A stub address encodes its slot index, so the name and the unimplemented handler recover
 * the slot by arithmetic. Writers fill an entry under a mutex and then raise the atomic count with
 * release order; a reader that loads the count first and stays below it sees complete entries.
 */
#include "hle_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "loader.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(hlog, "[hle] ");

extern "C" {
// The linker supplies these bounds for each named section. Being weak, they are null instead of a
// link error when no record was linked in, which is why the walks test the start symbol.
extern const hle_entry __start_hle_impls[] __attribute__((weak));
extern const hle_entry __stop_hle_impls[] __attribute__((weak));
extern const reset_entry __start_resets[] __attribute__((weak));
extern const reset_entry __stop_resets[] __attribute__((weak));
}

namespace {

hle_slot hle_slots[HLE_STUB_SLOTS];
std::atomic<uint32_t> hle_count{0};
int unimpl_counts[HLE_STUB_SLOTS];
std::mutex slot_lock;
std::unordered_map<std::string, uint32_t> *slot_index;  // under slot_lock

hle_override_entry overrides[HLE_MAX_OVERRIDES];
std::atomic<uint32_t> override_count{0};
std::mutex override_lock;

struct sym_cache_rec {
  const char *name;
  uint64_t addr;
};
sym_cache_rec sym_cache[64];
std::mutex sym_lock;

// Kept per thread so that two threads reaching stubs together cannot swap addresses between
// hle_set_unimpl_pc and hle_unimplemented.
thread_local uint64_t unimpl_pc __attribute__((tls_model("initial-exec")));

const char *hle_skip() {
  static const char *skip = [] {
    const char *v = getenv("CORVHOST_HLE_SKIP");
    // An empty value counts as unset: strstr finds an empty string in every name, which would hide
    // all implementations.
    return (v && *v) ? v : nullptr;
  }();
  return skip;
}

}  // namespace

guest_fn hle_lookup_impl(const char *name) {
  if (!name) return nullptr;
  if (const char *skip = hle_skip(); skip && strstr(name, skip)) return nullptr;
  if (!__start_hle_impls) return nullptr;
  for (const hle_entry *e = __start_hle_impls; e < __stop_hle_impls; e++)
    if (e->name && strcmp(e->name, name) == 0) return e->fn;
  return nullptr;
}

uint64_t hle_register(const char *name, guest_fn fn) {
  std::lock_guard<std::mutex> g(slot_lock);
  if (!slot_index) slot_index = new std::unordered_map<std::string, uint32_t>();
  auto it = slot_index->find(name);
  // fn is ignored here, so a name first registered with null stays unimplemented even if a
  // function is offered later.
  if (it != slot_index->end()) return GUEST_HLE_STUB_BASE + GUEST_HLE_STUB_STRIDE * it->second;
  uint32_t i = hle_count.load(std::memory_order_relaxed);
  if (i >= HLE_STUB_SLOTS) {
    rt_fatal_msg("too many HLE stubs\n");
    rt_fatal_trace();
  }
  hle_slots[i].name = strdup(name);
  hle_slots[i].fn = fn;
  slot_index->emplace(name, i);
  hle_count.store(i + 1, std::memory_order_release);
  return GUEST_HLE_STUB_BASE + GUEST_HLE_STUB_STRIDE * i;
}

uint32_t hle_slot_count(void) { return hle_count.load(std::memory_order_acquire); }
const hle_slot *hle_slot_at(uint32_t i) { return &hle_slots[i]; }

const char *hle_name_at(uint64_t addr) {
  if ((addr >> 20) != (GUEST_HLE_STUB_BASE >> 20)) return nullptr;
  // The shift must undo GUEST_HLE_STUB_STRIDE as used in hle_register.
  uint64_t i = (addr - GUEST_HLE_STUB_BASE) >> 4;
  if (i >= hle_slot_count()) return nullptr;
  return hle_slots[i].name;
}

void hle_override(uint64_t addr, guest_fn fn, void *extra) {
  std::lock_guard<std::mutex> g(override_lock);
  uint32_t i = override_count.load(std::memory_order_relaxed);
  if (i >= HLE_MAX_OVERRIDES) {
    rt_fatal_msg("too many overrides\n");
    rt_fatal_trace();
  }
  overrides[i] = {addr, fn, extra};
  override_count.store(i + 1, std::memory_order_release);
}

uint32_t hle_override_count(void) { return override_count.load(std::memory_order_acquire); }
const hle_override_entry *hle_override_at(uint32_t i) { return &overrides[i]; }

uint64_t guest_sym(const char *name) {
  {
    std::lock_guard<std::mutex> g(sym_lock);
    // Compares pointers, not text, so the text behind a name must not change after its first
    // lookup.
    for (const sym_cache_rec &r : sym_cache)
      if (r.name == name) return r.addr;
  }
  // Searches without sym_lock held; two threads may both look up a name, which costs time but
  // gives the same address. Once all 64 records are taken, further results are returned uncached.
  uint64_t a = loader_find_symbol(name);
  if (!a) {
    rt_fatal_msg("guest symbol %s not found\n", name);
    rt_fatal_trace();
  }
  std::lock_guard<std::mutex> g(sym_lock);
  for (sym_cache_rec &r : sym_cache)
    if (!r.name) {
      r = {name, a};
      break;
    }
  return a;
}

void hle_set_unimpl_pc(uint64_t pc) { unimpl_pc = pc; }

void hle_unimplemented(guest_context *ctx) {
  // An address below the stub base wraps to a huge index and fails the range test, so only the log
  // is skipped.
  uint64_t i = (unimpl_pc - GUEST_HLE_STUB_BASE) >> 4;
  if (i < HLE_STUB_SLOTS) {
    int n = unimpl_counts[i]++;
    if (n < 3)
      hlog("UNIMPLEMENTED %s (x0=%llx x1=%llx lr=%llx) -> returning 0\n",
           hle_slots[i].name ? hle_slots[i].name : "?", (unsigned long long)ctx->x[0],
           (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[30]);
  }
  ctx->x[0] = 0;
}

int reset_hooks_run(void) {
  if (!__start_resets) return 0;
  std::vector<const reset_entry *> hooks;
  for (const reset_entry *e = __start_resets; e < __stop_resets; e++)
    if (e->fn) hooks.push_back(e);
  // A stable sort keeps hooks of equal order in the sequence the linker placed them.
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const reset_entry *a, const reset_entry *b) { return a->order < b->order; });
  for (const reset_entry *e : hooks) e->fn();
  return static_cast<int>(hooks.size());
}
