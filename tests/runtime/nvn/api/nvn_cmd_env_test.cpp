// The command-buffer entries under their switches (this binary runs with
// CORVHOST_KEEP_DISCARD=1 and CORVHOST_TRACE_COUNT=36) and their fatal
// paths. The guest range is reserved here: the draw trace follows guest
// frame pointers inside it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "core/loader/gamelib.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn_cmd_fixture.h"
#include "platform/plat_mem.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }
// No texture records are linked here: no texture operand names a texture.
uint32_t texture_host_format(const texture_host *) { return 0; }

namespace {

// The kept discards are logged five times in a process: the case runs in a
// process of its own.
TEST(CommandSwitches, KeptDiscardsRecordNothing) {
  testsupport::in_own_process([] {
    nct::game g;
    nct::guarded_block m(4096, 0xAB);
    g.new_cmdbuf();
    g.add(m.addr(), m.size());
    stderr_capture cap;
    for (uint64_t i = 0; i < 7; i++) g.cb("DiscardColor", {i});
    const std::string log = cap.stop();
    EXPECT_EQ(g.cb("GetCommandMemoryUsed"), 0u);
    EXPECT_EQ(count_of(log, " (kept)\n"), 5);
    EXPECT_EQ(count_of(log, "[nvn] DiscardColor index 0 (kept)\n"), 1);
    g.cb("Finalize");
  });
}

// Frames of a guest call chain: {next frame, return address} at each frame.
// The link register the trace shows is the game call site's return address.
void frame(uint64_t at, uint64_t next, uint64_t ret) {
  uint64_t *f = static_cast<uint64_t *>(guest_ptr(at));
  f[0] = next;
  f[1] = ret;
}

// The trace is logged a limited number of times in a process: the case runs
// in a process of its own.
TEST(CommandSwitches, DrawTraceFollowsTheGuestFrameChain) {
  testsupport::in_own_process([] {
    ASSERT_TRUE(g_guest_reserved);
    nct::game g;
    nct::guarded_block m(1 << 20, 0xAB);
    g.new_cmdbuf();
    g.add(m.addr(), m.size());
    const uint64_t b = GUEST_HEAP_BASE + 0x100000;
    struct row {
      const char *what;
      const char *entry;
      uint64_t count;
      std::string line;  // "" : nothing logged
    };
    std::vector<row> rows = {
        {"next frame not above", "DrawElements", 36, "[trace] draw count 36 lr 7000f20004 chain: 7000001111 7000002222 7000003333\n"},
        {"other count", "DrawElements", 37, ""},
        {"count compared as 32 bits", "DrawElementsBaseVertex", 36 + (1ull << 32),
         "[trace] draw count 4294967332 lr 7000f20004 chain: 7000001111 7000002222 7000003333\n"},
        {"instanced", "DrawElementsInstanced", 36, "[trace] draw count 36 lr 7000f20004 chain: 7000001111 7000002222 7000003333\n"},
    };
    frame(b, b + 0x100, 0x7000001111);
    frame(b + 0x100, b + 0x200, 0x7000002222);
    frame(b + 0x200, b + 0x180, 0x7000003333);
    int traced = 0;
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      g.ctx.x[29] = b;
      stderr_capture one;
      g.ctx.x[0] = g.cmdbuf;
      g.ctx.x[1] = 4;
      g.ctx.x[2] = 2;
      g.ctx.x[3] = r.count;
      g.ctx.x[4] = 0xE000;
      ncg_target = g.proc(std::string("nvnCommandBuffer") + r.entry);
      ncg_invoke(&g.ctx);
      const std::string log = one.stop();
      EXPECT_EQ(count_of(log, "[trace]"), r.line.empty() ? 0 : 1) << log;
      if (!r.line.empty()) EXPECT_EQ(count_of(log, r.line), 1) << log;
      traced += r.line.empty() ? 0 : 1;
    }
    // The chain ends outside the range, at an unaligned frame, or after 14 frames.
    struct chain {
      const char *what;
      uint64_t last_next;
      int frames;
      int logged;
    } chains[] = {{"leaves the range", GUEST_HI + 0x1000, 3, 3}, {"unaligned", b + 0x301, 3, 3}, {"long", 0, 20, 14}};
    for (const auto &c : chains) {
      SCOPED_TRACE(c.what);
      for (int i = 0; i < c.frames; i++)
        frame(b + 0x100 * i, i + 1 == c.frames && c.last_next ? c.last_next : b + 0x100 * (i + 1), 0x7000004000 + i);
      std::string want = "[trace] draw count 36 lr 7000f20004 chain:";
      for (int i = 0; i < c.logged; i++) {
        char h[24];
        snprintf(h, sizeof h, " %llx", 0x7000004000ull + static_cast<unsigned>(i));
        want += h;
      }
      want += "\n";
      stderr_capture one;
      g.ctx.x[29] = b;
      g.cb("DrawElements", {4, 2, 36, 0xE000});
      EXPECT_EQ(count_of(one.stop(), want), 1) << want;
      traced++;
    }
    // 41 traces at most in a process.
    stderr_capture rest;
    for (int i = 0; i < 60; i++) g.cb("DrawElements", {4, 2, 36, 0xE000});
    EXPECT_EQ(count_of(rest.stop(), "[trace] draw count 36"), 41 - traced);
    g.cb("Finalize");
  });
}

TEST(CommandFatal, AnUnallocatableChunkIsOutOfMemoryNotACrash) {
  nct::game g;
  g.new_cmdbuf();
  nct::guarded_block m(4096, 0xAB);
  g.add(m.addr(), m.size());
  g.cb("BeginRecording");
  auto starved = [&] {
    struct rlimit lim = {64ull << 20, 64ull << 20};  // far below what the process maps already
    setrlimit(RLIMIT_AS, &lim);
    g.cb("UpdateUniformBuffer", {0, 0, 0, 8ull << 20, 0});
  };
  EXPECT_EXIT(starved(), ::testing::ExitedWithCode(3), "FATAL: out of memory for a command list's host chunk \\(8192 KB\\)");
  g.cb("Finalize");
}

TEST(CommandFatal, ARecordTooLargeForItsSizeFieldIsRefused) {
  nct::game g;
  g.new_cmdbuf();
  auto huge_ubo = [&] { g.cb("UpdateUniformBuffer", {0, 0, 0, 0xFFFFFFFFull, 0}); };
  auto huge_bind = [&] { g.cb("BindTextures", {0, 0, 0x20000000ull, 0}); };
  EXPECT_EXIT(huge_ubo(), ::testing::ExitedWithCode(3),
              "FATAL: command buffer [0-9a-f]+: a command of 4294967295 bytes does not fit a command record");
  EXPECT_EXIT(huge_bind(), ::testing::ExitedWithCode(3), "a command of 4294967296 bytes does not fit");
  g.cb("Finalize");
}

}  // namespace
