// The SDK heap wrappers around the game's own heap code (stood in for by
// host functions routed through real guest-call dispatch), their enlarged
// unit heaps and failure reports, and the two C++ throws that end the
// process with a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "cpu.h"
#include "core/loader/gamelib.h"
#include "heaps_capture.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "support/own_process.h"

void heap_create_unit(guest_context *ctx);
void heap_destroy_unit(guest_context *ctx);
void heap_alloc_unit(guest_context *ctx);
void heap_create_frame(guest_context *ctx);
void heap_alloc_frame(guest_context *ctx);
void heap_std_init(guest_context *ctx);
void heap_std_init_b(guest_context *ctx);
void heap_std_alloc(guest_context *ctx);
void heap_std_alloc_a(guest_context *ctx);
void heaps_reset(void);
void rt_vector_oor(guest_context *ctx);
void rt_cxa_throw(guest_context *ctx);

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The game's own SDK functions: fixed guest addresses routed to fakes that
// remember what they were called with and answer a chosen x0.
struct sdk_call {
  uint64_t x[6];
  uint64_t lr;
  int calls;
};
sdk_call g_seen;
uint64_t g_answer = 0;
const char *g_missing = nullptr;  // a name the "modules" do not define

void fake_sdk(guest_context *ctx) {
  memcpy(g_seen.x, ctx->x, sizeof g_seen.x);
  g_seen.lr = ctx->x[30];
  g_seen.calls++;
  ctx->x[0] = g_answer;
  ctx->x[30] = 0xBAD;  // the wrapper must give the caller its own LR back
}

const char *const kSdkNames[] = {
    "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15CreateFrameHeapEPvmi",
    "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvm",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvmb",
    "_ZN2nn3mem17StandardAllocator8AllocateEm",
    "_ZN2nn3mem17StandardAllocator8AllocateEmm",
};
constexpr uint64_t kSdkBase = 0x7000100000ull;

struct routes {
  routes() {
    for (size_t i = 0; i < sizeof kSdkNames / sizeof *kSdkNames; i++) hle_override(kSdkBase + 16 * i, fake_sdk, nullptr);
  }
};

void route_sdk() { static routes r; }

}  // namespace

// The module loader's symbol lookup, over the fake SDK.
uint64_t loader_find_symbol(const char *name) {
  if (g_missing && strcmp(name, g_missing) == 0) return 0;
  for (size_t i = 0; i < sizeof kSdkNames / sizeof *kSdkNames; i++)
    if (strcmp(name, kSdkNames[i]) == 0) return kSdkBase + 16 * i;
  return 0;
}
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

