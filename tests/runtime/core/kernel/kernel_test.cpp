// The kernel with real guest threads: handles and objects, regions and
// memory calls, the console-style user mutex and condition variable on the
// kernel's arbitration, the address arbiter, waits with timeouts, thread end,
// the thread-local area limit, and a reboot that ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "core/kernel/rt_time.h"

using namespace kt;

namespace {

// Exercises the kernel's calls on live threads and checks the exact registers, memory words and
// log text they leave. A host thread issues calls through svc(), while blocking calls run on guest
// threads that read their arguments from a block in guest memory and write the answers back to it.
// Tests that need a blocked thread keep one order: fill the block, start the thread, poll its
// record until it is inside the wait, act, then poll for its end. Handles and thread ids restart
// with each reboot, so they are asserted as literal numbers. The fatal cases come last and run in
// child processes, because they end the process.
const auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

// Every test starts from a freshly booted kernel and leaves no thread behind.
class Kernel : public ::testing::Test {
 protected:
  // The reboot before a test matters as well as the one after it: handle numbers, the region table
  // and the guest heap have to be in their boot state for the literal values below to hold.
  void SetUp() override { reboot(); }
  // TearDown runs even when a failed ASSERT has left the test early, so guest threads still
  // blocked at that point are stopped here and not carried into the next case.
  void TearDown() override { reboot(); }
};

// A handle is 0x100 plus its slot, and slot 0 is never handed out, so the first pair gets 0x101
// and 0x102. Closing 0x101 frees slot 1, and the next object created takes it again although
// higher slots are free too.
TEST_F(Kernel, HandlesStartAtTheFirstSlotAndFreedSlotsComeBack) {
  uint32_t w = 0, r = 0;
  kevent *e = kernel_create_event_pair(&w, &r);
  EXPECT_EQ(w, 0x101u);
  EXPECT_EQ(r, 0x102u);
  // Both handles name one event object, which counts its handles. Closing the writable one leaves
  // the count at 1, so the readable one still finds the event further down.
  EXPECT_EQ(e->handle_count, 2u);
  guest_context c{};
  c.x[0] = w;
  EXPECT_EQ(svc(c, 0x16), 0u);
  EXPECT_EQ(e->handle_count, 1u);
  uint32_t h = 0;
  kernel_create_transfer_memory(0x7100000000ull, 0x1000, &h);
  EXPECT_EQ(h, 0x101u);  // the lowest free slot again

  // The handle table is read under g_klock, as with_thread does. The probes are the reserved slot
  // 0 (0x100), the first value past the table (0x1100), the current-thread alias, an empty slot
  // and a live one.
  pthread_mutex_lock(&g_klock);
  EXPECT_EQ(handle_get(0x100), nullptr);
  EXPECT_EQ(handle_get(0x1100), nullptr);
  EXPECT_EQ(handle_get(KHANDLE_CURRENT_THREAD), nullptr);  // a host thread
  EXPECT_EQ(handle_get(0x150), nullptr);                   // empty slot
  EXPECT_EQ(handle_get(0x102), e);
  pthread_mutex_unlock(&g_klock);

  // CloseHandle answers 0 for anything.
  for (uint64_t v : {0x100ull, 0x10FFull, 0x1100ull, 0xFFFF8000ull, 0x12345ull}) {
    // x0 carries the argument in and the result out, so it has to be loaded again for each value.
    c.x[0] = v;
    EXPECT_EQ(svc(c, 0x16), 0u) << std::hex << v;
  }
}

// The rows run in order on one event, and each starts from the flag the row before it left. Reset
// (0x17) and clear (0x12) differ on an event that is already clear: reset answers 0xFA01, clear
// answers 0.
TEST_F(Kernel, EventCallsAnswerByObjectKindAndState) {
  uint32_t w = 0, r = 0;
  kevent *e = kernel_create_event_pair(&w, &r);
  uint32_t tm = 0;
  kernel_create_transfer_memory(0, 0, &tm);
  struct step {
    uint32_t svc;
    uint32_t handle;
    uint32_t result;
    // The event's flag after the row. Rows that name another object or an empty slot expect 0
    // here, which shows that a refused call left the event alone.
    uint8_t signalled_after;
  } steps[] = {
      {0x17, r, 0xFA01, 0},     // reset a clear event
      {0x11, w, 0, 1},          // signal
      {0x11, r, 0, 1},          // either handle names the same flag
      {0x17, r, 0, 0},          // reset a set event
      {0x11, w, 0, 1},          //
      {0x12, r, 0, 0},          // clear
      {0x12, r, 0, 0},          // clear again is fine
      {0x11, tm, 0xE401, 0},    // not an event
      {0x12, tm, 0xE401, 0},    //
      {0x17, tm, 0xE401, 0},    //
      {0x11, 0x1FF, 0xE401, 0}, // empty slot
      {0x19, w, 0xE401, 0},     // CancelSynchronization wants a thread
  };
  for (const step &s : steps) {
    guest_context c{};
    c.x[0] = s.handle;
    EXPECT_EQ(svc(c, s.svc), s.result) << std::hex << "svc " << s.svc << " handle " << s.handle;
    EXPECT_EQ(e->signalled, s.signalled_after) << std::hex << "svc " << s.svc;
  }
  // CreateEvent returns the writable handle in x1 and the readable one in x2. 0x101 to 0x103 are
  // taken by the first pair and the transfer memory, so this pair gets 0x104 and 0x105.
  guest_context c{};
  EXPECT_EQ(svc(c, 0x45), 0u);
  EXPECT_EQ(c.x[1], 0x104u);
  EXPECT_EQ(c.x[2], 0x105u);
}

// The table is sorted by base, and an entry whose base is already present goes after the older
// one. Four adds in mixed order therefore come back as 0x7100000000, 0x7100010000, then the 0x1000
// and the 0x3000 entry at 0x7100020000.
TEST_F(Kernel, RegionsKeepBaseOrderAndSameBaseEntriesInArrivalOrder) {
  kernel_reset();  // an empty table, without the thread-local area
  region_add(0x7100020000ull, 0x1000, KMEM_PHYSICAL, KPERM_RW);
  region_add(0x7100000000ull, 0x2000, KMEM_SHARED, KPERM_RW);
  region_add(0x7100020000ull, 0x3000, KMEM_STACK, KPERM_RW);
  region_add(0x7100010000ull, 0x1000, KMEM_CODE, KPERM_RX);
  kregion r[8];
  ASSERT_EQ(region_snapshot(r, 8), 4);
  EXPECT_EQ(r[0].base, 0x7100000000ull);
  EXPECT_EQ(r[1].base, 0x7100010000ull);
  EXPECT_EQ(r[2].size, 0x1000u);  // the older of the two at 0x7100020000
  EXPECT_EQ(r[3].size, 0x3000u);
  // A remove takes out one entry, the first with that base. The older 0x1000 entry goes and the
  // 0x3000 one moves up to index 2.
  region_remove(0x7100020000ull);
  ASSERT_EQ(region_snapshot(r, 8), 3);
  EXPECT_EQ(r[2].size, 0x3000u);
  region_remove(0x7100020001ull);  // only exact bases
  EXPECT_EQ(region_snapshot(r, 8), 3);

  // Data regions: writable, neither stack nor thread-local.
  region_add(GUEST_TLS_BASE, GUEST_TLS_COMMIT, KMEM_THREAD_LOCAL, KPERM_RW);
  uint64_t bases[8], sizes[8];
  // Of the four regions now in the table one qualifies: the shared one. The code region is not
  // writable, and the stack and the thread-local area are left out by type.
  ASSERT_EQ(kernel_data_regions(bases, sizes, 8), 1);
  EXPECT_EQ(bases[0], 0x7100000000ull);
  EXPECT_EQ(sizes[0], 0x2000u);
  // With room for no entries the answer is 0, not the number of regions that would have matched.
  EXPECT_EQ(kernel_data_regions(bases, sizes, 0), 0);
}

// The size goes in through x1 and the heap's base comes back in x1, also for size 0. The rows
// build on each other: the refused 0xD0000001 has to leave the 0xD0000000 of the row before it in
// place.
TEST_F(Kernel, SetHeapSizeEdges) {
  struct {
    uint64_t size;
    uint32_t result;
    uint64_t heap_after;
    bool region;
  } cases[] = {
      {0x200000, 0, 0x200000, true},
      {0xD0000000ull, 0, 0xD0000000ull, true},
      {0xD0000001ull, 0xD001, 0xD0000000ull, true},  // refused: nothing changes
      {0, 0, 0, false},
      {0x400000, 0, 0x400000, true},
  };
  for (const auto &k : cases) {
    guest_context c{};
    c.x[1] = k.size;
    EXPECT_EQ(svc(c, 0x01), k.result) << std::hex << k.size;
    if (k.result == 0) EXPECT_EQ(c.x[1], GUEST_HEAP_BASE);
    EXPECT_EQ(kernel_heap_size(), k.heap_after);
    kregion q = region_query(GUEST_HEAP_BASE);
    EXPECT_EQ(q.type == KMEM_HEAP, k.region) << std::hex << k.size;
    if (k.region) EXPECT_EQ(q.size, k.heap_after);
    guest_context g{};
    g.x[1] = 7;
    svc(g, 0x29);
    // GetInfo id 7 is the heap plus a fixed 0x4000000, so a heap of 0x200000 reports 0x4200000.
    // Asking after each row shows that a refused size is not counted either.
    EXPECT_EQ(g.x[1], k.heap_after + 0x4000000ull);  // used memory
  }
  kregion all[8];
  int heaps = 0;
  // The heap was grown, dropped and set again, so exactly one heap entry shows that a new size
  // replaces the old region and does not add a second one.
  for (int i = 0, n = region_snapshot(all, 8); i < n; i++) heaps += all[i].type == KMEM_HEAP;
  EXPECT_EQ(heaps, 1);
}

// An address inside a region answers with the whole region. An address in a gap answers with type
// 0 and the whole gap: 0x7000004000 lies between the two regions, so it gets 0x7000010000 -
// 0x7000004000 = 0xC000 bytes. Below the first region the gap starts at 0, and above the last it
// runs up to 0x8000000000.
TEST_F(Kernel, QueryMemoryReportsRegionsAndTheGapsBetween) {
  kernel_reset();
  region_add(0x7000000000ull, 0x4000, KMEM_CODE, KPERM_RX);
  region_add(0x7000010000ull, 0x2000, KMEM_DATA, KPERM_RW);
  const uint64_t rec = 0x7100000000ull;
  // The record's page is committed directly and gets no entry in the region table. The last row
  // depends on that, since its expected gap spans this address.
  plat_commit(rec, 0x1000);
  struct {
    uint64_t addr;
    kmemory_info want;
  } cases[] = {
      {0x7000000000ull, {0x7000000000ull, 0x4000, 3, 0, 5, 0, 0, 0}},
      {0x7000003FFFull, {0x7000000000ull, 0x4000, 3, 0, 5, 0, 0, 0}},
      {0x7000004000ull, {0x7000004000ull, 0xC000, 0, 0, 0, 0, 0, 0}},
      {0x7000011000ull, {0x7000010000ull, 0x2000, 4, 0, 3, 0, 0, 0}},
      {0x1000, {0, 0x7000000000ull, 0, 0, 0, 0, 0, 0}},
      {0x7300000000ull, {0x7000012000ull, 0x8000000000ull - 0x7000012000ull, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &k : cases) {
    // The record is filled with 0xAB and x1 with 99, so a field or register the call leaves
    // unwritten cannot pass for a zero it answered.
    memset(guest_ptr(rec), 0xAB, sizeof(kmemory_info));
    guest_context c{};
    c.x[0] = rec;
    c.x[1] = 99;
    c.x[2] = k.addr;
    EXPECT_EQ(svc(c, 0x06), 0u);
    EXPECT_EQ(c.x[1], 0u);
    EXPECT_EQ(memcmp(guest_ptr(rec), &k.want, sizeof k.want), 0) << std::hex << k.addr;
  }
}

// The first pair of calls moves data by copying: 0x04 copies the source to the destination and
// registers it as stack, and 0x05 copies the destination back and drops the region. Shared and
// physical memory follow, each mapped, looked up by address and unmapped.
TEST_F(Kernel, MemoryCallsCopyAndRegister) {
  const uint64_t src = 0x7100000000ull, dst = 0x7110000000ull, shm = 0x7120000000ull;
  plat_commit(src, 0x2000);
  memset(guest_ptr(src), 0x5A, 0x2000);
  guest_context c{};
  c.x[0] = dst;
  c.x[1] = src;
  c.x[2] = 0x2000;
  EXPECT_EQ(svc(c, 0x04), 0u);
  // The last word of the 0x2000 bytes, so the copy has reached the full length.
  EXPECT_EQ(w32(dst + 0x1FFC), 0x5A5A5A5Au);
  EXPECT_EQ(region_query(dst).type, KMEM_STACK);
  // The destination is changed before the unmap, so finding 0x11 in the source afterwards proves
  // that the call copied back.
  memset(guest_ptr(dst), 0x11, 0x2000);
  c.x[0] = dst;
  c.x[1] = src;
  c.x[2] = 0x2000;
  EXPECT_EQ(svc(c, 0x05), 0u);
  EXPECT_EQ(w32(src), 0x11111111u);
  EXPECT_EQ(region_query(dst).type, 0u);

  // Static, so that the callback can reach it without a capture.
  static kshared_memory *mapped = nullptr;
  uint32_t h = 0;
  kernel_create_shared_memory(0x1000, [](kshared_memory *s) { mapped = s; }, &h);
  plat_commit(shm, 0x1000);
  // The page is filled with 0xFF first, so the zero read after the map call shows that the memory
  // was cleared and was not simply fresh.
  memset(guest_ptr(shm), 0xFF, 0x1000);
  c.x[0] = h;
  c.x[1] = shm;
  c.x[2] = 0x1000;
  EXPECT_EQ(svc(c, 0x13), 0u);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->addr, shm);
  EXPECT_EQ(w32(shm + 0x800), 0u);
  EXPECT_EQ(region_query(shm).type, KMEM_SHARED);
  // x0 now holds the last call's result, 0, and not the handle, so the unmap has to find the
  // region by the address in x1.
  c.x[1] = shm;
  EXPECT_EQ(svc(c, 0x14), 0u);
  EXPECT_EQ(region_query(shm).type, 0u);
  c.x[0] = 0x1FF;  // not shared memory
  EXPECT_EQ(svc(c, 0x13), 0xE401u);

  c.x[0] = shm;
  c.x[1] = 0x4000;
  EXPECT_EQ(svc(c, 0x2C), 0u);
  // A query in the last page shows that the region covers all 0x4000 bytes.
  EXPECT_EQ(region_query(shm + 0x3000).type, KMEM_PHYSICAL);
  c.x[0] = shm;
  EXPECT_EQ(svc(c, 0x2D), 0u);
  EXPECT_EQ(region_query(shm).type, 0u);
}

TEST_F(Kernel, QueriesStayWholeWhileOtherThreadsMapMemory) {
  // Mapping below a fixed region shifts it up and down the table; a query of
  // it from another thread must always find it whole.
  const uint64_t fixed = 0x7110000000ull, low = 0x7108000000ull;
  region_add(fixed, 0x10000, KMEM_PHYSICAL, KPERM_RW);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // Each round puts eight entries in front of the fixed region and takes them out again, so its
  // place in the table moves by eight and back, 2000 times. A query that read the table during
  // such a move could see a neighbour, a gap or a mix of two entries.
  std::thread mapper([&] {
    for (int round = 0; round < 2000; round++) {
      for (uint64_t i = 0; i < 8; i++) {
        guest_context c{};
        c.x[0] = low + i * 0x10000;
        c.x[1] = 0x1000;
        svc(c, 0x2C);
      }
      for (uint64_t i = 0; i < 8; i++) {
        guest_context c{};
        c.x[0] = low + i * 0x10000;
        svc(c, 0x2D);
      }
    }
    stop = true;
  });
  std::thread querier([&] {
    const uint64_t rec = galloc(sizeof(kmemory_info));
    while (!stop) {
      guest_context c{};
      c.x[0] = rec;
      c.x[2] = fixed + 0x100;
      svc(c, 0x06);
      kmemory_info info;
      memcpy(&info, guest_ptr(rec), sizeof info);
      if (info.base != fixed || info.size != 0x10000 || info.type != KMEM_PHYSICAL) bad++;
      // The heap size is read in the same loop because it comes from kernel state too. This test
      // sets no heap, so a value other than 0 is a bad read.
      if (kernel_heap_size() != 0) bad++;
    }
  });
  mapper.join();
  querier.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(region_query(low).type, 0u);
}

// The id goes in through x1 and the sub-id through x3, and the value comes back in x1. A known id
// logs nothing. An unknown one answers 0xF001 with value 0 and logs both numbers in decimal, so
// 0xFFFFFFFF appears as 4294967295/5.
TEST_F(Kernel, GetInfoTable) {
  struct {
    uint32_t id;
    uint32_t result;
    uint64_t value;
  } cases[] = {
      {0, 0, 0xF},
      {1, 0, ~0ull},
      {2, 0, 0x7100000000ull},
      {3, 0, 0x100000000ull},
      {4, 0, 0x7240000000ull},
      {5, 0, 0xD0000000ull},
      {6, 0, 0xCD500000ull},
      {21, 0, 0xCD500000ull},
      {7, 0, 0x4000000ull},
      {22, 0, 0x4000000ull},
      {8, 0, 0},
      {9, 0, 0},
      {16, 0, 0},
      {17, 0, 0},
      {20, 0, 0},
      {12, 0, 0x7000000000ull},
      {13, 0, 0x320000000ull},
      {14, 0, 0x7200000000ull},
      {15, 0, 0x40000000ull},
      {18, 0, 0x0100A7710B3E2000ull},
      {10, 0xF001, 0},
      {19, 0xF001, 0},
      {23, 0xF001, 0},
      {0xFFFFFFFF, 0xF001, 0},
  };
  for (const auto &k : cases) {
    guest_context c{};
    c.x[1] = k.id;
    c.x[2] = 0x1234;
    c.x[3] = 5;
    c.x[1] = k.id;
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(c, 0x29), k.result) << k.id;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.x[1], k.value) << k.id;
    const std::string line = "[kernel] GetInfo unknown id " + std::to_string(k.id) + "/5\n";
    EXPECT_EQ(log, k.result ? line : std::string()) << k.id;
  }
  // 64 random bits: eight draws are not all alike and use both halves.
  uint64_t seen_or = 0, first = 0;
  // The checks hold for practically any random source: a 32-bit half that is zero in all eight
  // draws has a chance of 2^-256.
  bool differ = false;
  for (int i = 0; i < 8; i++) {
    guest_context c{};
    c.x[1] = 11;
    EXPECT_EQ(svc(c, 0x29), 0u);
    if (i == 0) first = c.x[1];
    differ |= c.x[1] != first;
    seen_or |= c.x[1];
  }
  EXPECT_TRUE(differ);
  EXPECT_NE(seen_or >> 32, 0u);
  EXPECT_NE(seen_or & 0xFFFFFFFFu, 0u);
}

