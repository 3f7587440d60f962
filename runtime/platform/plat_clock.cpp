// Clocks, process figures and thread scheduling on Linux.
#include "plat_clock.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "rt_log.h"

RT_LOG_DEFINE(pclog, "[pcore] ")

namespace {

constexpr uint64_t k_ns_per_s = 1000000000ull;
// With more than this left the thread sleeps; below it, it spins.
constexpr uint64_t k_spin_ns = 200000;
// The sleep ends this long before the deadline, to absorb wake-up latency.
constexpr uint64_t k_early_ns = 100000;

// Splits nanoseconds into whole seconds and a remainder: 1500000000 becomes 1 s and 500000000 ns.
// The wait calls reject a tv_nsec of a full second or more.
timespec ts_of(uint64_t ns) {
  timespec ts;
  ts.tv_sec = (time_t)(ns / k_ns_per_s);
  ts.tv_nsec = (long)(ns % k_ns_per_s);
  return ts;
}

// --- Processor description -------------------------------------------------

// Reads a small sysfs file; false with errno set when it cannot be read.
bool read_text(const std::string &path, std::string &out) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  bool ok = !ferror(f);
  // fclose may change errno, so the error of the read is saved first.
  int e = errno;
  fclose(f);
  if (!ok) {
    errno = e ? e : EIO;
    return false;
  }
  out.assign(buf, n);
  return true;
}

// Parses a kernel CPU list ("0-3,8,10-11", optionally ending in a newline; an
// empty list is valid). False on anything else.
bool parse_cpu_list(const std::string &text, cpu_set_t *out) {
  CPU_ZERO(out);
  size_t i = 0, n = text.size();
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
  if (n == 0) return true;
  // Each round takes one number or range. "0-3,8" sets 0 to 3, steps over the comma, sets 8 and
  // ends. A trailing comma fails, because the next round finds no digit.
  for (;;) {
    auto number = [&](unsigned long &v) {
      if (i >= n || text[i] < '0' || text[i] > '9') return false;
      v = 0;
      while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (unsigned long)(text[i] - '0');
        // Tested after each digit, so the value can neither overflow nor index past the set.
        if (v >= CPU_SETSIZE) return false;
        i++;
      }
      return true;
    };
    unsigned long a, b;
    if (!number(a)) return false;
    b = a;
    if (i < n && text[i] == '-') {
      i++;
      // A reversed range such as "3-1" is rejected, not taken as empty.
      if (!number(b) || b < a) return false;
    }
    for (unsigned long c = a; c <= b; c++) CPU_SET(c, out);
    if (i == n) return true;
    if (text[i] != ',') return false;
    i++;
  }
}

bool read_cpu_list(const std::string &path, cpu_set_t *out) {
  std::string text;
  if (!read_text(path, text)) return false;
  if (!parse_cpu_list(text, out)) {
    // Marks malformed text; when the read itself fails, errno keeps the reason from read_text.
    errno = EINVAL;
    return false;
  }
  return true;
}

// The per-CPU efficiency class: higher is faster. False when the source does
// not describe the CPUs.
bool classes_from_core_lists(const std::string &root, const cpu_set_t &online, long *cls) {
  cpu_set_t core, atom;
  if (!read_cpu_list(root + "/sys/devices/cpu_core/cpus", &core)) return false;
  // A missing cpu_atom list is no error: the set stays empty, every online CPU gets class 1, and
  // the plan then finds the CPU not hybrid.
  if (!read_cpu_list(root + "/sys/devices/cpu_atom/cpus", &atom)) CPU_ZERO(&atom);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &online)) cls[c] = CPU_ISSET(c, &atom) ? 0 : 1;
  return true;
}

// Takes the kernel's cpu_capacity figure as the class. One online CPU without a usable figure
// rejects the whole source; cls may then be partly filled, so the caller has to overwrite it, as
// plat_pcore_plan_make does with zeros.
bool classes_from_capacity(const std::string &root, const cpu_set_t &online, long *cls) {
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &online)) continue;
    std::string text;
    if (!read_text(root + "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpu_capacity", text))
      return false;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v < 0) return false;
    cls[c] = v;
  }
  return true;
}

// --- Process-wide scheduling state ------------------------------------------

std::once_flag pcore_once;
// Written once by pcore_init. The call_once in plat_thread_perf_core orders that write before the
// reads, so they need no lock.
plat_pcore_plan pcore_plan;
// One bit for each thread kind, set when that kind has logged its line.
std::atomic<unsigned> pcore_logged{0};

