// Guest-call dispatch on the booted fixture game: calls between translated
// functions, HLE stubs and overrides; tail-call chains in constant stack; the
// per-thread cache under collisions; the fatal texts; host names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "fx_main.h"
#include "fx_sdk.h"
#include "fx_subsdk0.h"
#include "core/loader/hle_registry.h"
#include "loader_fixture.h"
#include "core/loader/rt_guest_call.h"
#include "support/own_process.h"

static void test_hooked(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + 2000); }
HLE_IMPL("_ZN2nn2fx6HookedEi", test_hooked);

// Registered out of order on purpose: the explicit order decides.
static std::string g_reset_trace;
static void reset_second(void) { g_reset_trace += "b"; }
static void reset_first(void) { g_reset_trace += "a"; }
RT_RESET_HOOK(reset_second, RESET_VI);
RT_RESET_HOOK(reset_first, RESET_HLE_HEAP);

namespace {

class Booted : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(fixture_boot(&why)) << why;
  }
};
const auto *const booted = ::testing::AddGlobalTestEnvironment(new Booted);

void *testgame_sym(const char *name) {
  void *h = dlopen(testgame_lib().c_str(), RTLD_NOW | RTLD_NOLOAD);
  return h ? dlsym(h, name) : nullptr;
}

// The ways a guest call is dispatched: from host code (the runtime's own
// sites with the probe inlined, and the exported guest_call), through the
// exported entry, and from translated code with the probe at its call site.
struct dispatch_way {
  const char *name;
  void (*run)(guest_context *ctx, uint64_t addr);
};
const dispatch_way kWays[] = {
    {"guest_call_fast", [](guest_context *ctx, uint64_t addr) { guest_call_fast(ctx, addr); }},
    {"guest_call", [](guest_context *ctx, uint64_t addr) { guest_call(ctx, addr); }},
    {"rt_dispatch",
     [](guest_context *ctx, uint64_t addr) {
       ctx->pc = addr;
       rt_dispatch(ctx);
     }},
    {"game library",
     [](guest_context *ctx, uint64_t addr) {
       static auto fn = reinterpret_cast<guest_fn>(testgame_sym("testgame_dispatch"));
       ASSERT_NE(fn, nullptr);
       ctx->pc = addr;
       fn(ctx);
     }},
};

TEST(Dispatch, CallsReachTranslatedCodeStubsAndOtherModules) {
  guest_context ctx{};
  ctx.x[0] = 5;
  ctx.x[30] = 0xABCD;
  testing::internal::CaptureStderr();
  guest_call(&ctx, FX_MAIN_fx_main_use);
  std::string log = testing::internal::GetCapturedStderr();
  // twice(5) + host Hooked(5) + sdk counter + sub_get() (3 + twice(1) + 0)
  EXPECT_EQ(ctx.x[0], 10u + 2005u + 7u + 5u);
  EXPECT_EQ(ctx.x[30], 0xABCDu);
  EXPECT_NE(log.find("[hle] UNIMPLEMENTED fx_nowhere (x0="), std::string::npos) << log;

  // Within the defining module the game's own code runs.
  ctx.x[0] = 1;
  guest_call(&ctx, FX_SDK_fx_sdk_calls_hooked);
  EXPECT_EQ(ctx.x[0], 1001u);
  EXPECT_EQ(dispatch_lookup(FX_SDK_fx_sdk_twice) != nullptr, true);
  EXPECT_EQ(dispatch_lookup(FX_SDK_fx_sdk_twice + 4), nullptr);
  EXPECT_EQ(dispatch_lookup(GUEST_HLE_STUB_BASE), nullptr);
}

