// The NVN device, queue builders, syncs' diagnostics, events, memory pools
// and buffers, programs and windows as case tables, reached as the game
// reaches them (see nvn_obj_fixture.h). Runs with the render thread and with
// CORVHOST_LOG_PACE, CORVHOST_RQ_TRACE=5 and CORVHOST_LOG_INTERVAL set.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_queue.h"
#include "nvn/api/nvn_window.h"
#include "nvn/queue/rq_queue.h"
#include "nvn_obj_fixture.h"
#include "platform/plat_clock.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

namespace {

using namespace nof;

// A 32-bit output slot between two guard words of 0xCC.
struct out32 {
  // The guard words are at offsets 0 and 8 and the slot at 4. The slot starts as 0xCCCCCCCC too,
  // so a function that writes nothing is seen as well as one that writes 8 bytes.
  uint64_t at = object(12, 0xCC);
  uint64_t ptr() const { return at + 4; }
  uint32_t value() const { return r32(at + 4); }
  bool guards_intact() const { return r32(at) == 0xCCCCCCCCu && r32(at + 8) == 0xCCCCCCCCu; }
};

// ---- device ----

TEST(NvnDevice, IntegerTableWithItsEdges) {
  struct row {
    uint64_t property;
    int32_t want;
  };
  // The last rows use bits above the low 32: 0x100000005 is read as 5 and gives 8, and
  // 0xFFFFFFFF00000040 is read as 64 and gives 1. Numbers outside 0 to 64 give 0 but still write
  // the slot.
  std::vector<row> rows = {
      {0, 53},        {1, 207},     {2, 14},    {3, 65536},     {4, 256},     {5, 8},      {6, 16},
      {7, 4},         {8, 16},      {9, 32},    {10, 16},       {11, 4},      {12, 4},     {13, 4},
      {14, 16},       {15, 32},     {16, 32},   {17, 256},      {18, 256},    {19, 4},     {20, 8},
      {21, 65536},    {22, 4096},   {23, 256},  {24, 256},      {25, 4096},   {26, 131072}, {27, 16},
      {28, 1536},     {29, 1024},   {30, 64},   {31, 1536},     {32, 2147483647}, {33, 65535}, {34, 65535},
      {35, 8},        {36, 1048576}, {37, 4096}, {38, 16},      {39, 65536},  {40, 1},     {41, 1},
      {42, 1},        {43, 262144}, {44, 15},   {45, 2048},     {46, 1},      {47, 5},     {48, 1},
      {49, 15},       {50, 256},    {51, 1},    {52, 0},        {53, 0},      {54, 0},     {55, 256},
      {56, 1},        {57, 4096},   {58, 1},    {59, 1},        {60, 1},      {61, 1},     {62, 1},
      {63, 1},        {64, 1},
      // Past the table, negative, and the property read as a 32-bit number.
      {65, 0},        {0xFFFFFFFFull, 0}, {0x80000000ull, 0}, {0x100000005ull, 8}, {0xFFFFFFFF00000040ull, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(hex(r.property));
    out32 out;
    // x0 still holds the first argument, which shows that the function left the register alone.
    EXPECT_EQ(call("nvnDeviceGetInteger", {DEVICE, r.property, out.ptr()}), DEVICE) << "returns nothing";
    EXPECT_EQ(static_cast<int32_t>(out.value()), r.want);
    EXPECT_TRUE(out.guards_intact());
  }
}

TEST(NvnDevice, HandlePackingAndTimestamps) {
  // A handle has the texture id in bits 0 to 19 and the sampler id in bits 20 to 31, and higher
  // bits of either id are dropped. For 0x123456 and 0x1002 that is 0x23456 | 2 << 20 = 0x223456.
  // The ids 0x100000 and 0x1000 have just the first bit above their fields and give 0. The 0x77 is
  // an argument that must not matter.
  struct row {
    const char *name;
    uint64_t x1, x2, want;
  } rows[] = {
      {"nvnDeviceGetTextureHandle", 0x123456, 0x1002, 0x223456},
      {"nvnDeviceGetTextureHandle", 0xFFFFF, 0xFFF, 0xFFFFFFFF},
      {"nvnDeviceGetTextureHandle", ~0ull, ~0ull, 0xFFFFFFFF},
      {"nvnDeviceGetTextureHandle", 0x100000, 0x1000, 0},
      {"nvnDeviceGetSeparateSamplerHandle", 0x1002, 0, 0x200000},
      {"nvnDeviceGetSeparateSamplerHandle", ~0ull, 0, 0xFFF00000},
      {"nvnDeviceGetTexelFetchHandle", 0x123456, 0x77, 0x23456},
      {"nvnDeviceGetImageHandle", ~0ull, 0x77, 0xFFFFF},
      {"nvnDeviceGetSeparateTextureHandle", 0x100000, 0x77, 0},
      {"nvnDeviceGetSeparateTextureHandle", 0xFFFFF, 0x77, 0xFFFFF},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + hex(r.x1) + " " + hex(r.x2));
    EXPECT_EQ(call(r.name, {DEVICE, r.x1, r.x2}), r.want);
  }

  // A counter report: a value, then the GPU timestamp in 614.4 MHz ticks.
  struct ts {
    // One tick is 625 / 384 ns, rounded down: 383 ticks are 623.37 ns and give 623, 384 give
    // exactly 625. For 1 << 62 the product with 625 no longer fits 64 bits although the result
    // does, so a plain multiply before the divide would fail this row.
    uint64_t ticks, ns;
  } stamps[] = {{0, 0}, {383, 623}, {384, 625}, {614400000, 1000000000}, {1ull << 62, 7505999378950826666ull}};
  for (const ts &t : stamps) {
    SCOPED_TRACE(t.ticks);
    // The ticks are in the second word. The 0xDEAD in the first must have no effect on the answer.
    const uint64_t report = object(16);
    w64(report, 0xDEAD);
    w64(report + 8, t.ticks);
    EXPECT_EQ(call("nvnDeviceGetTimestampInNanoseconds", {DEVICE, report}), t.ns);
  }
  // The call has to fall between two readings of the host clock, which ties it to that same clock
  // and unit.
  const uint64_t t0 = plat_now_ns();
  const uint64_t now = call("nvnDeviceGetCurrentTimestampInNanoseconds", {DEVICE});
  EXPECT_LE(t0, now);
  EXPECT_LE(now, plat_now_ns());
}

// The modes take the low 32 bits, log, and go back to 0 at a reboot; the
// builder holds one flags word.
TEST(NvnDevice, ModesAndTheirResetAtReboot) {
  stderr_capture cap;
  call("nvnDeviceSetWindowOriginMode", {DEVICE, 1});
  // The set bit 32 must be dropped, leaving mode 2 both in the log and in the getters.
  call("nvnDeviceSetDepthMode", {DEVICE, 0x100000002ull});
  const std::string log = cap.stop();
  EXPECT_NE(log.find("[nvn] window origin mode 1\n"), std::string::npos);
  EXPECT_NE(log.find("[nvn] depth mode 2\n"), std::string::npos);
  EXPECT_EQ(call("nvnDeviceGetWindowOriginMode", {DEVICE}), 1u);
  EXPECT_EQ(call("nvnDeviceGetDepthMode", {DEVICE}), 2u);
  // The runtime's own getters must agree with what the game reads back through the entry points.
  EXPECT_EQ(nvn_window_origin(), 1u);
  EXPECT_EQ(nvn_depth_mode(), 2u);
  // Running the reset hooks plays the reboot. At least one must have run, or the zeros expected
  // below would have nothing to bring them about.
  EXPECT_GE(reset_hooks_run(), 1);
  EXPECT_EQ(call("nvnDeviceGetWindowOriginMode", {DEVICE}), 0u);
  EXPECT_EQ(call("nvnDeviceGetDepthMode", {DEVICE}), 0u);

  // Eight bytes for a builder that uses four: the second word must keep its 0xCC through both the
  // defaults and the setter.
  const uint64_t b = object(8, 0xCC);
  call("nvnDeviceBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnDeviceBuilderGetFlags", {b}), 0u);
  call("nvnDeviceBuilderSetFlags", {b, 0xFFFFFFFF00000007ull});
  EXPECT_EQ(call("nvnDeviceBuilderGetFlags", {b}), 7u);
  EXPECT_EQ(r32(b + 4), 0xCCCCCCCCu) << "one 32-bit word";
}