namespace {

constexpr uint64_t kLr = 0x7000001234ull;
constexpr uint64_t kGameMem = 0x7000200000ull;
constexpr uint64_t kHead = 0x7000300000ull;

guest_context call(void (*fn)(guest_context *), std::initializer_list<uint64_t> args, uint64_t answer,
                   uint64_t lr = kLr) {
  route_sdk();
  guest_context ctx = {};
  int i = 0;
  for (uint64_t a : args) ctx.x[i++] = a;
  ctx.x[30] = lr;
  g_seen = {};
  g_answer = answer;
  fn(&ctx);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(ctx.x[30], lr);
  return ctx;
}

bool mapped(uint64_t addr) { return msync(guest_ptr(addr & ~uint64_t{4095}), 4096, MS_ASYNC) == 0; }

// Runs in a child process (the factor is read once per process): exits 0
// when the SDK saw the expected memory, else with the number of the check.
[[noreturn]] void unit_heap_case(const char *scale, uint64_t size, uint64_t unit, uint64_t answer, int factor) {
  if (scale)
    setenv("CORVHOST_UNIT_HEAP_SCALE", scale, 1);
  else
    unsetenv("CORVHOST_UNIT_HEAP_SCALE");
  setenv("CORVHOST_LOG_HEAPS", "1", 1);
  guest_context ctx = call(heap_create_unit, {kGameMem, size, unit, 0, 0, kHead}, answer);
  if (ctx.x[0] != answer) _exit(10);
  if (factor == 1) {
    if (g_seen.x[0] != kGameMem || g_seen.x[1] != size) _exit(11);
    _exit(0);
  }
  const uint64_t block = g_seen.x[0];
  if (block == kGameMem || (block & 4095) != 0 || g_seen.x[1] != size * static_cast<uint64_t>(factor)) _exit(12);
  // The host block is zeroed and writable over its whole size.
  const uint8_t *p = static_cast<const uint8_t *>(guest_ptr(block));
  for (uint64_t i = 0; i < g_seen.x[1]; i += 512)
    if (p[i]) _exit(13);
  memset(guest_ptr(block + g_seen.x[1] - 64), 0xAB, 64);
  // Destroying the heap by its handle (the result, or the head when the
  // result is 0) frees the block.
  call(heap_destroy_unit, {answer ? answer : kHead}, 0);
  if (mapped(block)) _exit(14);
  _exit(0);
}

TEST(UnitHeap, EnlargementFollowsTheFactorAndIsSkippedWhereItCannot) {
  struct {
    const char *scale;
    uint64_t size, unit, answer;
    int factor;
    const char *line;
  } cases[] = {
      {nullptr, 0x1000, 0x40, kHead, 4, "unit heap 0x1000 bytes, unit 0x40 (64 units, x4) from lr 7000001234 -> 7000300000"},
      {"3", 0x3000, 0x100, kHead, 3, "unit heap 0x3000 bytes, unit 0x100 (48 units, x3) from lr 7000001234 -> 7000300000"},
      {"1", 0x1000, 0x40, kHead, 1, "unit heap 0x1000 bytes, unit 0x40 (64 units, x1) from lr 7000001234 -> 7000300000"},
      {"0", 0x1000, 0x40, kHead, 1, "unit heap 0x1000 bytes, unit 0x40 (64 units, x1) from lr 7000001234 -> 7000300000"},
      {"many", 0x1000, 0x40, kHead, 1, "unit heap 0x1000 bytes, unit 0x40 (64 units, x1) from lr 7000001234 -> 7000300000"},
      {nullptr, 0x1000, 0, kHead, 1, "unit heap 0x1000 bytes, unit 0 (0 units, x1) from lr 7000001234 -> 7000300000"},
      // size x 4 would not fit 64 bits
      {nullptr, 0x4000000000000001ull, 0x40, kHead, 1,
       "unit heap 0x4000000000000001 bytes, unit 0x40 (72057594037927936 units, x1) from lr 7000001234 -> 7000300000"},
      {nullptr, 0x2000, 0x80, 0, 4, "unit heap 0x2000 bytes, unit 0x80 (64 units, x4) from lr 7000001234 -> 0"},
  };
  // Each child a fresh process (not a fork of this one), which has not read
  // the factor yet whatever the cases before did.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("scale ") + (c.scale ? c.scale : "unset") + ", " + c.line);
    EXPECT_EXIT(unit_heap_case(c.scale, c.size, c.unit, c.answer, c.factor), ::testing::ExitedWithCode(0),
                HasSubstr(std::string("[heaps] ") + c.line + "\n"));
  }
}

TEST(UnitHeap, ResetFreesEveryEnlargedBlockAndDestroyOnlyItsOwn) {
  call(heap_create_unit, {kGameMem, 0x2000, 0x20, 0, 0, kHead}, kHead);
  const uint64_t first = g_seen.x[0];
  call(heap_create_unit, {kGameMem, 0x2000, 0x20, 0, 0, kHead + 0x100}, kHead + 0x100);
  const uint64_t second = g_seen.x[0];
  call(heap_create_unit, {kGameMem, 0x2000, 0x20, 0, 0, kHead + 0x200}, kHead + 0x200);
  const uint64_t third = g_seen.x[0];
  ASSERT_NE(first, kGameMem);
  EXPECT_TRUE(mapped(first) && mapped(second) && mapped(third));
  call(heap_destroy_unit, {kHead + 0x100}, 0);
  EXPECT_TRUE(mapped(first));
  EXPECT_FALSE(mapped(second));
  EXPECT_TRUE(mapped(third));
  heaps_reset();
  EXPECT_FALSE(mapped(first));
  EXPECT_FALSE(mapped(third));
  // A heap the wrapper never enlarged is destroyed without touching a block.
  call(heap_destroy_unit, {kHead + 0x300}, 0);
}

