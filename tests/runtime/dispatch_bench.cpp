// Cost of one guest call through rt_dispatch, as translated code makes it:
// a cache hit (the same target again and again) and a miss (two targets
// that share a cache entry, so every call takes the table search).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fx_main.h"
#include "loader_fixture.h"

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

void BM_dispatch_miss(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  const uint64_t targets[2] = {FX_MAIN_fx_main_add, FX_MAIN_fx_main_far};
  unsigned i = 0;
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.pc = targets[i++ & 1];
    rt_dispatch(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

// The host function alone, for the part of the figures that is not dispatch.
void BM_direct_call(benchmark::State &st) {
  if (!boot()) return st.SkipWithError("boot");
  guest_context ctx{};
  ctx.pc = FX_MAIN_fx_main_add;
  guest_fn f = dispatch_lookup(FX_MAIN_fx_main_add);
  benchmark::DoNotOptimize(f);
  for (auto _ : st) {
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    f(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}

}  // namespace

BENCHMARK(BM_dispatch_hit);
BENCHMARK(BM_dispatch_miss);
BENCHMARK(BM_direct_call);
BENCHMARK_MAIN();