// Two guest threads initialise the device at the same moment: the back end
// and the shader preparation start once, the second caller returns only when
// the first is done, and a later call after a reboot starts nothing.
TEST(NvnDevice, InitializeStartsTheBackEndOnceUnderConcurrentCalls) {
  // The back end starts and the hang watch begins once per process: the case
  // runs in a process of its own, so that neither has happened before it.
  testsupport::in_own_process([] {
    char text[256];
    // About eleven and a half days ahead (10^15 ns), so that a running watch is certain to report
    // a hang at that time. The check before the device must therefore be false because no watch
    // runs, not because too little time has passed.
    const uint64_t far = plat_now_ns() + 1000000000000000ull;
    EXPECT_FALSE(rq_hang_check_at(far, 1, text, sizeof text)) << "no hang watch before the device";
    stderr_capture cap;
    // Holds the first caller inside the back end's start, which keeps the initialisation open
    // while the second caller arrives.
    set_init_gate(false);
    guest_script first({{"nvnDeviceInitialize", {DEVICE, 0}}});
    guest_script second({{"nvnDeviceInitialize", {DEVICE, 0}}});
    first.start();
    // The second thread starts only after the first is seen inside the back end, so it is certain
    // which of the two does the work.
    ASSERT_TRUE(kt::wait_until([] { return backend_inits() == 1; }));
    second.start();
    // The second caller must be waiting, not returned: a caller let through early could use a back
    // end that is not up yet.
    ASSERT_TRUE(some_thread_waits_on("device initialisation (by another thread) (0)"));
    EXPECT_EQ(first.done(), 0u);
    EXPECT_EQ(second.done(), 0u);
    set_init_gate(true);
    ASSERT_TRUE(first.finished());
    ASSERT_TRUE(second.finished());
    EXPECT_EQ(first.out(0), 1u);
    EXPECT_EQ(second.out(0), 1u);
    EXPECT_EQ(backend_inits(), 1);
    // The whole log, so this checks the order as well: the back end starts first, then the shaders
    // are prepared from the game's directory, once each.
    EXPECT_EQ(fake_log(), (std::vector<std::string>{"backend init", "prep /game/romfs"}));
    EXPECT_TRUE(rq_hang_check_at(far, 1, text, sizeof text)) << "the hang watch runs";

    // After the reboot the call still answers 1 but starts nothing again. The log line belongs to
    // the call and not to the start, which is why three calls give three lines for one start.
    reset_hooks_run();
    EXPECT_EQ(call("nvnDeviceInitialize", {DEVICE, 0}), 1u);
    EXPECT_EQ(backend_inits(), 1);
    EXPECT_EQ(count_of(cap.stop(), "[nvn] device initialized\n"), 3);
  });
}

// Every entry point of these objects is registered under its NVN name with
// its own function.
TEST(NvnObjects, EveryEntryPointIsRegisteredUnderItsName) {
  // The list is kept by hand: an entry point that is not named here is not checked. A name must
  // not appear twice, since the helper expects as many different functions as there are names.
  const char *const names[] = {
      "nvnDeviceBuilderSetDefaults", "nvnDeviceBuilderSetFlags", "nvnDeviceBuilderGetFlags", "nvnDeviceInitialize",
      "nvnDeviceGetInteger", "nvnDeviceGetCurrentTimestampInNanoseconds", "nvnDeviceGetTimestampInNanoseconds",
      "nvnDeviceGetTextureHandle", "nvnDeviceGetSeparateSamplerHandle", "nvnDeviceGetTexelFetchHandle",
      "nvnDeviceGetImageHandle", "nvnDeviceGetSeparateTextureHandle", "nvnDeviceSetWindowOriginMode",
      "nvnDeviceGetWindowOriginMode", "nvnDeviceSetDepthMode", "nvnDeviceGetDepthMode",
      "nvnDeviceRegisterFastClearColor", "nvnDeviceRegisterFastClearColori", "nvnDeviceRegisterFastClearColorui",
      "nvnDeviceRegisterFastClearDepth", "nvnDeviceGenerateDebugDomainId", "nvnDeviceIsExternalDebuggerAttached",
      "nvnDeviceFinalize", "nvnDeviceSetDebugLabel", "nvnDeviceSetIntermediateShaderCache",
      "nvnDeviceInstallDebugCallback", "nvnDeviceApplyDeferredFinalizes", "nvnDeviceFinalizeCommandHandle",
      "nvnDeviceWalkDebugDatabase",
      "nvnQueueBuilderSetDevice", "nvnQueueBuilderSetDefaults", "nvnQueueBuilderSetFlags",
      "nvnQueueBuilderSetCommandMemorySize", "nvnQueueBuilderSetComputeMemorySize",
      "nvnQueueBuilderSetControlMemorySize", "nvnQueueBuilderSetCommandFlushThreshold",
      "nvnQueueBuilderSetQueuePriority", "nvnQueueBuilderSetQueueMemory", "nvnQueueBuilderGetDevice",
      "nvnQueueBuilderGetFlags", "nvnQueueBuilderGetQueuePriority", "nvnQueueBuilderGetMemory",
      "nvnQueueBuilderGetQueueMemorySize", "nvnQueueBuilderGetCommandMemorySize",
      "nvnQueueBuilderGetComputeMemorySize", "nvnQueueBuilderGetControlMemorySize",
      "nvnQueueBuilderGetCommandFlushThreshold", "nvnQueueBuilderGetMemorySize", "nvnQueueInitialize",
      "nvnQueueGetError", "nvnQueueGetTotalCommandMemoryUsed", "nvnQueueGetTotalControlMemoryUsed",
      "nvnQueueGetTotalComputeMemoryUsed", "nvnQueueFinalize", "nvnQueueSetDebugLabel",
      "nvnQueueResetMemoryUsageCounts", "nvnQueueFlush", "nvnQueueSubmitCommands", "nvnQueueFinish",
      "nvnQueueFenceSync", "nvnQueueWaitSync", "nvnQueueAcquireTexture", "nvnQueuePresentTexture",
      "nvnSyncInitialize", "nvnSyncFinalize", "nvnSyncWait", "nvnSyncCreateGLSync",
      "nvnSyncInitializeFromFencedGLSync", "nvnSyncSetDebugLabel",
      "nvnEventBuilderSetDefaults", "nvnEventBuilderSetStorage", "nvnEventBuilderGetStorage",
      "nvnEventBuilderGetMemoryPool", "nvnEventBuilderGetMemoryOffset", "nvnEventInitialize", "nvnEventGetValue",
      "nvnEventSignal", "nvnEventGetMemoryPool", "nvnEventGetMemoryOffset", "nvnEventFinalize",
      "nvnMemoryPoolBuilderSetDevice", "nvnMemoryPoolBuilderSetDefaults", "nvnMemoryPoolBuilderSetFlags",
      "nvnMemoryPoolBuilderSetStorage", "nvnMemoryPoolBuilderGetDevice", "nvnMemoryPoolBuilderGetFlags",
      "nvnMemoryPoolBuilderGetMemory", "nvnMemoryPoolBuilderGetSize", "nvnMemoryPoolInitialize",
      "nvnMemoryPoolFinalize", "nvnMemoryPoolMap", "nvnMemoryPoolGetBufferAddress", "nvnMemoryPoolGetSize",
      "nvnMemoryPoolGetFlags", "nvnMemoryPoolFlushMappedRange", "nvnMemoryPoolMapVirtual",
      "nvnMemoryPoolSetDebugLabel", "nvnMemoryPoolInvalidateMappedRange",
      "nvnBufferBuilderSetDevice", "nvnBufferBuilderSetDefaults", "nvnBufferBuilderSetStorage",
      "nvnBufferBuilderGetDevice", "nvnBufferBuilderGetMemoryPool", "nvnBufferBuilderGetMemoryOffset",
      "nvnBufferBuilderGetSize", "nvnBufferInitialize", "nvnBufferMap", "nvnBufferGetAddress",
      "nvnBufferGetMemoryPool", "nvnBufferGetMemoryOffset", "nvnBufferGetSize", "nvnBufferGetDebugID",
      "nvnBufferFlushMappedRange", "nvnBufferFinalize", "nvnBufferSetDebugLabel", "nvnBufferInvalidateMappedRange",
      "nvnProgramInitialize", "nvnProgramFinalize", "nvnProgramSetShaders", "nvnProgramSetShadersExt",
      "nvnProgramSetSubroutineLinkage", "nvnProgramSetDebugLabel", "nvnProgramSetSampleShading",
      "nvnWindowBuilderSetDevice", "nvnWindowBuilderSetNativeWindow", "nvnWindowBuilderSetDefaults",
      "nvnWindowBuilderSetTextures", "nvnWindowBuilderSetPresentInterval", "nvnWindowBuilderSetNumActiveTextures",
      "nvnWindowBuilderGetDevice", "nvnWindowBuilderGetNativeWindow", "nvnWindowBuilderGetNumTextures",
      "nvnWindowBuilderGetPresentInterval", "nvnWindowBuilderGetNumActiveTextures", "nvnWindowBuilderGetTexture",
      "nvnWindowInitialize", "nvnWindowGetNumTextures", "nvnWindowGetNumActiveTextures",
      "nvnWindowGetPresentInterval", "nvnWindowSetNumActiveTextures", "nvnWindowSetPresentInterval",
      "nvnWindowSetCrop", "nvnWindowGetCrop", "nvnWindowAcquireTexture", "nvnWindowGetNativeWindow",
      "nvnWindowFinalize", "nvnWindowSetDebugLabel",
  };
  expect_registered_under_their_names({std::begin(names), std::end(names)});
}