void reported_once_per_caller() {
  struct {
    void (*fn)(guest_context *);
    std::initializer_list<uint64_t> args;
    uint64_t answer, lr;
    const char *line;  // "" when nothing is reported
  } cases[] = {
      {heap_alloc_unit, {kHead}, 0, 0x7000000010, "unit heap allocation FAILED (size 0x7000300000) from lr 7000000010"},
      {heap_alloc_unit, {kHead}, 0, 0x7000000010, ""},  // the same caller again
      {heap_alloc_unit, {kHead}, 0x7000400000, 0x7000000018, ""},
      {heap_alloc_frame, {kHead, 0x300, 16}, 0, 0x7000000020, "frame heap allocation FAILED (size 0x300) from lr 7000000020"},
      {heap_std_alloc, {0x7000500000, 0x48}, 0, 0x7000000030, "standard allocation FAILED (size 0x48) from lr 7000000030"},
      {heap_std_alloc, {0x7000500000, 0}, 0, 0x7000000038, ""},  // size 0 may answer null
      {heap_std_alloc_a, {0x7000500000, 0x1000, 0x100}, 0, 0x7000000040,
       "standard allocation FAILED (size 0x1000) from lr 7000000040"},
      {heap_std_alloc_a, {0x7000500000, 0x2000, 0x100}, 0, 0x7000000040, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    stderr_capture cap;
    guest_context ctx = call(c.fn, c.args, c.answer, c.lr);
    EXPECT_EQ(ctx.x[0], c.answer);
    EXPECT_EQ(cap.stop(), *c.line ? std::string("[heaps] ") + c.line + "\n" : "");
  }
  // Fill the memory of 64 callers (4 are remembered already), then a new
  // caller is reported every time.
  stderr_capture cap;
  for (uint64_t i = 0; i < 60; i++) call(heap_alloc_frame, {kHead, 8, 8}, 0, 0x7000010000 + 8 * i);
  for (int i = 0; i < 2; i++) call(heap_alloc_frame, {kHead, 8, 8}, 0, 0x7000020000);
  call(heap_alloc_frame, {kHead, 8, 8}, 0, 0x7000010000);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "FAILED"), 62);
  EXPECT_EQ(count_of(log, "from lr 7000020000\n"), 2);
  EXPECT_EQ(count_of(log, "from lr 7000010000\n"), 1);
}

// The callers reported are remembered for the whole process: the case runs
// in a process of its own, where no caller was reported before.
TEST(HeapFailures, ReportedOncePerCallerUntilTheMemoryIsFull) {
  testsupport::in_own_process(reported_once_per_caller);
}

TEST(HeapLogs, CreationLinesNameSizeAndCaller) {
  setenv("CORVHOST_LOG_HEAPS", "1", 1);
  struct {
    void (*fn)(guest_context *);
    std::initializer_list<uint64_t> args;
    const char *line;
  } cases[] = {
      {heap_create_frame, {kGameMem, 0x8000, 0}, "frame heap 0x8000 bytes from lr 7000001234"},
      {heap_std_init, {0x7000500000, kGameMem, 0x100000}, "standard allocator 0x100000 bytes from lr 7000001234"},
      {heap_std_init_b, {0x7000500000, kGameMem, 0x200000, 1}, "standard allocator 0x200000 bytes (b) from lr 7000001234"},
  };
  for (const auto &c : cases) {
    stderr_capture cap;
    call(c.fn, c.args, kHead);
    EXPECT_EQ(cap.stop(), std::string("[heaps] ") + c.line + "\n");
    EXPECT_EQ(g_seen.x[1], *(c.args.begin() + 1)) << "the SDK sees the game's arguments";
  }
}

TEST(HeapFailures, MissingSdkImplementationIsFatal) {
  // A fresh process: the SDK's functions are routed once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_missing = "_ZN2nn4lmem15CreateFrameHeapEPvmi";
        route_sdk();
        guest_context ctx = {};
        heap_create_frame(&ctx);
      },
      ::testing::ExitedWithCode(3), HasSubstr("FATAL: heaps: no SDK implementation of _ZN2nn4lmem15CreateFrameHeapEPvmi\n"));
}

// A guest frame chain {previous x29, return address} in guest memory.
uint64_t frames(int n, bool cyclic) {
  uint64_t *f = static_cast<uint64_t *>(hle_alloc(16 * static_cast<uint64_t>(n)));
  for (int i = 0; i < n; i++) {
    f[2 * i] = i + 1 < n ? reinterpret_cast<uint64_t>(&f[2 * i + 2]) : 0;
    f[2 * i + 1] = 0x7000000100ull + 0x11 * static_cast<uint64_t>(i);
  }
  if (cyclic) f[2 * (n - 1)] = reinterpret_cast<uint64_t>(f);
  return reinterpret_cast<uint64_t>(f);
}

