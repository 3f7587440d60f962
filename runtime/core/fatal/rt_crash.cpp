// Host faults and the player's side of a crash: signal handlers on an
// alternate stack per thread, the "*** exception" report, the explanation
// that the crash dialog and the "[crash]" line give, and the dialog itself.
//
// The dialog is never shown from the failing process: its state may be
// broken (a fault inside malloc, a lock held by a stopped thread). After
// every line of the report is written and the log is published, a fresh copy
// of this program is started with the text in ZUVADAZIZA_CRASH_DIALOG; before
// main runs, it shows the message box and ends. The failing process waits for
// it and then exits with code 3. Without a display, or when the log is not
// this process's own (a launcher or a terminal reads standard error), no
// dialog is started at all.
#include "rt_crash.h"

#include <SDL3/SDL_messagebox.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "rt_fatal.h"
#include "platform/rt_log.h"
#include "core/boot/rt_romfs.h"

RT_LOG_DEFINE(clog, "[crash] ")

extern char **environ;

// Neighbours reached weakly: the fault watch of the diagnostics, the guest
// range's crash flag, host symbols of the dispatch and the log files (the
// names of translated functions come through the fatal path's hook).
extern "C" bool rt_fault_watch(uint64_t address, uint64_t pc) __attribute__((weak));
extern bool g_report_crashes __attribute__((weak));
extern "C" const char *host_sym(const void *host_addr, uint64_t *offset_out) __attribute__((weak));
void publish_log(void) __attribute__((weak));
const char *plat_log_path(void) __attribute__((weak));

namespace {

constexpr size_t k_alt_stack = 64 * 1024;
constexpr char k_dialog_var[] = "ZUVADAZIZA_CRASH_DIALOG";
constexpr char k_title[] = "Vellmark Zazere";

const char k_report[] =
    "Please report it as a GitHub issue and attach the log file below. Your progress up to your last save or "
    "autosave is safe.";
const char k_bug[] = "This is a bug in Vellmark Zazere, not a problem with your game files or PC. ";

// The thread's alternate signal stack, released when the thread ends.
struct alt_stack {
  void *mem = nullptr;
  ~alt_stack() {
    if (!mem) return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem, k_alt_stack);
  }
};
thread_local alt_stack t_alt;

std::atomic<bool> g_installed{false};

// Reads one word of this process's memory without faulting: the word at the
// faulting stack pointer may lie in an unmapped page.
uint64_t read_word(uint64_t addr) {
  uint64_t v = 0;
  struct iovec local = {&v, sizeof v};
  struct iovec remote = {reinterpret_cast<void *>(addr), sizeof v};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof v) return 0;
  return v;
}

void context_regs(const void *ucv, uint64_t *pc, uint64_t *sp, uint64_t *lr_reg) {
  const ucontext_t *uc = static_cast<const ucontext_t *>(ucv);
  *pc = *sp = *lr_reg = 0;
  if (!uc) return;
#if defined(__x86_64__)
  *pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
  *sp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__aarch64__)
  *pc = uc->uc_mcontext.pc;
  *sp = uc->uc_mcontext.sp;
  *lr_reg = uc->uc_mcontext.regs[30];
#endif
}

void on_fault(int sig, siginfo_t *si, void *ucv) {
  uint64_t pc, sp, lr_reg;
  context_regs(ucv, &pc, &sp, &lr_reg);
  const bool access = sig == SIGSEGV || sig == SIGBUS;
  const uint64_t address = access && si ? reinterpret_cast<uint64_t>(si->si_addr) : 0;
  // A watched page: the watch takes it and the access is repeated.
  if (sig == SIGSEGV && &g_report_crashes && g_report_crashes && rt_fault_watch && rt_fault_watch(address, pc)) return;

  char what[32];
  snprintf(what, sizeof what, "exception %08lx", (unsigned long)rt_crash_code(sig, si ? si->si_code : 0));
  // x86-64 keeps the return address on the stack; ARM64 in a register.
  uint64_t lr = lr_reg ? lr_reg : read_word(sp);
  rt_fault_report(what, address, pc, lr);
}

[[noreturn]] void on_terminate() {
  // An exception that no handler caught: the C++ exception code, as the
  // host's unhandled-exception path reports it.
  rt_fault_report("exception e06d7363", 0, reinterpret_cast<uint64_t>(__builtin_return_address(0)), 0);
}

const char *sym_of(uint64_t addr, uint64_t *off) {
  *off = 0;
  const void *p = reinterpret_cast<const void *>(addr);
  if (host_sym) return host_sym(p, off);
  Dl_info info;
  if (addr && dladdr(p, &info) && info.dli_sname) {
    *off = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return info.dli_sname;
  }
  return nullptr;
}

