// The per-function call profiler fed by an instrumented game library: a
// fixed open-addressing table of call counts, a window of presented frames,
// and one-shot backtraces on entry of chosen guest functions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/plat_mem.h"
#include "rt_diag.h"
#include "rt_fatal.h"
#include "platform/rt_log.h"

// Counts how often each guest function is entered and writes the totals as a sorted text profile.
// Entries arrive through fnprof_hit, which claims and bumps records in a lock-free table shared by
// the calling threads. fnprof_frame runs the window: it reads the range, raises g_fnprof at the
// first frame, then lowers it and dumps the table at the last. The counts are never reset, so hits
// made outside the window are in the profile too.
RT_LOG_DEFINE(plog, "[fnprof] ")
RT_LOG_DEFINE(btlog, "[fnprof-bt] ")

int32_t g_fnprof = 0;

namespace {

constexpr uint32_t k_slots = 262144;
constexpr uint32_t k_bt_max = 256;

struct slot {
  std::atomic<uint64_t> addr;
  std::atomic<uint64_t> count;
};
// Zero-initialised, so each record starts free. An address, once claimed, is never removed or
// moved, and the probing in find and fnprof_hit relies on that.
slot slots[k_slots];

uint64_t bt_addrs[k_bt_max];
std::atomic<bool> bt_done[k_bt_max];
uint32_t bt_n = 0;
std::once_flag bt_once;

struct {
  // from doubles as the state: -2 means the variable is not read yet, -1 means profiling is off or
  // finished.
  long from = -2, to = -2;
  bool opened = false;
} fnprof_window;

void bt_parse() {
  const char *v = getenv("CORVHOST_FNPROF_BT");
  if (!v) return;
  const char *p = v;
  // "1000,2000" gives 0x1000 and 0x2000: strtoull stops at the comma, and the next round skips it.
  while (*p && bt_n < k_bt_max) {
    while (*p == ',' || *p == ' ' || *p == '\t') p++;
    if (!*p) break;
    char *end;
    errno = 0;
    unsigned long long a = strtoull(p, &end, 16);
    if (end == p) break;  // not a hexadecimal number: the rest is ignored
    bt_addrs[bt_n++] = a;
    p = end;
  }
}

bool guest_word(uint64_t a) {
  // The last valid start is g_hi - 8, so that all eight bytes lie inside the guest range.
  return g_hi > g_lo && a >= g_lo && a <= g_hi - 8;
}

uint64_t word_at(uint64_t a) { return *reinterpret_cast<const uint64_t *>(a); }

void report_entry(uint64_t addr, uint64_t lr, uint64_t x0) {
  uint64_t vt = 0, vt100 = 0, x08 = 0;
  if (guest_word(x0)) {
    vt = word_at(x0);
    // x0 may hold any value, not just an object pointer, so each step of the chain is
    // range-checked before it is read, and stays 0 otherwise.
    vt100 = guest_word(vt + 0x100) ? word_at(vt + 0x100) : 0;
    x08 = guest_word(x0 + 8) ? word_at(x0 + 8) : 0;
  }
  btlog("%llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, [x0+8] %llx):\n",
        (unsigned long long)addr, (unsigned long long)lr, (unsigned long long)x0, (unsigned long long)vt,
        (unsigned long long)vt100, (unsigned long long)x08);
  rt_fatal_backtrace();
}

uint32_t slot_index(uint64_t addr) {
  // The odd multiplier keeps the low 18 bits of the word index distinct, so two word-aligned
  // addresses share a home slot only when a multiple of 1 MiB apart. Address 4 goes to slot
  // 227761, address 8 to 455522 - 262144 = 193378.
  return ((static_cast<uint32_t>(addr) >> 2) * 227761u) & (k_slots - 1);
}

const slot *find(uint64_t addr) {
  uint32_t i = slot_index(addr);
  for (uint32_t n = 0; n < k_slots; n++, i = (i + 1) & (k_slots - 1)) {
    uint64_t a = slots[i].addr.load(std::memory_order_acquire);
    if (a == addr) return &slots[i];
    // A free record ends the search, because an insertion would have taken it before probing
    // further.
    if (a == 0) return nullptr;
  }
  return nullptr;
}

void write_profile() {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const slot &s : slots) {
    uint64_t a = s.addr.load(std::memory_order_acquire);
    if (a) used.emplace_back(a, s.count.load(std::memory_order_relaxed));
  }
  // Sorts copies, since other threads may still be raising the live counts and the comparison
  // needs values that hold still.
  std::sort(used.begin(), used.end(), [](const auto &x, const auto &y) { return x.second > y.second; });
  const char *out = getenv("CORVHOST_FNPROF_OUT");
  if (!out || !*out) out = "build/fnprof.txt";
  FILE *f = fopen(out, "w");
  if (!f) {
    plog("cannot write %s: %s\n", out, strerror(errno));
    return;
  }
  for (const auto &u : used) fprintf(f, "%llx %llu\n", (unsigned long long)u.first, (unsigned long long)u.second);
  if (fclose(f) != 0) {
    plog("cannot write %s: %s\n", out, strerror(errno));
    return;
  }
  plog("%d functions, written %s (frames %ld-%ld)\n", (int)used.size(), out, fnprof_window.from, fnprof_window.to);
}

// Profiling from start-up: the window has to be open before the game runs.
__attribute__((constructor)) void fnprof_early() {
  const char *v = getenv("CORVHOST_FNPROF");
  if (v && strncmp(v, "0:", 2) == 0) __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0) {
  std::call_once(bt_once, bt_parse);
  for (uint32_t i = 0; i < bt_n; i++)
    if (bt_addrs[i] == addr && !bt_done[i].exchange(true, std::memory_order_acq_rel)) report_entry(addr, lr, x0);

  if (addr == 0) return;  // 0 marks a free record
  uint32_t i = slot_index(addr);
  for (uint32_t n = 0; n < k_slots;) {
    uint64_t a = slots[i].addr.load(std::memory_order_acquire);
    if (a == addr) {
      slots[i].count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (a == 0) {
      uint64_t expected = 0;
      // The winner of a lost race may have stored this same address. Moving on without looking
      // again could give one function two records and split its count.
      if (slots[i].addr.compare_exchange_strong(expected, addr, std::memory_order_acq_rel)) {
        slots[i].count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      continue;  // lost the race: look at the same record again
    }
    n++;
    i = (i + 1) & (k_slots - 1);
  }
}

extern "C" uint64_t fnprof_count(uint64_t addr) {
  const slot *s = addr ? find(addr) : nullptr;
  return s ? s->count.load(std::memory_order_relaxed) : 0;
}

extern "C" void fnprof_frame(uint64_t frame) {
  auto &w = fnprof_window;
  if (w.from == -1) return;
  if (w.from == -2) {
    const char *v = getenv("CORVHOST_FNPROF");
    long a, b;
    // A negative start is refused because -1 and -2 are states. With "5:8" the window opens at
    // frame 5 and closes on reaching frame 8.
    if (v && sscanf(v, "%ld:%ld", &a, &b) == 2 && a >= 0) {
      w.from = a;
      w.to = b;
    } else {
      w.from = w.to = -1;
      __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELEASE);
      return;
    }
  }
  if (!w.opened && (long)frame >= w.from) {
    w.opened = true;
    __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELEASE);
    plog("on at frame %llu\n", (unsigned long long)frame);
  }
  if (w.opened && (long)frame >= w.to) {
    __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELEASE);
    // Runs before from becomes -1, as its closing log line prints the range.
    write_profile();
    w.from = -1;
  }
}
