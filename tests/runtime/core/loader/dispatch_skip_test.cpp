// CORVHOST_HLE_SKIP (set to "fx6Hooked" for this program) leaves every
// matching symbol to the game's own code: main's import of nn::fx::Hooked
// binds to sdk's definition although the host implements it.
#include <gtest/gtest.h>

#include "fx_main.h"
#include "fx_sdk.h"
#include "core/loader/hle_registry.h"
#include "loader_fixture.h"

static void test_hooked(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + 2000); }
HLE_IMPL("_ZN2nn2fx6HookedEi", test_hooked);
static void test_other(guest_context *ctx) { ctx->x[0] = 1; }
HLE_IMPL("_ZN2nn2fx5OtherEv", test_other);

TEST(DispatchSkip, SkippedNamesStayWithTheGame) {
  EXPECT_EQ(hle_lookup_impl("_ZN2nn2fx6HookedEi"), nullptr);
  EXPECT_EQ(hle_lookup_impl("_ZN2nn2fx5OtherEv"), test_other);
  std::string why;
  ASSERT_TRUE(fixture_boot(&why)) << why;
  uint64_t p;
  memcpy(&p, guest_ptr(FX_MAIN_fx_main_calls + 8), 8);
  EXPECT_EQ(p, FX_SDK__ZN2nn2fx6HookedEi);
  guest_context ctx{};
  ctx.x[0] = 5;
  guest_call(&ctx, FX_MAIN_fx_main_use);
  EXPECT_EQ(ctx.x[0], 10u + 1005u + 7u + 5u);
}