// Entry points that only answer, or answer nothing and touch nothing.
TEST(NvnObjects, EntryPointsThatOnlyAnswer) {
  // Marks the rows whose function returns nothing. It cannot be mixed up with an answer, as no row
  // expects all ones.
  const uint64_t X0 = ~0ull;  // "x0 unchanged"
  struct row {
    const char *name;
    uint64_t want;
  } rows[] = {
      {"nvnDeviceRegisterFastClearColor", 1}, {"nvnDeviceRegisterFastClearColori", 1},
      {"nvnDeviceRegisterFastClearColorui", 1}, {"nvnDeviceRegisterFastClearDepth", 1},
      {"nvnDeviceGenerateDebugDomainId", 1}, {"nvnDeviceIsExternalDebuggerAttached", 0},
      {"nvnQueueInitialize", 1}, {"nvnQueueGetError", 0}, {"nvnQueueGetTotalCommandMemoryUsed", 0},
      {"nvnQueueGetTotalControlMemoryUsed", 0}, {"nvnQueueGetTotalComputeMemoryUsed", 0},
      {"nvnQueueBuilderGetMemorySize", 65536}, {"nvnQueueWaitSync", 1}, {"nvnMemoryPoolMapVirtual", 1},
      {"nvnProgramSetSubroutineLinkage", 1}, {"nvnWindowGetNativeWindow", 0}, {"nvnSyncCreateGLSync", 0},
      {"nvnDeviceFinalize", X0}, {"nvnDeviceSetDebugLabel", X0}, {"nvnDeviceSetIntermediateShaderCache", X0},
      {"nvnDeviceInstallDebugCallback", X0}, {"nvnDeviceApplyDeferredFinalizes", X0},
      {"nvnDeviceFinalizeCommandHandle", X0}, {"nvnDeviceWalkDebugDatabase", X0}, {"nvnQueueFinalize", X0},
      {"nvnQueueSetDebugLabel", X0}, {"nvnQueueResetMemoryUsageCounts", X0}, {"nvnQueueFlush", X0},
      {"nvnSyncSetDebugLabel", X0}, {"nvnEventFinalize", X0}, {"nvnMemoryPoolSetDebugLabel", X0},
      {"nvnMemoryPoolInvalidateMappedRange", X0}, {"nvnBufferFinalize", X0}, {"nvnBufferSetDebugLabel", X0},
      {"nvnBufferInvalidateMappedRange", X0}, {"nvnProgramSetDebugLabel", X0}, {"nvnProgramSetSampleShading", X0},
      {"nvnWindowFinalize", X0}, {"nvnWindowSetDebugLabel", X0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Both blocks are 0xCC throughout, so the first word of obj is no address of a record: a
    // function in this table must not follow it. The same block is passed as x1, x2 and x3, so a
    // write through any of the three is found in it.
    const uint64_t obj = object(64, 0xCC), arg = object(64, 0xCC);
    EXPECT_EQ(call(r.name, {obj, arg, arg, arg}), r.want == X0 ? obj : r.want);
    for (uint64_t a : {obj, arg})
      for (int i = 0; i < 64; i += 8) EXPECT_EQ(r64(a + i), 0xCCCCCCCCCCCCCCCCull) << "touches nothing";
  }
}

// ---- queues ----

TEST(NvnQueue, BuilderDefaultsAndFields) {
  const uint64_t b = object(64, 0xCC);
  // Set before the defaults on purpose, to show that they wipe it. The buffer and window builders
  // differ here: their defaults keep the device.
  call("nvnQueueBuilderSetDevice", {b, DEVICE});
  call("nvnQueueBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnQueueBuilderGetDevice", {b}), 0u) << "defaults clear the device too";
  EXPECT_EQ(call("nvnQueueBuilderGetFlags", {b}), 0u);
  EXPECT_EQ(call("nvnQueueBuilderGetQueuePriority", {b}), 1u);
  EXPECT_EQ(call("nvnQueueBuilderGetMemory", {b}), 0u);
  EXPECT_EQ(call("nvnQueueBuilderGetQueueMemorySize", {b}), 0u);
  struct size_row {
    const char *set, *get;
    uint32_t def;
  } sizes[] = {
      {"nvnQueueBuilderSetCommandMemorySize", "nvnQueueBuilderGetCommandMemorySize", 65536},
      {"nvnQueueBuilderSetComputeMemorySize", "nvnQueueBuilderGetComputeMemorySize", 262144},
      {"nvnQueueBuilderSetControlMemorySize", "nvnQueueBuilderGetControlMemorySize", 16384},
      {"nvnQueueBuilderSetCommandFlushThreshold", "nvnQueueBuilderGetCommandFlushThreshold", 32768},
  };
  uint32_t v = 0x1000;
  for (const size_row &r : sizes) {
    SCOPED_TRACE(r.get);
    out32 out;
    // These getters write the size through the pointer in x1 and return 1, unlike the getters
    // above, which return the value in x0.
    EXPECT_EQ(call(r.get, {b, out.ptr()}), 1u);
    EXPECT_EQ(out.value(), r.def);
    EXPECT_TRUE(out.guards_intact());
    // Each field gets a different value, 0x1001 to 0x1004, so that two setters sharing a place
    // would show. The high byte 0xAB must be dropped.
    call(r.set, {b, 0xAB00000000000000ull | ++v});
    out32 again;
    call(r.get, {b, again.ptr()});
    EXPECT_EQ(again.value(), v) << "the low 32 bits";
  }
  call("nvnQueueBuilderSetFlags", {b, 0x100000003ull});
  call("nvnQueueBuilderSetQueuePriority", {b, 0x100000002ull});
  // Address and size are full 64-bit fields. A size cut to 32 bits would read back as 0 here.
  call("nvnQueueBuilderSetQueueMemory", {b, 0x123456789ABCull, 0x100000000ull});
  call("nvnQueueBuilderSetDevice", {b, DEVICE});
  EXPECT_EQ(call("nvnQueueBuilderGetFlags", {b}), 3u);
  EXPECT_EQ(call("nvnQueueBuilderGetQueuePriority", {b}), 2u);
  EXPECT_EQ(call("nvnQueueBuilderGetMemory", {b}), 0x123456789ABCull);
  EXPECT_EQ(call("nvnQueueBuilderGetQueueMemorySize", {b}), 0x100000000ull);
  EXPECT_EQ(call("nvnQueueBuilderGetDevice", {b}), DEVICE);
  // Every field has its own place: none of the above overwrote another.
  out32 out;
  // The first size set in the loop is read again after all the other setters have run; 0x1001
  // means that none of them reached its place.
  call("nvnQueueBuilderGetCommandMemorySize", {b, out.ptr()});
  EXPECT_EQ(out.value(), 0x1001u);

  const uint64_t queue = object(64, 0xCC);
  EXPECT_EQ(call("nvnQueueInitialize", {queue, b}), 1u);
  for (int i = 0; i < 64; i += 8) EXPECT_EQ(r64(queue + i), 0xCCCCCCCCCCCCCCCCull) << "the queue holds nothing";
}