// Calls with fixed or simple answers. GetSystemTick is the odd one: it returns the tick in x0
// where others put a result code, so x0 is compared with a tick read just before the call.
TEST_F(Kernel, SmallCallsAnswerAsTheConsoleDoes) {
  guest_context c{};
  EXPECT_EQ(svc(c, 0x24), 0u);
  EXPECT_EQ(c.x[1], 129u);
  for (uint32_t n : {0x02u, 0x03u, 0x0Fu}) EXPECT_EQ(svc(c, n), 0u);
  const uint64_t t0 = rt_ticks();
  svc(c, 0x1E);
  EXPECT_GE(c.x[0], t0);
  // A notification Break is logged and returns.
  c.x[0] = 0x80000001ull;
  // Bit 31 of the reason marks a notification, which returns to the caller. A reason without it,
  // such as the 5 used in the fatal test at the end, ends the process.
  testing::internal::CaptureStderr();
  EXPECT_EQ(svc(c, 0x26), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kernel] Break notification 80000001\n");
  // OutputDebugString adds a newline only when the text lacks one.
  const uint64_t text = galloc(16);
  memcpy(guest_ptr(text), "hello\nworld", 11);
  // One 11-byte text is logged at four lengths. At 5 it lacks a newline and gets one, at 6 it ends
  // with its own, and at 11 the newline in the middle does not count, so one is added. At length 0
  // the prefix stands alone with no newline.
  for (auto [len, want] : {std::pair<uint64_t, const char *>{5, "[guest] hello\n"}, {6, "[guest] hello\n"},
                           {11, "[guest] hello\nworld\n"}, {0, "[guest] "}}) {
    c.x[0] = text;
    c.x[1] = len;
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(c, 0x27), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << len;
  }
  // Without an IPC layer no port is found.
  const uint64_t name = galloc(8);
  // Four bytes, so the terminating zero is copied with the name.
  memcpy(guest_ptr(name), "sm:", 4);
  c.x[1] = name;
  EXPECT_EQ(svc(c, 0x1F), 0xF201u);
}

