// A texture's end while texture pools still name it, with the render thread
// (destruction behind the queued lists) and, built with NVN_TEX_INLINE and
// CORVHOST_RENDER_THREAD=0, without it (destruction at once).
//
// AddressSanitizer cannot watch the guest range these tests reserve, so the
// freed record is watched by hand: this program links with free wrapped, and
// the record whose destruction a test expects is kept aside, filled with a
// poison pattern, instead of being freed. Anything that later reads or
// writes it through a stale slot changes the pattern or trips over it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/queue/rq_queue.h"
#include "nvn_tex_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

extern "C" void __real_free(void *p);

namespace {

constexpr uint8_t POISON = 0x5A;  // also a positive slot count, so a stale decrement would happen
constexpr int HELD = 16;

// Records whose next free is held back (armed), and those held. Fixed
// arrays: the wrapper must not allocate or free itself.
std::mutex g_hold_m;
void *g_armed[HELD];
void *g_held[HELD];

void arm(void *p) {
  std::lock_guard<std::mutex> l(g_hold_m);
  for (void *&slot : g_armed)
    if (!slot) {
      slot = p;
      return;
    }
  ADD_FAILURE() << "too many records held";
}

bool held(const void *p) {
  std::lock_guard<std::mutex> l(g_hold_m);
  for (void *h : g_held)
    if (h == p) return true;
  return false;
}

// The held record still carries nothing but the poison.
bool untouched(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < sizeof(texture_host); i++)
    if (b[i] != POISON) return false;
  return true;
}

}  // namespace

extern "C" void __wrap_free(void *p) {
  if (p) {
    std::lock_guard<std::mutex> l(g_hold_m);
    for (void *&slot : g_armed)
      if (slot == p) {
        slot = nullptr;
        memset(p, POISON, sizeof(texture_host));
        for (void *&h : g_held)
          if (!h) {
            h = p;
            return;
          }
      }
  }
  __real_free(p);
}