TEST(Dispatch, SdkEntryCallsItsCallbacksThroughStubs) {
  guest_context ctx{};
  ctx.x[2] = hle_register("<rtld_nothing>", rtld_nothing);
  ctx.x[3] = hle_register("<rtld_nothing>", nullptr);  // same slot, first function kept
  EXPECT_EQ(ctx.x[2], ctx.x[3]);
  EXPECT_STREQ(hle_name_at(ctx.x[2]), "<rtld_nothing>");
  ctx.x[4] = FX_MAIN_fx_main_init;
  guest_call(&ctx, loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_"));
  int32_t ran;
  memcpy(&ran, guest_ptr(FX_MAIN_fx_main_init_ran), 4);
  EXPECT_EQ(ran, 1);
}

TEST(Dispatch, AMillionChainedTailCallsKeepTheStackFlat) {
  auto *lo = static_cast<uint64_t *>(testgame_sym("testgame_chain_lo"));
  auto *hi = static_cast<uint64_t *>(testgame_sym("testgame_chain_hi"));
  ASSERT_TRUE(lo && hi);
  *lo = *hi = 0;
  guest_context ctx{};
  ctx.x[0] = 1000000;
  guest_call(&ctx, FX_MAIN_fx_main_chain_a);
  EXPECT_EQ(ctx.x[0], 0u);
  // Every level ran at the same depth (8 MiB of stack would not hold a
  // million frames otherwise).
  EXPECT_EQ(*hi - *lo, 0u);
}

// What a collision leaves behind: the entry of one address holding another
// address and its function. Each way must compare the address, take the
// right function, and leave the entry to the address it dispatched.
TEST(Dispatch, AddressesSharingACacheEntryBothDispatch) {
  const uint64_t add = FX_MAIN_fx_main_add, far = FX_MAIN_fx_main_far;
  const guest_fn add_fn = dispatch_lookup(add), far_fn = dispatch_lookup(far);
  ASSERT_TRUE(add_fn && far_fn);
  for (const dispatch_way &w : kWays) {
    SCOPED_TRACE(w.name);
    for (int round = 0; round < 3; round++) {
      guest_context ctx{};
      dcache[dcache_index(add)] = {far, far_fn};
      ctx.x[0] = 40;
      ctx.x[1] = 2;
      w.run(&ctx, add);
      EXPECT_EQ(ctx.x[0], 42u);
      EXPECT_EQ(dcache[dcache_index(add)].addr, add);
      dcache[dcache_index(far)] = {add, add_fn};
      ctx.x[0] = 5;
      w.run(&ctx, far);
      EXPECT_EQ(ctx.x[0], 15u);
      EXPECT_EQ(dcache[dcache_index(far)].addr, far);
      // And again, now from the entries the calls left.
      ctx.x[0] = 1;
      ctx.x[1] = 1;
      w.run(&ctx, add);
      EXPECT_EQ(ctx.x[0], 2u);
    }
  }
}

// A guest function called from host code sees the host (0) as its caller,
// and the caller's link register is back afterwards, on a miss and a hit.
TEST(Dispatch, HostCallsShowTheHostAsCallerAndKeepTheLinkRegister) {
  static uint64_t seen_lr;
  const uint64_t a = GUEST_MAIN_BASE + 0x3000100;
  hle_override(a, [](guest_context *c) { seen_lr = c->x[30]; c->x[0] = 7; }, nullptr);
  for (const dispatch_way &w : kWays) {
    if (std::string(w.name).rfind("guest_call", 0) != 0) continue;
    SCOPED_TRACE(w.name);
    dcache[dcache_index(a)] = {};
    for (const char *round : {"miss", "hit"}) {
      SCOPED_TRACE(round);
      guest_context ctx{};
      ctx.x[30] = 0xABCD;
      seen_lr = 1;
      w.run(&ctx, a);
      EXPECT_EQ(ctx.x[0], 7u);
      EXPECT_EQ(seen_lr, 0u);
      EXPECT_EQ(ctx.x[30], 0xABCDu);
    }
  }
}

TEST(Dispatch, EveryThreadStartsWithItsOwnCache) {
  std::thread([] {
    guest_context ctx{};
    ctx.x[0] = 21;
    guest_call(&ctx, FX_SDK_fx_sdk_twice);
    EXPECT_EQ(ctx.x[0], 42u);
  }).join();
}

void override_fn(guest_context *ctx) { ctx->x[0] = 0x0E11; }

// An override holds for the rest of the process (and every thread's cache
// keeps it): the case runs in a process of its own.
TEST(Dispatch, OverridesComeBeforeTheModuleTables) {
  testsupport::in_own_process([] {
    hle_override(GUEST_MAIN_BASE + 0x3000000, override_fn, nullptr);
    guest_context ctx{};
    guest_call(&ctx, GUEST_MAIN_BASE + 0x3000000);
    EXPECT_EQ(ctx.x[0], 0x0E11u);
    // A table function overridden before a thread has cached it.
    hle_override(FX_SUB_fx_sub_get, override_fn, nullptr);
    std::thread([] {
      guest_context c{};
      guest_call(&c, FX_SUB_fx_sub_get);
      EXPECT_EQ(c.x[0], 0x0E11u);
    }).join();
  });
}

// The stub logs its first three calls in a process: the case runs in a
// process of its own.
TEST(Dispatch, UnimplementedStubLogsThreeTimesAndReturnsZero) {
  testsupport::in_own_process([] {
    const uint64_t stub = hle_register("<test unimplemented>", nullptr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
      guest_context ctx{};
      ctx.x[0] = 0x55 + i;
      ctx.x[1] = 7;
      ctx.x[30] = 0x7000000040;
      ctx.pc = stub;
      rt_dispatch(&ctx);
      EXPECT_EQ(ctx.x[0], 0u);
    }
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[hle] UNIMPLEMENTED <test unimplemented> (x0=";
    size_t n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) n++;
    EXPECT_EQ(n, 3u) << log;
    EXPECT_NE(log.find("[hle] UNIMPLEMENTED <test unimplemented> (x0=55 x1=7 lr=7000000040) -> returning 0\n"),
              std::string::npos)
        << log;
  });
}

TEST(Dispatch, StubNamesAndSlots) {
  const uint64_t a = hle_register("<test slot a>", override_fn);
  const uint64_t b = hle_register("<test slot b>", nullptr);
  EXPECT_EQ(b, a + GUEST_HLE_STUB_STRIDE);
  EXPECT_EQ(hle_register("<test slot a>", nullptr), a);
  EXPECT_STREQ(hle_name_at(a), "<test slot a>");
  EXPECT_EQ(hle_name_at(GUEST_HLE_STUB_BASE + 16ull * hle_slot_count()), nullptr);
  EXPECT_EQ(hle_name_at(GUEST_HLE_STUB_BASE + 0x100000), nullptr);
  EXPECT_EQ(hle_name_at(FX_MAIN_fx_main_add), nullptr);
  guest_context ctx{};
  guest_call(&ctx, a);
  EXPECT_EQ(ctx.x[0], 0x0E11u);
}

TEST(Dispatch, GuestSymbolsByName) {
  static const char name[] = "fx_sdk_counter";
  EXPECT_EQ(guest_sym(name), loader_find_symbol("fx_sdk_counter"));
  EXPECT_EQ(guest_sym(name), guest_sym(name));
}

TEST(Dispatch, HostNamesOfTranslatedFunctions) {
  auto host_fn = reinterpret_cast<const void *(*)(int)>(testgame_sym("testgame_host_fn"));
  ASSERT_NE(host_fn, nullptr);
  uint64_t off = 99;
  const char *n = rt_host_fn_name(host_fn(0), &off);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "f_7000000030");
  EXPECT_EQ(off, 0u);
  n = rt_host_fn_name(static_cast<const char *>(host_fn(1)) + 2, &off);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n), "f_" + [] { char b[32]; snprintf(b, sizeof b, "%llx", (unsigned long long)FX_SDK_fx_sdk_twice); return std::string(b); }());
  EXPECT_EQ(off, 2u);
  // Far past every function start: no name.
  const corvgame_tables_t *t = gamelib_tables();
  uintptr_t top = 0;
  for (int m = 0; m < 2; m++)
    for (uint64_t i = 0; i < *t->modules[m].count; i++)
      top = std::max(top, reinterpret_cast<uintptr_t>(t->modules[m].fns[i]));
  EXPECT_EQ(rt_host_fn_name(reinterpret_cast<const void *>(top + 0x100001), nullptr), nullptr);
  EXPECT_NE(rt_host_fn_name(reinterpret_cast<const void *>(top + 0x100000), nullptr), nullptr);
  // Host code outside the game library is named by the host's own symbols.
  const char *hs = rt_host_sym(reinterpret_cast<const void *>(&dispatch_lookup), &off);
  ASSERT_NE(hs, nullptr);
  EXPECT_STREQ(hs, "dispatch_lookup");
  EXPECT_STREQ(host_sym(reinterpret_cast<const void *>(&dispatch_lookup), nullptr), "dispatch_lookup");
}