bool has(const char *s, const char *needle) { return strstr(s, needle) != nullptr; }

bool romfs_damaged() {
  if (rt_romfs_files < 0) return false;
  // The release records no RomFS byte total, so only missing or changed
  // files count here.
  return rt_romfs_missing > 0;
}

// Starts the dialog copy of this program and waits for it.
void show_dialog(const char *text) {
  static char var[2048];
  snprintf(var, sizeof var, "%s=%s", k_dialog_var, text);
  static char *envp[4096];
  size_t n = 0;
  for (char **e = environ; e && *e && n + 2 < sizeof envp / sizeof envp[0]; e++)
    if (strncmp(*e, k_dialog_var, sizeof k_dialog_var - 1) != 0 || (*e)[sizeof k_dialog_var - 1] != '=') envp[n++] = *e;
  envp[n++] = var;
  envp[n] = nullptr;
  char arg0[] = "vellrun";
  char *argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp) != 0) return;
  // The player may take their time: the report's own time limit ends here.
  alarm(0);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The dialog copy: shows the box and ends before anything else of the
// program runs (priority after the guest range reservation).
__attribute__((constructor(30000))) void crash_dialog_child(void) {
  const char *v = getenv(k_dialog_var);
  if (!v) return;
  static char text[2048];
  snprintf(text, sizeof text, "%s", v);
  unsetenv(k_dialog_var);
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, k_title, text, nullptr);
  _exit(0);
}

}  // namespace

extern "C" uint32_t rt_crash_code(int sig, int si_code) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005u;
    case SIGILL:
      return 0xC000001Du;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        default: return 0xC0000090u;
      }
    case SIGABRT:
      return 0x40000015u;
    default:
      return 0xC0000005u;
  }
}

extern "C" void crash_handler_install(void) {
  if (!t_alt.mem) {
    stack_t cur = {};
    if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
      void *m = mmap(nullptr, k_alt_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (m != MAP_FAILED) {
        stack_t ss = {};
        ss.ss_sp = m;
        ss.ss_size = k_alt_stack;
        if (sigaltstack(&ss, nullptr) == 0)
          t_alt.mem = m;
        else
          munmap(m, k_alt_stack);
      }
    }
  }
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  // Names of translated functions are indexed on first use, with a lock and
  // an allocation: that happens here, not inside a fault.
  if (rt_fatal_name_hook) rt_fatal_name_hook(reinterpret_cast<const void *>(&crash_handler_install), nullptr);
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  // SA_NODEFER: a fault inside the report reaches the handler again, which
  // ends the process with code 3 instead of the kernel killing it.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate(on_terminate);
  if (&g_report_crashes) g_report_crashes = true;
}