// ---- syncs: log lines, statistics and the frame trace ----

// The switch is read at the first wait of the process (each test runs in its
// own) and kept: clearing it later changes nothing.
TEST(NvnSync, LogSyncNumbersEverySixtiethWait) {
  // The sync waits are numbered for the whole process: the case counts from
  // the first in a process of its own.
  testsupport::in_own_process([] {
    const uint64_t s = object(64);
    setenv("CORVHOST_LOG_SYNC", "1", 1);
    stderr_capture cap;
    // The sync is a zeroed object that was never fenced, so each wait returns without blocking and
    // is still numbered.
    for (int i = 0; i < 121; i++) call("nvnSyncWait", {s, 0});
    unsetenv("CORVHOST_LOG_SYNC");
    // These carry the numbering from 121 to 181. The fourth line, #181, is logged although the
    // variable is gone, because the switch was kept from the first wait.
    for (int i = 0; i < 60; i++) call("nvnSyncWait", {s, 0});
    const std::string log = cap.stop();
    EXPECT_EQ(count_of(log, "[nvn] SyncWait #"), 4);
    // Lines come at 1 and then every 60 waits. The lr in them is the return address that nog_run
    // loads into x30 before each call.
    for (const char *n : {"1", "61", "121", "181"})
      EXPECT_NE(log.find(std::string("[nvn] SyncWait #") + n + " (lr " + hex(NOG_RET) + ")\n"), std::string::npos) << n;
  });
}

// With CORVHOST_LOG_PACE every 600 counted waits log one line per frame set:
// waits on fences after the newest queued present count for this frame, the
// others for an earlier one; a wait that found its item not yet run counts
// as not translated.
TEST(NvnSync, FenceWaitStatisticsPerFrame) {
  // The wait statistics count for the whole process and the render queue
  // numbers its items for it: the case runs in a process of its own.
  testsupport::in_own_process([] {
    recorder rec;
    // The GPU counts as finished far ahead, so a wait can be held up by the translation of its
    // list and by nothing else.
    set_gpu(0, 1000000);
    const uint64_t s1 = object(64), s2 = object(64);
    // Closed before the submit, so that item 1 cannot run until the guest thread has been seen
    // waiting for it. This makes exactly one wait "not translated yet".
    set_exec_gate(false);
    submit(rec.fence_list(s1));  // item 1
    guest_script w({{"nvnSyncWait", {s1, 0}}});
    w.start();
    ASSERT_TRUE(some_thread_waits_on("fence (its list not translated yet) (1)"));
    set_exec_gate(true);
    ASSERT_TRUE(w.finished());
    // A present (item 2), then a list fenced with s2 (item 3).
    const uint64_t tex = object(16), array = object(8), b = object(64), window = object(64);
    w64(array, tex);
    call("nvnWindowBuilderSetDefaults", {b});
    call("nvnWindowBuilderSetTextures", {b, 1, array});
    call("nvnWindowInitialize", {window, b});
    call("nvnQueuePresentTexture", {QUEUE, window, 0});
    // Item 3 comes after the present, so s2 belongs to the new frame while s1, fenced by item 1,
    // now belongs to an earlier one.
    submit(rec.fence_list(s2));
    // Everything must have run before the counted waits start; otherwise some of them would be
    // counted as not translated as well.
    rq_drain();
    stderr_capture cap;
    // Together with the guest thread's wait these make 1 + 299 + 300 = 600, the number at which
    // the lines are logged. The guest's wait came before the present, when item 1 was still of the
    // current frame.
    for (int i = 0; i < 299; i++) call("nvnSyncWait", {s1, 0});
    for (int i = 0; i < 300; i++) call("nvnSyncWait", {s2, 0});
    const std::string log = cap.stop();
    const std::string num = "[0-9]+\\.[0-9]{3}";
    // This frame has 300 waits on s2 plus the guest's one, 301. Each waited on the newest item of
    // its time, so on average 0.0 items were queued after it.
    const std::regex this_frame("\\[rq\\] fence waits \\(this frame\\): 301, not translated yet 1, avg 0\\.0 items "
                                "queued after it, avg wait for translation " + num + " ms, for the GPU " + num +
                                " ms; its list: queued to translated " + num + " ms, translated " + num +
                                " ms before the wait\n");
    // The 299 waits on s1 look back from the newest item 3 to item 1, so 3 - 1 = 2 items were
    // queued after it.
    const std::regex earlier("\\[rq\\] fence waits \\(an earlier frame\\): 299, not translated yet 0, avg 2\\.0 items "
                             "queued after it,");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(log, m1, this_frame)) << log;
    ASSERT_TRUE(std::regex_search(log, m2, earlier)) << log;
    EXPECT_LT(m1.position(), m2.position()) << "this frame first";
    EXPECT_EQ(count_of(log, "[rq] fence waits"), 2);
  });
}

// With CORVHOST_RQ_TRACE=5 the waits of game frames 5 to 8 are traced.
TEST(NvnSync, TraceOfTheWaitsOfTracedFrames) {
  // Only the process's first frames are traced, and the render queue numbers
  // its items for the whole process: the case runs in a process of its own.
  testsupport::in_own_process([] {
    recorder rec;
    set_gpu(0, 1000000);
    const uint64_t s = object(64), never = object(64);
    submit(rec.fence_list(s));
    // The list must have run before the first traced wait, so that the sync already carries its
    // GPU number.
    rq_drain();
    // The fence's item: the newest queued one (earlier cases queued their own).
    const std::string fence_item = std::to_string(rq_fence_seq());
    // The frames on both sides of each edge: 4 and 9 must leave no trace, 5 and 8 must.
    for (uint64_t frame : {4, 5, 8, 9}) {
      SCOPED_TRACE(frame);
      set_present_count(frame);
      stderr_capture cap;
      call("nvnSyncWait", {s, 0});
      // A sync that was never fenced is traced too, with item 0 and GPU number 0 and no time spent
      // on translation.
      call("nvnSyncWait", {never, 0});
      const std::string log = cap.stop();
      const std::string f = std::to_string(frame);
      // The GPU number is 1 because this is the first list executed in the process: the fake gives
      // its syncs issued + 1 = 0 + 1. The start time may be negative, hence the optional minus.
      const std::regex item("\\[rq-trace\\] game frame " + f +
                            ": fence wait item " + fence_item + " \\(gpu 1\\) from -?[0-9]+\\.[0-9]{3}, translation [0-9]+\\.[0-9]{3} ms, "
                            "GPU [0-9]+\\.[0-9]{3} ms\n");
      const std::regex none("\\[rq-trace\\] game frame " + f +
                            ": fence wait item 0 \\(gpu 0\\) from -?[0-9]+\\.[0-9]{3}, translation 0\\.000 ms, GPU");
      // Four frames from 5 on: 5, 6, 7 and 8.
      const bool traced = frame >= 5 && frame < 9;
      EXPECT_EQ(std::regex_search(log, item), traced) << log;
      EXPECT_EQ(std::regex_search(log, none), traced) << log;
      EXPECT_EQ(count_of(log, "[rq-trace] game frame"), traced ? 2 : 0);
    }
  });
}