namespace {

using namespace ntf;
using nof::r64;

constexpr uint32_t RGBA8 = 37, R8 = 1;

#ifdef NVN_TEX_INLINE
constexpr const char *k_destroyer = " on test thread";
#else
constexpr const char *k_destroyer = " on other thread";
#endif

void reg(uint64_t pool, uint64_t index, uint64_t texture, uint64_t v = 0) {
  call("nvnTexturePoolRegisterTexture", {pool, index, texture, v});
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class TextureLife : public ::testing::Test {
 protected:
  void TearDown() override { g_on_destroyed = nullptr; }
};

// A texture in three slots (one of them a pool's last) of the first and the
// last of `npools` pools, a
// neighbour in two other slots of the same pools. Finalizing the texture
// empties its three slots (and no other), logs once, and the freed record is
// never touched again: not by re-registering those slots, nor by destroying
// the neighbour, which walks every pool again.
void finalize_in_pools(int npools) {
  std::vector<uint64_t> pools;
  for (int i = 0; i < npools; i++) pools.push_back(texture_pool(8));
  texture_pool_slot *first = tpool(pools.front())->slots, *last = tpool(pools.back())->slots;
  const uint64_t t = texture({1, RGBA8, 64, 32}), u = texture({1, R8, 4, 4});
  texture_host *r = record(t), *ru = record(u);
  const uint64_t v = view();
  call("nvnTextureViewSetLevels", {v, 0, 1});
  reg(pools.front(), 1, t);
  reg(pools.front(), 5, t, v);
  reg(pools.back(), 7, t, v);
  reg(pools.front(), 0, u, v);
  reg(pools.back(), 3, u, v);
  ASSERT_EQ(r->slot_refs, 3);

  // What the back end sees when it is told: the slots are empty already.
  std::vector<std::string> at_destroy;
  g_on_destroyed = [&](texture_host *d) {
    if (d != r) return;
    at_destroy.push_back(std::string(first[1].texture ? "named" : "empty") + (first[5].texture ? " named" : " empty") +
                         (last[7].texture ? " named" : " empty"));
    arm(d);
  };
  clear_events();
  stderr_capture cap;
  call("nvnTextureFinalize", {t});
  EXPECT_EQ(r64(t), 0u) << "Finalize clears the first word at once";
  rq_drain();
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "finalized while"), 1) << log;
  EXPECT_NE(log.find("[nvn] texture 64x32 fmt 0x25 finalized while in 3 texture pool slot(s): emptied\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(at_destroy, std::vector<std::string>{"empty empty empty"});
  EXPECT_EQ(events(), (std::vector<std::string>{"forget " + rec(r), "destroyed " + rec(r) + k_destroyer}));
  for (const texture_pool_slot *s : {&first[1], &first[5], &last[7]}) {
    EXPECT_EQ(s->texture, nullptr);
    EXPECT_EQ(s->has_view, 0);
    EXPECT_EQ(s->dead_format, static_cast<int32_t>(RGBA8 + 1));
  }
  // The neighbour's slots are as they were.
  EXPECT_EQ(first[0].texture, ru);
  EXPECT_EQ(last[3].texture, ru);
  EXPECT_EQ(first[0].has_view + last[3].has_view, 2);
  EXPECT_EQ(first[0].dead_format + last[3].dead_format, 0);
  EXPECT_EQ(ru->slot_refs, 2);
  ASSERT_TRUE(held(r)) << "the record was freed";
  EXPECT_TRUE(untouched(r));

  // Later traffic in those slots and another destruction never reach it.
  reg(pools.front(), 1, u);
  reg(pools.front(), 5, u, v);
  reg(pools.back(), 7, u);
  reg(pools.back(), 7, 0);
  EXPECT_EQ(ru->slot_refs, 4);
  call("nvnTextureFinalize", {u});
  rq_drain();
  EXPECT_EQ(first[0].texture, nullptr);
  EXPECT_EQ(first[1].texture, nullptr);
  EXPECT_EQ(first[5].dead_format, static_cast<int32_t>(R8 + 1));
  EXPECT_TRUE(untouched(r)) << "a stale slot reached the freed record";
}

// The emptied-slots line is logged the first 8 times in a process: the cases
// that read it run in processes of their own.
TEST_F(TextureLife, FinalizeEmptiesEverySlotInTwoPools) {
  testsupport::in_own_process([] { finalize_in_pools(2); });
}
// More pools than the 64 a fixed list would hold.
TEST_F(TextureLife, FinalizeEmptiesEverySlotInSeventyPools) {
  testsupport::in_own_process([] { finalize_in_pools(70); });
}

// Lists queued before Finalize may still use the texture: with a render
// thread the record outlives them; without one it goes at once.
TEST_F(TextureLife, DestructionWaitsForListsQueuedBeforeIt) {
  const uint64_t pool = texture_pool(2);
  const uint64_t t = texture({1, RGBA8, 8, 8});
  texture_host *r = record(t);
  reg(pool, 1, t);
  size_t execs_before = 99;
  g_on_destroyed = [&](texture_host *d) {
    if (d != r) return;
    execs_before = nof::fake_log("exec").size();
    arm(d);
  };
  nof::recorder lists;
  const uint64_t list = lists.empty_list();
  nof::clear_log();
  clear_events();
#ifdef NVN_TEX_INLINE
  nof::submit(list);
  call("nvnTextureFinalize", {t});
  EXPECT_EQ(execs_before, 1u);
  EXPECT_EQ(events("destroyed"), std::vector<std::string>{"destroyed " + rec(r) + k_destroyer});
  EXPECT_EQ(tpool(pool)->slots[1].texture, nullptr);
#else
  nof::set_exec_gate(false);
  nof::submit(list);
  call("nvnTextureFinalize", {t});
  EXPECT_EQ(r64(t), 0u);
  EXPECT_TRUE(events("destroyed").empty()) << "a queued list may still use it";
  EXPECT_EQ(tpool(pool)->slots[1].texture, r) << "its slots too";
  EXPECT_EQ(r->width, 8u) << "the record is intact";
  nof::set_exec_gate(true);
  rq_drain();
  EXPECT_EQ(execs_before, 1u) << "the list ran first";
  EXPECT_EQ(events("destroyed"), std::vector<std::string>{"destroyed " + rec(r) + k_destroyer});
  EXPECT_EQ(tpool(pool)->slots[1].texture, nullptr);
#endif
  EXPECT_TRUE(held(r));
  // A second Finalize of the same object has nothing left to destroy.
  call("nvnTextureFinalize", {t});
  rq_drain();
  EXPECT_EQ(events("destroyed").size(), 1u);
}

// Only textures that sit in slots are reported, and only the first 8 times.
TEST_F(TextureLife, EmptiedSlotsAreLoggedEightTimes) {
  testsupport::in_own_process([] {
    const uint64_t pool = texture_pool(16);
    stderr_capture cap;
    call("nvnTextureFinalize", {texture({1, RGBA8, 2, 2})});
    for (uint64_t i = 0; i < 9; i++) {
      const uint64_t t = texture({1, RGBA8, 4, static_cast<uint32_t>(i + 1)});
      reg(pool, i, t);
      call("nvnTextureFinalize", {t});
    }
    rq_drain();
    const std::string log = cap.stop();
    std::string want;
    for (uint32_t i = 0; i < 8; i++)
      want += "[nvn] texture 4x" + std::to_string(i + 1) + " fmt 0x25 finalized while in 1 texture pool slot(s): emptied" +
              (i == 7 ? " (further ones not logged)" : "") + "\n";
    std::string lines;
    for (size_t at = log.find("[nvn] texture "); at != std::string::npos; at = log.find("[nvn] texture ", at + 1))
      lines += log.substr(at, log.find('\n', at) + 1 - at);
    EXPECT_EQ(lines, want);
    for (int i = 0; i < 9; i++) EXPECT_EQ(tpool(pool)->slots[i].texture, nullptr);
  });
}

// A reboot forgets the pools made before it (the game's memory starts anew,
// and so do its pools): destroying a texture no longer reaches their slots.
// Pools made after the reboot are listed again.
TEST_F(TextureLife, ARebootForgetsThePoolsMadeBeforeIt) {
  const uint64_t old_pool = texture_pool(2);
  texture_pool_slot *old_slots = tpool(old_pool)->slots;
  const uint64_t t = texture({1, RGBA8, 8, 8});
  texture_host *r = record(t);
  reg(old_pool, 0, t);
  g_on_destroyed = [&](texture_host *d) {
    if (d == r) arm(d);
  };
  ASSERT_GE(reset_hooks_run(), 1);
  call("nvnTextureFinalize", {t});
  rq_drain();
  EXPECT_EQ(old_slots[0].texture, r) << "the forgotten pool was not walked";
  EXPECT_TRUE(held(r));

  const uint64_t pool = texture_pool(2);
  const uint64_t n = texture({1, RGBA8, 8, 8});
  reg(pool, 1, n);
  call("nvnTextureFinalize", {n});
  rq_drain();
  EXPECT_EQ(tpool(pool)->slots[1].texture, nullptr);
  EXPECT_EQ(tpool(pool)->slots[1].dead_format, static_cast<int32_t>(RGBA8 + 1));
}

}  // namespace