extern "C" [[noreturn]] void rt_fault_report(const char *what, uint64_t address, uint64_t pc, uint64_t lr) {
  rt_fatal_claim();
  rt_crash_fault(what, address, pc);
  uint64_t pc_off = 0, lr_off = 0;
  const char *pc_sym = sym_of(pc, &pc_off);
  char pc_name[128];
  snprintf(pc_name, sizeof pc_name, "%s", pc_sym ? pc_sym : "?");
  const char *lr_sym = sym_of(lr, &lr_off);
  char buf[512];
  int n = snprintf(buf, sizeof buf, "\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", what,
                   (unsigned long long)address, (unsigned long long)pc, pc_name, (unsigned long long)pc_off,
                   (unsigned long long)lr, lr_sym ? lr_sym : "?");
  if (n > 0) rt_log_raw(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
  rt_fatal_trace();
}

extern "C" bool rt_crash_driver_name(const char *name) {
  static const char *const drivers[] = {"nvoglv", "nvgpucomp", "nvwgf",   "libnvidia", "amdvlk",       "amdxc",
                                        "atiumd", "atig6",     "igvk",    "igc64",     "igd",          "libvulkan_",
                                        "libmali", "libGLES_mali", "AGXMetal", "MTLCompiler", "libLLVM", "radeonsi"};
  if (!name || !*name) return false;
  for (const char *d : drivers)
    if (strcasestr(name, d)) return true;
  return strncmp(name, "vulkan.", 7) == 0;
}

extern "C" bool in_gpu_driver(uint64_t pc) {
  if (!pc) return false;
  Dl_info info;
  if (!dladdr(reinterpret_cast<const void *>(pc), &info) || !info.dli_fname) return false;
  const char *slash = strrchr(info.dli_fname, '/');
  return rt_crash_driver_name(slash ? slash + 1 : info.dli_fname);
}

extern "C" bool rt_fatal_is_driver(void) {
  const char *line = rt_fatal_first();
  return in_gpu_driver(rt_fatal_pc()) || has(line, "VK_") || has(line, "Vulkan");
}

extern "C" int rt_crash_explain_for(const char *line, uint64_t pc, char *out, size_t size, const char *log_path) {
  if (!line) line = "";
  const char *title, *text;
  char composed[1600];
  uint64_t off;
  if (has(line, "doesn't fit its language")) {
    title = "Your game files' text has been changed";
    text = "The game's text for this language comes from another language (a translation patch), and the game "
           "stopped at a question it can't show that way. Set up unmodified game files in the launcher. To play in "
           "another language, pick it in Settings (Language).";
  } else if (has(line, "built for another version")) {
    title = "The game code was built for other game files or another version of Vellmark Zazere";
    text = "Open the launcher and build the game code again for these game files.";
  } else if (has(line, "unsupported version of the game")) {
    title = "Wrong version of the game";
    text = "Vellmark Zazere runs only the versions of Pompom and the Vellmark its README names. Set up those game "
           "files in the launcher.";
  } else if (has(line, "no font for the game's text")) {
    title = "No font for the game's text";
    text = "Import the Switch fonts in Settings (Game font), or reinstall Vellmark Zazere - it comes with a font of "
           "its own.";
  } else if (romfs_damaged()) {
    title = "Your game files are damaged or changed";
    text = "All of the game's files are there, but some don't match the game, and the game stopped when it needed "
           "one of them. Copy your game files again, then set them up again in the launcher.";
  } else if (has(line, "get_terminate") || has(line, "uncaught C++ exception")) {
    title = "The game ran into an error it couldn't recover from";
    snprintf(composed, sizeof composed, "%s%s", k_bug, k_report);
    text = composed;
  } else if (has(line, "device lost") || has(line, "failed: -4 (")) {
    title = "Your graphics card stopped responding";
    text = "The graphics driver reset the GPU while the game was running (device lost). Update your graphics "
           "driver and try again. If it keeps happening, please report it with the log file below.";
  } else if (in_gpu_driver(pc)) {
    title = "Your graphics driver crashed";
    text = "Update your graphics driver (NVIDIA, AMD or Intel) and try again. If it keeps happening, please report "
           "it with the log file below.";
  } else if (has(line, "VK_") || has(line, "Vulkan")) {
    title = "Graphics driver error";
    text = "Vellmark Zazere needs a graphics driver with Vulkan 1.3: install the latest driver for your GPU "
           "(NVIDIA, AMD or Intel). If it keeps happening, please report it with the log file below.";
  } else if (has(line, "out of memory") || has(line, "cannot allocate") || has(line, "alloc failed")) {
    title = "Out of memory";
    text = "Close other programs and try again.";
  } else if (pc && rt_fatal_name_hook && rt_fatal_name_hook(reinterpret_cast<const void *>(pc), &off)) {
    title = "The game crashed";
    snprintf(composed, sizeof composed, "%s%s", k_bug, k_report);
    text = composed;
  } else {
    title = "Vellmark Zazere stopped because of an error";
    text = k_report;
  }
  const size_t len = strlen(line);
  clog("%s: %s%s", title, line, len && line[len - 1] == '\n' ? "" : "\n");
  int n;
  if (log_path && *log_path)
    n = snprintf(out, size, "%s\n\n%s\n\nLog file:\n%s", title, text, log_path);
  else
    n = snprintf(out, size, "%s\n\n%s", title, text);
  if (n < 0) return 0;
  return size == 0 ? 0 : ((size_t)n < size ? n : (int)(size - 1));
}

extern "C" int rt_crash_explain(char *out, size_t size, const char *log_path) {
  return rt_crash_explain_for(rt_fatal_first(), rt_fatal_pc(), out, size, log_path);
}

extern "C" bool rt_crash_dialog_wanted(void) {
  const char *log = plat_log_path ? plat_log_path() : "";
  if (!log || !*log) return false;
  const char *x = getenv("DISPLAY"), *w = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

extern "C" void plat_fatal_notice(void) {
  char text[1600];
  const char *log = plat_log_path ? plat_log_path() : "";
  // The "[crash]" line goes first, so the published log holds it.
  rt_crash_explain(text, sizeof text, log);
  if (publish_log) publish_log();
  if (rt_crash_dialog_wanted()) show_dialog(text);
}

namespace {
// The fatal path ends its report with the notice, and every thread about to
// run game code gets the handlers.
struct fatal_hooks {
  fatal_hooks() {
    rt_fatal_notice_hook = plat_fatal_notice;
    rt_fatal_thread_hook = crash_handler_install;
  }
} g_fatal_hooks;
}  // namespace