// ---- events ----

TEST(NvnEvent, SignalAndValueInPoolMemory) {
  const uint64_t mem = object(256);
  // The event's word will be at offset 64 of this 256-byte pool, well inside it, so that the words
  // on either side can be checked for stray writes.
  const uint64_t pool = make_pool(mem, 256, 9);
  const uint64_t b = object(32, 0xCC);
  call("nvnEventBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnEventBuilderGetStorage", {b}), 0u);
  EXPECT_EQ(call("nvnEventBuilderGetMemoryPool", {b}), 0u);
  EXPECT_EQ(call("nvnEventBuilderGetMemoryOffset", {b}), 0u);
  call("nvnEventBuilderSetStorage", {b, pool, 64});
  EXPECT_EQ(call("nvnEventBuilderGetStorage", {b}), pool);
  EXPECT_EQ(call("nvnEventBuilderGetMemoryPool", {b}), pool);
  EXPECT_EQ(call("nvnEventBuilderGetMemoryOffset", {b}), 64u);
  const uint64_t ev = object(64);
  EXPECT_EQ(call("nvnEventInitialize", {ev, b}), 1u);
  EXPECT_EQ(call("nvnEventGetMemoryPool", {ev}), pool);
  EXPECT_EQ(call("nvnEventGetMemoryOffset", {ev}), 64u);
  EXPECT_EQ(call("nvnEventGetValue", {ev}), 0u);
  // The mode has no influence on the stored value here, not even one that is out of range.
  for (uint64_t mode : {0ull, 1ull, 0xFFFFFFFFull}) {
    SCOPED_TRACE(mode);
    call("nvnEventSignal", {ev, mode, 7});
    EXPECT_EQ(call("nvnEventGetValue", {ev}), 7u);
    // Back to 0 before the next round; without this the 7 of one mode would also satisfy the check
    // of the next.
    call("nvnEventSignal", {ev, mode, 0});
  }
  call("nvnEventSignal", {ev, 0, 0xFFFFFFFF00000009ull});
  EXPECT_EQ(r32(mem + 64), 9u) << "the low 32 bits at pool base + offset";
  EXPECT_EQ(call("nvnEventGetValue", {ev}), 9u);
  // The words just before and after the event's must stay 0: the signal writes 4 bytes, not 8.
  EXPECT_EQ(r32(mem + 60), 0u);
  EXPECT_EQ(r32(mem + 68), 0u);
  // Written straight to memory, past the event functions. The getter must therefore read the
  // pool's memory each time and not a copy kept at the signal. A sign-extended read would give
  // 0xFFFFFFFFFFFFFFF0.
  w32(mem + 64, 0xFFFFFFF0u);  // the GPU side writes it
  EXPECT_EQ(call("nvnEventGetValue", {ev}), 0xFFFFFFF0u) << "zero-extended";

  // A pool without a record gives an event without memory: value 0, no write.
  stderr_capture cap;
  // A zeroed object that was never initialised as a pool, so its first word leads to no record.
  // Initialising the event still answers 1; the signal of 5 is dropped and the value stays 0.
  const uint64_t bare = object(64), ev2 = object(64);
  call("nvnEventBuilderSetStorage", {b, bare, 64});
  EXPECT_EQ(call("nvnEventInitialize", {ev2, b}), 1u);
  call("nvnEventSignal", {ev2, 0, 5});
  EXPECT_EQ(call("nvnEventGetValue", {ev2}), 0u);
  EXPECT_NE(cap.stop().find("[nvn] event " + hex(ev2) + ": memory pool " + hex(bare) +
                            " without a record; its value stays 0\n"),
            std::string::npos);
}

// ---- memory pools and buffers ----

// The newest listed pool whose [base, base + size) holds the address wins;
// finalized pools stay listed; an address at base + size is outside.
TEST(NvnPool, FlagsAtAnAddressNewestFirstAndEndExclusive) {
  // The pool list keeps every pool for the life of the process: the case
  // starts from an empty list in a process of its own.
  testsupport::in_own_process([] {
    EXPECT_EQ(nvn_pool_flags_at(0x10000), 0xFFFFFFFFu) << "empty list";
    // The two ranges overlap: a covers 0x10000 to 0x10FFF and b covers 0x10800 to 0x117FF. In the
    // shared part from 0x10800 on, the later pool b must win with flags 2.
    const uint64_t a = make_pool(0x10000, 0x1000, 1);
    const uint64_t b = make_pool(0x10800, 0x1000, 2);
    // With size 0 the range is empty, so even its own base address 0x20000 is found in no pool.
    make_pool(0x20000, 0, 3);  // holds nothing
    // Each edge is tried from both sides: 0xFFFF and 0x10000 at the start of a, 0x107FF and
    // 0x10800 where b takes over, 0x117FF and 0x11800 at the end of b. The lowest and the highest
    // address check that the range test does not wrap around.
    struct row {
      uint64_t address;
      uint32_t want;
    } rows[] = {
        {0xFFFF, 0xFFFFFFFF}, {0x10000, 1}, {0x107FF, 1}, {0x10800, 2}, {0x10FFF, 2}, {0x11000, 2},
        {0x117FF, 2},         {0x11800, 0xFFFFFFFF}, {0x20000, 0xFFFFFFFF}, {0, 0xFFFFFFFF}, {~0ull, 0xFFFFFFFF},
    };
    for (int pass = 0; pass < 2; pass++) {
      for (const row &r : rows) EXPECT_EQ(nvn_pool_flags_at(r.address), r.want) << hex(r.address) << " pass " << pass;
      // Finalizing clears the record word in the game's object but leaves the list alone, so the
      // second pass expects the same answers. At the end of that pass the call meets a pool that
      // has no record any more.
      call("nvnMemoryPoolFinalize", {b});  // the second pass: b finalized, still listed
      EXPECT_EQ(r64(b), 0u);
    }
    EXPECT_NE(r64(a), 0u);
  });
}

// Only the first 256 pools are listed; a later one initialises normally.
TEST(NvnPool, OnlyTheFirst256PoolsAreListed) {
  // The list's 256 places are taken for the life of the process: the case
  // fills them itself in a process of its own.
  testsupport::in_own_process([] {
    // The pools lie side by side, 0x100 bytes each, from 0x100000 up to 0x110000, and pool i has
    // flags i, so an answer tells which pool was found.
    for (uint64_t i = 0; i < 256; i++) make_pool(0x100000 + 0x100 * i, 0x100, static_cast<uint32_t>(i));
    // Covers all the others and 0x10000 bytes more. If it were listed, it would be the newest and
    // its 999 would win at each address asked below.
    const uint64_t late = make_pool(0x100000, 0x20000, 999);
    EXPECT_EQ(call("nvnMemoryPoolGetFlags", {late}), 999u);
    EXPECT_EQ(nvn_pool_flags_at(0x100050), 0u);
    // The offset 0xFFFF lies in pool 0xFFFF / 0x100 = 255, the last one that still found a place.
    EXPECT_EQ(nvn_pool_flags_at(0x10FFFF), 255u);
    EXPECT_EQ(nvn_pool_flags_at(0x118000), 0xFFFFFFFFu) << "only the unlisted pool covers it";
  });
}

