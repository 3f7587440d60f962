// How NVN queues, syncs, programs and windows hand work to the render queue
// and wait for it and for the GPU, as the game reaches them (see
// nvn_obj_fixture.h). Built several times: with the render thread, without it
// (NVN_OBJ_INLINE), and with the sync-wait switches CORVHOST_SYNC_FLUSH
// (NVN_OBJ_FLUSH, with and without the render thread) and CORVHOST_SYNC_ALL
// (NVN_OBJ_ALL).
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel_thread.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_queue.h"
#include "nvn/queue/rq_queue.h"
#include "nvn_obj_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

#if !defined(NVN_OBJ_INLINE)
[[maybe_unused]] constexpr bool kRenderThread = true;
#else
[[maybe_unused]] constexpr bool kRenderThread = false;
#endif

// No list is executed here, so no execution state refers to a texture.
void st_forget_texture(const texture_host *) {}

namespace {

using namespace nof;

#if !defined(NVN_OBJ_FLUSH) && !defined(NVN_OBJ_ALL)

// ---- queues, syncs and the sync wait ----

// A list fenced with a sync is queued while the executor is held: the sync
// gets the list's item number at once. A guest thread's wait then waits for
// that item (and for nothing of the GPU yet); once the item has run, it
// waits for the GPU submission the item produced, and returns when the GPU
// is past it. Without a render thread the list runs at once and the sync
// gets the GPU submission number, on which alone the wait waits.
TEST(NvnSync, WaitWaitsForTheItemThenForItsGpuSubmission) {
  // The render queue numbers its items for the whole process, and the sync
  // takes that number: the case runs in a process of its own.
  testsupport::in_own_process([] {
    recorder rec;
    set_gpu(4, 4);  // the next list's work is submission 5
    const uint64_t sync = object(64);
    EXPECT_EQ(call("nvnSyncInitialize", {sync, DEVICE}), 1u);
    const uint64_t list = rec.fence_list(sync);
    if (kRenderThread) set_exec_gate(false);
    submit(list);
    const sync_host *h = nvn_record<sync_host>(sync);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fenced.load(), 1);
    EXPECT_EQ(h->fence.load(), kRenderThread ? 1u : 5u) << "the item number, or the GPU number without a render thread";

    guest_script w({{"nvnSyncWait", {sync, ~0ull}}, {"nvnObjTestGpuWaitNs", {}}, {"nvnObjTestRqWaitNs", {}}});
    w.start();
    if (kRenderThread) {
      ASSERT_TRUE(some_thread_waits_on("fence (its list not translated yet) (1)"));
      EXPECT_EQ(w.done(), 0u);
      EXPECT_TRUE(fake_log("gpu").empty()) << "no GPU wait before the item ran";
      set_exec_gate(true);
    }
    ASSERT_TRUE(some_thread_waits_on("SyncWait: the GPU, submission (5)"));
    EXPECT_EQ(w.done(), 0u);
    EXPECT_EQ(fake_log("gpu"), std::vector<std::string>{"gpu wait 5"});
    set_gpu(5, 5);
    ASSERT_TRUE(w.finished());
    EXPECT_EQ(w.out(0), 0u);
    EXPECT_GT(w.out(1), 0u) << "the GPU wait counts in the thread's GPU-wait time";
    if (kRenderThread)
      EXPECT_GT(w.out(2), 0u) << "the item wait counts in the thread's render-queue time";
    else
      EXPECT_EQ(w.out(2), 0u) << "no render-queue wait without a render thread";

    // A fenced sync stays fenced; waiting again waits for the same number.
    EXPECT_EQ(call("nvnSyncWait", {sync, 0}), 0u);
    EXPECT_EQ(fake_log("gpu"), (std::vector<std::string>{"gpu wait 5", "gpu wait 5"}));
    EXPECT_EQ(h->fenced.load(), 1);

    // A queue fence on a sync without a record makes one: the newest queued
    // item, or the number the GPU work recorded so far will carry.
    const uint64_t s2 = object(64);
    call("nvnQueueFenceSync", {QUEUE, s2, 0, 0});
    ASSERT_NE(nvn_record<sync_host>(s2), nullptr);
    EXPECT_EQ(nvn_record<sync_host>(s2)->fenced.load(), 1);
    EXPECT_EQ(nvn_record<sync_host>(s2)->fence.load(), kRenderThread ? 1u : 6u);

    EXPECT_EQ(call("nvnSyncFinalize", {sync}), sync) << "returns nothing";
    EXPECT_EQ(r64(sync), 0u);
  });
}

