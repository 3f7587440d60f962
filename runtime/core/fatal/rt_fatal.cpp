// The core of the fatal path. The crash handlers (rt_crash.cpp) build on it;
// everything here stays usable with nothing but the log linked in, so the
// neighbours that the report names (the dispatch tables, the kernel's
// threads, the crash notice) are reached through the hooks they set.
#include "rt_fatal.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "platform/rt_log.h"

const char *(*rt_fatal_name_hook)(const void *host_addr, uint64_t *offset_out) = nullptr;
guest_context *(*rt_fatal_cpu_hook)(void) = nullptr;
void (*rt_fatal_notice_hook)(void) = nullptr;
void (*rt_fatal_thread_hook)(void) = nullptr;

extern "C" void rt_fatal_thread_start(void) {
  if (rt_fatal_thread_hook) rt_fatal_thread_hook();
}

namespace {
void arm_report_timeout();

// The first message is claimed with a compare-and-swap before it is written,
// so two threads failing at once never mix their bytes in it.
std::atomic<int> g_line_state{0};  // 0 empty, 1 being written, 2 complete
char g_line[512];
std::atomic<uint64_t> g_pc{0};

// The thread that writes the report (its kernel thread id), 0 before.
std::atomic<long> g_reporter{0};
thread_local int t_report_depth = 0;

uintptr_t g_exe_base = 0;

long current_tid() { return syscall(SYS_gettid); }

void keep_line(const char *msg) {
  int expected = 0;
  if (g_line_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    memcpy(g_line, msg, sizeof g_line);
    g_line[sizeof g_line - 1] = 0;
    g_line_state.store(2, std::memory_order_release);
  }
}

// backtrace() loads its unwinder library on first use; doing that at start-up
// keeps the loader out of the fault path. The runtime's own base is found
// once here as well.
__attribute__((constructor)) void fatal_prepare(void) {
  void *frames[2];
  backtrace(frames, 2);
  Dl_info info;
  if (dladdr(reinterpret_cast<const void *>(&rt_fatal_trace), &info)) g_exe_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
}

void write_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void write_line(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) rt_log_raw(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}
}  // namespace

extern "C" void rt_fatal_msg(const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);

  char line[600];
  int n = snprintf(line, sizeof line, "FATAL: %s", msg);
  if (n > 0) rt_log_raw(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  keep_line(msg);
}

extern "C" const char *rt_fatal_first(void) {
  return g_line_state.load(std::memory_order_acquire) == 2 ? g_line : "";
}

extern "C" uint64_t rt_fatal_pc(void) { return g_pc.load(std::memory_order_acquire); }

extern "C" void rt_crash_fault(const char *what, uint64_t address, uint64_t pc) {
  char msg[512];
  snprintf(msg, sizeof msg, "%s accessing %#llx", what, (unsigned long long)address);
  keep_line(msg);
  uint64_t none = 0;
  g_pc.compare_exchange_strong(none, pc, std::memory_order_acq_rel);
}

extern "C" void rt_fatal_claim(void) {
  const long me = current_tid();
  long owner = 0;
  if (g_reporter.compare_exchange_strong(owner, me, std::memory_order_acq_rel) || owner == me) {
    if (++t_report_depth == 1) arm_report_timeout();
    if (t_report_depth > 2) {
      // The report itself failed (a fault inside it, or a fatal error in
      // what it calls): end with what is already written.
      static const char again[] = "\n*** the crash report failed; ending\n";
      rt_log_raw(again, sizeof again - 1);
      _exit(3);
    }
    return;
  }
  // Another thread is writing the report and will end the process: its
  // lines must not be mixed with a second report.
  for (;;) pause();
}

extern "C" const char *rt_fatal_frame_name(const void *address, char *buf, size_t size, uint64_t *offset) {
  uint64_t off = 0;
  if (rt_fatal_name_hook) {
    if (const char *n = rt_fatal_name_hook(address, &off)) {
      snprintf(buf, size, "%s", n);
      *offset = off;
      return buf;
    }
  }
  Dl_info info;
  if (address && dladdr(address, &info) && info.dli_fname) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    *offset = reinterpret_cast<uintptr_t>(address) - base;
    if (base == g_exe_base) {
      snprintf(buf, size, "corvzazere");
    } else {
      const char *slash = strrchr(info.dli_fname, '/');
      snprintf(buf, size, "%s", slash ? slash + 1 : info.dli_fname);
    }
    return buf;
  }
  *offset = reinterpret_cast<uintptr_t>(address);
  snprintf(buf, size, "?");
  return buf;
}

extern "C" void rt_fatal_backtrace(void) {
  void *frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; i++) {
    char name[256];
    uint64_t off = 0;
    rt_fatal_frame_name(frames[i], name, sizeof name, &off);
    write_line("  #%-2d %016llx %s+%llx\n", i, (unsigned long long)reinterpret_cast<uintptr_t>(frames[i]), name,
               (unsigned long long)off);
  }
}

namespace {
[[noreturn]] void end_report() {
  fflush(stdout);
  fflush(stderr);
  if (rt_fatal_notice_hook) rt_fatal_notice_hook();
  fflush(stdout);
  fflush(stderr);
  _exit(3);
}

// A report started by a fault runs on the thread's small alternate signal
// stack; publishing the log and the crash notice get a stack of their own.
constexpr size_t k_notice_stack = 1024 * 1024;
ucontext_t g_notice_ctx;

bool on_signal_stack() {
  stack_t ss;
  return sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK);
}

[[noreturn]] void end_report_with_stack() {
  if (on_signal_stack()) {
    void *stack = mmap(nullptr, k_notice_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED && getcontext(&g_notice_ctx) == 0) {
      g_notice_ctx.uc_stack.ss_sp = stack;
      g_notice_ctx.uc_stack.ss_size = k_notice_stack;
      g_notice_ctx.uc_link = nullptr;
      makecontext(&g_notice_ctx, end_report, 0);
      setcontext(&g_notice_ctx);
    }
  }
  end_report();
}

// The end of the report must never hang, whatever lock a stopped thread
// holds: unless the crash dialog is waiting for the player (which stops
// this), the process ends with code 3 after 20 s.
void on_report_timeout(int) { _exit(3); }
void arm_report_timeout() {
  struct sigaction sa = {};
  sa.sa_handler = on_report_timeout;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(20);
}
}  // namespace

extern "C" [[noreturn]] void rt_fatal_trace(void) {
  rt_fatal_claim();
  static const char head[] = "host backtrace (guest functions are f_<addr>):\n";
  rt_log_raw(head, sizeof head - 1);
  rt_fatal_backtrace();

  if (rt_fatal_cpu_hook) {
    if (const guest_context *c = rt_fatal_cpu_hook()) {
      write_line("guest: sp=%llx lr=%llx\n", (unsigned long long)c->sp, (unsigned long long)c->x[30]);
      uint64_t x[32];
      memcpy(x, c->x, sizeof c->x);
      x[31] = c->x31;
      for (int i = 0; i < 32; i += 4)
        write_line("  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", i, (unsigned long long)x[i],
                   i + 1, (unsigned long long)x[i + 1], i + 2, (unsigned long long)x[i + 2], i + 3,
                   (unsigned long long)x[i + 3]);
    }
  }

  end_report_with_stack();
}