// GetThreadCoreMask, GetCurrentProcessorNumber and CreateTransferMemory as
// a guest thread on core 3 calls them: every register they answer.
TEST_F(Kernel, CoreMaskProcessorNumberAndTransferMemoryThroughTheCall) {
  // Makes the CreateThread call itself because create() fixes the core in x5 to 0. It returns only
  // after the block is marked done, so the callers can read the answers straight away.
  auto on_core3 = [](svc_block &b) {
    guest_context c{};
    c.x[1] = FN_SVC_ONCE;
    c.x[2] = b.addr;
    c.x[4] = 44;
    c.x[5] = 3;
    EXPECT_EQ(svc(c, 0x08), 0u);
    const uint32_t h = uint32_t(c.x[1]);
    start(h);
    EXPECT_TRUE(wait_until([&] { return b.done(); }));
    return h;
  };
  // 0x55 and 0x66 fill x0 and x1, which are not inputs here, so the expected answers cannot be
  // values left over from before the call. The current-thread handle resolves because a guest
  // thread asks, while a host thread's lookup finds nothing.
  svc_block mask = svc_block_new(0x0E, 0x55, 0x66, KHANDLE_CURRENT_THREAD);
  on_core3(mask);
  EXPECT_EQ(mask.out(0), 0u);
  EXPECT_EQ(mask.out(1), 3u);    // the thread's ideal core
  EXPECT_EQ(mask.out(2), 0xFu);  // all four cores
  // A handle that names nothing still gets defined answers in the other registers: core 0 and the
  // full mask 0xF.
  svc_block bad = svc_block_new(0x0E, 0, 0, 0x1234);
  on_core3(bad);
  EXPECT_EQ(bad.out(1), 0u);
  EXPECT_EQ(bad.out(2), 0xFu);

  svc_block number = svc_block_new(0x10, 0x77);
  on_core3(number);
  // This call answers with the number itself in x0, so 3 is the core passed at creation and not a
  // result code.
  EXPECT_EQ(number.out(0), 3u);

  const uint64_t area = galloc(0x2000);
  svc_block tm = svc_block_new(0x15, 0x99, area, 0x2000, 3);
  on_core3(tm);
  EXPECT_EQ(tm.out(0), 0u);
  const uint32_t h = uint32_t(tm.out(1));
  pthread_mutex_lock(&g_klock);
  kobject *o = handle_get(h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, uint32_t(KOBJ_TRANSFER_MEMORY));
  EXPECT_EQ(static_cast<ktransfer_memory *>(o)->addr, area);
  EXPECT_EQ(static_cast<ktransfer_memory *>(o)->size, 0x2000u);
  pthread_mutex_unlock(&g_klock);
}