// A sync that was never fenced (with or without a record) waits for nothing,
// even while the GPU is busy with every submission handed out.
TEST(NvnSync, ANeverFencedSyncReturnsAtOnce) {
  set_gpu(3, 0);
  const uint64_t fresh = object(64), initialised = object(64);
  EXPECT_EQ(call("nvnSyncInitialize", {initialised, DEVICE}), 1u);
  guest_script w({{"nvnSyncWait", {fresh, ~0ull}}, {"nvnSyncWait", {initialised, ~0ull}}});
  w.start();
  ASSERT_TRUE(w.finished());
  EXPECT_EQ(w.out(0), 0u);
  EXPECT_EQ(w.out(1), 0u);
  for (uint64_t s : {fresh, initialised}) {
    const sync_host *h = nvn_record<sync_host>(s);
    ASSERT_NE(h, nullptr) << "the wait makes the record";
    EXPECT_EQ(h->fenced.load(), 0);
    EXPECT_EQ(h->fence.load(), 0u);
  }
  // Submission 0 is only handed to the GPU wait where a trace or the
  // statistics time it; never any other number.
  for (const std::string &line : fake_log("gpu")) EXPECT_EQ(line, "gpu wait 0");

  // Finalize frees and clears; with no record it does nothing.
  EXPECT_EQ(call("nvnSyncFinalize", {fresh}), fresh);
  EXPECT_EQ(r64(fresh), 0u);
  call("nvnSyncFinalize", {fresh});
  EXPECT_EQ(call("nvnSyncCreateGLSync", {fresh}), 0u);
  EXPECT_EQ(call("nvnSyncInitializeFromFencedGLSync", {fresh, DEVICE, 1}), 0u);
  EXPECT_EQ(call("nvnQueueWaitSync", {QUEUE, initialised}), 1u);

  // Threads that make a sync's record at the same moment all get one record.
  for (int round = 0; round < 200; round++) {
    const uint64_t s = object(8);
    std::atomic<int> ready{0};
    sync_host *got[4];
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        got[i] = nvn_sync_record(s);
      });
    for (auto &t : ts) t.join();
    for (int i = 1; i < 4; i++) ASSERT_EQ(got[i], got[0]) << "round " << round;
    ASSERT_EQ(reinterpret_cast<sync_host *>(r64(s)), got[0]);
  }
}

// Finish waits for every queued item, then for all GPU work.
TEST(NvnQueue, FinishDrainsTheQueueThenWaitsForTheGpu) {
  // The render queue numbers its items for the whole process, and the drain
  // waits for the numbers it expects: the case runs in a process of its own.
  testsupport::in_own_process([] {
    recorder rec;
    set_gpu(0, 0);
    if (kRenderThread) set_exec_gate(false);
    submit(rec.empty_list());
    guest_script w({{"nvnQueueFinish", {QUEUE}}, {"nvnObjTestGpuWaitNs", {}}});
    w.start();
    if (kRenderThread) {
      ASSERT_TRUE(some_thread_waits_on("drain (every queued item) (1)"));
      EXPECT_TRUE(fake_log("gpu").empty());
      set_exec_gate(true);
    }
    ASSERT_TRUE(some_thread_waits_on("QueueFinish: the GPU (0)"));
    EXPECT_EQ(fake_log("gpu"), std::vector<std::string>{"gpu sync"});
    EXPECT_EQ(w.done(), 0u);
    set_gpu(1, 1);
    ASSERT_TRUE(w.finished());
    EXPECT_GT(w.out(1), 0u);
  });
}