TEST(NvnPool, BuilderRecordFlushAndFinalize) {
  const uint64_t b = object(64, 0xCC);
  call("nvnMemoryPoolBuilderSetDevice", {b, DEVICE});
  // The flags are 9 without any setter, and the device set just before is cleared.
  call("nvnMemoryPoolBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetFlags", {b}), 9u);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetDevice", {b}), 0u);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetMemory", {b}), 0u);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetSize", {b}), 0u);
  // One byte short of 5 KB, which shows that the log line rounds down to 4 KB while the pool keeps
  // the exact size.
  const uint64_t mem = object(5119);
  call("nvnMemoryPoolBuilderSetDevice", {b, DEVICE});
  // The upper half must be dropped. Bit 31 is set to find a getter that sign-extends the flags.
  call("nvnMemoryPoolBuilderSetFlags", {b, 0xFFFFFFFF80000001ull});
  call("nvnMemoryPoolBuilderSetStorage", {b, mem, 5119});
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetFlags", {b}), 0x80000001u);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetDevice", {b}), DEVICE);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetMemory", {b}), mem);
  EXPECT_EQ(call("nvnMemoryPoolBuilderGetSize", {b}), 5119u);

  const uint64_t pool = object(64);
  setenv("CORVHOST_LOG_BINDS", "1", 1);
  stderr_capture cap;
  EXPECT_EQ(call("nvnMemoryPoolInitialize", {pool, b}), 1u);
  unsetenv("CORVHOST_LOG_BINDS");
  // Made from the same builder after the variable was removed. It must log nothing, so the switch
  // is not kept from the first call, unlike that of the sync waits.
  const uint64_t quiet = object(64);
  call("nvnMemoryPoolInitialize", {quiet, b});
  const std::string log = cap.stop();
  EXPECT_NE(log.find("[pool] " + hex(mem) + " + 4 KB flags 0x80000001\n"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "[pool] "), 1) << "read at every call";

  EXPECT_EQ(call("nvnMemoryPoolGetFlags", {pool}), 0x80000001u) << "zero-extended";
  EXPECT_EQ(call("nvnMemoryPoolGetSize", {pool}), 5119u);
  // Both the mapping and the buffer address are the storage address itself; no translation lies
  // between them.
  EXPECT_EQ(call("nvnMemoryPoolMap", {pool}), mem);
  EXPECT_EQ(call("nvnMemoryPoolGetBufferAddress", {pool}), mem);
  clear_log();
  // The offset is taken from the pool's base: the back end is told of mem + 0x100. The fake logs
  // the size in decimal, so 0x40 appears as 64.
  call("nvnMemoryPoolFlushMappedRange", {pool, 0x100, 0x40});
  EXPECT_EQ(fake_log(), std::vector<std::string>{"written " + hex(mem + 0x100) + " 64"});

  clear_log();
  call("nvnMemoryPoolFinalize", {pool});
  EXPECT_EQ(r64(pool), 0u);
  // The first call cleared the record word, so this one finds no record. The hooks still run as a
  // pair, now with 0 bytes instead of 5119.
  call("nvnMemoryPoolFinalize", {pool});  // no record: size 0
  EXPECT_EQ(fake_log(), (std::vector<std::string>{"begin 0 5119", "end", "begin 0 0", "end"}));
}

// A buffer is the pool's base plus its offset; buffers and textures draw
// their debug ids from one counter.
TEST(NvnBuffer, AddressFieldsAndDebugIds) {
  const uint64_t mem = object(4096);
  const uint64_t pool = make_pool(mem, 4096, 9);
  const uint64_t b = object(64, 0xCC);
  call("nvnBufferBuilderSetDevice", {b, DEVICE});
  call("nvnBufferBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnBufferBuilderGetDevice", {b}), DEVICE) << "the defaults keep the device";
  EXPECT_EQ(call("nvnBufferBuilderGetMemoryPool", {b}), 0u);
  EXPECT_EQ(call("nvnBufferBuilderGetMemoryOffset", {b}), 0u);
  EXPECT_EQ(call("nvnBufferBuilderGetSize", {b}), 0u);
  call("nvnBufferBuilderSetStorage", {b, pool, 0x200, 0x100});
  EXPECT_EQ(call("nvnBufferBuilderGetMemoryPool", {b}), pool);
  EXPECT_EQ(call("nvnBufferBuilderGetMemoryOffset", {b}), 0x200u);
  EXPECT_EQ(call("nvnBufferBuilderGetSize", {b}), 0x100u);

  const uint64_t b1 = object(64), b2 = object(64);
  EXPECT_EQ(call("nvnBufferInitialize", {b1, b}), 1u);
  // Takes a number directly from the shared counter, as the creation of a texture would, and so
  // leaves a gap between the ids of the two buffers.
  const uint64_t texture_id = nvn_next_debug_id();  // a texture in between
  // The same builder is used again with another range. The checks on b1 below must still see the
  // first one, so a buffer keeps its own address and not a link to its builder.
  call("nvnBufferBuilderSetStorage", {b, pool, 0x300, 0x80});
  EXPECT_EQ(call("nvnBufferInitialize", {b2, b}), 1u);
  const uint64_t id1 = call("nvnBufferGetDebugID", {b1}), id2 = call("nvnBufferGetDebugID", {b2});
  // The three numbers follow one another in the order they were drawn: the first buffer, the one
  // in between, the second buffer.
  EXPECT_EQ(texture_id, id1 + 1);
  EXPECT_EQ(id2, id1 + 2);
  EXPECT_GE(id1, 1u);

  EXPECT_EQ(call("nvnBufferGetAddress", {b1}), mem + 0x200);
  EXPECT_EQ(call("nvnBufferMap", {b2}), mem + 0x300);
  EXPECT_EQ(call("nvnBufferGetMemoryPool", {b2}), pool);
  EXPECT_EQ(call("nvnBufferGetMemoryOffset", {b2}), 0x300u);
  EXPECT_EQ(call("nvnBufferGetSize", {b2}), 0x80u);
  clear_log();
  // Two offsets add up: 0x200 of the buffer in the pool and 0x10 of the range in the buffer, so
  // the write is reported at mem + 0x210.
  call("nvnBufferFlushMappedRange", {b1, 0x10, 0x20});
  EXPECT_EQ(fake_log(), std::vector<std::string>{"written " + hex(mem + 0x210) + " 32"});
}

// ---- programs ----

