// Display and vsync: the 60 Hz vsync thread counted against the monotonic
// clock, its behaviour after a stall (provoked by holding the kernel lock it
// signals under), pausing while the window is unfocused (the focus comes
// from this test), the per-boot handles and blocks, and the game's own
// event attach reached through real dispatch. The kernel's event calls are
// stood in for by recorders.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "core/loader/gamelib.h"
#include "heaps_capture.h"
#include "hle/services/hle_vi.h"
#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_objects.h"
#include "platform/plat_clock.h"
#include "core/frames/rt_display.h"
#include "core/data/settings.h"

// The kernel, as far as the display uses it.
pthread_mutex_t g_klock = PTHREAD_MUTEX_INITIALIZER;
namespace {
kevent g_event;
int g_event_pairs = 0;
std::vector<uint32_t> g_new_handles;
std::vector<uint64_t> g_signal_ns;  // guarded by g_klock, like the real flag
uint32_t g_next_handle = 0x101;
std::atomic<bool> g_focused{true};
}  // namespace
kevent *kernel_create_event_pair(uint32_t *writable, uint32_t *readable) {
  g_event_pairs++;
  *writable = g_next_handle++;
  *readable = g_next_handle++;
  return &g_event;
}
uint32_t kernel_new_handle(kobject *obj) {
  EXPECT_EQ(obj, &g_event);
  g_new_handles.push_back(g_next_handle);
  return g_next_handle++;
}
void kernel_signal(kobject *obj) {
  EXPECT_EQ(obj, &g_event);
  EXPECT_NE(pthread_mutex_trylock(&g_klock), 0) << "signalled without the kernel lock";
  g_signal_ns.push_back(plat_now_ns());
}
// The window's focus, hooked as the window hooks it.
static const bool g_focus_hook_set = [] {
  g_window_focused_hook = [] { return g_focused.load(); };
  return true;
}();

// The game's own nn::os code, found by name.
namespace {
constexpr uint64_t kAttachAddr = 0x7000100000ull;
uint64_t g_attach[4];
int g_attach_calls = 0;
void fake_attach(guest_context *ctx) {
  memcpy(g_attach, ctx->x, sizeof g_attach);
  g_attach_calls++;
  ctx->x[0] = 0x77;
}
}  // namespace
uint64_t loader_find_symbol(const char *name) {
  return strcmp(name, "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE") == 0
             ? kAttachAddr
             : 0;
}
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

namespace {

const char kGetVsync[] = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";

uint64_t hle(const char *name, uint64_t x0 = 0, uint64_t x1 = 0) {
  static bool routed = [] {
    hle_override(kAttachAddr, fake_attach, nullptr);
    return true;
  }();
  (void)routed;
  guest_fn fn = hle_lookup_impl(name);
  EXPECT_NE(fn, nullptr) << name;
  guest_context ctx = {};
  ctx.x[0] = x0, ctx.x[1] = x1;
  ctx.x[30] = 0x7000000400;
  if (fn) fn(&ctx);
  return ctx.x[0];
}

uint64_t ticks() { return g_vsync_count.load(); }
void sleep_ms(uint64_t ms) { plat_sleep_until_ns(plat_now_ns() + ms * 1000000); }

// Whether `n` ticks come after `from` within two seconds: enough for a
// loaded machine, where a fixed short window could see too few.
bool ticks_come(uint64_t from, uint64_t n) {
  const uint64_t deadline = plat_now_ns() + 2000000000ull;
  while (ticks() - from < n && plat_now_ns() < deadline) sleep_ms(5);
  return ticks() - from >= n;
}

int thread_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Each case starts focused, without the pause setting.
class Vsync : public ::testing::Test {
 protected:
  void SetUp() override {
    g_focused = true;
    g_settings.pause_unfocused = 0;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Vsync, SixtyTicksASecondEachSignallingTheEvent) {
  const uint64_t record = 0x7000123000;
  const int attached = g_attach_calls;
  EXPECT_EQ(hle(kGetVsync, record, 0x7000456000), 0u);
  ASSERT_EQ(g_attach_calls, attached + 1);
  EXPECT_EQ(g_attach[0], record);
  EXPECT_EQ(g_attach[1], vi_vsync_handle()) << "the readable handle";
  EXPECT_NE(g_attach[1], 0u);
  EXPECT_EQ(g_attach[2], 0u);
  EXPECT_EQ(g_attach[3], 1u) << "cleared automatically";

  sleep_ms(100);
  const uint64_t t0 = plat_now_ns(), c0 = ticks();
  plat_sleep_until_ns(t0 + 1000000000);
  const uint64_t t1 = plat_now_ns(), c1 = ticks();
  // Never faster than 60 a second. A loaded machine can only make ticks
  // late, so the pace itself is judged by the typical gap between two
  // signals, which a few late ones do not move.
  const double per_second = static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
  EXPECT_LE(per_second, 62.0);
  pthread_mutex_lock(&g_klock);
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < g_signal_ns.size(); i++) gaps.push_back(g_signal_ns[i] - g_signal_ns[i - 1]);
  pthread_mutex_unlock(&g_klock);
  ASSERT_GE(gaps.size(), 20u) << "ticks in 1.1 s";
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  const uint64_t median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 16000000u);
  EXPECT_LE(median, 17500000u);
  pthread_mutex_lock(&g_klock);
  EXPECT_EQ(g_signal_ns.size(), ticks()) << "every tick signals the event";
  pthread_mutex_unlock(&g_klock);
  EXPECT_LE(g_vsync_ns.load(), plat_now_ns());
  EXPECT_GE(g_vsync_ns.load(), t0);
}

