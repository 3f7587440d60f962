// Cost of one guest call from the runtime's own code (guest_call_fast, as
// thread entries, callbacks and initialisers make it) and through the
// exported rt_dispatch and guest_call, against the two ways a native program
// calls: a direct call of a function known at compile time, and an indirect
// call through a table of function pointers. Also the miss path (the table search) and calls alternating
// between functions at equal offsets of two modules (main+0x30, sdk+0x30),
// which must both stay in the per-thread cache. The same from inside the
// test game library, as translated code calls: a call of fx_main_add against
// the library's own table call, and one hop of the fx_main_chain_a/b tail
// chain against the same chain through a table.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "fx_main.h"
#include "fx_sdk.h"
#include "loader_fixture.h"
#include "core/loader/rt_guest_call.h"
#include "support/bench_ratio.h"

namespace {

bool boot() {
  static bool ok = [] {
    std::string why;
    if (!fixture_boot(&why)) {
      fprintf(stderr, "boot failed: %s\n", why.c_str());
      return false;
    }
    return true;
  }();
  return ok;
}

// The test game's fx_main_add, as translated code has it.
__attribute__((noinline)) void bench_add(guest_context *ctx) {
  ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + (int32_t)ctx->x[1]);
}
// The test game's fx_sdk_twice.
__attribute__((noinline)) void bench_twice(guest_context *ctx) { ctx->x[0] = (uint32_t)(2 * (int32_t)ctx->x[0]); }
guest_fn g_table[4] = {bench_add, bench_add, bench_add, bench_add};
guest_fn g_two[2] = {bench_add, bench_twice};

void BM_direct_call(benchmark::State &st) {
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    bench_add(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

void BM_table_call(benchmark::State &st) {
  guest_context ctx{};
  unsigned i = 0;
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    guest_fn *t = g_table;
    benchmark::DoNotOptimize(t);  // a table the compiler cannot see through
    t[i++ & 3](&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// Two functions in turn through a table: the native cost of a call whose
// target alternates, the baseline of the alternating dispatch below.
void BM_table_call_alternating(benchmark::State &st) {
  guest_context ctx{};
  unsigned i = 0;
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    guest_fn *t = g_two;
    benchmark::DoNotOptimize(t);
    t[i++ & 1](&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

void BM_dispatch_hit(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.pc = FX_MAIN_fx_main_add;
    rt_dispatch(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// The same with the cache probe at the call site, as C callers compile it.
void BM_dispatch_hit_inline(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.pc = FX_MAIN_fx_main_add;
    rt_dispatch_fast(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// A guest call as the runtime's own call sites make it: the probe inline,
// on an address known only at run time (a thread entry, a callback), so the
// cache index is computed as theirs is.
void BM_guest_call_hit(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    uint64_t addr = FX_MAIN_fx_main_add;
    benchmark::DoNotOptimize(addr);
    guest_call_fast(&ctx, addr);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// The exported guest_call, as C callers outside the runtime reach it.
void BM_guest_call_exported(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    guest_call(&ctx, FX_MAIN_fx_main_add);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// What a cache miss costs: the table search, then the call.
void BM_dispatch_miss(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.pc = FX_MAIN_fx_main_add;
    dispatch_slow(&ctx)(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

void BM_dispatch_equal_offsets(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  static_assert((FX_MAIN_fx_main_add & 0xFFFFFF) == (FX_SDK_fx_sdk_twice & 0xFFFFFF), "equal module offsets");
  guest_context ctx{};
  const uint64_t targets[2] = {FX_MAIN_fx_main_add, FX_SDK_fx_sdk_twice};
  unsigned i = 0;
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.pc = targets[i++ & 1];
    rt_dispatch(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

template <typename T>
T testgame_sym(const char *name) {
  void *h = dlopen(testgame_lib().c_str(), RTLD_NOW | RTLD_NOLOAD);
  return h ? reinterpret_cast<T>(dlsym(h, name)) : nullptr;
}

constexpr uint64_t kGamelibCalls = 1000;

void gamelib_calls(benchmark::State &st, int by_table) {
  if (!boot()) return st.SkipWithError("boot");
  auto calls = testgame_sym<void (*)(guest_context *, uint64_t, int)>("testgame_bench_calls");
  if (!calls) return st.SkipWithError("testgame_bench_calls");
  guest_context ctx{};
  for (auto _ : st) {
    calls(&ctx, kGamelibCalls, by_table);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kGamelibCalls));
}
void BM_gamelib_table_call(benchmark::State &st) { gamelib_calls(st, 1); }
void BM_gamelib_dispatch_hit(benchmark::State &st) { gamelib_calls(st, 0); }

void gamelib_chain(benchmark::State &st, bool by_table) {
  if (!boot()) return st.SkipWithError("boot");
  guest_fn *ref = testgame_sym<guest_fn *>("testgame_ref_chain");
  if (!ref) return st.SkipWithError("testgame_ref_chain");
  guest_context ctx{};
  for (auto _ : st) {
    ctx.x[0] = kGamelibCalls;
    if (by_table) ref[0](&ctx);
    else guest_call(&ctx, FX_MAIN_fx_main_chain_a);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kGamelibCalls));
}
void BM_gamelib_table_tail_chain(benchmark::State &st) { gamelib_chain(st, true); }
void BM_gamelib_dispatch_tail_chain(benchmark::State &st) { gamelib_chain(st, false); }

}  // namespace

BENCHMARK(BM_direct_call);
BENCHMARK(BM_table_call);
BENCHMARK(BM_table_call_alternating);
BENCHMARK(BM_dispatch_hit);
BENCHMARK(BM_dispatch_hit_inline);
BENCHMARK(BM_guest_call_hit);
BENCHMARK(BM_guest_call_exported);
BENCHMARK(BM_dispatch_miss);
BENCHMARK(BM_dispatch_equal_offsets);
BENCHMARK(BM_gamelib_table_call);
BENCHMARK(BM_gamelib_dispatch_hit);
BENCHMARK(BM_gamelib_table_tail_chain);
BENCHMARK(BM_gamelib_dispatch_tail_chain);

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_direct_call", "BM_dispatch_hit"},
                    {"BM_table_call", "BM_guest_call_hit"},
                    {"BM_table_call", "BM_dispatch_hit"},
                   {"BM_table_call", "BM_dispatch_hit_inline"},
                    {"BM_table_call", "BM_guest_call_exported"},
                    {"BM_dispatch_hit", "BM_dispatch_miss"},
                    {"BM_table_call_alternating", "BM_dispatch_equal_offsets"},
                   {"BM_gamelib_table_call", "BM_gamelib_dispatch_hit"},
                   {"BM_gamelib_table_tail_chain", "BM_gamelib_dispatch_tail_chain"}});
  return 0;
}