// One code block with each shader program header type (the other bits of
// its word set), and one without the header word.
TEST(NvnProgram, StageSlotsFromTheHeaderTypes) {
  // Indexed by the header type, it gives the slot: 1 to slot 0, 5 to slot 1, 4 to slot 2, 2 to
  // slot 3, 3 to slot 4, and all the others to slot 5.
  const int32_t slot_of_type[16] = {5, 0, 3, 4, 2, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  const uint64_t program = object(64);
  EXPECT_EQ(call("nvnProgramInitialize", {program, DEVICE}), 1u);
  // The program's first word holds the address of its record. The pointer is read once and used
  // throughout, so SetShaders must change the record in place.
  auto *rec = reinterpret_cast<const program_host *>(r64(program));
  ASSERT_NE(rec, nullptr);
  for (int type = -1; type < 16; type++) {
    SCOPED_TRACE(type);
    // The block is 0xEE throughout, so for type -1 its first word is not the marker 0x12345678.
    // Such a block has to be put into slot 5 whatever stands where the type would be.
    const uint64_t code = object(64, 0xEE), control = object(2048);
    const int32_t slot = type < 0 ? 5 : slot_of_type[type];
    if (type >= 0) {
      w32(code, 0x12345678);
      // The type takes bits 10 to 13 and all other bits are set, so the reader must mask them off.
      // Type 5 gives the word 0xFFFFD7FF and has to be read as 5 again.
      w32(code + 48, 0xFFFFC3FFu | static_cast<uint32_t>(type) << 10);
    }
    // Offset and size of the constants differ from round to round, so values left over from the
    // round before cannot pass.
    w32(control + 1792, 0x100 + static_cast<uint32_t>(type + 1));
    w32(control + 1788, 0x40 + static_cast<uint32_t>(type + 1));
    const uint64_t data = object(16);
    w64(data, code);
    w64(data + 8, control);
    EXPECT_EQ(call("nvnProgramSetShaders", {program, 1, data}), 1u);
    // One bit only: the stage of the round before must be gone. Type 5, for example, goes to slot
    // 1 and leaves the mask at 2.
    EXPECT_EQ(rec->stage_mask, 1u << slot);
    for (int s = 0; s < NVN_STAGES; s++) {
      const program_stage &st = rec->stages[s];
      if (s == slot) {
        EXPECT_EQ(st.stage, slot);
        EXPECT_EQ(st.code, code);
        EXPECT_EQ(st.control, control);
        EXPECT_EQ(st.const_offset, 0x100u + static_cast<uint32_t>(type + 1));
        EXPECT_EQ(st.const_size, 0x40u + static_cast<uint32_t>(type + 1));
      } else {
        // This includes the slot that the previous round filled, whose code address has to be
        // cleared together with its mask bit.
        EXPECT_EQ(st.code, 0u) << "slot " << s;
      }
    }
  }
}

// Each SetShaders replaces the whole stage set; later entries for a slot win;
// the count is read as a signed 32-bit number; Ext reads 24-byte entries.
TEST(NvnProgram, SetShadersReplacesTheStageSet) {
  const uint64_t program = object(64);
  call("nvnProgramInitialize", {program, DEVICE});
  auto *rec = reinterpret_cast<const program_host *>(r64(program));
  // Makes a code block with the marker word and the type in bits 10 to 13. Type 1 lands in slot 0
  // and type 5 in slot 1, which gives the mask 0x3 when both are set.
  auto block = [](uint32_t type) {
    const uint64_t code = object(64);
    w32(code, 0x12345678);
    w32(code + 48, type << 10);
    return code;
  };
  const uint64_t vs = block(1), fs = block(5), vs2 = block(1), ctl = object(2048);
  // Lays out code and control addresses every 16 or 24 bytes. What is not written stays 0xDD, so
  // reading 24-byte entries in steps of 16 would meet a false address.
  auto entries = [&](std::vector<uint64_t> codes, uint64_t stride) {
    const uint64_t data = object(stride * codes.size() + 8, 0xDD);
    for (size_t i = 0; i < codes.size(); i++) {
      w64(data + stride * i, codes[i]);
      w64(data + stride * i + 8, ctl);
    }
    return data;
  };
  // A count of 0xFFFFFFFF is -1 and 0x80000001 is negative too: both clear all stages and read no
  // entry. 0x100000001 is cut to 1, so the second entry is ignored and the mask is 0x1 instead of
  // 0x3.
  struct row {
    const char *name;
    uint64_t count;
    std::vector<uint64_t> codes;
    uint64_t stride;
    uint32_t mask;
    uint64_t vertex;
  } rows[] = {
      {"nvnProgramSetShaders", 2, {vs, fs}, 16, 0x3, vs},
      {"nvnProgramSetShaders", 0, {vs, fs}, 16, 0, 0},
      {"nvnProgramSetShaders", 2, {vs, vs2}, 16, 0x1, vs2},
      {"nvnProgramSetShaders", 0xFFFFFFFFull, {vs}, 16, 0, 0},
      {"nvnProgramSetShaders", 0x100000001ull, {vs, fs}, 16, 0x1, vs},
      {"nvnProgramSetShadersExt", 2, {fs, vs}, 24, 0x3, vs},
      {"nvnProgramSetShadersExt", 0x80000001ull, {fs}, 24, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + hex(r.count));
    // Both stages are filled before each row, so a row that sets fewer must actively clear the
    // rest.
    call("nvnProgramSetShaders", {program, 2, entries({vs, fs}, 16)});  // something to replace
    EXPECT_EQ(call(r.name, {program, r.count, entries(r.codes, r.stride)}), 1u);
    EXPECT_EQ(rec->stage_mask, r.mask);
    EXPECT_EQ(rec->stages[0].code, r.vertex);
    if (!(r.mask & 2)) EXPECT_EQ(rec->stages[1].code, 0u);
  }
}

// ---- windows ----

TEST(NvnWindow, BuilderFields) {
  const uint64_t b = object(64, 0xCC), array = object(24);
  for (int i = 0; i < 3; i++) w64(array + 8 * i, 0x5000 + i);
  call("nvnWindowBuilderSetDevice", {b, DEVICE});
  call("nvnWindowBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnWindowBuilderGetDevice", {b}), DEVICE) << "the defaults keep the device";
  EXPECT_EQ(call("nvnWindowBuilderGetNativeWindow", {b}), 0u);
  EXPECT_EQ(call("nvnWindowBuilderGetNumTextures", {b}), 0u);
  EXPECT_EQ(call("nvnWindowBuilderGetPresentInterval", {b}), 1u);
  EXPECT_EQ(call("nvnWindowBuilderGetNumActiveTextures", {b}), 0u);
  EXPECT_EQ(call("nvnWindowBuilderGetTexture", {b, 0}), 0u);
  call("nvnWindowBuilderSetNativeWindow", {b, 0x1234});
  call("nvnWindowBuilderSetTextures", {b, 3, array});
  call("nvnWindowBuilderSetPresentInterval", {b, 0x100000002ull});
  // Stored as it is, with no check against the 3 textures set above; what such a count means is
  // settled when a window hands out its textures.
  call("nvnWindowBuilderSetNumActiveTextures", {b, 0xFFFFFFFFull});
  EXPECT_EQ(call("nvnWindowBuilderGetNativeWindow", {b}), 0x1234u);
  EXPECT_EQ(call("nvnWindowBuilderGetNumTextures", {b}), 3u);
  EXPECT_EQ(call("nvnWindowBuilderGetPresentInterval", {b}), 2u);
  EXPECT_EQ(call("nvnWindowBuilderGetNumActiveTextures", {b}), 0xFFFFFFFFu) << "-1, zero-extended";
  // The index is cut to 32 bits and checked against the number of textures: 3 and -1 lie outside
  // and give 0, while 0x100000001 is read as 1 and gives 0x5001.
  struct row {
    uint64_t index, want;
  } rows[] = {{0, 0x5000}, {2, 0x5002}, {3, 0}, {0xFFFFFFFFull, 0}, {0x100000001ull, 0x5001}};
  for (const row &r : rows) EXPECT_EQ(call("nvnWindowBuilderGetTexture", {b, r.index}), r.want) << hex(r.index);
}