// The handle array is scanned in order, and the first bad or set entry decides the answer. The
// index is 0xFFFFFFFF whenever no handle was signalled. With no handles at all and timeout 0 the
// call simply times out.
TEST_F(Kernel, WaitSynchronizationImmediateAnswers) {
  uint32_t w = 0, r = 0, w2 = 0, r2 = 0;
  kernel_create_event_pair(&w, &r);
  kernel_create_event_pair(&w2, &r2);
  pthread_mutex_lock(&g_klock);
  // The event is set once for all the rows, which works because a successful wait does not clear
  // it: three rows in turn are satisfied by it.
  kernel_signal(handle_get(w2));
  pthread_mutex_unlock(&g_klock);
  const uint64_t arr = galloc(16);
  struct {
    std::vector<uint32_t> handles;
    int64_t timeout;
    uint32_t result;
    uint32_t index;
  } cases[] = {
      {{}, 0, 0xEA01, 0xFFFFFFFF},
      {{r}, 0, 0xEA01, 0xFFFFFFFF},
      {{r2}, 0, 0, 0},
      {{r, r2}, 0, 0, 1},
      {{r2, r}, 1000000000, 0, 0},
      {{r, 0x1FF, r2}, 0, 0xE401, 0xFFFFFFFF},  // the bad handle is met before the set event
      {{0x1100}, -1, 0xE401, 0xFFFFFFFF},
  };
  for (const auto &k : cases) {
    for (size_t i = 0; i < k.handles.size(); i++) w32(arr + 4 * i) = k.handles[i];
    guest_context c{};
    c.x[1] = arr;
    c.x[2] = k.handles.size();
    c.x[3] = static_cast<uint64_t>(k.timeout);
    EXPECT_EQ(svc(c, 0x18), k.result);
    EXPECT_EQ(c.x[1], k.index);
  }
}

// The count is a plain 64-bit value that the mutex alone protects, so two threads inside the lock
// together would lose an increment and the sum would fall short of 800000. The priorities 40 to 42
// put waiters of different urgency in the queue.
TEST_F(Kernel, EightThreadsCountExactlyThroughTheArbitratedMutex) {
  const uint64_t shared = galloc(16);
  enum { THREADS = 8, ROUNDS = 100000 };
  uint32_t hs[THREADS];
  for (int i = 0; i < THREADS; i++) {
    // The thread's block holds the shared address at 0, its tag at 8 and the number of rounds at
    // 12. The shared area holds the mutex word at 0 and the count at 8.
    const uint64_t blk = galloc(16);
    w64(blk) = shared;
    w32(blk + 12) = ROUNDS;
    hs[i] = create(FN_COUNTER, blk, 40 + i % 3);
    ASSERT_NE(hs[i], 0u);
    // The handle is known only after the create call and the thread needs it as its tag, so
    // creating and starting are separate steps here and spawn() would start it too early.
    w32(blk + 8) = hs[i];  // the tag is the thread's own handle
  }
  for (uint32_t h : hs) EXPECT_EQ(start(h), 0u);
  for (uint32_t h : hs) ASSERT_TRUE(wait_until([&] { return exited(h); }, 240000));
  EXPECT_EQ(w64(shared + 8), uint64_t{THREADS} * ROUNDS);
  EXPECT_EQ(w32(shared), 0u);  // free, no waiter flag left
}

struct buffer_case {
  // How many waiters each signal wakes: 1 for one, -1 for all of them.
  int32_t signal_count;
};

class BoundedBuffer : public Kernel, public ::testing::WithParamInterface<buffer_case> {};

// Four producers and four consumers share a buffer of four slots, so both sides often have to
// wait. A lost wake-up leaves some thread blocked for good, which shows as a thread that has not
// ended within 240 s.
TEST_P(BoundedBuffer, LosesNoWakeUp) {
  enum { PRODUCERS = 4, CONSUMERS = 4, ITEMS = 20000, CAP = 4 };
  const uint64_t b = galloc(128);
  w32(b + 12) = static_cast<uint32_t>(GetParam().signal_count);
  w32(b + 16) = CAP;
  std::vector<uint32_t> hs;
  uint64_t want = 0;
  for (int i = 0; i < PRODUCERS + CONSUMERS; i++) {
    const uint64_t blk = galloc(32);
    const bool consumer = i >= PRODUCERS;
    const uint32_t first = static_cast<uint32_t>(i) * 1000000u;
    w64(blk) = b;
    w32(blk + 12) = ITEMS;
    w32(blk + 16) = consumer ? 1 : 0;
    w32(blk + 20) = first;
    // Producer i puts i * 1000000 + k for k below 20000, so no two producers share a value and a
    // dropped or repeated item changes the sum. For the four of them it is 120799960000, which
    // needs the 64-bit total.
    if (!consumer)
      for (uint32_t k = 0; k < ITEMS; k++) want += first + k;
    const uint32_t h = create(FN_BUFFER, blk, 44 - i % 2);
    ASSERT_NE(h, 0u);
    w32(blk + 8) = h;
    hs.push_back(h);
  }
  for (uint32_t h : hs) start(h);
  for (uint32_t h : hs) ASSERT_TRUE(wait_until([&] { return exited(h); }, 240000)) << "a wake-up was lost";
  EXPECT_EQ(w64(b + 32), want);
  EXPECT_EQ(w32(b + 24), 0u);
  EXPECT_EQ(w32(b), 0u);
}

INSTANTIATE_TEST_SUITE_P(SignalCounts, BoundedBuffer, ::testing::Values(buffer_case{1}, buffer_case{-1}),
                         [](const auto &info) { return info.param.signal_count > 0 ? "One" : "All"; });

// Starts threads that each wait once on one condition key, in the given
// order, every one inside its wait before the next starts.
std::vector<uint32_t> start_cv_waiters(uint64_t shared, const std::vector<int32_t> &prios) {
  std::vector<uint32_t> hs;
  for (size_t i = 0; i < prios.size(); i++) {
    // The block holds the shared address, the thread's tag at 8 and its index at 12, which is the
    // number it records on waking. In the shared area the mutex word is at 0, the condition key at
    // 4, the number woken at 8 and the list of woken indices from 12.
    const uint64_t blk = galloc(16);
    w64(blk) = shared;
    w32(blk + 12) = static_cast<uint32_t>(i);
    const uint32_t h = create(FN_CV_ONCE, blk, prios[i]);
    w32(blk + 8) = h;
    start(h);
    // Waiting here fixes the order of arrival, which decides between waiters of equal priority.
    // Started all at once they could queue in a different order on each run.
    EXPECT_TRUE(wait_until([&] { return wait_kind(h) == KWAIT_CONDVAR; }));
    hs.push_back(h);
  }
  return hs;
}

