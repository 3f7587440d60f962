// Real crashing child processes: this program starts itself with a scenario
// in VELL_CRASH_SCENARIO, boots the fixture game and the kernel in the child
// and makes a game function fail on a real guest thread, the way the game
// and the runtime fail (a null store, BRK, a kernel Break, two threads at
// once, host faults). The parent checks the exit
// code, the report lines and that the backtrace names match `nm` of the test
// game library (through its tables) and of this program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fx_main.h"
#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_objects.h"
#include "core/kernel/kernel_svc.h"
#include "runtime/core/loader/loader_fixture.h"
#include "platform/plat_log.h"
#include "core/fatal/rt_crash.h"
#include "crash_child.h"
#include "core/fatal/rt_fatal.h"
#include "support/test_tmp.h"

namespace {

uint64_t store_addr() { return FX_MAIN_fx_main_far + 0x100; }
uint64_t brk_addr() { return FX_MAIN_fx_main_far + 0x110; }
uint64_t break_addr() { return FX_MAIN_fx_main_far + 0x120; }

// ---- the child side: real guest threads of the kernel ----

// The entry of every scenario thread (a guest address served by a host
// override): sets the registers of its case and calls the game function.
constexpr uint64_t k_entry = 0x7000F10000ull;
enum : uint64_t { CASE_NULL = 1, CASE_BRK, CASE_BREAK, CASE_TWO };
std::atomic<int> g_two_ready{0};

void scenario_entry(guest_context *ctx) {
  const uint64_t which = ctx->x[0];
  ctx->sp = 0x7200001000ull;
  switch (which) {
    case CASE_NULL:
      ctx->x[0] = 0;
      ctx->x[1] = 0x55;
      guest_call(ctx, store_addr());
      break;
    case CASE_BRK:
      guest_call(ctx, brk_addr());
      break;
    case CASE_BREAK:
      ctx->x[0] = 0x11;
      ctx->x[1] = 0x7000012000ull;
      ctx->x[2] = 0x40;
      guest_call(ctx, break_addr());
      break;
    case CASE_TWO:
      g_two_ready.fetch_add(1);
      while (g_two_ready.load() < 2) {
      }
      ctx->x[0] = 0;
      guest_call(ctx, store_addr());
      break;
  }
}

// CreateThread and StartThread, as the game calls them.
bool spawn_guest(uint64_t arg) {
  guest_context c{};
  c.x[1] = k_entry;
  c.x[2] = arg;
  c.x[4] = 44;
  rt_svc(&c, 0x08, 0x7000001000ull);
  if (c.x[0] != 0) return false;
  guest_context s{};
  s.x[0] = c.x[1];
  rt_svc(&s, 0x09, 0x7000001000ull);
  return s.x[0] == 0;
}

// The host's main thread waits for the guest threads to end the process.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

__attribute__((noinline, no_sanitize("undefined"))) int divide(int a, int b) {
  volatile int x = a, y = b;
  return x / y;
}

int run_scenario(const std::string &s) {
  std::string why;
  if (!fixture_boot(&why)) {
    fprintf(stderr, "boot failed: %s\n", why.c_str());
    return 90;
  }
  hle_override(k_entry, scenario_entry, nullptr);
  kernel_init();
  if (s == "owned_log") plat_log_init();  // takes the log named by ZUVADAZIZA_LOG_FILE
  const std::pair<const char *, uint64_t> guest_cases[] = {
      {"null", CASE_NULL}, {"owned_log", CASE_NULL}, {"brk", CASE_BRK}, {"break", CASE_BREAK}};
  for (const auto &c : guest_cases)
    if (s == c.first) {
      if (!spawn_guest(c.second)) return 92;
      wait_for_the_end();
    }
  if (s == "two") {
    if (!spawn_guest(CASE_TWO) || !spawn_guest(CASE_TWO)) return 92;
    wait_for_the_end();
  }
  if (s == "two_fatal") {
    std::atomic<int> ready{0};
    auto body = [&](int i) {
      crash_handler_install();
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      std::string msg(400, i ? 'B' : 'A');
      rt_fatal_msg("%s\n", msg.c_str());
      // Both messages are out before either thread reports.
      ready.fetch_add(1);
      while (ready.load() < 4) {
      }
      rt_fatal_trace();
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
  } else if (s == "terminate") {
    std::thread t([] {
      crash_handler_install();
      throw std::runtime_error("nobody catches this");
    });
    t.join();
  } else if (s == "divide") {
    crash_handler_install();
    return divide(7, 0);
  }
  return 91;  // the scenario did not fail
}

// ---- the parent side ----

// Symbols of a file as `nm -S --defined-only` lists them: name -> {value, size}.
struct nm_sym {
  uint64_t value, size;
  std::string name;
};
std::vector<nm_sym> nm_of(const std::string &file) {
  std::vector<nm_sym> out;
  std::string cmd = "nm -S --defined-only '" + file + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    unsigned long long v, s;
    char type, name[2048];
    if (sscanf(line, "%llx %llx %c %2047s", &v, &s, &type, name) == 4 && (type == 't' || type == 'T'))
      out.push_back({v, s, name});
  }
  pclose(p);
  return out;
}

const nm_sym *covering(const std::vector<nm_sym> &syms, uint64_t off) {
  for (const auto &s : syms)
    if (off >= s.value && off < s.value + s.size) return &s;
  return nullptr;
}

struct frame {
  std::string name;
  uint64_t off;
};
std::vector<frame> frames_of(const std::string &err) {
  std::vector<frame> out;
  std::regex re(R"(^  #(\d+) +([0-9a-f]{16}) (\S+)\+([0-9a-f]+)$)");
  std::istringstream in(err);
  std::string line;
  bool in_trace = false;
  while (std::getline(in, line)) {
    if (line == "host backtrace (guest functions are f_<addr>):") {
      in_trace = true;
      continue;
    }
    std::smatch m;
    if (in_trace && std::regex_match(line, m, re)) {
      out.push_back({m[3], std::stoull(m[4], nullptr, 16)});
    } else if (in_trace) {
      in_trace = false;
    }
  }
  return out;
}

// The nm symbol of the test game library that the tables give for a guest
// function: the host function of that guest address, as a library offset.
std::string testgame_symbol_of(uint64_t guest, uint64_t *size) {
  void *h = dlopen(testgame_lib().c_str(), RTLD_NOW);
  if (!h) return "dlopen: " + std::string(dlerror());
  auto tables = reinterpret_cast<corvgame_tables_fn>(dlsym(h, "corvgame_tables"));
  if (!tables) return "no tables";
  const corvgame_tables_t *t = tables();
  for (uint32_t m = 0; m < t->module_count; m++)
    for (uint64_t i = 0; i < *t->modules[m].count; i++)
      if (t->modules[m].addrs[i] == guest) {
        Dl_info info;
        void *fn = reinterpret_cast<void *>(t->modules[m].fns[i]);
        if (!dladdr(fn, &info)) return "no module";
        uint64_t off = reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        for (const auto &s : nm_of(testgame_lib()))
          if (s.value == off) {
            *size = s.size;
            return s.name;
          }
        return "not in nm";
      }
  return "not in the tables";
}

std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

// Checks the game frame of guest function `guest` against the library's nm
// and tables, and that the runtime frames named by nm include `runtime_fns`.
void expect_frames(const std::string &err, uint64_t guest, const char *tg_name,
                   const std::vector<std::string> &runtime_fns) {
  std::vector<frame> fr = frames_of(err);
  ASSERT_FALSE(fr.empty()) << err;
  uint64_t size = 0;
  EXPECT_EQ(testgame_symbol_of(guest, &size), tg_name);
  bool game_frame = false;
  for (const frame &f : fr)
    if (f.name == "f_" + hex(guest)) {
      game_frame = true;
      EXPECT_LT(f.off, size) << "offset past the end of " << tg_name;
    }
  EXPECT_TRUE(game_frame) << "no frame f_" << hex(guest) << "\n" << err;

  std::vector<nm_sym> self = nm_of(self_path());
  std::vector<std::string> named;
  for (const frame &f : fr)
    if (f.name == "corvzazere") {
      // Return addresses of calls that do not return lie just past their
      // caller: the call itself is one byte before.
      for (uint64_t off : {f.off, f.off - 1})
        if (const nm_sym *s = covering(self, off)) named.push_back(s->name);
    }
  for (const std::string &want : runtime_fns) {
    bool found = false;
    for (const std::string &n : named) found = found || n.find(want) != std::string::npos;
    EXPECT_TRUE(found) << "no runtime frame in " << want << "\n" << err;
  }
}

TEST(Crash, NullDereferenceInGameCodeIsOneExceptionReport) {
  run_result r = run_child("null");
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "\n*** exception c0000005 accessing 0\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "*** exception"), 1) << r.err;
  EXPECT_NE(r.err.find("    host pc "), std::string::npos);
  EXPECT_NE(r.err.find(" (f_" + hex(store_addr()) + "+"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[crash] The game crashed: exception c0000005 accessing 0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("guest: sp=7200001000 lr=0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n  x0  0000000000000000  x1  0000000000000055  x2  0000000000000000  x3  0000000000000000\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("FATAL:"), std::string::npos);
  expect_frames(r.err, store_addr(), "tg_fx_store", {"rt_fatal_trace", "rt_fault_report", "guest_call", "thread_main"});
}

TEST(Crash, WithItsOwnLogTheReportGoesThereAndTheDialogNeverBlocks) {
  test_tmp_dir tmp("crash_test.");
  ASSERT_FALSE(tmp.path.empty());
  const std::string &dir = tmp.path;
  const std::string log = std::string(dir) + "/game-backup-1-2.log";
  FILE *f = fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A display is named, but no server answers there: the dialog copy of the
  // program fails to open it and ends, and the crash still ends with code 3.
  run_result r = run_child("owned_log", {"ZUVADAZIZA_LOG_FILE=" + log, "DISPLAY=:9999", "WAYLAND_DISPLAY="});
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exit_code, 3) << r.err;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(count_of(text, "\n*** exception c0000005 accessing 0\n"), 1) << text;
  EXPECT_EQ(count_of(text, "[crash] The game crashed: exception c0000005 accessing 0\n"), 1) << text;
  EXPECT_EQ(r.err.find("*** exception"), std::string::npos) << "the report goes to the log";
}

TEST(Crash, FatalErrorsFromGameCodeNameTheGameFunction) {
  struct fatal_case {
    const char *scenario;
    std::string fatal_line;
    uint64_t guest;
    const char *tg_name;
    std::vector<std::string> runtime_fns;
  };
  const fatal_case cases[] = {
      {"brk", "FATAL: brk #1234 at " + hex(brk_addr() + 8) + "\n", brk_addr(), "tg_fx_brk",
       {"rt_fatal_trace", "rt_brk", "guest_call", "thread_main"}},
      {"break", "FATAL: svcBreak(reason=11, info=7000012000, size=40) at " + hex(break_addr() + 12) + "\n",
       break_addr(), "tg_fx_break", {"rt_fatal_trace", "rt_svc", "thread_main"}},
  };
  for (const fatal_case &c : cases) {
    SCOPED_TRACE(c.scenario);
    run_result r = run_child(c.scenario);
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(count_of(r.err, c.fatal_line), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "FATAL:"), 1) << r.err;
    EXPECT_EQ(r.err.find("*** exception"), std::string::npos);
    EXPECT_EQ(count_of(r.err, "host backtrace (guest functions are f_<addr>):\n"), 1);
    // No fault address: the explanation is the general one.
    EXPECT_NE(r.err.find("[crash] Vellmark Zazere stopped because of an error: " + c.fatal_line.substr(7)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("guest: sp=7200001000"), std::string::npos);
    expect_frames(r.err, c.guest, c.tg_name, c.runtime_fns);
  }
}

TEST(Crash, TwoThreadsFaultingAtOnceGiveOneReport) {
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    run_result r = run_child("two");
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(count_of(r.err, "*** exception c0000005 accessing 0\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "host backtrace (guest functions are f_<addr>):\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[crash] "), 1) << r.err;
  }
}

TEST(Crash, TwoFatalMessagesAtOnceBothPrintAndOneIsKeptWhole) {
  const std::string a(400, 'A'), b(400, 'B');
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    run_result r = run_child("two_fatal");
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(count_of(r.err, "FATAL: " + a + "\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "FATAL: " + b + "\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "host backtrace (guest functions are f_<addr>):\n"), 1) << r.err;
    const bool kept_a = r.err.find("[crash] Vellmark Zazere stopped because of an error: " + a + "\n") != std::string::npos;
    const bool kept_b = r.err.find("[crash] Vellmark Zazere stopped because of an error: " + b + "\n") != std::string::npos;
    EXPECT_TRUE(kept_a != kept_b) << r.err;
  }
}

TEST(Crash, OtherHostFaultsKeepTheirExceptionCodes) {
  const std::pair<const char *, const char *> cases[] = {
      {"divide", "\n*** exception c0000094 accessing 0\n"},
      {"terminate", "\n*** exception e06d7363 accessing 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    run_result r = run_child(c.first);
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(count_of(r.err, c.second), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "host backtrace (guest functions are f_<addr>):\n"), 1) << r.err;
  }
}

TEST(Crash, SignalsMapToTheHostExceptionCodes) {
  const struct {
    int sig, code;
    uint32_t want;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, 0xC0000005u}, {SIGBUS, BUS_ADRERR, 0xC0000005u},
      {SIGILL, ILL_ILLOPC, 0xC000001Du},   {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u},
      {SIGFPE, FPE_FLTDIV, 0xC000008Eu},   {SIGABRT, SI_TKILL, 0x40000015u},
  };
  for (const auto &c : cases) EXPECT_EQ(rt_crash_code(c.sig, c.code), c.want) << c.sig << " " << c.code;
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *s = getenv("VELL_CRASH_SCENARIO")) return run_scenario(s);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