TEST(Dispatch, ResetHooksRunInTheirOrder) {
  g_reset_trace.clear();
  EXPECT_GE(reset_hooks_run(), 2);
  EXPECT_EQ(g_reset_trace, "ab");
}

TEST(DispatchDeath, FatalTexts) {
  guest_context ctx{};
  // Inside main's function span but not a function start, called from fx_main_use+0x10.
  ctx.pc = FX_MAIN_fx_main_use + 4;
  ctx.x[30] = FX_MAIN_fx_main_use + 0x10;
  char want[160];
  snprintf(want, sizeof want, "FATAL: no function at %llx \\(lr=%llx fx_main_use\\+10\\)\n",
           (unsigned long long)(FX_MAIN_fx_main_use + 4), (unsigned long long)(FX_MAIN_fx_main_use + 0x10));
  EXPECT_EXIT(rt_dispatch(&ctx), ::testing::ExitedWithCode(3), want);
  // Address 0 matches the empty entries of a new thread's cache, whichever
  // way it is dispatched.
  for (const dispatch_way &w : kWays) {
    SCOPED_TRACE(w.name);
    ctx.x[30] = 0x1234;
    EXPECT_EXIT(std::thread([&] { w.run(&ctx, 0); }).join(), ::testing::ExitedWithCode(3),
                "FATAL: no function at 0 \\(lr=(1234|0) \\?\\+(1234|0)\\)\n");
  }
  // An unused stub slot is no function either.
  ctx.pc = GUEST_HLE_STUB_BASE + 16ull * 4000;
  EXPECT_EXIT(rt_dispatch(&ctx), ::testing::ExitedWithCode(3), "FATAL: no function at 708000fa00 ");
  // The slot just past the registered ones, and the last registered one.
  const uint32_t count = hle_slot_count();
  ASSERT_GT(count, 0u);
  ctx.pc = GUEST_HLE_STUB_BASE + 16ull * count;
  snprintf(want, sizeof want, "FATAL: no function at %llx ", (unsigned long long)ctx.pc);
  EXPECT_EXIT(rt_dispatch(&ctx), ::testing::ExitedWithCode(3), want);
  EXPECT_EQ(hle_name_at(ctx.pc), nullptr);
  EXPECT_NE(hle_name_at(ctx.pc - 16), nullptr);
  EXPECT_EXIT(guest_sym("fx_not_defined"), ::testing::ExitedWithCode(3), "FATAL: guest symbol fx_not_defined not found\n");
  EXPECT_EXIT(rt_udf(&ctx, 0x7000000044), ::testing::ExitedWithCode(3), "FATAL: undefined instruction / trap at 7000000044\n");
  EXPECT_EXIT(rt_brk(&ctx, 0xF000, 0x7000000048), ::testing::ExitedWithCode(3), "FATAL: brk #61440 at 7000000048\n");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 5000; i++) hle_register(("<fill " + std::to_string(i) + ">").c_str(), nullptr);
      },
      ::testing::ExitedWithCode(3), "FATAL: too many HLE stubs\n");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1100; i++) hle_override(0x7000100000 + 16ull * i, override_fn, nullptr);
      },
      ::testing::ExitedWithCode(3), "FATAL: too many overrides\n");
}

}  // namespace