// The count is read as a signed 32-bit number: none at 0 or below, else the
// first count & 0x7FFFFFFF handles in order; each call adds its time to the
// calling thread's submit time.
TEST(NvnQueue, SubmitCommandsHandsOverTheFirstCountHandles) {
  recorder rec;
  const uint64_t a = rec.empty_list(), b = rec.empty_list(), c = rec.empty_list();
  struct row {
    uint64_t count;
    std::vector<uint64_t> want;
  } rows[] = {
      {0, {}}, {0xFFFFFFFFull, {}}, {0x80000002ull, {}}, {2, {a, b}}, {0x100000001ull, {a}}, {3, {a, b, c}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(hex(r.count));
    clear_log();
    const uint64_t before = g_submit_ns;
    submit({a, b, c}, r.count);
    rq_drain();
    std::vector<std::string> lists;
    for (const std::string &s : fake_log("exec")) lists.push_back(s.substr(5, s.find(" item") - 5));
    std::vector<std::string> want;
    for (uint64_t h : r.want) want.push_back(hex(h));
    EXPECT_EQ(lists, want);
    EXPECT_GE(g_submit_ns, before);
    // With a render thread the lists run there as items; else on this thread.
    for (const std::string &s : fake_log("exec"))
      EXPECT_EQ(s.find(" item 0") == std::string::npos, kRenderThread) << s;
  }
  const uint64_t before = g_submit_ns;
  for (int i = 0; i < 100; i++) submit({a}, 0);
  EXPECT_GT(g_submit_ns, before) << "an empty submission still takes its time";
}

// A finalized program bound by a list that is still queued is freed only
// after the list ran, by a destroy item that first lets the execution state
// forget it; without a render thread it is forgotten and freed at once. The
// replay bracket is taken either way.
TEST(NvnProgram, FinalizeFreesTheRecordBehindQueuedLists) {
  // The render queue numbers its items for the whole process, and the case
  // frees behind the numbers it expects: it runs in a process of its own.
  testsupport::in_own_process([] {
    recorder rec;
    const uint64_t program = object(64), code = object(64), control = object(2048);
    w32(code, 0x12345678);
    w32(code + 48, 1u << 10);  // vertex
    EXPECT_EQ(call("nvnProgramInitialize", {program, DEVICE}), 1u);
    const uint64_t data = object(16);
    w64(data, code);
    w64(data + 8, control);
    EXPECT_EQ(call("nvnProgramSetShaders", {program, 1, data}), 1u);
    const uint64_t record = r64(program);
    call("nvnCommandBufferBindProgram", {rec.begin(), program, 0x1F});
    const uint64_t list = rec.end();

    if (kRenderThread) set_exec_gate(false);
    submit(list);
    clear_log();
    call("nvnProgramFinalize", {program});
    EXPECT_EQ(r64(program), 0u);
    const std::string forget = "forget " + hex(record) + " item " + (kRenderThread ? "2" : "0") + " mask 1 code " + hex(code);
    if (kRenderThread) {
      EXPECT_EQ(fake_log(), (std::vector<std::string>{"begin 2 0", "end"})) << "nothing freed while the list is queued";
      set_exec_gate(true);
      rq_drain();
      EXPECT_EQ(fake_log(), (std::vector<std::string>{"begin 2 0", "end", "exec " + hex(list) + " item 1 program mask 1 code " + hex(code), forget}));
    } else {
      EXPECT_EQ(fake_log(), (std::vector<std::string>{"begin 2 0", forget, "end"}));
    }
    // Finalizing again finds no record.
    clear_log();
    call("nvnProgramFinalize", {program});
    rq_drain();
    EXPECT_EQ(fake_log(), (std::vector<std::string>{"begin 2 0", "end"}));
  });
}

// A list that outgrew its 4 KiB of command memory continues in a host chunk
// (256 KiB). Finalizing the command buffer while the list still waits behind
// a held execute must leave the chunk to the queue: the list is walked
// intact afterwards. The chunk is taken above a fixed mmap threshold, so a
// chunk freed too early is unmapped and the walk faults.
TEST(NvnCommandBuffer, FinalizeFreesHostChunksBehindQueuedLists) {
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  const uint64_t mem = object(4096);
  const uint64_t pool = make_pool(mem, 4096, 9);
  const uint64_t cb = object(64), sync = object(64);
  EXPECT_EQ(call("nvnCommandBufferInitialize", {cb, DEVICE}), 1u);
  call("nvnCommandBufferAddCommandMemory", {cb, pool, 0, 4096});
  EXPECT_EQ(call("nvnSyncInitialize", {sync, DEVICE}), 1u);
  call("nvnCommandBufferBeginRecording", {cb});
  for (int i = 0; i < 200; i++) call("nvnCommandBufferFenceSync", {cb, sync, 0, 0});
  const uint64_t list = call("nvnCommandBufferEndRecording", {cb});

  if (kRenderThread) set_exec_gate(false);
  submit(list);
  clear_log();
  call("nvnCommandBufferFinalize", {cb});
  EXPECT_EQ(r64(cb), 0u);
  set_exec_gate(true);
  rq_drain();
  const std::vector<std::string> execs = fake_log("exec");
  ASSERT_EQ(execs.size(), kRenderThread ? 1u : 0u);
  if (kRenderThread) EXPECT_EQ(execs[0].rfind("exec " + hex(list) + " ", 0), 0u) << execs[0];
}

// Presents within 0 .. count - 1 (the index read as a signed 32-bit number)
// reach the render queue and the back end with the texture's record, in
// order; others present nothing.
// The render queue numbers frames for the whole process: the case runs in a
// process of its own.
TEST(NvnWindow, PresentBounds) {
  testsupport::in_own_process([] {
    uint64_t textures[8];
    const uint64_t array = object(64);
    for (int i = 0; i < 8; i++) {
      textures[i] = object(16);
      w64(textures[i], 0x7E0000 + i);  // the texture's record
      w64(array + 8 * i, textures[i]);
    }
    const uint64_t b = object(64, 0xCC), window = object(64);
    call("nvnWindowBuilderSetDefaults", {b});
    call("nvnWindowBuilderSetTextures", {b, 8, array});
    EXPECT_EQ(call("nvnWindowInitialize", {window, b}), 1u);
    for (uint64_t index : {0ull, 7ull, 8ull, 0xFFFFFFFFull, 0x100000003ull, 0x80000000ull, 2ull})
      call("nvnQueuePresentTexture", {QUEUE, window, index});
    rq_drain();
    EXPECT_EQ(fake_log("present"), (std::vector<std::string>{"present 7e0000 frame 0", "present 7e0007 frame 1",
                                                             "present 7e0003 frame 2", "present 7e0002 frame 3"}));

    // A null texture object presents nothing.
    w64(array + 8, 0);
    const uint64_t w2 = object(64);
    call("nvnWindowBuilderSetTextures", {b, 2, array});
    call("nvnWindowInitialize", {w2, b});
    stderr_capture cap;
    call("nvnQueuePresentTexture", {QUEUE, w2, 1});
    rq_drain();
    EXPECT_NE(cap.stop().find("[nvn] window " + hex(w2) + ": texture 1 is null; nothing presented\n"), std::string::npos);
    EXPECT_EQ(fake_log("present").size(), 4u);
  });
}

// Two game threads submit at once while the executor holds the first list:
// the second list waits until the first has run, with or without the render
// thread (without it, the lists run on the submitting threads, and two
// executors running together would share one execution state).
TEST(NvnQueue, ListsSubmittedFromTwoThreadsRunOneAtATime) {
  recorder rec;
  const uint64_t first = rec.empty_list(), second = rec.empty_list();
  const uint64_t arrays = object(16);
  w64(arrays, first);
  w64(arrays + 8, second);
  clear_log();
  set_exec_gate(false);
  guest_script a({{"nvnQueueSubmitCommands", {QUEUE, 1, arrays}}});
  a.start();
  ASSERT_TRUE(kt::wait_until([] { return executing_now() == 1; }));
  guest_script b({{"nvnQueueSubmitCommands", {QUEUE, 1, arrays + 8}}});
  b.start();
  EXPECT_FALSE(kt::wait_until([] { return executing_now() > 1; }, 300)) << "a second executor ran beside the first";
  set_exec_gate(true);
  ASSERT_TRUE(a.finished());
  ASSERT_TRUE(b.finished());
  rq_drain();
  EXPECT_EQ(executing_now(), 0);
  const std::vector<std::string> execs = fake_log("exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].rfind("exec " + hex(first) + " ", 0), 0u) << execs[0];
  EXPECT_EQ(execs[1].rfind("exec " + hex(second) + " ", 0), 0u) << execs[1];
}

#endif  // neither switch

#if defined(NVN_OBJ_FLUSH)

// With CORVHOST_SYNC_FLUSH and a render thread, a wait enqueues a flush,
// drains the queue and returns without counting GPU-wait time; without a
// render thread it flushes on its own thread and counts the time.
// The waits are counted for the whole process: the case runs in a process of
// its own.
TEST(NvnSync, FlushModeFlushesInsteadOfWaiting) {
  testsupport::in_own_process([] {
    recorder rec;
    const uint64_t sync = object(64);
    if (kRenderThread) {
      set_gpu(0, 0);
      set_exec_gate(false);
      const uint64_t list = rec.fence_list(sync);
      submit(list);
      guest_script w({{"nvnSyncWait", {sync, 0}}, {"nvnObjTestGpuWaitNs", {}}});
      w.start();
      ASSERT_TRUE(some_thread_waits_on("drain (every queued item) (2)"));
      set_exec_gate(true);
      ASSERT_TRUE(kt::wait_until([] { return !fake_log("flush").empty(); }));
      EXPECT_EQ(w.done(), 0u) << "the drain waits for the flush item";
      set_gpu(1, 1);
      ASSERT_TRUE(w.finished());
      EXPECT_EQ(w.out(0), 0u);
      EXPECT_EQ(w.out(1), 0u) << "not timed";
      EXPECT_EQ(fake_log(), (std::vector<std::string>{"exec " + hex(list) + " item 1", "flush item 2"}));
    } else {
      set_gpu(1, 0);
      guest_script w({{"nvnSyncWait", {sync, 0}}, {"nvnObjTestGpuWaitNs", {}}});
      w.start();
      ASSERT_TRUE(kt::wait_until([] { return !fake_log("flush").empty(); }));
      EXPECT_EQ(w.done(), 0u);
      set_gpu(1, 1);
      ASSERT_TRUE(w.finished());
      EXPECT_GT(w.out(1), 0u);
      EXPECT_EQ(fake_log(), std::vector<std::string>{"flush item 0"});
    }
    EXPECT_TRUE(fake_log("gpu").empty());
  });
}

#endif

#if defined(NVN_OBJ_ALL)

// With CORVHOST_SYNC_ALL a wait drains the queue, then waits for all GPU work
// whatever the sync says.
// The waits are counted for the whole process: the case runs in a process of
// its own.
TEST(NvnSync, AllModeDrainsThenWaitsForEverything) {
  testsupport::in_own_process([] {
    recorder rec;
    set_gpu(0, 0);
    set_exec_gate(false);
    const uint64_t never = object(64);
    submit(rec.empty_list());
    guest_script w({{"nvnSyncWait", {never, 0}}, {"nvnObjTestGpuWaitNs", {}}});
    w.start();
    ASSERT_TRUE(some_thread_waits_on("drain (every queued item) (1)"));
    EXPECT_TRUE(fake_log("gpu").empty());
    set_exec_gate(true);
    ASSERT_TRUE(some_thread_waits_on("SyncWait (all): the GPU (0)"));
    EXPECT_EQ(fake_log("gpu"), std::vector<std::string>{"gpu sync"});
    set_gpu(1, 1);
    ASSERT_TRUE(w.finished());
    EXPECT_EQ(w.out(0), 0u);
    EXPECT_GT(w.out(1), 0u);
  });
}

#endif

}  // namespace