TEST_F(Vsync, AStallGivesOneLateLineAndNoBurstOfTicks) {
  hle(kGetVsync, 0x7000123000);
  sleep_ms(100);
  stderr_capture cap;
  pthread_mutex_lock(&g_klock);  // the vsync thread blocks at its next tick
  sleep_ms(200);
  const uint64_t woke = plat_now_ns();
  const size_t before = g_signal_ns.size();
  pthread_mutex_unlock(&g_klock);
  // Wait for the ticks that must come, however loaded the machine is.
  std::vector<uint64_t> after;
  for (const uint64_t deadline = plat_now_ns() + 2000000000ull;;) {
    pthread_mutex_lock(&g_klock);
    after.assign(g_signal_ns.begin() + static_cast<long>(before), g_signal_ns.end());
    pthread_mutex_unlock(&g_klock);
    if (after.size() >= 4 || plat_now_ns() > deadline) break;
    sleep_ms(5);
  }
  const std::string log = cap.stop();
  // The blocked tick, one at once for the restarted schedule, then one
  // every 1/60 s. A catch-up of the missed ticks would come with no gap.
  // The span of two periods is judged, not each gap: on a loaded machine one
  // late wake-up shortens the gap after it, but never the two together.
  ASSERT_GE(after.size(), 4u);
  EXPECT_GE(after[3] - after[1], 20000000u) << "no burst of missed ticks after waking";
  EXPECT_GE(after[0], woke);

  int stall_lines = 0;
  for (const std::string &line : lines_with(log, "[vi] vsync timer late by ")) {
    unsigned long long ms = 0;
    int focused = -1;
    char policy[32] = "";
    ASSERT_EQ(sscanf(line.c_str(), "[vi] vsync timer late by %llums (window focused %d, real-time policy %31[^)])", &ms,
                     &focused, policy),
              3)
        << line;
    EXPECT_EQ(focused, 1);
    EXPECT_STREQ(policy, "unknown");
    stall_lines += ms >= 100;
  }
  EXPECT_EQ(stall_lines, 1) << log;
}

TEST_F(Vsync, UnfocusedWindowHoldsTicksBackWhenThePlayerAskedForIt) {
  g_settings.pause_unfocused = 1;
  g_focused = false;
  hle(kGetVsync, 0x7000123000);
  sleep_ms(50);
  uint64_t c0 = ticks();
  sleep_ms(200);
  EXPECT_LE(ticks() - c0, 1u) << "paused while unfocused";
  g_focused = true;
  sleep_ms(20);
  c0 = ticks();
  EXPECT_TRUE(ticks_come(c0, 6));
  // Without the setting, focus does not matter.
  g_settings.pause_unfocused = 0;
  g_focused = false;
  sleep_ms(20);
  c0 = ticks();
  EXPECT_TRUE(ticks_come(c0, 6));
}

TEST_F(Vsync, HiddenRunsAlwaysTick) {
  // The switch is read once, by the vsync thread: only a fresh process can
  // show it (CTest runs every case in its own).
  if (ticks() > 0) GTEST_SKIP() << "the vsync thread already runs in this process";
  setenv("CORVHOST_HIDDEN", "1", 1);
  g_settings.pause_unfocused = 1;
  g_focused = false;
  hle(kGetVsync, 0x7000123000);
  sleep_ms(50);
  const uint64_t c0 = ticks();
  EXPECT_TRUE(ticks_come(c0, 6));
  unsetenv("CORVHOST_HIDDEN");
}

