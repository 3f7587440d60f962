// The test game library is built like a game library: it loads with the
// system loader, exports corvgame_tables in the version 2 layout, and its
// compiler agrees with the runtime on every guest_context offset.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cpu.h"
#include "core/loader/gamelib_tables.h"
#include "core/loader/rt_dispatch.h"

// The library's calls into the runtime resolve against this program; nothing
// here dispatches.
extern "C" void rt_dispatch(guest_context *) {}
extern "C" {
__thread dcache_entry dcache[DCACHE_SIZE];
}

namespace {

std::string lib_path() { return std::string(getenv("VELL_TESTGAME_DIR")) + "/corvgame.dll"; }

struct Lib {
  void *h = dlopen(lib_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Lib() {
    if (h) dlclose(h);
  }
};

TEST(GamelibScaffold, ContextOffsetsMatchTheRuntime) {
  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  auto layout = (int (*)(uint64_t *, int))dlsym(lib.h, "testgame_ctx_layout");
  ASSERT_NE(layout, nullptr);
  uint64_t got[16] = {};
  ASSERT_EQ(layout(got, 16), 11);
  const uint64_t want[] = {GUEST_CTX_SIZE, 0,   GUEST_CTX_LR,      GUEST_CTX_X31, GUEST_CTX_SP,
                           GUEST_CTX_PC,   GUEST_CTX_TPIDRRO, GUEST_CTX_WORD_296, GUEST_CTX_OWNER,
                           GUEST_CTX_V0,   GUEST_CTX_V0 + 31 * 16};
  for (int i = 0; i < 11; i++) EXPECT_EQ(got[i], want[i]) << "field " << i;
  // And the runtime's own view, computed here rather than asserted statically.
  EXPECT_EQ(offsetof(guest_context, v) + 32 * sizeof(guest_vreg), 1024u);
}

TEST(GamelibScaffold, ExportsVersion2TablesWithItsId) {
  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  auto fn = (corvgame_tables_fn)dlsym(lib.h, "corvgame_tables");
  ASSERT_NE(fn, nullptr);
  const corvgame_tables_t *t = fn();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2u);
  EXPECT_STREQ(t->id, getenv("VELL_TESTGAME_ID"));
  ASSERT_GE(t->module_count, 1u);
  ASSERT_LE(t->module_count, CORVGAME_MAX_MODULES);

  std::ifstream idf(lib_path() + ".id");
  std::string line;
  ASSERT_TRUE(std::getline(idf, line));
  EXPECT_EQ(line, t->id);

  for (uint32_t m = 0; m < t->module_count; m++) {
    const corvgame_module &mod = t->modules[m];
    ASSERT_GE(*mod.count, 1u);
    for (uint64_t i = 1; i < *mod.count; i++) EXPECT_LT(mod.addrs[i - 1], mod.addrs[i]);
  }
  // The one scaffold function behaves like translated code: result in x0.
  guest_context ctx = {};
  ctx.x[0] = 40;
  ctx.x[1] = 2;
  t->modules[0].fns[0](&ctx);
  EXPECT_EQ(ctx.x[0], 42u);
}

}  // namespace