void pcore_init() {
  cpu_set_t aff;
  CPU_ZERO(&aff);
  // The process id selects the main thread's mask, whichever thread gets here first. If the query
  // fails, the plan is made with a null affinity, which means no limit.
  bool usable = sched_getaffinity(getpid(), sizeof aff, &aff) == 0 && CPU_COUNT(&aff) > 0;
  char line[512];
  plat_pcore_plan_make("", getenv("CORVHOST_PCORE"), usable ? &aff : nullptr, &pcore_plan, line, sizeof line);
  rt_log_raw(line, strlen(line));
}

}  // namespace

uint64_t plat_now_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * k_ns_per_s + (uint64_t)ts.tv_nsec;
}

// Sleeps while more than 200 µs remain and spins through the rest. With 5 ms to go it sleeps for
// about 4.9 ms, wakes 0.1 ms early and spins until the deadline. A deadline already passed returns
// at once.
void plat_sleep_until_ns(uint64_t deadline) {
  for (;;) {
    uint64_t now = plat_now_ns();
    if (now >= deadline) return;
    if (deadline - now > k_spin_ns) {
      // An absolute wait on the monotonic clock: a signal only repeats the
      // loop, and no change of the wall clock moves the wake-up.
      timespec ts = ts_of(deadline - k_early_ns);
      int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      // If the wait itself fails, looping straight back would keep the processor busy, so a 1 ms
      // sleep paces the retries.
      if (r != 0 && r != EINTR) {
        timespec ms = ts_of(1000000);
        nanosleep(&ms, nullptr);
      }
    } else {
      plat_cpu_relax();
    }
  }
}

// Falls back to getrusage, adding user and system time at microsecond resolution; 0 means that
// neither source answered.
uint64_t plat_thread_cpu_ns(void) {
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
    return (uint64_t)ts.tv_sec * k_ns_per_s + (uint64_t)ts.tv_nsec;
  rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) == 0)
    return ((uint64_t)ru.ru_utime.tv_sec + (uint64_t)ru.ru_stime.tv_sec) * k_ns_per_s +
           ((uint64_t)ru.ru_utime.tv_usec + (uint64_t)ru.ru_stime.tv_usec) * 1000;
  return 0;
}

// Adds swapped-out memory to the resident anonymous memory, so being paged out does not make the
// figure drop; file-backed pages are left out. Without an RssAnon line the result is 0, not a
// figure from swap alone.
uint64_t plat_mem_used_bytes(void) {
  FILE *f = fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long anon_kb = 0, swap_kb = 0;
  bool have_anon = false;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "RssAnon: %llu kB", &anon_kb) == 1) have_anon = true;
    else sscanf(line, "VmSwap: %llu kB", &swap_kb);
  }
  fclose(f);
  return have_anon ? (anon_kb + swap_kb) * 1024 : 0;
}

// Counts the CPUs the process may run on, not those installed. The kernel answers EINVAL when the
// mask is too small for it, so the mask doubles from 1024 up to 65536 bits; another error gives 0
// at once.
int plat_cpu_count(void) {
  for (int ncpu = 1024; ncpu <= (1 << 16); ncpu *= 2) {
    cpu_set_t *set = CPU_ALLOC(ncpu);
    if (!set) return 0;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    int r = sched_getaffinity(getpid(), size, set);
    int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno, because the retry below depends on it.
    int e = errno;
    CPU_FREE(set);
    if (r == 0) return count;
    if (e != EINVAL) return 0;
  }
  return 0;
}

void plat_thread_guest(int) {}

void plat_thread_realtime(int) {
  // Nice -10 gives the thread a clear lead in the normal class without the
  // power of a real-time class to starve the machine. Without the privilege
  // the thread keeps its priority.
  setpriority(PRIO_PROCESS, (id_t)gettid(), -10);
}

int plat_thread_realtime_check(void) { return -1; }