// A lower number is more urgent. Of {44, 30, 44, 30, 59} the two 30s go first in order of arrival
// (indices 1 and 3), then the 44s (0 and 2), then the 59 (4).
TEST_F(Kernel, ConditionWakeOrderIsPriorityThenWaitingTime) {
  const uint64_t s = galloc(128);
  const auto hs = start_cv_waiters(s, {44, 30, 44, 30, 59});
  guest_context c{};
  for (uint32_t n = 1; n <= 5; n++) {
    c.x[0] = s + 4;
    c.x[1] = 1;
    EXPECT_EQ(svc(c, 0x1D), 0u);
    // Each woken thread has to record its index before the next signal, or two of them could reach
    // the list in either order.
    ASSERT_TRUE(wait_until([&] { return load32(s + 8) == n; }));
    // The key word tells user space whether a signal still needs a kernel call: it stays 1 while
    // waiters remain and drops to 0 with the last.
    EXPECT_EQ(load32(s + 4), n < 5 ? 1u : 0u) << "key word while waiters remain";
  }
  const uint32_t want[] = {1, 3, 0, 2, 4};
  for (uint32_t h : hs) ASSERT_TRUE(wait_until([&] { return exited(h); }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(w32(s + 12 + 4 * i), want[i]) << i;
  EXPECT_EQ(w32(s), 0u);
}

// A positive count wakes at most that many waiters, and 0 or a negative count wakes them all. With
// two waiting, count 1 leaves one asleep and the key at 1, while 2, 5, 0 and -1 all empty the
// queue and clear the key.
TEST_F(Kernel, SignalProcessWideKeyCounts) {
  struct {
    int32_t count;
    uint32_t woken;
    uint32_t key_after;
  } cases[] = {{1, 1, 1}, {-1, 2, 0}, {0, 2, 0}, {2, 2, 0}, {5, 2, 0}};
  for (const auto &k : cases) {
    reboot();
    const uint64_t s = galloc(128);
    const auto hs = start_cv_waiters(s, {44, 44});
    guest_context c{};
    c.x[0] = s + 4;
    c.x[1] = static_cast<uint64_t>(static_cast<int64_t>(k.count));
    EXPECT_EQ(svc(c, 0x1D), 0u);
    ASSERT_TRUE(wait_until([&] { return load32(s + 8) == k.woken; }));
    EXPECT_EQ(w32(s + 12), 0u) << "the first waiter goes first";
    EXPECT_EQ(load32(s + 4), k.key_after) << k.count;
    if (k.woken == 1) EXPECT_EQ(wait_kind(hs[1]), KWAIT_CONDVAR);
  }
  // Nobody waiting at all: the key word is cleared.
  reboot();
  const uint64_t key = galloc(4);
  w32(key) = 1;
  guest_context c{};
  c.x[0] = key;
  c.x[1] = 1;
  EXPECT_EQ(svc(c, 0x1D), 0u);
  EXPECT_EQ(w32(key), 0u);
}

TEST_F(Kernel, SignalledWaiterQueuesForAMutexThatIsHeld) {
  const uint64_t s = galloc(128);
  const auto hs = start_cv_waiters(s, {44});
  // The mutex was free while the waiter slept, so writing a foreign tag into the word by hand
  // makes it held at the moment of the signal.
  w32(s) = 0x777;  // somebody else holds the mutex now
  guest_context c{};
  c.x[0] = s + 4;
  c.x[1] = 1;
  svc(c, 0x1D);
  // No polling is needed: the signalling call itself moves the waiter from the condition's queue
  // to the mutex's, and adds the waiter flag 0x40000000 to the word so that the owner's unlock
  // goes through the kernel.
  EXPECT_EQ(wait_kind(hs[0]), KWAIT_MUTEX);
  EXPECT_EQ(w32(s), 0x777u | 0x40000000u);
  c.x[0] = s;  // the owner's unlock hands it on
  svc(c, 0x1B);
  ASSERT_TRUE(wait_until([&] { return exited(hs[0]); }));
  EXPECT_EQ(w32(s + 8), 1u);
  // The woken thread unlocks the mutex again before it ends, so the word finishes at 0.
  EXPECT_EQ(w32(s), 0u);
}

TEST_F(Kernel, DumpShowsWaitersAndTheKernelTrace) {
  const uint64_t s = galloc(128);
  // The first thread after a reboot has id 80 and handle 0x101, and the one spawned below has id
  // 81 and handle 0x102. The expected lines contain these numbers, so nothing that takes a handle
  // may be created before them.
  const auto hs = start_cv_waiters(s, {44});
  const uint64_t word = galloc(4);
  // The word already says "owned by 0x1FE, with waiters", which is the state in which
  // ArbitrateLock blocks. The call finds the flag set and leaves the word as it is, hence 400001fe
  // on both sides of the arrow in the trace line.
  w32(word) = 0x1FE | 0x40000000u;
  svc_block b = svc_block_new(0x1A, 0x1FE, word, 0x66);
  const uint32_t h = spawn(FN_SVC_ONCE, b.addr, 30);
  ASSERT_TRUE(wait_until([&] { return wait_kind(h) == KWAIT_MUTEX; }));
  testing::internal::CaptureStderr();
  kernel_dump_threads("[t]");
  const std::string log = testing::internal::GetCapturedStderr();
  char want[256];
  snprintf(want, sizeof want, "[t] thread 81 h 102 prio 30 core 0 entry 7000f00030 pc 7000f00030 lr 0 wait mutex addr %llx mutex 0 tag 66 for ",
           static_cast<unsigned long long>(word));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find("[t]   mutex word 400001fe (waiting to be handed it)\n"), std::string::npos) << log;
  snprintf(want, sizeof want, "wait condvar addr %llx mutex %llx tag 101 for ", static_cast<unsigned long long>(s + 4),
           static_cast<unsigned long long>(s));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find("[t]   mutex word 0\n"), std::string::npos) << log;
  snprintf(want, sizeof want, " t80 cv-wait key %llx (0) mutex %llx 101 -> 0\n", static_cast<unsigned long long>(s + 4),
           static_cast<unsigned long long>(s));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  snprintf(want, sizeof want, " t81 arb-lock mutex %llx 400001fe -> 400001fe owner 1fe tag/r 66\n",
           static_cast<unsigned long long>(word));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find("[t] kernel trace, last "), std::string::npos) << log;
  (void)hs;
}

// An unlock writes the next owner's tag straight into the word, so the mutex is never free in
// between. The waiter with priority 30 gets it first although the one with 44 came earlier.
TEST_F(Kernel, ArbitrateUnlockHandsTheMutexToTheMostUrgentWaiter) {
  const uint64_t word = galloc(4);
  const uint32_t owner = 0x1FE;
  w32(word) = owner | 0x40000000u;
  struct waiter {
    int32_t prio;
    uint32_t tag;
    uint32_t h;
    svc_block b;
  };
  std::vector<waiter> ws = {{44, 0xA1, 0, {}}, {30, 0xB2, 0, {}}};
  for (waiter &w : ws) {
    w.b = svc_block_new(0x1A, owner, word, w.tag);
    w.h = spawn(FN_SVC_ONCE, w.b.addr, w.prio);
    ASSERT_TRUE(wait_until([&] { return wait_kind(w.h) == KWAIT_MUTEX; }));
  }
  // The call takes just the word's address, so the host can unlock for whichever tag owns the
  // mutex at the time. The guest threads here make their one call and do not unlock, so each
  // hand-off needs another call from this thread.
  auto unlock = [&] {
    guest_context c{};
    c.x[0] = word;
    EXPECT_EQ(svc(c, 0x1B), 0u);
  };
  unlock();
  // The word becomes 0x400000B2. Without the flag the new owner would free the mutex in user space
  // and the thread still queued would not be woken.
  EXPECT_EQ(w32(word), 0xB2u | 0x40000000u);  // two waiters: the flag stays
  ASSERT_TRUE(wait_until([&] { return ws[1].b.done(); }));
  EXPECT_EQ(ws[1].b.out(0), 0u);
  EXPECT_EQ(wait_kind(ws[0].h), KWAIT_MUTEX);
  unlock();
  EXPECT_EQ(w32(word), 0xA1u);  // the last waiter: exactly its tag
  ASSERT_TRUE(wait_until([&] { return ws[0].b.done(); }));
  unlock();
  EXPECT_EQ(w32(word), 0u);

  // A word that is not "owner with waiters" answers at once.
  for (uint32_t v : {0u, owner, 0x40000000u | 0x123u}) {
    // The three words are a free mutex, the named owner without the flag (0x1FE) and the flag with
    // another owner (0x40000123). The call has nothing to wait for in these states, so it answers
    // 0 and leaves the word unchanged.
    w32(word) = v;
    svc_block b = svc_block_new(0x1A, owner, word, 0xC3);
    const uint32_t h = spawn(FN_SVC_ONCE, b.addr);
    ASSERT_TRUE(wait_until([&] { return exited(h); }));
    EXPECT_EQ(b.out(0), 0u);
    EXPECT_EQ(w32(word), v);
  }
}