// Acquire hands out the textures in turn over the active count (the
// builder's, or the texture count when that is 0), alternating the window's
// and the queue's form; lowering the active count takes effect at the wrap.
TEST(NvnWindow, AcquireRoundRobin) {
  const uint64_t SET = 1000;  // a step that sets the active count to step - SET
  // After each acquire the next index is (index + 1) modulo the active count of that moment. In
  // the third row 2 is already due when the count drops to 2, so it is still handed out; then come
  // 3 % 2 = 1, 0 and 1. Texture counts are held between 0 and 8, so 10 becomes 8 and -2 becomes 0.
  // A negative active count gives index 0 each time, and one above the texture count is used as it
  // is.
  struct row {
    int32_t textures, active;
    std::vector<uint64_t> steps;  // acquired indices, or SET + n
    int32_t want_count, want_active;
  } rows[] = {
      {3, 0, {0, 1, 2, 0, 1}, 3, 3},
      {3, 2, {0, 1, 0, 1}, 3, 2},
      {3, 0, {0, 1, SET + 2, 2, 1, 0, 1}, 3, 3},
      {10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 0}, 8, 8},
      {3, -3, {0, 0, 0}, 3, -3},
      {3, 5, {0, 1, 2, 3, 4, 0}, 3, 5},
      {-2, 0, {0, 0}, 0, 0},
  };
  stderr_capture cap;
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.textures) + " textures, active " + std::to_string(r.active));
    const uint64_t array = object(80), b = object(64), window = object(64);
    for (int i = 0; i < 10; i++) w64(array + 8 * i, 0x6000 + i);
    call("nvnWindowBuilderSetDefaults", {b});
    // Widened with its sign, so that -2 reaches the register as a negative number and not as a
    // large positive one.
    call("nvnWindowBuilderSetTextures", {b, static_cast<uint64_t>(static_cast<int64_t>(r.textures)), array});
    call("nvnWindowBuilderSetNumActiveTextures", {b, static_cast<uint64_t>(static_cast<int64_t>(r.active))});
    EXPECT_EQ(call("nvnWindowInitialize", {window, b}), 1u);
    EXPECT_EQ(call("nvnWindowGetNumTextures", {window}), static_cast<uint32_t>(r.want_count));
    EXPECT_EQ(call("nvnWindowGetNumActiveTextures", {window}), static_cast<uint32_t>(r.want_active));
    // Looks into the record behind the window's first word, because the copied texture addresses
    // are what the present path depends on.
    const window_host *w = reinterpret_cast<const window_host *>(r64(window));
    for (int i = 0; i < r.want_count; i++) EXPECT_EQ(w->textures[i], 0x6000u + i);
    // The place after the last copied texture must be 0 although the array has more entries to
    // offer. With 8 textures no further place is looked at.
    if (r.want_count < 8) EXPECT_EQ(w->textures[r.want_count], 0u) << "no more than the count copied";
    std::vector<uint64_t> got;
    // Counts the acquires alone, so that a step which sets the active count does not disturb the
    // alternation between the two functions.
    int n = 0;
    for (uint64_t step : r.steps) {
      if (step >= SET) {
        call("nvnWindowSetNumActiveTextures", {window, step - SET});
        // The step itself is recorded as well, which lets the whole sequence be compared with the
        // table at once.
        got.push_back(step);
        continue;
      }
      // The two forms take their arguments in a different order: the window's has window, sync and
      // slot, the queue's has queue, window and slot. The sync is 0 here, so acquiring must work
      // without one.
      out32 out;
      if (n++ % 2 == 0)
        EXPECT_EQ(call("nvnWindowAcquireTexture", {window, 0, out.ptr()}), 0u);
      else
        EXPECT_EQ(call("nvnQueueAcquireTexture", {QUEUE, window, out.ptr()}), 0u);
      EXPECT_TRUE(out.guards_intact());
      got.push_back(out.value());
    }
    EXPECT_EQ(got, r.steps);
  }
  const std::string log = cap.stop();
  // The log gives the count after the limits were applied: 8 for the row with 10 textures and 0
  // for the row with -2.
  EXPECT_NE(log.find("[nvn] window with 8 textures\n"), std::string::npos);
  EXPECT_NE(log.find("[nvn] window with 0 textures\n"), std::string::npos);
}

// The window's acquire fences its sync with the number it had, so that a
// wait on a fresh sync returns at once while the GPU is busy.
TEST(NvnWindow, AcquireFencesTheSyncWithoutANumber) {
  // Five submissions are handed out and none is finished, so a wait for any number from 1 up would
  // be held.
  set_gpu(5, 0);
  const uint64_t array = object(8), b = object(64), window = object(64);
  w64(array, 0x6000);
  call("nvnWindowBuilderSetDefaults", {b});
  call("nvnWindowBuilderSetTextures", {b, 1, array});
  call("nvnWindowInitialize", {window, b});
  const uint64_t fresh = object(64), numbered = object(64);
  nvn_sync_set_seq(numbered, 7);
  out32 out;
  call("nvnWindowAcquireTexture", {window, fresh, out.ptr()});
  call("nvnWindowAcquireTexture", {window, numbered, out.ptr()});
  // The sync was a zeroed object, so it was the acquire that gave it its record.
  ASSERT_NE(nvn_record<sync_host>(fresh), nullptr);
  // Fenced and yet with number 0: the sync counts as fenced, while the number it waits for is one
  // that has always passed.
  EXPECT_EQ(nvn_record<sync_host>(fresh)->fenced.load(), 1);
  EXPECT_EQ(nvn_record<sync_host>(fresh)->fence.load(), 0u);
  EXPECT_EQ(nvn_record<sync_host>(numbered)->fence.load(), 7u) << "the number is left as it was";
  // The wait runs on a guest thread and has no time limit. If it did block, finished() would fail
  // the case instead of the test's own thread hanging.
  guest_script w({{"nvnSyncWait", {fresh, ~0ull}}});
  w.start();
  ASSERT_TRUE(w.finished());
  // Exactly one GPU wait, for number 0. The fake lets it through because 0 <= done holds even
  // while nothing is finished.
  EXPECT_EQ(fake_log("gpu"), std::vector<std::string>{"gpu wait 0"});
}

// Interval, crop and the record's life: the interval change is logged
// (CORVHOST_LOG_INTERVAL), the crop is four 32-bit values, and Finalize
// keeps the record.
TEST(NvnWindow, IntervalCropAndFinalize) {
  const uint64_t b = object(64), window = object(64);
  call("nvnWindowBuilderSetDefaults", {b});
  call("nvnWindowBuilderSetPresentInterval", {b, 2});
  call("nvnWindowInitialize", {window, b});
  EXPECT_EQ(call("nvnWindowGetPresentInterval", {window}), 2u);
  stderr_capture cap;
  call("nvnWindowSetPresentInterval", {window, 3});
  // Setting the value it already has logs nothing, so three calls give two lines.
  call("nvnWindowSetPresentInterval", {window, 3});
  call("nvnWindowSetPresentInterval", {window, 0xFFFFFFFFull});
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[nvn] present interval"), 2);
  EXPECT_NE(log.find("[nvn] present interval 2 -> 3\n"), std::string::npos);
  EXPECT_NE(log.find("[nvn] present interval 3 -> -1\n"), std::string::npos);
  EXPECT_EQ(call("nvnWindowGetPresentInterval", {window}), 0xFFFFFFFFu);

  // Eight bytes longer than the crop. A new window reads as four zeros, written over the 0xCC, and
  // the last 8 bytes must stay as they are.
  const uint64_t crop = object(24, 0xCC);
  call("nvnWindowGetCrop", {window, crop});
  for (int i = 0; i < 16; i += 4) EXPECT_EQ(r32(crop + i), 0u);
  // Each value is cut to its low 32 bits: 0x100000003 is stored as 3 and must not spill into the
  // value after it.
  call("nvnWindowSetCrop", {window, 1, 2, 0x100000003ull, 0xFFFFFFFFull});
  call("nvnWindowGetCrop", {window, crop});
  EXPECT_EQ(r32(crop), 1u);
  EXPECT_EQ(r32(crop + 4), 2u);
  EXPECT_EQ(r32(crop + 8), 3u);
  EXPECT_EQ(r32(crop + 12), 0xFFFFFFFFu);
  EXPECT_EQ(r64(crop + 16), 0xCCCCCCCCCCCCCCCCull) << "16 bytes";

  // Unlike a pool, whose finalize clears the first word, a window keeps the same record, and its
  // interval can still be read afterwards.
  const uint64_t record = r64(window);
  call("nvnWindowFinalize", {window});
  EXPECT_EQ(r64(window), record);
  EXPECT_EQ(call("nvnWindowGetPresentInterval", {window}), 0xFFFFFFFFu);
}

}  // namespace
