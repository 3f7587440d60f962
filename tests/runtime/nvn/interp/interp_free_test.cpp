// The object-free lock against real game threads: the game finalizes a
// memory pool, a sampler and a program that a recorded frame uses while a
// replay of it runs; the records stay until the replay ends, and the frame
// that saw the frees gets no more in-betweens. Runs under AddressSanitizer
// in the sanitizer build, where a read of a freed record fails at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "cpu.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_sampler.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_match.h"
#include "nvn/interp/interp_replay.h"

#include "nvn/exec/exec_state.h"
#include "nvn/queue/rq_queue.h"

// The neighbours of the finalize entries: no render queue (records are
// freed at once, inside the lock), no back end, no execution state.
thread_local uint64_t g_blocked_ns = 0;
// The game-state hook the logs name the level with.
extern "C" const char *game_level_name(void) { return "-"; }
bool rq_on(void) { return false; }
uint64_t rq_destroy_program(program_host *) { return 0; }
void st_forget_program(const program_host *) {}
void backend_pool_written(uint64_t, uint64_t) {}
uint64_t nvn_next_debug_id(void) { return 1; }
void nvn_out_of_memory(const char *what, uint64_t) {
  fprintf(stderr, "out of memory for %s\n", what);
  abort();
}

extern "C" {
void hle_nvnMemoryPoolBuilderSetDefaults(guest_context *ctx);
void hle_nvnMemoryPoolBuilderSetStorage(guest_context *ctx);
void hle_nvnMemoryPoolInitialize(guest_context *ctx);
void hle_nvnMemoryPoolFinalize(guest_context *ctx);
void hle_nvnSamplerBuilderSetDefaults(guest_context *ctx);
void hle_nvnSamplerInitialize(guest_context *ctx);
void hle_nvnSamplerFinalize(guest_context *ctx);
void hle_nvnProgramInitialize(guest_context *ctx);
void hle_nvnProgramFinalize(guest_context *ctx);
}

namespace {

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// The game's objects: small blocks whose first word names the host record.
struct game_objects {
  alignas(16) uint8_t pool_builder[256] = {}, pool[256] = {}, sampler_builder[256] = {}, sampler[256] = {},
      program[256] = {};
  alignas(4096) uint8_t storage[65536] = {};
};

void call(void (*fn)(guest_context *), uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
  guest_context ctx{};
  ctx.x[0] = x0;
  ctx.x[1] = x1;
  ctx.x[2] = x2;
  fn(&ctx);
}

void make(game_objects &g) {
  call(hle_nvnMemoryPoolBuilderSetDefaults, addr(g.pool_builder));
  call(hle_nvnMemoryPoolBuilderSetStorage, addr(g.pool_builder), addr(g.storage), sizeof g.storage);
  call(hle_nvnMemoryPoolInitialize, addr(g.pool), addr(g.pool_builder));
  call(hle_nvnSamplerBuilderSetDefaults, addr(g.sampler_builder));
  call(hle_nvnSamplerInitialize, addr(g.sampler), addr(g.sampler_builder));
  call(hle_nvnProgramInitialize, addr(g.program));
}

// One recorded frame, opened as the executor opens it.
void record_frame(void) {
  g_interp_log = 1;
  ASSERT_TRUE(interp_list_submitted(0x1000));
  interp_draw(1, 0);
}

TEST(InterpFree, FreesWaitForTheReplayAndRefuseTheNextOne) {
  interp_frames_reset();
  interp_replay_reset_for_test();
  interp_replay_stats_take();
  game_objects g;
  make(g);
  record_frame();
  // What the recorded lists refer to, as the execution state holds it.
  auto *pool = nvn_record<pool_host>(addr(g.pool));
  auto *sampler = nvn_record<sampler_host>(addr(g.sampler));
  auto *program = nvn_record<program_host>(addr(g.program));
  ASSERT_TRUE(pool && sampler && program);
  const uint64_t one = pool->size + sampler->state.mag_filter + uint64_t(program->stages[0].code);

  ASSERT_TRUE(interp_replay_lock());
  interp_replay_begin();
  std::atomic<int> freed{0};
  std::atomic<uint64_t> blocked{0};
  std::thread game([&] {
    call(hle_nvnMemoryPoolFinalize, addr(g.pool));
    freed++;
    call(hle_nvnSamplerFinalize, addr(g.sampler));
    freed++;
    call(hle_nvnProgramFinalize, addr(g.program));
    freed++;
    blocked = g_blocked_ns;
  });
  // The replay reads the records for a while; none may be gone meanwhile.
  uint64_t sum = 0;
  for (int i = 0; i < 50; i++) {
    // Read through volatile pointers: every pass reads the records again.
    const volatile pool_host *vp = pool;
    const volatile sampler_host *vs = sampler;
    const volatile program_host *vg = program;
    sum += vp->size + vs->state.mag_filter + uint64_t(vg->stages[0].code);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(freed.load(), 0) << "a record was freed while the replay ran";
  }
  EXPECT_EQ(sum, 50 * one);
  interp_replay_end();
  interp_replay_unlock();
  game.join();
  EXPECT_EQ(freed.load(), 3);
  EXPECT_GT(blocked.load(), 40000000u) << "the wait counts as the game thread's blocked time";
  EXPECT_EQ(nvn_first_word(addr(g.pool)).load(), 0u);

  // The frame that saw the frees is refused, once for each kind freed.
  EXPECT_FALSE(interp_replay_lock());
  const interp_replay_stats s = interp_replay_stats_take();
  EXPECT_EQ(s.frees[0], 1u);
  EXPECT_EQ(s.frees[1], 1u);
  EXPECT_EQ(s.frees[2], 1u);
  EXPECT_EQ(s.pool_bytes, sizeof g.storage);
  EXPECT_EQ(s.refused[0], 1u);
  EXPECT_EQ(s.refused[1], 1u);
  EXPECT_EQ(s.refused[2], 1u);
  EXPECT_EQ(s.replays, 1u);

  // A new frame opened after the frees may be replayed again.
  interp_frame_end(1);
  interp_frame_rotate();
  record_frame();
  EXPECT_TRUE(interp_replay_lock());
  interp_replay_unlock();
}

TEST(InterpFree, ReplayBracketSaltAndTime) {
  interp_replay_reset_for_test();
  interp_replay_stats_take();
  const uint64_t before = interp_replay_ns(0);
  interp_replay_end();  // without a replay: nothing changes
  EXPECT_EQ(interp_replay_stats_take().replays, 0u);
  EXPECT_EQ(interp_replay_salt(), 0u);
  interp_replay_begin();
  const uint64_t s1 = interp_replay_salt();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(interp_replay_ns(UINT64_MAX / 2) , before);
  interp_replay_end();
  EXPECT_EQ(interp_replay_salt(), 0u);
  interp_replay_begin();
  const uint64_t s2 = interp_replay_salt();
  interp_replay_end();
  EXPECT_EQ(s2 - s1, 1ull << 40);
  const interp_replay_stats s = interp_replay_stats_take();
  EXPECT_EQ(s.replays, 2u);
  EXPECT_GE(s.cpu_ms_max, 2.0);
  EXPECT_GT(interp_img_cpu_ms(), 0.0);
}

}  // namespace