TEST(GuestThrow, UncaughtExceptionEndsInTheFatalText) {
  // std::type_info {vtable, name}; the name pointer carries a flag in its top bit.
  uint64_t *info = static_cast<uint64_t *>(hle_alloc(16));
  char *name = static_cast<char *>(hle_alloc(32));
  strcpy(name, "St12out_of_range");
  info[1] = reinterpret_cast<uint64_t>(name) | 1ull << 63;
  static uint64_t host_info[2] = {0, 0};
  struct {
    uint64_t type_info;
    const char *type;
  } cases[] = {{reinterpret_cast<uint64_t>(info), "St12out_of_range"}, {reinterpret_cast<uint64_t>(host_info), "?"}};
  for (const auto &c : cases) {
    guest_context ctx = {};
    ctx.x[0] = 0x7000600000;
    ctx.x[1] = c.type_info;
    ctx.x[29] = frames(3, false);
    ctx.x[30] = 0x7000004444;
    const std::string t = c.type;
    EXPECT_EXIT(rt_cxa_throw(&ctx), ::testing::ExitedWithCode(3),
                AllOf(HasSubstr("[throw] uncaught C++ exception " + t + " thrown at 7000004444\n"
                                "[throw]   frame 0 ret 7000000100\n"
                                "[throw]   frame 1 ret 7000000111\n"
                                "[throw]   frame 2 ret 7000000122\n"),
                      Not(HasSubstr("frame 3")),
                      HasSubstr("FATAL: uncaught C++ exception " + t + " thrown at 7000004444 (see [throw] lines)\n")));
  }
}

TEST(GuestThrow, VectorOutOfRangeReportsTwelveFramesAndRegisters) {
  guest_context ctx = {};
  for (int i = 0; i < 31; i++) ctx.x[i] = 0x100 + static_cast<uint64_t>(i);
  ctx.x[29] = frames(4, true);  // a chain that loops back on itself
  ctx.x[30] = 0x7000005555;
  EXPECT_EXIT(rt_vector_oor(&ctx), ::testing::ExitedWithCode(3),
              AllOf(HasSubstr("[oor] vector::at out of range: lr 7000005555\n[oor]   frame 0 ret 7000000100\n"),
                    HasSubstr("[oor]   frame 11 ret 7000000133\n[oor] regs x0 100 x1 101 x2 102 x8 108 x9 109 "
                              "x19 113 x20 114 x21 115\n"),
                    Not(HasSubstr("frame 12")), HasSubstr("FATAL: vector::at out of range (see [oor] lines)\n")));
}

TEST(HeapNames, RegisteredUnderTheSdkSignatures) {
  const char *const signatures[] = {
      "nn::lmem::CreateUnitHeap(void*, unsigned long, unsigned long, int, int, nn::lmem::detail::HeapHead*)",
      "nn::lmem::DestroyUnitHeap(nn::lmem::detail::HeapHead*)",
      "nn::lmem::AllocateFromUnitHeap(nn::lmem::detail::HeapHead*)",
      "nn::lmem::CreateFrameHeap(void*, unsigned long, int)",
      "nn::lmem::AllocateFromFrameHeap(nn::lmem::detail::HeapHead*, unsigned long, int)",
      "nn::mem::StandardAllocator::Initialize(void*, unsigned long)",
      "nn::mem::StandardAllocator::Initialize(void*, unsigned long, bool)",
      "nn::mem::StandardAllocator::Allocate(unsigned long)",
      "nn::mem::StandardAllocator::Allocate(unsigned long, unsigned long)",
  };
  const std::map<std::string, guest_fn> host = {
      {kSdkNames[0], heap_create_unit}, {kSdkNames[1], heap_destroy_unit}, {kSdkNames[2], heap_alloc_unit},
      {kSdkNames[3], heap_create_frame}, {kSdkNames[4], heap_alloc_frame}, {kSdkNames[5], heap_std_init},
      {kSdkNames[6], heap_std_init_b}, {kSdkNames[7], heap_std_alloc}, {kSdkNames[8], heap_std_alloc_a}};
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(demangle(kSdkNames[i]), signatures[i]);
    EXPECT_EQ(hle_lookup_impl(kSdkNames[i]), host.at(kSdkNames[i])) << kSdkNames[i];
  }
  const char oor[] = "_ZNKSt3__120__vector_base_commonILb1EE20__throw_out_of_rangeEv";
  EXPECT_EQ(demangle(oor), "std::__1::__vector_base_common<true>::__throw_out_of_range() const");
  EXPECT_EQ(hle_lookup_impl(oor), rt_vector_oor);
  EXPECT_EQ(hle_lookup_impl("__cxa_throw"), rt_cxa_throw);
}

}  // namespace