TEST_F(Vsync, AfterARebootTheSameEventGetsNewHandlesAndNoSecondThread) {
  hle(kGetVsync, 0x7000123000);
  sleep_ms(20);
  const int threads = thread_count();
  const uint32_t readable = vi_vsync_handle();
  const size_t handles = g_new_handles.size();
  hle(kGetVsync, 0x7000124000);  // a second call in the same boot
  EXPECT_EQ(g_event_pairs, 1);
  EXPECT_EQ(g_new_handles.size(), handles);
  EXPECT_EQ(g_attach[1], readable);

  vi_reset();
  EXPECT_EQ(vi_vsync_handle(), 0u);
  hle(kGetVsync, 0x7000125000);
  EXPECT_EQ(g_event_pairs, 1);
  ASSERT_EQ(g_new_handles.size(), handles + 2) << "a writable, then a readable handle";
  EXPECT_EQ(g_attach[0], 0x7000125000u);
  EXPECT_EQ(g_attach[1], g_new_handles.back());
  EXPECT_EQ(vi_vsync_handle(), g_new_handles.back());
  EXPECT_EQ(thread_count(), threads);
  const uint64_t c0 = ticks();
  EXPECT_TRUE(ticks_come(c0, 3)) << "the one thread keeps ticking";
}

TEST(Display, PlaceholderBlocksAndOneNativeWindowPerBoot) {
  uint64_t display = 0, layer = 0, window1 = 0, window2 = 0, window3 = 0;
  EXPECT_EQ(hle("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", reinterpret_cast<uint64_t>(&display)), 0u);
  EXPECT_EQ(hle("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", reinterpret_cast<uint64_t>(&layer), display), 0u);
  for (uint64_t block : {display, layer}) {
    ASSERT_GE(block, GUEST_HLE_HEAP_BASE);
    ASSERT_LT(block, GUEST_HLE_HEAP_END);
    const std::vector<uint8_t> bytes(static_cast<uint8_t *>(guest_ptr(block)),
                                     static_cast<uint8_t *>(guest_ptr(block)) + 256);
    EXPECT_EQ(bytes, std::vector<uint8_t>(256, 0));
  }
  EXPECT_GE(layer - display, 256u);
  const char kWindow[] = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
  EXPECT_EQ(hle(kWindow, reinterpret_cast<uint64_t>(&window1), layer), 0u);
  EXPECT_EQ(hle(kWindow, reinterpret_cast<uint64_t>(&window2), layer), 0u);
  EXPECT_NE(window1, 0u);
  EXPECT_EQ(window1, window2);
  vi_reset();
  hle(kWindow, reinterpret_cast<uint64_t>(&window3), layer);
  EXPECT_NE(window3, 0u);
  EXPECT_NE(window3, window1);
  EXPECT_EQ(hle("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", layer, 5), 0u);
  // The calls that do nothing leave the context alone.
  for (const char *name : {"_ZN2nn2vi10InitializeEv", "_ZN2nn2vi8FinalizeEv", "_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE",
                           "_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", "_ZN2nv18InitializeGraphicsEPvm",
                           "_ZN2nv16FinalizeGraphicsEv"})
    EXPECT_EQ(hle(name, 0x1234), 0x1234u) << name;
}

TEST(Display, RegisteredUnderTheSdkSignatures) {
  struct {
    const char *mangled, *signature;
  } names[] = {
      {"_ZN2nn2vi10InitializeEv", "nn::vi::Initialize()"},
      {"_ZN2nn2vi8FinalizeEv", "nn::vi::Finalize()"},
      {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", "nn::vi::OpenDefaultDisplay(nn::vi::Display**)"},
      {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", "nn::vi::CloseDisplay(nn::vi::Display*)"},
      {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", "nn::vi::CreateLayer(nn::vi::Layer**, nn::vi::Display*)"},
      {"_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", "nn::vi::DestroyLayer(nn::vi::Layer*)"},
      {"_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", "nn::vi::SetLayerCrop(nn::vi::Layer*, int, int, int, int)"},
      {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", "nn::vi::GetNativeWindow(void**, nn::vi::Layer*)"},
      {kGetVsync, "nn::vi::GetDisplayVsyncEvent(nn::os::SystemEventType*, nn::vi::Display*)"},
      {"_ZN2nv18InitializeGraphicsEPvm", "nv::InitializeGraphics(void*, unsigned long)"},
      {"_ZN2nv16FinalizeGraphicsEv", "nv::FinalizeGraphics()"},
      {"_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
       "nv::SetGraphicsAllocator(void* (*)(unsigned long, unsigned long, void*), void (*)(void*, void*), void* "
       "(*)(void*, unsigned long, void*), void*)"},
      {"_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
       "nv::SetGraphicsDevtoolsAllocator(void* (*)(unsigned long, unsigned long, void*), void (*)(void*, void*), "
       "void* (*)(void*, unsigned long, void*), void*)"},
  };
  for (const auto &n : names) {
    EXPECT_NE(hle_lookup_impl(n.mangled), nullptr) << n.mangled;
    EXPECT_EQ(demangle(n.mangled), n.signature);
  }
}

}  // namespace