// An unlock of a mutex nobody is queued on frees the word without the kernel
// lock, so threads that pass a mutex between them never wait for each
// other's kernel calls. With the lock held here, the unlock still ends.
TEST_F(Kernel, UnlockOfAMutexNobodyWaitsOnNeedsNoKernelLock) {
  const uint64_t word = galloc(4);
  w32(word) = 0x1FE | 0x40000000u;  // the flag set by a locker that went away
  std::atomic<bool> done{false};
  uint64_t result = ~0ull;
  pthread_mutex_lock(&g_klock);
  std::thread unlocker([&] {
    guest_context c{};
    c.x[0] = word;
    result = svc(c, 0x1B);
    done = true;
  });
  const bool ended = wait_until([&] { return done.load(); }, 10000);
  // The lock is released before the join and after a wait of at most 10 s. An unlock that did need
  // the lock can then still finish, and the test fails instead of hanging.
  pthread_mutex_unlock(&g_klock);
  unlocker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(w32(word), 0u);
}

// How far the word moves tells user space who is left. With no waiters it goes up by 1, with more
// waiters than the count it stays, with all of them woken by a positive count it goes down by 1,
// and with a count of 0 or less it goes down by 2 if anyone waited. So 10 becomes 11, 10, 9 or 8.
// A word that differs from the expected value answers 0xFA01 and wakes nobody.
TEST_F(Kernel, SignalToAddressModifyByWaitingCount) {
  struct {
    int32_t count;
    int waiters;
    int32_t value;  // the word starts at 10
    uint32_t result;
    int32_t word_after;
    int woken;
  } cases[] = {
      {1, 0, 10, 0, 11, 0},       {1, 1, 10, 0, 9, 1},       {1, 2, 10, 0, 10, 1},
      {2, 2, 10, 0, 9, 2},        {3, 2, 10, 0, 9, 2},       {-1, 0, 10, 0, 11, 0},
      {-1, 2, 10, 0, 8, 2},       {0, 1, 10, 0, 8, 1},       {1, 1, 7, 0xFA01, 10, 0},
  };
  for (const auto &k : cases) {
    reboot();
    const uint64_t word = galloc(4);
    w32(word) = 10;
    std::vector<svc_block> bs;
    for (int i = 0; i < k.waiters; i++) {
      // Type 2 waits while the word equals the given value, and both are 10, so the thread goes to
      // sleep with no time limit.
      svc_block b = svc_block_new(0x34, word, 2, 10, static_cast<uint64_t>(-1));
      const uint32_t h = spawn(FN_SVC_ONCE, b.addr);
      ASSERT_TRUE(wait_until([&] { return wait_kind(h) == KWAIT_ARBITER; }));
      bs.push_back(b);
    }
    guest_context c{};
    c.x[0] = word;
    c.x[1] = 2;
    c.x[2] = static_cast<uint32_t>(k.value);
    c.x[3] = static_cast<uint64_t>(static_cast<int64_t>(k.count));
    EXPECT_EQ(svc(c, 0x35), k.result) << k.count << "/" << k.waiters;
    EXPECT_EQ(static_cast<int32_t>(w32(word)), k.word_after) << k.count << "/" << k.waiters;
    auto woken = [&] {
      int n = 0;
      for (auto &b : bs) n += b.done();
      return n;
    };
    ASSERT_TRUE(wait_until([&] { return woken() >= k.woken; })) << k.count << "/" << k.waiters;
    for (auto &b : bs)
      if (b.done()) EXPECT_EQ(b.out(0), 0u);
    // The check above accepts more than the expected number, so after 20 ms the exact count is
    // taken, which gives a wake-up too many time to show.
    struct timespec settle = {0, 20000000};
    nanosleep(&settle, nullptr);
    EXPECT_EQ(woken(), k.woken) << k.count << "/" << k.waiters;
  }
}

// Wait type 0 waits if the word is less than the value, type 1 does so after decrementing it, and
// type 2 waits if they are equal. A failed comparison answers 0xFA01 at once whatever the timeout.
// Type 1 decrements before it looks at the timeout, so 4 becomes 3 even though the call gives up
// immediately.
TEST_F(Kernel, AddressArbiterTypesWithoutWaiting) {
  const uint64_t word = galloc(4);
  struct {
    uint32_t svc;
    uint32_t type;
    int32_t start, value;
    // Goes into x3, which is the timeout for a wait (0x34) but the number of threads to wake for a
    // signal (0x35).
    int64_t timeout;
    uint32_t result;
    int32_t after;
  } cases[] = {
      {0x34, 0, 5, 5, 0, 0xFA01, 5},     // not less
      {0x34, 0, 4, 5, 0, 0xEA01, 4},     // less, timeout 0
      {0x34, 1, 4, 5, 0, 0xEA01, 3},     // decremented, then timeout 0
      {0x34, 1, 5, 5, 0, 0xFA01, 5},     //
      {0x34, 2, 5, 5, 0, 0xEA01, 5},     // equal, timeout 0
      {0x34, 2, 5, 6, -1, 0xFA01, 5},    //
      {0x34, 3, 5, 5, -1, 0xF001, 5},    // unknown type
      {0x35, 0, 5, 0, 1, 0, 5},          // signal nobody
      {0x35, 1, 5, 5, 1, 0, 6},          // increment if equal
      {0x35, 1, 5, 4, 1, 0xFA01, 5},     //
      {0x35, 3, 5, 5, 1, 0xF001, 5},     //
  };
  for (const auto &k : cases) {
    w32(word) = static_cast<uint32_t>(k.start);
    guest_context c{};
    c.x[0] = word;
    c.x[1] = k.type;
    c.x[2] = static_cast<uint32_t>(k.value);
    c.x[3] = static_cast<uint64_t>(k.timeout);
    EXPECT_EQ(svc(c, k.svc), k.result) << std::hex << k.svc << " type " << k.type;
    EXPECT_EQ(static_cast<int32_t>(w32(word)), k.after) << std::hex << k.svc << " type " << k.type;
  }
}

// None of the four calls has anyone to wake it, so its deadline alone ends it. They run side by
// side on separate objects.
TEST_F(Kernel, TimeoutsEndAtOrAfterTheirDeadline) {
  const uint64_t T = 60000000;  // 60 ms
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  const uint64_t arr = galloc(8), mutex = galloc(4), key = galloc(4), word = galloc(4);
  w32(arr) = r;
  // The wait below passes 3 as its value, and with the word equal to it the thread sleeps instead
  // of answering at once.
  w32(word) = 3;
  struct {
    const char *what;
    svc_block b;
    uint32_t result;
  } cases[] = {
      {"WaitSynchronization", svc_block_new(0x18, 0, arr, 1, T), 0xEA01},
      {"WaitProcessWideKeyAtomic", svc_block_new(0x1C, mutex, key, 0x55, T), 0xEA01},
      {"WaitForAddress", svc_block_new(0x34, word, 2, 3, T), 0xEA01},
      {"SleepThread", svc_block_new(0x0B, T), 0},
  };
  for (auto &k : cases) spawn(FN_SVC_ONCE, k.b.addr);
  for (auto &k : cases) {
    ASSERT_TRUE(wait_until([&] { return k.b.done(); })) << k.what;
    // SleepThread has no result, so x0 says nothing about how it ended and just its duration is
    // checked.
    if (k.b.number() != 0x0B) EXPECT_EQ(k.b.out(0), k.result) << k.what;
    // Both times come from the block, so the delay of this thread's own polling is not part of the
    // measurement.
    const uint64_t took = k.b.end_ns() - k.b.start_ns();
    EXPECT_GE(took, T) << k.what;
    EXPECT_LT(took, T + 2000000000ull) << k.what;  // not much later, on a loaded machine
  }
  EXPECT_EQ(w32(key), 1u);  // the waiter announced itself and nobody signalled
}

// A slice ends at the earlier of the deadline and 50 ms from now. A 10 s sleep is thus taken in
// pieces, and the largest 64-bit value, which stands for no deadline, needs no special case.
TEST(KernelSleep, SlicesEndAtFiftyMillisecondsOrAtTheDeadline) {
  const uint64_t t = 7000000000ull, ms = 1000000ull;
  struct {
    uint64_t end, slice_end;
  } cases[] = {
      {t + 1, t + 1},                  // a deadline within the slice
      {t + 50 * ms, t + 50 * ms},      // exactly one slice
      {t + 50 * ms + 1, t + 50 * ms},  // one nanosecond more takes a second slice
      {t + 10000 * ms, t + 50 * ms},
      {UINT64_MAX, t + 50 * ms},       // no deadline
  };
  for (const auto &c : cases) EXPECT_EQ(kernel_sleep_slice_end(t, c.end), c.slice_end) << c.end - t;
}