// Works from its arguments and the files below root_in and changes no thread. The ids and n stay
// filled only when the CPU is hybrid and the affinity allows both kinds; a null affinity allows
// every CPU.
void plat_pcore_plan_make(const char *root_in, const char *pcore_env, const cpu_set_t *affinity,
                          plat_pcore_plan *out, char *line, size_t line_size) {
  *out = plat_pcore_plan{};
  CPU_ZERO(&out->ids);
  // atoi also gives 0 for text such as "off", so that disables the plan too; an unset or empty
  // variable does not.
  if (pcore_env && *pcore_env && atoi(pcore_env) == 0) {
    out->off = true;
    snprintf(line, line_size,
             "[pcore] off (CORVHOST_PCORE=0): default scheduling, thread power throttling unchanged\n");
    return;
  }
  std::string root = root_in ? root_in : "";

  cpu_set_t online;
  // A successful read need not reset errno, so it is cleared here; an empty online list is then
  // reported as EINVAL and not with an older error.
  errno = 0;
  if (!read_cpu_list(root + "/sys/devices/system/cpu/online", &online) || CPU_COUNT(&online) == 0) {
    int e = errno ? errno : EINVAL;
    snprintf(out->how, sizeof out->how, " (CPU sets unavailable)");
    snprintf(line, line_size,
             "[pcore] CPU set information unavailable (error %d): default scheduling, no power throttling "
             "to turn off\n",
             e);
    return;
  }

  long cls[CPU_SETSIZE];
  // The capacities are read only when the core lists are missing. With neither source all classes
  // become 0, which leads to the not-hybrid result below.
  bool described = classes_from_core_lists(root, online, cls) || classes_from_capacity(root, online, cls);
  if (!described)
    for (int c = 0; c < CPU_SETSIZE; c++) cls[c] = 0;

  int count = 0;
  long lo = 0, hi = 0;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &online)) continue;
    if (count == 0 || cls[c] < lo) lo = cls[c];
    if (count == 0 || cls[c] > hi) hi = cls[c];
    count++;
  }
  if (!(hi > lo && count > 0)) {
    snprintf(out->how, sizeof out->how, " (not hybrid: no CPU sets)");
    snprintf(line, line_size,
             "[pcore] CPU not hybrid (%d logical processors, one efficiency class): no power throttling to "
             "turn off, no CPU sets\n",
             count);
    return;
  }

  int p = 0, e = 0, p_allowed = 0, e_allowed = 0;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &online)) continue;
    // Everything above the lowest class counts as performance: capacities of 400, 800 and 1024
    // give one efficiency CPU and two performance ones.
    bool perf = cls[c] > lo;
    bool allowed = !affinity || CPU_ISSET(c, affinity);
    (perf ? p : e)++;
    if (!allowed) continue;
    (perf ? p_allowed : e_allowed)++;
    if (perf) CPU_SET(c, &out->ids);
  }
  // A CPU set is useful only while the affinity leaves a choice between both kinds. If it allows 8
  // performance CPUs and no efficiency one, the ids are cleared again and n stays 0.
  if (p_allowed > 0 && e_allowed > 0) {
    out->n = p_allowed;
    snprintf(out->how, sizeof out->how, " (performance-core CPU sets)");
    snprintf(line, line_size,
             "[pcore] hybrid CPU: %d performance + %d efficiency logical processors%s; game/render/vsync "
             "threads prefer the %d performance ones, no power throttling to turn off\n",
             p, e, affinity && (p_allowed != p || e_allowed != e) ? " (affinity-limited)" : "", p_allowed);
    return;
  }
  CPU_ZERO(&out->ids);
  snprintf(out->how, sizeof out->how, " (affinity decides: no CPU sets)");
  snprintf(line, line_size,
           "[pcore] hybrid CPU: %d performance + %d efficiency logical processors; the process affinity "
           "allows %d + %d: no CPU sets (the affinity decides), no power throttling to turn off\n",
           p, e, p_allowed, e_allowed);
}

// Applies to the calling thread, so each thread has to call it for itself. The first call in the
// process makes the plan.
void plat_thread_perf_core(int kind) {
  std::call_once(pcore_once, pcore_init);
  if (pcore_plan.off) return;
  const char *refused = "";
  // A refused mask leaves the thread's affinity as it was and shows only in the log line.
  if (pcore_plan.n > 0 && pthread_setaffinity_np(pthread_self(), sizeof pcore_plan.ids, &pcore_plan.ids) != 0)
    refused = " (CPU sets refused)";
  static const char *const names[] = {"game", "render", "vsync"};
  // Keeps the shift and the names index in range. It comes after the affinity call, so an unknown
  // kind still gets the CPU set but logs nothing.
  if (kind < 0 || kind > 2) return;
  unsigned bit = 1u << kind;
  // fetch_or returns the earlier bits, so only the first thread of a kind logs. Relaxed order is
  // enough, as the bit guards no other data.
  if (pcore_logged.fetch_or(bit, std::memory_order_relaxed) & bit) return;
  pclog("%s thread: power throttling unchanged (none on Linux)%s%s\n", names[kind], pcore_plan.how, refused);
}