TEST_F(Kernel, SleepThreadZeroYieldsAndReturns) {
  svc_block b = svc_block_new(0x0B, 0);
  spawn(FN_SVC_ONCE, b.addr);
  ASSERT_TRUE(wait_until([&] { return b.done(); }));
  EXPECT_EQ(b.out(0), 0u);  // no result: x0 unchanged
}

// Ending a thread signals its handle, whether it called ExitThread or returned from its entry.
// Each handle sits at index 1 behind an event that is never set, so index 1 can come from nothing
// but the thread's end.
TEST_F(Kernel, EndedThreadsSignalTheirHandles) {
  // The exiting thread sets the first word before its call. The second one is for after it and
  // must stay 0, because the call does not come back.
  const uint64_t flags = galloc(8);
  const uint32_t by_exit = spawn(FN_EXIT, flags);
  svc_block quick = svc_block_new(0x24);
  const uint32_t by_return = spawn(FN_SVC_ONCE, quick.addr);
  const uint64_t arr = galloc(8);
  for (auto [h, index] : {std::pair<uint32_t, uint32_t>{by_exit, 1}, {by_return, 1}}) {
    uint32_t w = 0, r = 0;
    kernel_create_event_pair(&w, &r);
    w32(arr) = r;  // never set
    w32(arr + 4) = h;
    guest_context c{};
    c.x[1] = arr;
    c.x[2] = 2;
    c.x[3] = static_cast<uint64_t>(-1);
    EXPECT_EQ(svc(c, 0x18), 0u);
    EXPECT_EQ(c.x[1], index);
  }
  EXPECT_EQ(w32(flags), 1u);
  EXPECT_EQ(w32(flags + 4), 0u) << "ExitThread returned";
  EXPECT_EQ(start(by_return), 0xFA01u) << "a thread starts once";
  EXPECT_EQ(start(0x1FF), 0xE401u);

  // The thread's own queries.
  guest_context c{};
  c.x[1] = by_exit;
  EXPECT_EQ(svc(c, 0x25), 0u);
  EXPECT_EQ(c.x[1], 80u);
  c.x[1] = by_return;
  EXPECT_EQ(svc(c, 0x0C), 0u);
  EXPECT_EQ(c.x[1], 44u);
  // The record outlives the thread as long as its handle is open, so its priority can still be set
  // and read. Setting takes the handle in x0, getting takes it in x1.
  c.x[0] = by_return;
  c.x[1] = 12;
  EXPECT_EQ(svc(c, 0x0D), 0u);
  c.x[1] = by_return;
  svc(c, 0x0C);
  EXPECT_EQ(c.x[1], 12u);
  c.x[2] = 0x1FF;
  EXPECT_EQ(svc(c, 0x0E), 0xE401u);
  EXPECT_EQ(c.x[1], 0u);
  EXPECT_EQ(c.x[2], 0xFu);
}

TEST_F(Kernel, CancelSynchronizationEndsAWaitOnce) {
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  const uint64_t arr = galloc(8);
  w32(arr) = r;
  svc_block b = svc_block_new(0x18, 0, arr, 1, static_cast<uint64_t>(-1));
  const uint32_t h = spawn(FN_SVC_ONCE, b.addr);
  // The cancel is sent once the thread is inside its wait, so it ends that wait and does not
  // arrive ahead of it.
  ASSERT_TRUE(wait_until([&] { return in_sync_wait(h); }));
  guest_context c{};
  c.x[0] = h;
  EXPECT_EQ(svc(c, 0x19), 0u);
  ASSERT_TRUE(wait_until([&] { return b.done(); }));
  EXPECT_EQ(b.out(0), 0xEC01u);
  EXPECT_EQ(b.out(1), 0xFFFFFFFFu);
  // The request has to be used up by the wait it ended, or it would carry over to the thread's
  // next one.
  EXPECT_EQ(with_thread(h, [](kthread *t) { return t->cancel_pending; }), 0);
}

// Six threads block in each kind of wait, with no limit or with one of 600 s, so a stop that lets
// a wait run out cannot meet the 2 s bound.
TEST_F(Kernel, RebootEndsEveryWaitPromptlyAndStartsOverAtTheFirstIds) {
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  const uint64_t arr = galloc(8), mutex = galloc(4), key = galloc(4), word = galloc(4), lockw = galloc(4);
  w32(arr) = r;
  w32(word) = 1;
  w32(lockw) = 0x1FE | 0x40000000u;
  struct {
    const char *what;
    svc_block b;
    uint32_t kind;  // wait kind while blocked (0: in WaitSynchronization or asleep)
    // What x0 in the thread's record holds after the stop: 0xEC01 for waits that report a cancel,
    // 0 for ArbitrateLock, and for SleepThread its own argument, since that call writes no result.
    uint64_t x0_after;
  } cases[] = {
      {"WaitSynchronization", svc_block_new(0x18, 0, arr, 1, static_cast<uint64_t>(-1)), 0, 0xEC01},
      {"WaitSynchronization with timeout", svc_block_new(0x18, 0, arr, 1, 600000000000ull), 0, 0xEC01},
      {"WaitProcessWideKeyAtomic", svc_block_new(0x1C, mutex, key, 0x55, static_cast<uint64_t>(-1)), 2, 0xEC01},
      {"WaitForAddress", svc_block_new(0x34, word, 2, 1, static_cast<uint64_t>(-1)), 3, 0xEC01},
      {"ArbitrateLock", svc_block_new(0x1A, 0x1FE, lockw, 0x66), 1, 0},
      {"SleepThread", svc_block_new(0x0B, 600000000000ull), 0, 600000000000ull},
  };
  std::vector<uint32_t> hs;
  for (auto &k : cases) {
    const uint32_t h = spawn(FN_SVC_ONCE, k.b.addr);
    hs.push_back(h);
    if (k.kind) ASSERT_TRUE(wait_until([&] { return wait_kind(h) == k.kind; })) << k.what;
    if (k.b.number() == 0x18) ASSERT_TRUE(wait_until([&] { return in_sync_wait(h); })) << k.what;
  }
  struct timespec settle = {0, 20000000};
  nanosleep(&settle, nullptr);  // the sleeper is inside its slices
  const uint64_t t0 = plat_now_ns();
  testing::internal::CaptureStderr();
  kernel_stop_threads(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LT(plat_now_ns() - t0, 2000000000ull) << "a reboot waits for no timeout";
  EXPECT_NE(log.find("[reboot] 6 guest threads stopped in "), std::string::npos) << log;
  for (size_t i = 0; i < hs.size(); i++) {
    // The block is marked done after the call returns to guest code, so a clear flag shows that
    // the thread was taken out of the call without running further.
    EXPECT_FALSE(cases[i].b.done()) << cases[i].what << ": the call unwound instead of returning";
    // The records are read between the stop and the reset, which is why this test makes those
    // calls itself and does not use reboot(). After the reset the handles no longer name these
    // threads.
    EXPECT_EQ(with_thread(hs[i], [](kthread *t) { return t->ctx.x[0]; }), cases[i].x0_after) << cases[i].what;
    EXPECT_TRUE(exited(hs[i]));
  }
  kernel_reset();
  kernel_init();
  kthread *m = kernel_create_main_thread(FN_EXIT, 0x100000, 44);
  EXPECT_EQ(m->id, 80u);
  EXPECT_EQ(m->tls, GUEST_TLS_BASE);
  EXPECT_EQ(m->ctx.tpidrro, GUEST_TLS_BASE);
  EXPECT_EQ(m->handle, 0x101u);
  EXPECT_EQ(m->ctx.sp, GUEST_STACK_END);
  EXPECT_EQ(m->ctx.word_296, ~0ull);
  EXPECT_EQ(m->ctx.owner, m);
  const kregion st = region_query(GUEST_STACK_END - 1);
  EXPECT_EQ(st.type, KMEM_STACK);
  EXPECT_EQ(st.base, GUEST_STACK_END - 0x100000);
  // The main thread runs its entry with the boot loop's arguments.
  const uint64_t flags = galloc(8);
  kernel_run_main(m, flags, 0, 0, 0, 0);
  ASSERT_TRUE(wait_until([&] { return exited(0x101); }));
  EXPECT_EQ(w32(flags), 1u);
}

// The stack's place is rounded to 64 KiB but not its size: 0x12345 bytes sit at the bottom of a
// 0x20000 slot that ends at GUEST_STACK_END. The stack pointer starts at the size rounded down to
// 16 bytes, base + 0x12340.
TEST_F(Kernel, MainThreadStackIsRoundedTo64KiB) {
  kthread *m = kernel_create_main_thread(FN_EXIT, 0x12345, 44);
  const uint64_t base = GUEST_STACK_END - 0x20000;
  EXPECT_EQ(m->ctx.sp, (base + 0x12345) & ~15ull);
  const kregion st = region_query(base);
  EXPECT_EQ(st.base, base);
  EXPECT_EQ(st.size, 0x12345u);
}

// The threads are created and never started, and each one keeps its thread-local block. The 2048
// of them use far fewer handles than the 4095 available, so the thread-local area is what runs
// out, and the last block ends exactly at the end of the committed part.
TEST_F(Kernel, ThreadCreationFailsCleanlyOnceTheThreadLocalAreaIsUsedUp) {
  const uint64_t blocks = GUEST_TLS_COMMIT / GUEST_TLS_SIZE;  // 2048
  uint64_t last_tls = 0;
  for (uint64_t i = 0; i < blocks; i++) {
    const uint32_t h = create(FN_EXIT, 0);
    ASSERT_NE(h, 0u) << i;
    if (i == blocks - 1) last_tls = with_thread(h, [](kthread *t) { return t->tls; });
  }
  EXPECT_EQ(last_tls, GUEST_TLS_BASE + GUEST_TLS_COMMIT - GUEST_TLS_SIZE);
  guest_context c{};
  // The call is made directly because create() turns any failure into 0 and would hide the result
  // code.
  c.x[1] = FN_EXIT;
  c.x[4] = 44;
  testing::internal::CaptureStderr();
  EXPECT_EQ(svc(c, 0x08), 0xD001u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.x[1], 0u);
  EXPECT_NE(log.find("[kernel] CreateThread entry=7000f00040: the thread-local area is used up"), std::string::npos)
      << log;
  reboot();
  EXPECT_NE(create(FN_EXIT, 0), 0u);
}

// Guest threads may race to start the same thread: exactly one start wins,
// or one record would run on two host threads.
TEST_F(Kernel, ConcurrentStartsOfOneThreadStartItOnce) {
  enum { STARTERS = 8, ROUNDS = 60 };
  int extra_starts = 0;
  for (int round = 0; round < ROUNDS; round++) {
    svc_block quick = svc_block_new(0x24);
    const uint32_t h = create(FN_SVC_ONCE, quick.addr);
    ASSERT_NE(h, 0u);
    std::atomic<int> ready{0}, won{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < STARTERS; i++)
      starters.emplace_back([&] {
        // Each starter announces itself and spins until all eight are there, so the start calls
        // fall as close together as possible. The race still needs luck, hence the 60 rounds.
        ready.fetch_add(1);
        while (ready.load() < STARTERS) {
        }
        if (start(h) == 0) won.fetch_add(1);
      });
    for (std::thread &t : starters) t.join();
    ASSERT_TRUE(wait_until([&] { return exited(h); }));
    // A round with no winner counts as wrong just like one with two.
    if (won.load() != 1) extra_starts++;
  }
  EXPECT_EQ(extra_starts, 0);
}

// CORVHOST_HANG_DUMP=0 (this binary's environment) turns the hang watch off:
// with the main thread stuck, nothing ever polls its hooks.
std::atomic<int> g_hang_polls{0};
// Answers "not paused", so a running watch would carry on with its checks and poll again at its
// next tick.
bool count_poll() {
  g_hang_polls++;
  return false;
}
TEST_F(Kernel, HangDumpZeroStartsNoWatch) {
  kernel_hang_paused_hook(count_poll);
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  const uint64_t arr = galloc(8);
  w32(arr) = r;
  svc_block b = svc_block_new(0x18, 0, arr, 1, static_cast<uint64_t>(-1));
  kthread *m = kernel_create_main_thread(FN_SVC_ONCE, 0x10000, 44);
  kernel_run_main(m, b.addr, 0, 0, 0, 0);
  ASSERT_TRUE(wait_until([&] { return in_sync_wait(m->handle); }));
  struct timespec wait = {2, 500000000};
  nanosleep(&wait, nullptr);  // a running watch polls every second
  kernel_hang_paused_hook(nullptr);
  EXPECT_EQ(g_hang_polls.load(), 0);
}

// Both tables fill to their last entry, and the entry after that is fatal.
TEST(KernelFatal, TheHandleAndRegionTablesEndExactlyAtTheirSize) {
  // In this style the child starts the test binary afresh and runs up to the death test, so it
  // does not inherit a copy of a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filling starts at slot 1 and hands out 0x101 to 0x10FF. The child prints its line before the
  // one call too many, so the pattern matches only if the table filled up first. Exit codes 10 and
  // 11 mean a wrong table, 12 that the last call returned, and 3 is the kernel's fatal exit.
  EXPECT_EXIT(
      {
        reboot();
        kevent *e = kernel_create_event();
        uint32_t last = 0;
        for (uint32_t i = 1; i < KHANDLE_SLOTS; i++) last = kernel_new_handle(e);
        if (last != KHANDLE_BASE + KHANDLE_SLOTS - 1 || handle_get(last) != e) _exit(10);
        if (handle_get(KHANDLE_BASE + KHANDLE_SLOTS) != nullptr) _exit(11);
        fprintf(stderr, "table full at %x\n", last);
        kernel_new_handle(e);
        _exit(12);
      },
      ::testing::ExitedWithCode(3), "table full at 10ff\n(.|\n)*FATAL: out of handles");
  // The boot itself leaves entries in the table, so the fill starts from the count in a snapshot
  // and adds adjacent 0x1000-byte regions up to 1024. The extra one lies at a base far above them,
  // so it is refused for lack of room and not for its address.
  EXPECT_EXIT(
      {
        reboot();
        kregion snap[KREGION_MAX];
        int n = region_snapshot(snap, KREGION_MAX);
        for (uint64_t base = GUEST_ALIAS_BASE; n < KREGION_MAX; base += 0x1000, n++) region_add(base, 0x1000, 1, KPERM_RW);
        if (region_snapshot(snap, KREGION_MAX) != KREGION_MAX) _exit(10);
        fprintf(stderr, "%d regions\n", KREGION_MAX);
        region_add(GUEST_ALIAS_BASE + 0x10000000, 0x1000, 1, KPERM_RW);
        _exit(12);
      },
      ::testing::ExitedWithCode(3), "1024 regions\n(.|\n)*FATAL: too many regions");
}

TEST(KernelFatal, UnknownCallsAndBreaksEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    uint32_t number;
    uint64_t x0;
    const char *text;
  } cases[] = {
      {0x77, 1, "FATAL: unimplemented svc 0x77 at 7000001000 \\(x0=1 x1=2 x2=3\\)"},
      {0x26, 5, "FATAL: svcBreak\\(reason=5, info=2, size=3\\) at 7000001000"},
  };
  for (const auto &k : cases) {
    // The address in both messages, 7000001000, is the one svc() passes as the place of the call.
    // The text is a regular expression, so its brackets are escaped.
    EXPECT_EXIT(
        {
          guest_context c{};
          c.x[0] = k.x0;
          c.x[1] = 2;
          c.x[2] = 3;
          svc(c, k.number);
        },
        ::testing::ExitedWithCode(3), k.text);
  }
}

}  // namespace
